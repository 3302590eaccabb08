#pragma once
// One request through the application's own HTTP client, on the process's runtime.

#include <string>

#include "shell-core/http_client.hpp"

namespace quillmore::testing {

// The answer's status; 0 when no answer came.
unsigned fetch_status(std::string url, shell_core::HeaderList headers = {});

}  // namespace quillmore::testing

#pragma once
// One request through the application's own HTTP client, on the process's runtime.

#include <string>
#include <string_view>

#include "shell-core/http/client.hpp"

namespace quillmore::testing {

// The answer's status; 0 when no answer came. Redirects are followed with the cookies they
// set, as a browser does: a proxy's entry URL leads to its page.
unsigned fetch_status(std::string url, shell_core::HeaderList headers = {});

// A proxy's entry URL ("http://127.0.0.1:{port}/?__quillmore_key=…") for another path of it:
// fetching it sets the proxy's key cookie and lands on `path`.
std::string proxy_page(std::string_view entry_url, std::string_view path);

}  // namespace quillmore::testing

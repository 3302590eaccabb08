#pragma once
// Stream envelopes read from JSON already parsed, for the channel's reader.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "shell-core/channel_client.hpp"

namespace quillmore::shell_core {

// As read_envelope, from JSON already parsed.
std::expected<StreamEnvelope, std::string> envelope_from_json(const nlohmann::json& json);

}  // namespace quillmore::shell_core

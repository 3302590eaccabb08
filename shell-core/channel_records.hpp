#pragma once
// What the channel's records hold, read from their JSON: the Ready record, the first record a
// server sends once the handshake is done, and stream envelopes.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell-core/channel_client.hpp"

namespace quillmore::shell_core {

struct ReadyRecord {
  bool ready = false;  // the server's flag; read, not acted on
  std::string binding;
  std::optional<std::string> peer;
  std::optional<ChannelSetup> setup;
};

// A key given twice in the record or in its "setup" makes it invalid ("duplicate field").
std::expected<ReadyRecord, std::string> read_ready_record(std::string_view text);

// As read_envelope, from JSON already parsed.
std::expected<StreamEnvelope, std::string> envelope_from_json(const nlohmann::json& json);

}  // namespace quillmore::shell_core

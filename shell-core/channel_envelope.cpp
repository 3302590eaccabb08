// The JSON inside the channel's records: stream envelopes both ways, and the server's Ready
// record that opens the channel.

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "channel_records.hpp"
#include "shell-core/channel_client.hpp"

namespace quillmore::shell_core {
namespace {

using Json = nlohmann::json;

// An optional text member: missing and null are absent, a string is kept, anything else fails.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return found->get<std::string>();
}

// A negative number or one with a fraction is not of the unsigned kind and is refused. The range
// is checked on 64 bits before narrowing: 65535 passes, while 65536 fails instead of wrapping to
// 0.
std::expected<std::optional<std::uint16_t>, std::string> optional_u16(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(fmt::format("\"{}\" is not an unsigned 16-bit number", key));
  }
  return static_cast<std::uint16_t>(found->get<std::uint64_t>());
}

// Unlike in the optional readers, null does not count as missing here; it fails as "not a string".
std::expected<std::string, std::string> required_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field \"{}\"", key));
  if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return found->get<std::string>();
}

// Parses `text`, refusing a key given twice in the top object or in the object under
// `checked_member` of it.
std::expected<Json, std::string> parse_without_duplicates(std::string_view text, std::string_view checked_member) {
  // One entry for each object that is open at this point of the parse; arrays add none. The parser
  // itself keeps the last of two equal keys without a word, so they have to be caught while it
  // runs.
  struct Level {
    std::vector<std::string> keys;
    bool checked;
  };
  std::vector<Level> levels;
  std::string last_top_key;
  bool duplicate = false;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // An object is checked when it is the outermost one or sits in the top object under the
        // chosen key. With "setup" chosen, {"setup":{"mode":"a","mode":"b"}} is refused, while the
        // same repeat under another key passes.
        levels.push_back({{}, levels.empty() || (levels.size() == 1 && last_top_key == checked_member)});
        break;
      case Json::parse_event_t::object_end:
        if (!levels.empty()) levels.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        auto& level = levels.back();
        if (level.checked) {
          if (std::find(level.keys.begin(), level.keys.end(), key) != level.keys.end()) duplicate = true;
          level.keys.push_back(key);
        }
        // Only keys of the top object are remembered, so a nested key of the same name cannot turn
        // on the check.
        if (levels.size() == 1) last_top_key = key;
        break;
      }
      default:
        break;
    }
    // Returning false would discard the value and not stop the parse, so a duplicate is just noted
    // and reported afterwards.
    return true;
  };
  // The last argument turns exceptions off; broken text gives a discarded value instead.
  Json value = Json::parse(text, callback, false);
  if (value.is_discarded()) return std::unexpected("not valid JSON");
  if (duplicate) return std::unexpected("duplicate field");
  return value;
}

}  // namespace

std::string write_envelope(const StreamEnvelope& envelope) {
  nlohmann::ordered_json json{{"id", envelope.id}, {"ws", envelope.ws}};
  if (envelope.path) json["path"] = *envelope.path;
  if (envelope.headers) json["headers"] = *envelope.headers;
  if (envelope.protocol) json["protocol"] = *envelope.protocol;
  if (envelope.text) json["text"] = *envelope.text;
  if (envelope.data) json["data"] = *envelope.data;
  if (envelope.code) json["code"] = *envelope.code;
  if (envelope.reason) json["reason"] = *envelope.reason;
  if (envelope.status) json["status"] = *envelope.status;
  // Text from a page may hold anything; what is not UTF-8 goes as U+FFFD instead of failing.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<StreamEnvelope, std::string> read_envelope(std::string_view text) {
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::unexpected("not valid JSON");
  return envelope_from_json(json);
}

std::expected<StreamEnvelope, std::string> envelope_from_json(const Json& json) {
  if (!json.is_object()) return std::unexpected("not an object");
  StreamEnvelope envelope;
  auto id = required_text(json, "id");
  if (!id) return std::unexpected(id.error());
  auto ws = required_text(json, "ws");
  if (!ws) return std::unexpected(ws.error());
  envelope.id = std::move(*id);
  envelope.ws = std::move(*ws);
  for (auto [key, field] :
       {std::pair{"path", &envelope.path}, std::pair{"protocol", &envelope.protocol}, std::pair{"text", &envelope.text},
        std::pair{"data", &envelope.data}, std::pair{"reason", &envelope.reason}}) {
    auto value = optional_text(json, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  for (auto [key, field] : {std::pair{"code", &envelope.code}, std::pair{"status", &envelope.status}}) {
    auto value = optional_u16(json, key);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  if (auto headers = json.find("headers"); headers != json.end() && !headers->is_null()) {
    if (!headers->is_object()) return std::unexpected("\"headers\" is not an object");
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return std::unexpected("a header value is not a string");
      values[name] = value.get<std::string>();
    }
    envelope.headers = std::move(values);
  }
  return envelope;
}

std::string new_id() {
  // Each thread has its own generator, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Hex digits without padding, at most 16, which pass is_plain and so travel unescaped.
  return fmt::format("{:x}", generator());
}

std::expected<ReadyRecord, std::string> read_ready_record(std::string_view text) {
  // Stricter than read_envelope: a key given twice at the top or inside "setup" is an error here.
  auto json = parse_without_duplicates(text, "setup");
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected("not an object");
  ReadyRecord ready;
  auto flag = json->find("ready");
  if (flag == json->end()) return std::unexpected("missing field \"ready\"");
  if (!flag->is_boolean()) return std::unexpected("\"ready\" is not a boolean");
  ready.ready = flag->get<bool>();
  auto binding = required_text(*json, "binding");
  if (!binding) return std::unexpected(binding.error());
  ready.binding = std::move(*binding);
  auto peer = optional_text(*json, "peer");
  if (!peer) return std::unexpected(peer.error());
  ready.peer = std::move(*peer);
  auto setup = json->find("setup");
  // No setup is a valid answer and leaves the field empty.
  if (setup == json->end() || setup->is_null()) return ready;
  if (!setup->is_object()) return std::unexpected("\"setup\" is not an object");
  ChannelSetup values;
  // "server_id" and "serverId" go to separate fields, so the caller can see which spelling was
  // sent. Each member may be missing.
  for (auto [key, field] : {std::pair{"server_id", &values.server_id}, std::pair{"serverId", &values.server_id_camel},
                            std::pair{"mode", &values.mode}, std::pair{"toolbox", &values.toolbox},
                            std::pair{"version", &values.version}, std::pair{"publicUrl", &values.public_url}}) {
    auto value = optional_text(*setup, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  ready.setup = std::move(values);
  return ready;
}

}  // namespace quillmore::shell_core

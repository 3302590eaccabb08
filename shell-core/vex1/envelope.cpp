// The JSON inside the channel's records: stream envelopes both ways, and the server's Ready
// record that opens the channel.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "json_text.hpp"
#include "shell-core/base/base64.hpp"
#include "shell-core/vex1/channel_client.hpp"

namespace quillmore::shell_core {
namespace {

using Json = nlohmann::json;
using json_text::append;
using json_text::append_json_string;
using json_text::is_blank;
using json_text::is_plain;
using json_text::json_string;
using json_text::make_room;

// An optional text member: missing and null are absent, a string is kept, anything else fails.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return found->get<std::string>();
}

std::expected<std::optional<std::uint16_t>, std::string> optional_u16(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(fmt::format("\"{}\" is not an unsigned 16-bit number", key));
  }
  return static_cast<std::uint16_t>(found->get<std::uint64_t>());
}

std::expected<std::string, std::string> required_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field \"{}\"", key));
  if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return found->get<std::string>();
}

// Parses `text`, refusing a key given twice in the top object or in the object under
// `checked_member` of it.
std::expected<Json, std::string> parse_without_duplicates(std::string_view text, std::string_view checked_member) {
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
        if (levels.size() == 1) last_top_key = key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text, callback, false);
  if (value.is_discarded()) return std::unexpected("not valid JSON");
  if (duplicate) return std::unexpected("duplicate field");
  return value;
}

// A reader for the envelopes this system writes: one object whose values are strings, unsigned
// whole numbers, null, or (for the headers) an object of strings. Anything else (other nested
// values, other numbers, a failure of any kind) it leaves to the full JSON reader, which gives
// the same result more slowly or says why the text does not fit.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }
  bool eat(char c) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool at_end() {
    skip_blanks();
    return at_ == text_.size();
  }
  char peek() {
    skip_blanks();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  // Escapes and UTF-8 read and checked as the JSON library reads and checks them: a view of the
  // text, or of `decoded` where something was unescaped.
  std::optional<std::string_view> string(std::string& decoded) {
    if (peek() != '"') return std::nullopt;
    return json_string(text_, at_, decoded);
  }
  // An object whose values are all strings; a name given twice keeps its last value.
  std::optional<std::map<std::string, std::string>> string_object() {
    if (!eat('{')) return std::nullopt;
    std::map<std::string, std::string> values;
    if (eat('}')) return values;
    std::string decoded_name, decoded_value;
    do {
      auto name = string(decoded_name);
      if (!name || !eat(':')) return std::nullopt;
      auto value = string(decoded_value);
      if (!value) return std::nullopt;
      values.insert_or_assign(std::string(*name), std::string(*value));
    } while (eat(','));
    if (!eat('}')) return std::nullopt;
    return values;
  }
  bool null() {
    if (peek() != 'n' || text_.substr(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }
  // Digits only, without a leading zero (which JSON does not allow).
  std::optional<std::uint64_t> number() {
    skip_blanks();
    std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 19) {
      value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    }
    if (at_ == start || (text_[start] == '0' && at_ - start > 1)) return std::nullopt;
    if (at_ < text_.size() &&
        (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E' || (text_[at_] >= '0' && text_[at_] <= '9'))) {
      return std::nullopt;
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<StreamEnvelope> read_plain_envelope(std::string_view text) {
  PlainReader reader(text);
  if (!reader.eat('{') || reader.eat('}')) return std::nullopt;
  StreamEnvelope envelope;
  bool has_id = false, has_ws = false;
  std::string decoded_key, decoded_value;
  do {
    auto key = reader.string(decoded_key);
    if (!key || !reader.eat(':')) return std::nullopt;
    char next = reader.peek();
    if (next == '"') {
      auto value = reader.string(decoded_value);
      if (!value) return std::nullopt;
      if (*key == "id") {
        envelope.id = *value;
        has_id = true;
      } else if (*key == "ws") {
        envelope.ws = *value;
        has_ws = true;
      } else if (*key == "path") {
        envelope.path = std::string(*value);
      } else if (*key == "protocol") {
        envelope.protocol = std::string(*value);
      } else if (*key == "text") {
        envelope.text = std::string(*value);
      } else if (*key == "data") {
        envelope.data = std::string(*value);
      } else if (*key == "reason") {
        envelope.reason = std::string(*value);
      } else if (*key == "headers" || *key == "code" || *key == "status") {
        return std::nullopt;
      }
    } else if (next == '{') {
      if (*key != "headers") return std::nullopt;
      auto headers = reader.string_object();
      if (!headers) return std::nullopt;
      envelope.headers = std::move(*headers);
    } else if (reader.null()) {
      if (*key == "id" || *key == "ws") return std::nullopt;
      for (auto [name, field] : {std::pair{"path", &envelope.path}, std::pair{"protocol", &envelope.protocol},
                                 std::pair{"text", &envelope.text}, std::pair{"data", &envelope.data},
                                 std::pair{"reason", &envelope.reason}}) {
        if (*key == name) field->reset();
      }
      if (*key == "headers") envelope.headers.reset();
      if (*key == "code") envelope.code.reset();
      if (*key == "status") envelope.status.reset();
    } else {
      auto value = reader.number();
      if (!value) return std::nullopt;
      bool is_code = *key == "code", is_status = *key == "status";
      if (is_code || is_status) {
        if (*value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
        (is_code ? envelope.code : envelope.status) = static_cast<std::uint16_t>(*value);
      } else if (*key == "id" || *key == "ws" || *key == "path" || *key == "protocol" || *key == "text" ||
                 *key == "data" || *key == "reason" || *key == "headers") {
        return std::nullopt;
      }
    }
  } while (reader.eat(','));
  if (!reader.eat('}') || !reader.at_end() || !has_id || !has_ws) return std::nullopt;
  return envelope;
}

}  // namespace

namespace {

template <class Out>
void append_envelope_to(Out& out, const StreamEnvelope& envelope) {
  std::size_t headers_size = 0;
  if (envelope.headers) {
    for (const auto& [name, value] : *envelope.headers) headers_size += name.size() + value.size() + 6;
  }
  // Sizes without copies of the texts (value_or would make one).
  auto size_of = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  // Room for the tag too, which sealing the envelope in place appends.
  make_room(out, RECORD_OVERHEAD + 64 + envelope.id.size() + envelope.ws.size() + size_of(envelope.path) +
                     headers_size + size_of(envelope.protocol) + size_of(envelope.text) + size_of(envelope.data) +
                     size_of(envelope.reason));
  auto text_member = [&out](std::string_view key, std::string_view value) {
    append(out, key);
    append_json_string(out, value);
  };
  auto number_member = [&out](std::string_view key, std::uint16_t value) {
    append(out, key);
    fmt::format_int digits(value);
    append(out, std::string_view(digits.data(), digits.size()));
  };
  text_member("{\"id\":", envelope.id);
  text_member(",\"ws\":", envelope.ws);
  if (envelope.path) text_member(",\"path\":", *envelope.path);
  if (envelope.headers) {
    // An object in the map's (sorted) order, as the JSON library writes one.
    append(out, ",\"headers\":{");
    bool first = true;
    for (const auto& [name, value] : *envelope.headers) {
      if (!first) append(out, ',');
      first = false;
      append_json_string(out, name);
      append(out, ':');
      append_json_string(out, value);
    }
    append(out, '}');
  }
  if (envelope.protocol) text_member(",\"protocol\":", *envelope.protocol);
  if (envelope.text) text_member(",\"text\":", *envelope.text);
  if (envelope.data) text_member(",\"data\":", *envelope.data);
  if (envelope.code) number_member(",\"code\":", *envelope.code);
  if (envelope.reason) text_member(",\"reason\":", *envelope.reason);
  if (envelope.status) number_member(",\"status\":", *envelope.status);
  append(out, '}');
}

}  // namespace

std::string write_envelope(const StreamEnvelope& envelope) {
  std::string out;
  append_envelope_to(out, envelope);
  return out;
}

void append_envelope(Bytes& out, const StreamEnvelope& envelope) { append_envelope_to(out, envelope); }

void append_frame_envelope(Bytes& out, std::string_view id, bool text, std::span<const std::uint8_t> payload) {
  constexpr std::string_view WS = ",\"ws\":\"frame\",";
  std::size_t payload_size = text ? payload.size() : base64_encoded_size(payload.size());
  // The envelope's exact size for a plain id and payload, and the tag that sealing appends.
  make_room(out, 32 + id.size() + payload_size + RECORD_OVERHEAD);
  append(out, "{\"id\":");
  append_json_string(out, id);
  append(out, WS);
  if (text) {
    append(out, "\"text\":");
    append_json_string(out, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    append(out, '}');
    return;
  }
  append(out, "\"data\":\"");
  std::size_t at = out.size();
  out.resize(at + payload_size);
  base64_encode_into(payload, reinterpret_cast<char*>(out.data() + at));
  append(out, "\"}");
}

std::optional<FrameEnvelope> read_frame_envelope(std::string_view text) {
  std::size_t at = 0;
  auto skip_blanks = [&] {
    while (at < text.size() && is_blank(text[at])) ++at;
  };
  auto eat = [&](char c) {
    skip_blanks();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // A string without escapes, as its view: keys, the id, the kind and the data are always plain.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    if (!eat('"')) return std::nullopt;
    auto end = text.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = text.substr(at, end - at);
    at = end + 1;
    return value;
  };
  auto null = [&] {
    if (text.substr(at, 4) != "null") return false;
    at += 4;
    return true;
  };

  if (!eat('{')) return std::nullopt;
  std::optional<std::string_view> id, ws, data;
  std::optional<std::string> frame_text;
  std::string decoded;
  do {
    auto key = plain_string();
    if (!key || !eat(':')) return std::nullopt;
    skip_blanks();
    if (at >= text.size()) return std::nullopt;
    bool is_text = *key == "text", is_data = *key == "data";
    if (!is_text && !is_data && *key != "id" && *key != "ws") return std::nullopt;
    // The last data value is checked by decoding it; one that a later key replaces is checked
    // here, since the JSON reader would refuse the envelope for it all the same.
    if (is_data && data && !is_plain(*data)) return std::nullopt;
    if (text[at] == 'n' && (is_text || is_data)) {
      if (!null()) return std::nullopt;
      if (is_text) frame_text.reset();
      if (is_data) data.reset();
      continue;
    }
    if (text[at] != '"') return std::nullopt;
    if (is_text) {
      auto value = json_string(text, at, decoded);
      if (!value) return std::nullopt;
      frame_text = value->data() == decoded.data() ? std::move(decoded) : std::string(*value);
      continue;
    }
    auto value = plain_string();
    if (!value || (!is_data && !is_plain(*value))) return std::nullopt;
    (is_data ? data : *key == "id" ? id : ws) = value;
  } while (eat(','));
  if (!eat('}')) return std::nullopt;
  skip_blanks();
  if (at != text.size() || !id || ws != "frame") return std::nullopt;
  if (frame_text) {
    if (data && !is_plain(*data)) return std::nullopt;
    return FrameEnvelope{*id, TextFrame{std::move(*frame_text)}};
  }
  if (!data) return std::nullopt;
  // Only the base64 alphabet decodes, so a value that decodes had no escapes in it; one that
  // does not is left to the full reader, whose caller reports it.
  Bytes bytes(base64_decoded_size(*data));
  if (!base64_decode_into(*data, bytes.data())) return std::nullopt;
  return FrameEnvelope{*id, BinaryFrame{std::move(bytes)}};
}

std::expected<StreamEnvelope, std::string> read_envelope(std::string_view text) {
  if (auto plain = read_plain_envelope(text)) return std::move(*plain);
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::unexpected("not valid JSON");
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
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:x}", generator());
}

std::expected<ReadyRecord, std::string> read_ready_record(std::string_view text) {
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
  if (setup == json->end() || setup->is_null()) return ready;
  if (!setup->is_object()) return std::unexpected("\"setup\" is not an object");
  ChannelSetup values;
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

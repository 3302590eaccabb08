// The JSON inside the channel's records: stream envelopes both ways, and the server's Ready
// record that opens the channel.

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "shell-core/vex1/channel_client.hpp"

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

// Printable ASCII without quote or backslash: the same in JSON as it stands. Base64 data and
// the ids are always plain, and they make up nearly every byte of a busy channel.
// Eight bytes at a time: a channel carries megabytes of base64 a second through this test.
bool is_plain(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101010101010101, HIGHS = 0x8080808080808080;
  // Whether any byte of `word` is zero (exact, without false positives).
  auto has_zero = [](std::uint64_t word) { return ((word - ONES) & ~word & HIGHS) != 0; };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    // A byte below 0x20 borrows into its top bit, one from 0x7f up carries into it or has it
    // (a false alarm in a higher byte only follows a byte that is not plain anyway).
    bool outside = (((word - 0x20 * ONES) | word | (word + ONES)) & HIGHS) != 0;
    if (outside || has_zero(word ^ ('"' * ONES)) || has_zero(word ^ ('\\' * ONES))) return false;
  }
  bool plain = true;
  for (unsigned char c : text.substr(at)) plain &= c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  return plain;
}

// Text from a page may hold anything; what is not UTF-8 goes as U+FFFD instead of failing.
void append_json_string(std::string& out, std::string_view text) {
  if (is_plain(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// A reader for the envelopes this system writes: one flat object whose values are plain
// strings, unsigned whole numbers or null. Anything else (escapes, non-ASCII text, nested
// values, other numbers) it leaves to the full JSON reader, which gives the same result more
// slowly.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  void skip_blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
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
  std::optional<std::string_view> string() {
    if (!eat('"')) return std::nullopt;
    auto end = text_.find('"', at_);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = text_.substr(at_, end - at_);
    if (!is_plain(value)) return std::nullopt;
    at_ = end + 1;
    return value;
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
  do {
    auto key = reader.string();
    if (!key || !reader.eat(':')) return std::nullopt;
    char next = reader.peek();
    if (next == '"') {
      auto value = reader.string();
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

std::string write_envelope(const StreamEnvelope& envelope) {
  std::string out;
  out.reserve(64 + envelope.id.size() + envelope.ws.size() + envelope.path.value_or("").size() +
              envelope.text.value_or("").size() + envelope.data.value_or("").size() +
              envelope.reason.value_or("").size());
  auto text_member = [&out](std::string_view key, std::string_view value) {
    out += key;
    append_json_string(out, value);
  };
  text_member("{\"id\":", envelope.id);
  text_member(",\"ws\":", envelope.ws);
  if (envelope.path) text_member(",\"path\":", *envelope.path);
  if (envelope.headers) {
    out += ",\"headers\":";
    out += Json(*envelope.headers).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (envelope.protocol) text_member(",\"protocol\":", *envelope.protocol);
  if (envelope.text) text_member(",\"text\":", *envelope.text);
  if (envelope.data) text_member(",\"data\":", *envelope.data);
  if (envelope.code) fmt::format_to(std::back_inserter(out), ",\"code\":{}", *envelope.code);
  if (envelope.reason) text_member(",\"reason\":", *envelope.reason);
  if (envelope.status) fmt::format_to(std::back_inserter(out), ",\"status\":{}", *envelope.status);
  out += '}';
  return out;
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

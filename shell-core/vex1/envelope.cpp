// The JSON inside the channel's records: stream envelopes both ways, and the server's Ready
// record that opens the channel.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "shell-core/base/base64.hpp"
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

// Appends bytes to either kind of output buffer.
void append(std::string& out, std::string_view text) { out.append(text); }
void append(Bytes& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}
template <class Out>
void append(Out& out, char c) {
  out.push_back(static_cast<typename Out::value_type>(c));
}

// Grows `out` ahead of `more` bytes, by no less than doubling, so that appending stays linear.
template <class Out>
void make_room(Out& out, std::size_t more) {
  if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

// The length of the well-formed UTF-8 sequence at `at` (a byte from 0x80 up), or zero with
// `skip` set to the bytes that make the ill-formed start: the lead byte alone when it cannot lead,
// else the bytes before the one that breaks the sequence (which is read again on its own), or the
// rest of the text when it ends inside the sequence.
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& skip) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t follow = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    if (at + k >= text.size()) {
      skip = text.size() - at;
      return 0;
    }
    auto byte = static_cast<unsigned char>(text[at + k]);
    if (byte < low || byte > high) {
      skip = k;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return follow + 1;
}

// Text from a page may hold anything; what is not UTF-8 goes as U+FFFD instead of failing. The
// output is the JSON library's own (its dump without ASCII escaping, replacing bad UTF-8): the
// short escapes where JSON has them, \u00xx for the other control characters, one U+FFFD for each
// ill-formed start of a sequence.
template <class Out>
void append_json_string(Out& out, std::string_view text) {
  append(out, '"');
  if (is_plain(text)) {
    append(out, text);
    append(out, '"');
    return;
  }
  std::size_t run = 0, at = 0;
  while (at < text.size()) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      std::size_t skip = 0;
      if (std::size_t length = utf8_sequence(text, at, skip); length > 0) {
        at += length;
        continue;
      }
      append(out, text.substr(run, at - run));
      append(out, "\xEF\xBF\xBD");
      at += skip;
      run = at;
      continue;
    }
    append(out, text.substr(run, at - run));
    switch (c) {
      case '"':
        append(out, "\\\"");
        break;
      case '\\':
        append(out, "\\\\");
        break;
      case '\b':
        append(out, "\\b");
        break;
      case '\t':
        append(out, "\\t");
        break;
      case '\n':
        append(out, "\\n");
        break;
      case '\f':
        append(out, "\\f");
        break;
      case '\r':
        append(out, "\\r");
        break;
      default: {
        constexpr std::string_view HEX = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        append(out, std::string_view(escaped, sizeof escaped));
      }
    }
    run = ++at;
  }
  append(out, text.substr(run));
  append(out, '"');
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

namespace {

template <class Out>
void append_envelope_to(Out& out, const StreamEnvelope& envelope) {
  std::size_t headers_size = 0;
  if (envelope.headers) {
    for (const auto& [name, value] : *envelope.headers) headers_size += name.size() + value.size() + 6;
  }
  // Room for the tag too, which sealing the envelope in place appends.
  make_room(out, RECORD_OVERHEAD + 64 + envelope.id.size() + envelope.ws.size() + envelope.path.value_or("").size() +
                     headers_size + envelope.protocol.value_or("").size() + envelope.text.value_or("").size() +
                     envelope.data.value_or("").size() + envelope.reason.value_or("").size());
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

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`, or nothing.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hex_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The JSON string whose opening quote is at `at`, unescaped, and the place after its closing
// quote; nothing for whatever the JSON library would refuse (a raw control character, an unknown
// escape, a lone surrogate, ill-formed UTF-8, no closing quote).
std::optional<std::pair<std::string, std::size_t>> json_string(std::string_view text, std::size_t at) {
  ++at;
  auto end = text.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  if (auto whole = text.substr(at, end - at); is_plain(whole)) return std::pair{std::string(whole), end + 1};
  std::string value;
  value.reserve(end - at);
  while (at < text.size()) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return std::pair{std::move(value), at + 1};
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      std::size_t skip = 0;
      std::size_t length = utf8_sequence(text, at, skip);
      if (length == 0) return std::nullopt;
      value.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (c != '\\') {
      value += static_cast<char>(c);
      ++at;
      continue;
    }
    if (++at >= text.size()) return std::nullopt;
    switch (text[at++]) {
      case '"':
        value += '"';
        break;
      case '\\':
        value += '\\';
        break;
      case '/':
        value += '/';
        break;
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u': {
        auto unit = hex4(text, at);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
        at += 4;
        std::uint32_t code_point = *unit;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          // A high surrogate stands only before a low one.
          if (at + 2 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
          auto low = hex4(text, at + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          at += 6;
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(value, code_point);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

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
      auto value = json_string(text, at);
      if (!value) return std::nullopt;
      frame_text = std::move(value->first);
      at = value->second;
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

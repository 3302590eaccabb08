#include "shell-core/http/message.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shell-core/http/header_policy.hpp"

namespace quillmore::shell_core {
namespace beast = boost::beast;
namespace urls = boost::urls;

namespace {

// The port a URL names, 0 for none; none when it is not a number from 1 to 65535.
std::optional<std::uint16_t> port_of(const urls::url_view& url) {
  std::string_view port = url.port();
  if (port.empty()) return 0;
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// The path and query of a request target, as the request line carries them.
std::string request_target(std::string_view encoded_target) {
  std::string target(encoded_target);
  if (target.empty() || target.front() != '/') target.insert(0, 1, '/');
  return target;
}

// Which bytes are among `chars`, as a table looked up per character.
constexpr std::array<bool, 256> byte_set(std::string_view chars) {
  std::array<bool, 256> set{};
  for (unsigned char c : chars) set[c] = true;
  return set;
}

// The scheme and authority that begin `url` ("https://host:8443"), as written; empty when it
// has no "://". The authority ends where RFC 3986 ends it: at the first '/', '?' or '#'.
std::string_view origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto end = std::find_if(url.begin() + static_cast<std::ptrdiff_t>(scheme_end + 3), url.end(),
                          [](char c) { return c == '/' || c == '?' || c == '#'; });
  return url.substr(0, static_cast<std::size_t>(end - url.begin()));
}

// Whether `rest`, past a URL's origin, is a path, query and fragment of plain characters
// (RFC 3986's unreserved, sub-delims, ":", "@", "/", "?" and well-formed percent escapes, one
// "#" at most): such a one is a valid relative reference without the parser's help.
bool is_plain_reference(std::string_view rest) {
  static constexpr auto PLAIN = byte_set(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "-._~!$&'()*+,;=:@/?");
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  bool fragment = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (PLAIN[static_cast<unsigned char>(c)]) continue;
    if (c == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
      i += 2;
      continue;
    }
    if (c == '#' && !fragment) {
      fragment = true;
      continue;
    }
    return false;
  }
  return true;
}

std::expected<Target, std::string> parse_whole_target(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));
  Target target;
  if (parsed->scheme_id() == urls::scheme::https) {
    target.https = true;
  } else if (parsed->scheme_id() != urls::scheme::http) {
    return std::unexpected("URL scheme is not allowed");
  }
  if (auto problem = authority_problem(*parsed)) return std::unexpected(fmt::format("invalid URL: {}", *problem));
  target.host = parsed->host_address();
  target.authority = parsed->encoded_host();
  target.port = *port_of(*parsed);
  if (target.port != 0) {
    target.authority += ':';
    target.authority += parsed->port();
  } else {
    target.port = target.https ? 443 : 80;
  }
  target.target = request_target(parsed->encoded_target());
  target.pool_key = fmt::format("{}://{}:{}", target.https ? "https" : "http", target.authority, target.port);
  return target;
}

}  // namespace

bool is_token(std::string_view text) {
  static constexpr auto TOKEN = byte_set(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "!#$%&'*+-.^_`|~");
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return TOKEN[static_cast<unsigned char>(c)]; });
}

bool is_field_value(std::string_view text) {
  // One pass over the text: a search for each of the three would take three.
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<std::string> authority_problem(const urls::url_view& url) {
  if (url.host_address().empty()) return "empty host";
  if (!port_of(url)) return "invalid port number";
  return std::nullopt;
}

std::expected<Target, std::string> parse_target(std::string_view url) {
  // A client sends most requests to one server: what the last origin parsed on this thread
  // gave is kept, and a URL with the same origin only has its path and query parsed. Past
  // the origin, a valid URL is exactly a valid relative reference that does not begin with
  // "//" (which would read as an authority); anything else takes the whole parse.
  thread_local std::string last_origin;
  thread_local Target last;
  std::string_view origin = origin_of(url);
  std::string_view rest = url.substr(origin.size());
  if (!origin.empty() && origin == last_origin && !rest.starts_with("//")) {
    if (is_plain_reference(rest)) {
      Target target = last;
      target.target = request_target(rest.substr(0, rest.find('#')));
      return target;
    }
    if (auto reference = urls::parse_relative_ref(rest)) {
      Target target = last;
      target.target = request_target(reference->encoded_target());
      return target;
    }
  }
  auto target = parse_whole_target(url);
  if (target && !origin.empty()) {
    last_origin = origin;
    last = *target;
  }
  return target;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto base_url = urls::parse_uri(base);
  auto reference = urls::parse_uri_reference(trim_blanks(location));
  if (!base_url || !reference) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*base_url, *reference, resolved)) return std::nullopt;
  return std::string(resolved.buffer());
}

std::string merge_cookies(const std::string& jar_pairs, const HeaderList& headers) {
  auto names_in_jar = [&jar_pairs](std::string_view name) {
    std::string_view rest = jar_pairs;
    while (!rest.empty()) {
      auto end = rest.find(';');
      auto pair = trim_blanks(rest.substr(0, end));
      if (pair.substr(0, pair.find('=')) == name) return true;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return false;
  };
  std::string merged = jar_pairs;
  for (const auto& [name, value] : headers) {
    if (!beast::iequals(name, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto end = rest.find(';');
      auto pair = trim_blanks(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (pair.empty() || names_in_jar(trim_blanks(pair.substr(0, pair.find('='))))) continue;
      if (!merged.empty()) merged += "; ";
      merged += pair;
    }
  }
  return merged;
}

void write_head(std::string& out, std::string_view method, const Target& target, const HeaderList& headers,
                std::string_view cookie, const RequestBody& body) {
  out.clear();
  auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  out += method;
  out += ' ';
  out += target.target;
  out += " HTTP/1.1\r\n";
  line("host", target.authority);
  bool cookie_sent = cookie.empty();
  for (const auto& [name, value] : headers) {
    // Host and the body's framing are this hop's own.
    if (beast::iequals(name, "host") || header_policy(name).rule == HeaderRule::framing) continue;
    if (!cookie.empty() && beast::iequals(name, "cookie")) {
      if (!cookie_sent) line("cookie", cookie);
      cookie_sent = true;
      continue;
    }
    line(name, value);
  }
  if (!cookie_sent) line("cookie", cookie);
  if (body.streamed()) {
    if (body.length) {
      out += "content-length: ";
      out += std::to_string(*body.length);
      out += "\r\n";
    } else {
      out += "transfer-encoding: chunked\r\n";
    }
  } else if (!body.bytes.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // Servers want a length on requests that usually carry a body, even an empty one.
    out += "content-length: ";
    out += std::to_string(body.bytes.size());
    out += "\r\n";
  }
  out += "\r\n";
}

namespace {

// The room of spent parsers' heads, kept per thread for the next answers: a few answers at
// once on a thread take no allocation for their heads.
// Whether this thread's room is there: a parser that ends after it (in a thread's last
// clean-up) allocates as any other.
enum class RoomState : std::uint8_t { unmade, open, gone };
RoomState& room_state() {
  thread_local RoomState state = RoomState::unmade;
  return state;
}

struct SpareRoom {
  SpareRoom() { room_state() = RoomState::open; }
  ~SpareRoom() { room_state() = RoomState::gone; }
  SpareRoom(const SpareRoom&) = delete;
  SpareRoom& operator=(const SpareRoom&) = delete;

  static constexpr std::size_t KEPT = 16;
  // Larger rooms go back to the allocator rather than stay with a thread.
  static constexpr std::size_t LARGEST_TEXT = 16 * 1024;
  static constexpr std::size_t MOST_LINES = 256;

  std::vector<std::string> texts;
  std::vector<std::vector<HeaderLine>> lines;
};
SpareRoom* spare_room_here() {
  if (room_state() == RoomState::gone) return nullptr;
  thread_local SpareRoom room;
  return &room;
}

}  // namespace

ResponseParser::ResponseParser(bool head_only) {
  header_limit(HEADER_LIMIT);
  body_limit(boost::none);
  if (head_only) skip(true);
  // Room for a usual answer's head without regrowing.
  auto* room = spare_room_here();
  if (room != nullptr && !room->texts.empty()) {
    fields_ = std::move(room->texts.back());
    room->texts.pop_back();
  } else {
    fields_.reserve(1024);
  }
  if (room != nullptr && !room->lines.empty()) {
    lines = std::move(room->lines.back());
    room->lines.pop_back();
  } else {
    lines.reserve(16);
  }
}

ResponseParser::~ResponseParser() {
  auto* room = spare_room_here();
  if (room != nullptr && fields_.capacity() <= SpareRoom::LARGEST_TEXT && room->texts.size() < SpareRoom::KEPT) {
    fields_.clear();
    room->texts.push_back(std::move(fields_));
  }
  give_back_lines(std::move(lines));
}

void ResponseParser::give_back_lines(std::vector<HeaderLine> spent) {
  auto* room = spare_room_here();
  if (room != nullptr && spent.capacity() >= 16 && spent.capacity() <= SpareRoom::MOST_LINES &&
      room->lines.size() < SpareRoom::KEPT) {
    spent.clear();
    room->lines.push_back(std::move(spent));
  }
}

void ResponseParser::add_field(std::string_view name, std::string_view value) {
  if (fields_.size() + name.size() + value.size() > fields_.capacity()) {
    // A head longer than the room kept: the lines so far move with their text.
    std::string grown;
    grown.reserve(std::max(2 * fields_.capacity(), fields_.size() + name.size() + value.size()));
    grown.append(fields_);
    for (auto& line : lines) {
      line.name = {grown.data() + (line.name.data() - fields_.data()), line.name.size()};
      line.value = {grown.data() + (line.value.data() - fields_.data()), line.value.size()};
    }
    fields_.swap(grown);
  }
  std::size_t name_at = fields_.size();
  fields_.resize_and_overwrite(name_at + name.size() + value.size(), [&](char* text, std::size_t size) {
    char* name_out = text + name_at;
    std::size_t i = 0;
    // Eight bytes at a time: each byte from 'A' to 'Z' (and no other) gains the case bit.
    for (; i + 8 <= name.size(); i += 8) {
      constexpr std::uint64_t ONES = 0x0101010101010101;
      constexpr std::uint64_t HIGHS = 0x8080808080808080;
      std::uint64_t word;
      std::memcpy(&word, name.data() + i, 8);
      std::uint64_t low_bits = word & ~HIGHS;
      std::uint64_t from_a = low_bits + (0x80 - 'A') * ONES;      // high bit: at least 'A'
      std::uint64_t past_z = low_bits + (0x80 - 'Z' - 1) * ONES;  // high bit: past 'Z'
      std::uint64_t upper = (from_a ^ past_z) & ~word & HIGHS;    // and below 0x80
      word |= upper >> 2;
      std::memcpy(name_out + i, &word, 8);
    }
    for (; i < name.size(); ++i) {
      auto c = static_cast<unsigned char>(name[i]);
      name_out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
    }
    if (!value.empty()) std::memcpy(name_out + name.size(), value.data(), value.size());
    return size;
  });
  const char* name_out = fields_.data() + name_at;
  lines.push_back({std::string_view(name_out, name.size()), std::string_view(name_out + name.size(), value.size())});
}

std::string_view url_for_errors(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

HttpError send_error(std::string_view url, std::string_view detail, bool connect, bool timeout) {
  return HttpError{fmt::format("error sending request for url ({}): {}", url_for_errors(url), detail), connect,
                   timeout};
}

}  // namespace quillmore::shell_core

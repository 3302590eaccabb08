#pragma once
// What the proxy reads from a page's request before it forwards it: whether the request is
// the page's own (its host and origin), the path to forward, and the values fit to pass on.

#include <fmt/core.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "head_arena.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/header_policy.hpp"

namespace quillmore::shell_core {

// A page's request head; its fields live in the connection's HeadArena.
using RequestHead = boost::beast::http::request_header<boost::beast::http::basic_fields<HeadAllocator<char>>>;

// The log target of the proxy's tasks and of its own diagnostics.
inline constexpr std::string_view PROXY_TARGET = "quillmore_shell_core::proxy";

// What may travel upstream as a header value: no control characters but tab.
bool is_valid_header_value(std::string_view value);

// A header's value when it is visible text; none when absent or not.
template <typename Fields>
std::optional<std::string_view> visible_header(const Fields& fields, std::string_view name) {
  auto found = fields.find(name);
  if (found == fields.end()) return std::nullopt;
  std::string_view value = found->value();
  if (!is_visible_ascii(value)) return std::nullopt;
  return value;
}

// The first field of a name the head parser knows, and how many fields of it the head has: one
// walk along the head comparing the names it recognized, cheaper than the fields' look-up by
// name, which compares their text without regard to case. Repeated fields of one name stand
// together in a head, the first where it came.
struct FirstField {
  std::optional<std::string_view> value;
  std::size_t count = 0;
};
FirstField first_field(const RequestHead& head, boost::beast::http::field name);

// A known header's first value when it is visible text; none when absent or not.
std::optional<std::string_view> visible_header(const RequestHead& head, boost::beast::http::field name);

// The proxy's own authorities: "127.0.0.1:{port}" and "localhost:{port}".
struct OwnAuthorities {
  explicit OwnAuthorities(std::uint16_t port)
      : ip(fmt::format("127.0.0.1:{}", port)), name(fmt::format("localhost:{}", port)) {}
  std::string ip;
  std::string name;
};

// Why a request does not come from a page of this proxy's own (its Host is not the proxy,
// or its Origin another site's or not visible text); none when it does.
std::optional<std::string_view> foreign_request(const RequestHead& head, const OwnAuthorities& own);

// Whether a browser says that a page of another origin made the request: a "sec-fetch-site"
// other than "same-origin" (or more than one). The window's cookie jar sends a proxy's key
// cookie with the requests of every page in it, whatever its site, so the cookie alone tells
// nothing about who asks. A client that is no browser sends no such header.
bool from_another_origin(const RequestHead& head);

// Whether the client says where its requests come from (a browser does).
bool tells_fetch_site(const RequestHead& head);

// The answer to a request whose body the proxy cannot delimit the way every hop after it would
// (RFC 9112, section 6.3); its connection closes after it.
struct RefusedFraming {
  boost::beast::http::status status;
  std::string_view reason;
};

// Why the framing of a request is refused, from its head and the error reading the head ended
// with (none when it was read whole); none when its body is delimited plainly or the error is
// of another kind. Refused: Content-Length together with Transfer-Encoding, differing or
// invalid lengths, and codings that do not end in one chunked; the same length given twice is
// one length. Codings before chunked are not undone by the proxy and get 501.
std::optional<RefusedFraming> refused_framing(const RequestHead& head, boost::system::error_code read_error);

// A GET that asks for a WebSocket (Connection names upgrade, Upgrade is websocket).
bool is_websocket_upgrade(const RequestHead& head);

// The path and query to forward for the page's request target: the target itself in origin
// form ("/…"), the path and query of an absolute form that names this proxy, nothing for any
// other form. Glued to the upstream's address, anything but a path could name another server.
std::optional<std::string> origin_target(std::string_view target, const OwnAuthorities& own);

// What the gate makes of a request head: refused (with the status and reason the page gets),
// the key's URL (the entry, where the page goes on without the key), or let through to `target`.
struct GateVerdict {
  struct Refusal {
    boost::beast::http::status status;
    std::string_view reason;
  };
  std::optional<Refusal> refused;
  std::optional<std::string> entry;
  std::string target;
};

// The gate, in this order: a Host or Origin that is not this proxy's (403), a target that is
// no path (400), the key's URL with the valid `key` (the entry), no cookie `key_cookie_name`
// with the key (403), a browser's request from a page of another origin (403).
GateVerdict check_gate(const RequestHead& head, const OwnAuthorities& own, std::string_view key,
                       std::string_view key_cookie_name);

// The path of a URL, as written; empty when it does not parse.
std::string url_path(std::string_view url);

// The method sent upstream: the usual ones as the page sent them, GET for any other.
std::string_view forwarded_method(boost::beast::http::verb verb, std::string_view text);

// The header lines of a request head, for the copies of header_policy.hpp; `into` is cleared
// first (a buffer kept for the connection). The lines point into the head.
void header_lines(const RequestHead& head, std::vector<HeaderLine>& into);
std::vector<HeaderLine> header_lines(const RequestHead& head);

// Header lists with one value per name (names lower case).
bool has_header(const HeaderList& headers, std::string_view name);
void set_header(HeaderList& headers, std::string name, std::string_view value);

}  // namespace quillmore::shell_core

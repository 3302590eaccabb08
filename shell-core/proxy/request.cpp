#include "request.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <vector>

#include "key.hpp"

namespace quillmore::shell_core {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The pages of the window shell itself, which may drive the proxy from another origin.
constexpr std::string_view SHELL_ORIGINS[] = {
    "quillmore://localhost",
#ifdef QUILLMORE_DEVELOPMENT
    // The front-end development server; only development builds trust it.
    "http://localhost:1420",
#endif
};

}  // namespace

bool is_valid_header_value(std::string_view value) { return !has_control_characters(value); }

FirstField first_field(const RequestHead& head, http::field name) {
  FirstField found;
  for (const auto& field : head) {
    if (field.name() != name) continue;
    if (found.count++ == 0) found.value = field.value();
  }
  return found;
}

std::optional<std::string_view> visible_header(const RequestHead& head, http::field name) {
  for (const auto& field : head) {
    if (field.name() != name) continue;
    if (!is_visible_ascii(field.value())) return std::nullopt;
    return field.value();
  }
  return std::nullopt;
}

std::optional<std::string_view> foreign_request(const RequestHead& head, const OwnAuthorities& own) {
  const std::string& own_ip = own.ip;
  const std::string& own_name = own.name;
  FirstField host_field;
  FirstField origin_field;
  for (const auto& field : head) {
    FirstField* found = field.name() == http::field::host     ? &host_field
                        : field.name() == http::field::origin ? &origin_field
                                                              : nullptr;
    if (found && found->count++ == 0) found->value = field.value();
  }
  // Only the first of repeated fields is checked, and an upstream may read another: a request
  // with two is refused as it stands.
  std::string_view host;
  if (host_field.value && is_visible_ascii(*host_field.value)) host = trim_blanks(*host_field.value);
  if ((host != own_ip && host != own_name) || host_field.count > 1) {
    return "host header is not this proxy";
  }
  if (origin_field.count > 1) return "cross-origin request refused";

  if (!origin_field.value) return std::nullopt;
  // A value with bytes outside visible ASCII would go upstream as it came, where it may read
  // as another origin than the one checked here.
  std::string_view origin_value = *origin_field.value;
  if (!is_visible_ascii(origin_value)) return "cross-origin request refused";
  std::string_view origin = trim_blanks(origin_value);
  if (origin.starts_with("http://")) {
    std::string_view rest = trim_blanks(origin.substr(7));
    if (rest == own_ip || rest == own_name) return std::nullopt;
  }
  for (std::string_view shell : SHELL_ORIGINS) {
    if (origin == shell) return std::nullopt;
  }
  return "cross-origin request refused";
}

bool from_another_origin(const RequestHead& head) {
  auto site = first_field(head, http::field::sec_fetch_site);
  if (!site.value) return false;
  if (site.count > 1 || !is_visible_ascii(*site.value)) return true;
  return trim_blanks(*site.value) != "same-origin";
}

bool tells_fetch_site(const RequestHead& head) {
  return std::any_of(head.begin(), head.end(),
                     [](const auto& field) { return field.name() == http::field::sec_fetch_site; });
}

std::optional<RefusedFraming> refused_framing(const RequestHead& head, boost::system::error_code read_error) {
  constexpr RefusedFraming BOTH{http::status::bad_request, "Content-Length together with Transfer-Encoding"};
  constexpr RefusedFraming NOT_LAST{http::status::bad_request, "Transfer-Encoding does not end in chunked"};
  constexpr RefusedFraming AFTER_CHUNKED{http::status::bad_request, "a transfer coding after chunked"};
  bool has_length = false;
  bool has_codings = false;
  for (const auto& field : head) {
    has_length = has_length || field.name() == http::field::content_length;
    has_codings = has_codings || field.name() == http::field::transfer_encoding;
  }
  // The head parser stops at the field that contradicts one before it, and leaves it out of
  // the head: what is already there tells which.
  if (read_error == http::error::multiple_content_length) {
    return RefusedFraming{http::status::bad_request, "conflicting Content-Length values"};
  }
  if (read_error == http::error::bad_content_length) {
    return has_codings ? BOTH : RefusedFraming{http::status::bad_request, "invalid Content-Length"};
  }
  if (read_error == http::error::bad_transfer_encoding) return has_length ? BOTH : AFTER_CHUNKED;
  if (read_error || !has_codings) return std::nullopt;
  // The parser takes the length when the codings do not end in chunked, and no body at all
  // without a length: either way the page meant more bytes than would be read.
  if (has_length) return BOTH;

  std::vector<std::string_view> codings;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    for (std::size_t start = 0; start <= list.size();) {
      auto comma = std::min(list.find(',', start), list.size());
      auto coding = trim_blanks(list.substr(start, comma - start));
      if (!coding.empty()) codings.push_back(coding);
      start = comma + 1;
    }
  }
  auto chunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  if (codings.empty() || !chunked(codings.back())) {
    bool earlier = std::any_of(codings.begin(), codings.end(), chunked);
    return earlier ? AFTER_CHUNKED : NOT_LAST;
  }
  codings.pop_back();
  if (std::any_of(codings.begin(), codings.end(), chunked)) return AFTER_CHUNKED;
  if (!codings.empty()) return RefusedFraming{http::status::not_implemented, "transfer coding not supported"};
  return std::nullopt;
}

bool is_websocket_upgrade(const RequestHead& head) {
  // An upgrade is a GET (RFC 6455, 4.1): the proxy writes it upstream as one.
  if (head.method() != http::verb::get) return false;
  auto connection = visible_header(head, http::field::connection).value_or("");
  auto upgrade = first_field(head, http::field::upgrade).value;
  return ascii_lower(connection).find("upgrade") != std::string::npos && upgrade &&
         beast::iequals(*upgrade, "websocket");
}

std::optional<std::string> origin_target(std::string_view target, const OwnAuthorities& own) {
  if (target.starts_with('/')) return std::string(target);
  if (!target.starts_with("http://")) return std::nullopt;
  std::string_view rest = target.substr(7);
  auto path = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path);
  if (authority != own.ip && authority != own.name) return std::nullopt;
  std::string_view tail = path == std::string_view::npos ? std::string_view{} : rest.substr(path);
  if (tail.starts_with('#')) tail = {};
  return tail.starts_with('/') ? std::string(tail) : fmt::format("/{}", tail);
}

GateVerdict check_gate(const RequestHead& head, const OwnAuthorities& own, std::string_view key,
                       std::string_view key_cookie_name) {
  using Refusal = GateVerdict::Refusal;
  if (auto reason = foreign_request(head, own)) return {Refusal{http::status::forbidden, *reason}, {}, {}};
  auto target = origin_target(head.target(), own);
  if (!target) return {Refusal{http::status::bad_request, "request target must be a path"}, {}, {}};
  if (auto entry = entry_location(*target, key)) return {std::nullopt, std::move(entry), {}};
  bool admitted = false;
  for (const auto& field : head) {
    if (field.name() == http::field::cookie) admitted = admitted || has_key_cookie(field.value(), key_cookie_name, key);
  }
  if (!admitted) return {Refusal{http::status::forbidden, "missing or invalid proxy key"}, {}, {}};
  // Every page in the window sends the cookie, another proxy's page too: only this proxy's own
  // pages are let in by it.
  if (from_another_origin(head)) {
    return {Refusal{http::status::forbidden, "request from another origin's page refused"}, {}, {}};
  }
  return {std::nullopt, std::nullopt, std::move(*target)};
}

std::string url_path(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  return std::string(parsed->encoded_path());
}

std::string_view forwarded_method(http::verb verb, std::string_view text) {
  switch (verb) {
    case http::verb::get:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::patch:
    case http::verb::head:
    case http::verb::options:
      return text;
    default:
      return "GET";
  }
}

void header_lines(const RequestHead& head, std::vector<HeaderLine>& into) {
  into.clear();
  for (const auto& field : head) into.push_back({field.name_string(), field.value()});
}

std::vector<HeaderLine> header_lines(const RequestHead& head) {
  std::vector<HeaderLine> lines;
  header_lines(head, lines);
  return lines;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.first == name) return true;
  }
  return false;
}

void set_header(HeaderList& headers, std::string name, std::string_view value) {
  for (auto& header : headers) {
    if (header.first == name) {
      header.second = value;
      return;
    }
  }
  headers.emplace_back(std::move(name), std::string(value));
}

}  // namespace quillmore::shell_core

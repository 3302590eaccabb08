#include "request_builder.hpp"

#include <fmt/core.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "shell-core/proxy/proxy.hpp"

namespace quillmore::shell_core {

UpstreamRequest build_upstream_request(const RequestHead& head, std::string_view target, std::string_view upstream_base,
                                       const std::optional<std::string>& bearer_token, std::vector<HeaderLine>& lines) {
  namespace http = boost::beast::http;
  UpstreamRequest built;
  HttpRequest& request = built.http;
  request.url.reserve(upstream_base.size() + target.size());
  request.url.append(upstream_base).append(target);
  request.max_redirects = 0;
  for (const auto& field : head) {
    // The proxy itself answers a page that waits for "100 Continue".
    if (field.name() == http::field::expect)
      built.continue_expected = boost::beast::iequals(field.value(), "100-continue");
  }
  header_lines(head, lines);
  request.headers.reserve(lines.size() + 2);
  HeaderListSink forwarded(request.headers, HeaderNames::lower_case);
  copy_headers(lines, HeaderCopy::request, forwarded);
  request.headers.emplace_back(DESKTOP_TOKEN_HEADER, DESKTOP_TOKEN);
  if (bearer_token && !has_header(request.headers, "authorization")) {
    std::string bearer = fmt::format("Bearer {}", *bearer_token);
    if (is_valid_header_value(bearer)) set_header(request.headers, "authorization", bearer);
  }
  request.method = forwarded_method(head.method(), head.method_string());
  built.page_load = is_page_navigation(request.method, visible_header(head, http::field::accept).value_or(""));
  return built;
}

}  // namespace quillmore::shell_core

#pragma once
// The request a local proxy sends upstream for a page's request: its headers as the header
// policy copies a request (header_policy.hpp), then the desktop token and the bearer token.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/header_policy.hpp"

namespace quillmore::shell_core {

// What the proxy sends upstream, and what the page's request says about how it is answered.
struct UpstreamRequest {
  HttpRequest http;
  // A document the user navigates to (is_page_navigation): a failure gets a page, not text.
  bool page_load = false;
  // The page waits for "100 Continue" before it sends its body.
  bool continue_expected = false;
};

// The upstream request for the page's request `head` to `target` (a path, from origin_target)
// at `upstream_base` ("http://…" or "https://…"). It follows no redirect: the page follows them
// itself, sees the answer's Location and cookies, and a Location naming another server is never
// fetched by the proxy and shown under its origin. The bearer token goes as "authorization"
// when the page sent none and it is fit to be a header value. `lines` is the connection's own
// buffer for the head's lines, cleared first; the request keeps nothing of it. No body: the
// caller sets that up.
UpstreamRequest build_upstream_request(const RequestHead& head, std::string_view target, std::string_view upstream_base,
                                       const std::optional<std::string>& bearer_token, std::vector<HeaderLine>& lines);

}  // namespace quillmore::shell_core

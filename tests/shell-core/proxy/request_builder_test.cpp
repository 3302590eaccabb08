// The upstream request built for a page's request, without a proxy around it.
#include "shell-core/proxy/request_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quillmore::shell_core {
namespace {

namespace http = boost::beast::http;
using ::testing::ElementsAreArray;

RequestHead page_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  RequestHead head;
  head.method_string(method);
  head.target(target);
  for (const auto& [name, value] : fields) head.insert(name, value);
  return head;
}

constexpr std::string_view KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RequestBuilder, CopiesThePagesHeadersByThePolicyAndAddsTheDesktopsOwn) {
  struct Case {
    std::string what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> bearer;
    std::string sent_method;
    HeaderList sent;
    bool page_load;
    bool continue_expected;
  };
  const std::string key_cookie = fmt::format("quillmore_proxy_4100={}", KEY);
  const Case cases[] = {
      {"a page load: hop-by-hop, Host and the key cookies stay behind",
       "GET",
       {{"Host", "127.0.0.1:4100"},
        {"Accept", "text/html,*/*"},
        {"Connection", "keep-alive, x-hop"},
        {"X-Hop", "1"},
        {"Keep-Alive", "timeout=5"},
        {"Cookie", "a=1; " + key_cookie},
        {"Cookie", "quillmore_proxy_9=x; b=2"},
        {"X-Quillmore-Client", "forged"},
        {"Accept-Language", "en"}},
       "token",
       "GET",
       {{"accept", "text/html,*/*"},
        {"cookie", "a=1; b=2"},
        {"accept-language", "en"},
        {"x-quillmore-client", "quillmore-desktop"},
        {"authorization", "Bearer token"}},
       true,
       false},
      {"the page's own authorization wins over the bearer token",
       "POST",
       {{"Authorization", "Basic abc"}, {"Accept", "application/json"}},
       "token",
       "POST",
       {{"authorization", "Basic abc"}, {"x-quillmore-client", "quillmore-desktop"}, {"accept", "application/json"}},
       false,
       false},
      {"a bearer token that is no header value is not sent",
       "GET",
       {},
       "tok\r\nen",
       "GET",
       {{"x-quillmore-client", "quillmore-desktop"}},
       false,
       false},
      {"a page that waits for 100 Continue is answered by the proxy: no Expect upstream",
       "PUT",
       {{"Expect", "100-Continue"}, {"Content-Length", "5"}},
       std::nullopt,
       "PUT",
       {{"x-quillmore-client", "quillmore-desktop"}},
       false,
       true},
      {"a method the proxy does not forward goes as GET, and counts as the GET it became",
       "PROPFIND",
       {{"Accept", "text/html"}},
       std::nullopt,
       "GET",
       {{"accept", "text/html"}, {"x-quillmore-client", "quillmore-desktop"}},
       true,
       false},
  };
  std::vector<HeaderLine> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto head = page_request(c.method, "/app/page?x=1", c.fields);
    auto built = build_upstream_request(head, "/app/page?x=1", "https://manager.example:8443", c.bearer, lines);
    EXPECT_EQ(built.http.url, "https://manager.example:8443/app/page?x=1");
    EXPECT_EQ(built.http.method, c.sent_method);
    EXPECT_EQ(built.http.max_redirects, 0);  // the page follows redirects itself
    // Sorted: the order of fields is the policy's business, tested with it.
    auto sent = built.http.headers;
    auto expected = c.sent;
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(sent, ElementsAreArray(expected));
    EXPECT_EQ(built.page_load, c.page_load);
    EXPECT_EQ(built.continue_expected, c.continue_expected);
    EXPECT_TRUE(built.http.body.empty());
    EXPECT_FALSE(built.http.body_source);
  }
}

// The connection hands the same buffer to every request: what an earlier one left there is
// gone, and the request owns its headers once built.
TEST(RequestBuilder, TheConnectionsBufferIsClearedAndNotKept) {
  std::vector<HeaderLine> lines{{"x-stale", "from the request before"}};
  HttpRequest request;
  {
    auto head = page_request("GET", "/", {{"Accept", "*/*"}, {"X-One", "1"}});
    request = build_upstream_request(head, "/", "http://127.0.0.1:9", std::nullopt, lines).http;
    EXPECT_EQ(lines.size(), 2u);
  }
  lines.clear();
  EXPECT_THAT(request.headers, ElementsAreArray(HeaderList{
                                   {"accept", "*/*"}, {"x-one", "1"}, {"x-quillmore-client", "quillmore-desktop"}}));
}

}  // namespace
}  // namespace quillmore::shell_core

// The gate's checks of a page's request head, without a proxy around them: whether it is the
// proxy's own page asking (Host, Origin, Sec-Fetch-Site) and what target it may forward.
#include "shell-core/proxy/request.hpp"

#include <fmt/core.h>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "shell-core/proxy/page_reader.hpp"

namespace quillmore::shell_core {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

RequestHead head_with(const Fields& fields, std::string_view target = "/") {
  RequestHead head;
  head.method(boost::beast::http::verb::get);
  head.target(target);
  for (const auto& [name, value] : fields) head.insert(name, value);
  return head;
}

const OwnAuthorities OWN(4100);
constexpr std::string_view NOT_THIS_PROXY = "host header is not this proxy";
constexpr std::string_view CROSS_ORIGIN = "cross-origin request refused";

TEST(Gate, HostAndOriginNameThisProxyOrTheShell) {
  struct Case {
    Fields fields;
    std::optional<std::string_view> refused;
  };
  const Case cases[] = {
      {{{"Host", "127.0.0.1:4100"}}, std::nullopt},
      {{{"Host", "localhost:4100"}}, std::nullopt},
      {{{"Host", " \tlocalhost:4100 "}}, std::nullopt},
      {{}, NOT_THIS_PROXY},
      {{{"Host", "127.0.0.1:4101"}}, NOT_THIS_PROXY},
      {{{"Host", "127.0.0.1"}}, NOT_THIS_PROXY},
      {{{"Host", "LOCALHOST:4100"}}, NOT_THIS_PROXY},
      {{{"Host", "[::1]:4100"}}, NOT_THIS_PROXY},
      {{{"Host", "127.0.0.1:4100\x01"}}, NOT_THIS_PROXY},
      // Only the first of two would be checked, and an upstream may read the other.
      {{{"Host", "127.0.0.1:4100"}, {"Host", "evil.example"}}, NOT_THIS_PROXY},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "http://127.0.0.1:4100"}}, std::nullopt},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "http://localhost:4100"}}, std::nullopt},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", " quillmore://localhost "}}, std::nullopt},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "https://127.0.0.1:4100"}}, CROSS_ORIGIN},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "http://127.0.0.1:4101"}}, CROSS_ORIGIN},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "http://127.0.0.1:4100/"}}, CROSS_ORIGIN},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "null"}}, CROSS_ORIGIN},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "quillmore://localhost.evil"}}, CROSS_ORIGIN},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "http://127.0.0.1:4100\xc3\xa9"}}, CROSS_ORIGIN},
      {{{"Host", "127.0.0.1:4100"}, {"Origin", "http://127.0.0.1:4100"}, {"Origin", "http://127.0.0.1:4100"}},
       CROSS_ORIGIN},
  };
  for (const auto& c : cases) {
    RequestHead head = head_with(c.fields);
    SCOPED_TRACE(::testing::PrintToString(c.fields));
    EXPECT_EQ(foreign_request(head, OWN), c.refused);
  }
}

TEST(Gate, OnlyARequestWithoutSecFetchSiteOrSameOriginIsTheProxysOwnPages) {
  struct Case {
    Fields fields;
    bool tells;
    bool from_another_origin;
  };
  const Case cases[] = {
      {{}, false, false},  // no browser
      {{{"Sec-Fetch-Site", "same-origin"}}, true, false},
      {{{"Sec-Fetch-Site", " same-origin\t"}}, true, false},
      {{{"Sec-Fetch-Site", "same-site"}}, true, true},
      {{{"Sec-Fetch-Site", "cross-site"}}, true, true},
      {{{"Sec-Fetch-Site", "none"}}, true, true},
      {{{"Sec-Fetch-Site", "Same-Origin"}}, true, true},
      {{{"Sec-Fetch-Site", ""}}, true, true},
      {{{"Sec-Fetch-Site", "same-origin\x7f"}}, true, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}}, true, true},
  };
  for (const auto& c : cases) {
    RequestHead head = head_with(c.fields);
    SCOPED_TRACE(::testing::PrintToString(c.fields));
    EXPECT_EQ(tells_fetch_site(head), c.tells);
    EXPECT_EQ(from_another_origin(head), c.from_another_origin);
  }
}

TEST(Gate, OnlyAPathOrThisProxysOwnAbsoluteFormIsForwarded) {
  struct Case {
    std::string target;
    std::optional<std::string> forwarded;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/a/b?c=d", "/a/b?c=d"},
      {"//evil.example/x", "//evil.example/x"},  // a path still: glued after the upstream's authority
      {"http://127.0.0.1:4100/a?b", "/a?b"},
      {"http://localhost:4100", "/"},
      {"http://localhost:4100?x=1", "/?x=1"},
      {"http://localhost:4100#frag", "/"},
      {"http://evil.example/a", std::nullopt},
      {"http://127.0.0.1:4100@evil.example/a", std::nullopt},
      {"https://127.0.0.1:4100/a", std::nullopt},
      {"evil.example:443", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(origin_target(c.target, OWN), c.forwarded);
  }
}

// The whole gate, in its order: who asks, what for, then the key in the URL or the cookie, and
// from which page.
TEST(Gate, TheKeyInTheUrlOrItsCookieFromTheProxysOwnPageLetsIn) {
  namespace http = boost::beast::http;
  const std::string key(64, 'a');
  const std::string cookie = "quillmore_proxy_4100=" + key;
  const std::pair<std::string, std::string> host{"Host", "127.0.0.1:4100"};
  struct Case {
    std::string what;
    std::string target;
    Fields fields;
    std::optional<http::status> status;
    std::string_view reason;
    std::optional<std::string> entry;
    std::string forwarded;
  };
  const Case cases[] = {
      {"the cookie from the proxy's own page",
       "/a",
       {host, {"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}},
       {},
       "",
       {},
       "/a"},
      {"the cookie from a client that is no browser",
       "/a?b",
       {host, {"Cookie", "x=1"}, {"Cookie", cookie}},
       {},
       "",
       {},
       "/a?b"},
      {"the key's URL, from anywhere",
       "/?__quillmore_key=" + key,
       {host, {"Sec-Fetch-Site", "cross-site"}},
       {},
       "",
       "/",
       ""},
      {"no cookie", "/a", {host}, http::status::forbidden, "missing or invalid proxy key", {}, ""},
      {"another key",
       "/a",
       {host, {"Cookie", "quillmore_proxy_4100=" + std::string(64, 'b')}},
       http::status::forbidden,
       "missing or invalid proxy key",
       {},
       ""},
      {"another proxy's cookie",
       "/a",
       {host, {"Cookie", "quillmore_proxy_4101=" + key}},
       http::status::forbidden,
       "missing or invalid proxy key",
       {},
       ""},
      {"the cookie from another origin's page",
       "/a",
       {host, {"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}},
       http::status::forbidden,
       "request from another origin's page refused",
       {},
       ""},
      {"the key's URL at another host",
       "/?__quillmore_key=" + key,
       {{"Host", "evil.example"}},
       http::status::forbidden,
       NOT_THIS_PROXY,
       {},
       ""},
      {"the cookie with a foreign Origin",
       "/a",
       {host, {"Cookie", cookie}, {"Origin", "https://evil.example"}},
       http::status::forbidden,
       CROSS_ORIGIN,
       {},
       ""},
      {"a target that is no path",
       "http://evil.example/a",
       {host, {"Cookie", cookie}},
       http::status::bad_request,
       "request target must be a path",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestHead head = head_with(c.fields, c.target);
    auto verdict = check_gate(head, OWN, key, "quillmore_proxy_4100");
    ASSERT_EQ(verdict.refused.has_value(), c.status.has_value());
    if (c.status) {
      EXPECT_EQ(verdict.refused->status, *c.status);
      EXPECT_EQ(verdict.refused->reason, c.reason);
      continue;
    }
    EXPECT_EQ(verdict.entry, c.entry);
    EXPECT_EQ(verdict.target, c.forwarded);
  }
}

// Heads are parsed into the connection's block one after another: one too large for it goes on
// in the heap, and the next starts at the block's beginning again.
TEST(HeadArena, HeadsOfAnySizeOneAfterAnother) {
  HeadArena arena;
  for (std::size_t count : {3, 200, 3, 200}) {
    RequestHeadParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(&arena)));
    parser.header_limit(64 * 1024);
    std::string text = "GET /a HTTP/1.1\r\nHost: 127.0.0.1:4100\r\n";
    for (std::size_t i = 0; i < count; ++i)
      text += fmt::format("x-field-{}: {}\r\n", i, std::string(40, static_cast<char>('a' + i % 26)));
    text += "\r\n";
    boost::system::error_code error;
    parser.put(boost::asio::buffer(text), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(parser.is_header_done());
    const RequestHead& head = parser.get();
    EXPECT_EQ(head.target(), "/a");
    EXPECT_EQ(foreign_request(head, OWN), std::nullopt);
    std::size_t seen = 0;
    for (const auto& field : head) {
      if (field.name() == boost::beast::http::field::host) continue;
      EXPECT_EQ(field.name_string(), fmt::format("x-field-{}", seen));
      EXPECT_EQ(field.value(), std::string(40, static_cast<char>('a' + seen % 26)));
      ++seen;
    }
    EXPECT_EQ(seen, count);
  }
}

}  // namespace
}  // namespace quillmore::shell_core

#include "shell-core/http/header_policy.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <string>
#include <vector>

namespace quillmore::shell_core {
namespace {

// A copy of some header lines as a header list, names as the copy gives them.
HeaderList copied(const HeaderList& lines, HeaderCopy copy) {
  HeaderList out;
  HeaderListSink sink(out, HeaderNames::as_given);
  copy_headers(lines, copy, sink);
  return out;
}

std::vector<HeaderLine> as_lines(const HeaderList& list) {
  std::vector<HeaderLine> lines;
  for (const auto& [name, value] : list) lines.push_back({name, value});
  return lines;
}

TEST(HeaderPolicy, TheTableInAnyCase) {
  struct Case {
    std::string_view name;
    HeaderRule rule;
    bool to_channel;
  };
  for (auto [name, rule, to_channel] : {
           Case{"Connection", HeaderRule::hop_by_hop, false},
           Case{"keep-alive", HeaderRule::hop_by_hop, false},
           Case{"TE", HeaderRule::hop_by_hop, false},
           Case{"Trailer", HeaderRule::hop_by_hop, false},
           Case{"Upgrade", HeaderRule::hop_by_hop, false},
           Case{"Proxy-Authorization", HeaderRule::hop_by_hop, false},
           Case{"Proxy-Authenticate", HeaderRule::hop_by_hop, false},
           Case{"Proxy-Connection", HeaderRule::hop_by_hop, false},
           Case{"Content-Length", HeaderRule::framing, false},
           Case{"Transfer-Encoding", HeaderRule::framing, false},
           Case{"Host", HeaderRule::proxy_own, false},
           Case{"Expect", HeaderRule::proxy_own, false},
           Case{"X-Quillmore-Client", HeaderRule::proxy_own, false},
           Case{"Cookie", HeaderRule::combine_cookie, false},
           Case{"Set-Cookie", HeaderRule::each_line, false},
           Case{"Authorization", HeaderRule::replace, false},
           Case{"Location", HeaderRule::replace, false},
           Case{"USER-AGENT", HeaderRule::replace, true},
           Case{"Sec-WebSocket-Protocol", HeaderRule::combine, true},
           Case{"Accept-Language", HeaderRule::combine, false},
           Case{"x-anything", HeaderRule::combine, false},
           Case{"", HeaderRule::combine, false},
           Case{"user-agents", HeaderRule::combine, false},
           // Only letters fold: a byte that differs from '-' by the case bit is another name.
           Case{"content\rlength", HeaderRule::combine, false},
           Case{"Sec-WebSocket\rProtocol", HeaderRule::combine, false},
           Case{"AGE", HeaderRule::replace, false},
           Case{"sec-websocket-protocoL", HeaderRule::combine, true},
       }) {
    EXPECT_EQ(header_policy(name).rule, rule) << name;
    EXPECT_EQ(header_policy(name).to_channel, to_channel) << name;
  }
}

TEST(HeaderPolicy, Copies) {
  struct Case {
    std::string what;
    HeaderCopy copy;
    HeaderList lines;
    HeaderList expected;
  };
  const std::string key_cookie = "quillmore_proxy_4242=" + std::string(64, 'a');
  const std::vector<Case> cases = {
      {"a repeated list becomes one field, where its first line was",
       HeaderCopy::request,
       {{"accept-language", "fr"}, {"x-a", "1"}, {"Accept-Language", "de"}},
       {{"accept-language", "fr, de"}, {"x-a", "1"}}},
      {"a single value: the last line replaces the others, where it stands",
       HeaderCopy::request,
       {{"authorization", "Basic one"},
        {"x-a", "1"},
        {"authorization", "Basic two"},
        {"x-b", "2"},
        {"authorization", "Basic three"}},
       {{"x-a", "1"}, {"x-b", "2"}, {"authorization", "Basic three"}}},
      {"cookies join with a semicolon, without any proxy's key cookie",
       HeaderCopy::request,
       {{"cookie", "a=1"}, {"cookie", key_cookie + "; b=2"}, {"cookie", "quillmore_proxy_1=x"}, {"cookie", "c=3;d=4"}},
       {{"cookie", "a=1; b=2; c=3;d=4"}}},
      {"a cookie of key cookies alone is no cookie", HeaderCopy::request, {{"cookie", key_cookie}}, {}},
      {"hop-by-hop headers and those Connection names stay on their connection",
       HeaderCopy::request,
       {{"connection", "keep-alive, X-Hop"},
        {"keep-alive", "timeout=5"},
        {"te", "trailers"},
        {"trailer", "x-sum"},
        {"proxy-authorization", "Basic cHJveHk="},
        {"proxy-connection", "keep-alive"},
        {"upgrade", "h2c"},
        {"x-hop", "1"},
        {"x-kept", "2"}},
       {{"x-kept", "2"}}},
      {"framing belongs to each hop, and the proxy writes Host, Expect and the desktop token",
       HeaderCopy::request,
       {{"host", "127.0.0.1:4242"},
        {"content-length", "5"},
        {"transfer-encoding", "chunked"},
        {"expect", "100-continue"},
        {"x-quillmore-client", "forged"}},
       {}},
      {"a value that could split the head goes, the others of its name stay",
       HeaderCopy::request,
       {{"x-a", "bad\x01"},
        {"x-a", "caf\xC3\xA9"},
        {"x-b", "line\r\nx-c: 1"},
        {"x-d", "a long\x7f value"},
        {"x-d", "in a long value the last is \x7f"},
        {"x-e", "a\ttab and obs-text \xC3\xA9 in a long one"}},
       {{"x-a", "caf\xC3\xA9"}, {"x-e", "a\ttab and obs-text \xC3\xA9 in a long one"}}},
      {"an upgrade keeps its Connection and Upgrade, and leaves Cookie and Host to the proxy",
       HeaderCopy::upgrade_request,
       {{"Host", "127.0.0.1:4242"},
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "websocket"},
        {"Keep-Alive", "timeout=5"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Protocol", "chat"},
        {"Cookie", "a=1"},
        {"Sec-WebSocket-Protocol", "superchat"},
        {"TE", "trailers"},
        {"User-Agent", "caf\xC3\xA9"},
        {"Origin", "http://127.0.0.1:4242"}},
       {{"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Protocol", "chat, superchat"},
        {"Origin", "http://127.0.0.1:4242"}}},
      {"an upgrade drops what its Connection names but Upgrade",
       HeaderCopy::upgrade_request,
       {{"connection", "Upgrade, x-hop"}, {"upgrade", "websocket"}, {"x-hop", "1"}},
       {{"connection", "Upgrade, x-hop"}, {"upgrade", "websocket"}}},
      {"a channel stream opens with the user agent and the subprotocols, one value each",
       HeaderCopy::channel_request,
       {{"user-agent", "first"},
        {"sec-websocket-protocol", "chat"},
        {"cookie", "a=1"},
        {"origin", "http://127.0.0.1:4242"},
        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"x-quillmore-client", "forged"},
        {"user-agent", "second"},
        {"sec-websocket-protocol", "superchat"},
        {"sec-websocket-protocol", "caf\xC3\xA9"}},
       {{"sec-websocket-protocol", "chat, superchat"}, {"user-agent", "second"}}},
      {"an answer keeps every Set-Cookie line and drops its hop-by-hop headers and framing",
       HeaderCopy::answer,
       {{"set-cookie", "a=1; Path=/"},
        {"connection", "keep-alive, x-hop"},
        {"vary", "accept"},
        {"x-hop", "1"},
        {"keep-alive", "timeout=5"},
        {"upgrade", "h2c"},
        {"proxy-authenticate", "Basic"},
        {"trailer", "x-sum"},
        {"transfer-encoding", "chunked"},
        {"content-length", "5"},
        {"set-cookie", "b=2; Path=/"},
        {"vary", "origin"},
        {"location", "/one"},
        {"location", "/two"}},
       {{"set-cookie", "a=1; Path=/"},
        {"vary", "accept, origin"},
        {"set-cookie", "b=2; Path=/"},
        {"location", "/two"}}},
      {"an answer's values go as they came", HeaderCopy::answer, {{"x-a", "caf\xC3\xA9"}}, {{"x-a", "caf\xC3\xA9"}}},
      {"a 101 keeps its Connection and Upgrade",
       HeaderCopy::upgrade_answer,
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"Keep-Alive", "timeout=5"},
        {"Content-Length", "0"}},
       {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}},
      {"as given, nothing is dropped and repeats are joined",
       HeaderCopy::as_given,
       {{"connection", "x"}, {"cookie", "a=1"}, {"x", "1"}, {"cookie", key_cookie}, {"x", "2"}},
       {{"connection", "x"}, {"cookie", "a=1; " + key_cookie}, {"x", "1, 2"}}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(copied(test.lines, test.copy), test.expected) << test.what;
    // The same from lines of the page's request as the proxy reads them.
    HeaderList from_lines;
    HeaderListSink sink(from_lines, HeaderNames::as_given);
    copy_headers(as_lines(test.lines), test.copy, sink);
    EXPECT_EQ(from_lines, test.expected) << test.what;

    // A long head is copied by another way: the same fields come out, in the same order.
    HeaderList long_lines = test.lines;
    HeaderList long_expected = test.expected;
    for (int i = 0; i < 100; ++i) {
      long_lines.emplace_back(fmt::format("x-filler-{}", i), std::to_string(i));
      if (test.copy != HeaderCopy::channel_request) long_expected.push_back(long_lines.back());
    }
    long_lines.insert(long_lines.begin() + static_cast<long>(test.lines.size() / 2), {"x-repeated", "a"});
    long_lines.emplace_back("X-Repeated", "b");
    if (test.copy != HeaderCopy::channel_request) {
      long_expected.insert(long_expected.begin(), {"x-repeated", "a, b"});
    }
    HeaderList long_copy = copied(long_lines, test.copy);
    // Where x-repeated starts depends on the case's own lines: compare it apart.
    auto take_repeated = [](HeaderList& list) {
      auto found =
          std::find_if(list.begin(), list.end(), [](const auto& field) { return field.first == "x-repeated"; });
      std::optional<std::string> value;
      if (found != list.end()) {
        value = found->second;
        list.erase(found);
      }
      return value;
    };
    EXPECT_EQ(take_repeated(long_copy), take_repeated(long_expected)) << test.what;
    EXPECT_EQ(long_copy, long_expected) << test.what;
  }
}

TEST(HeaderPolicy, AHeadOfThousandsOfLinesIsOneFieldPerName) {
  HeaderList lines;
  std::string joined;
  for (int i = 0; i < 20000; ++i) {
    lines.emplace_back(i % 2 == 0 ? "x-same" : "set-cookie", std::to_string(i));
    if (i % 2 == 0) joined += (joined.empty() ? "" : ", ") + std::to_string(i);
  }
  lines.emplace_back("connection", "x-gone");
  lines.emplace_back("x-gone", "1");
  HeaderList copy = copied(lines, HeaderCopy::answer);
  ASSERT_EQ(copy.size(), 10001u);
  EXPECT_EQ(copy[0], (std::pair<std::string, std::string>{"x-same", joined}));
  EXPECT_EQ(copy[1], (std::pair<std::string, std::string>{"set-cookie", "1"}));
  EXPECT_EQ(copy.back(), (std::pair<std::string, std::string>{"set-cookie", "19999"}));
}

TEST(HeaderPolicy, ControlCharactersAnywhereInALongValue) {
  const std::string plain(40, 'a');
  EXPECT_FALSE(has_control_characters(""));
  EXPECT_FALSE(has_control_characters(plain));
  EXPECT_FALSE(has_control_characters(std::string(40, '\t')));
  EXPECT_FALSE(has_control_characters(std::string(40, '\xC3')));
  EXPECT_FALSE(has_control_characters("\x20\x7E\x80\xFF\x20\x7E\x80\xFF\x21"));
  for (char bad : {'\0', '\x01', '\n', '\r', '\x1F', '\x7F'}) {
    // Each place of a word, and the bytes after the last whole word.
    for (std::size_t at = 0; at < plain.size() + 3; ++at) {
      std::string value = plain + "bcd";
      value[at] = bad;
      EXPECT_TRUE(has_control_characters(value)) << int(bad) << " at " << at;
      // A tab in the same word is let through, the other byte not.
      if (at > 0) value[at - 1] = '\t';
      EXPECT_TRUE(has_control_characters(value)) << int(bad) << " after a tab at " << at;
    }
  }
}

// Answers one after another through one AnswerCopy come out as a fresh copy of each would:
// the same names again, the same names with other values, another Connection list, names in
// another order, repeated names, a head too long to remember.
TEST(HeaderPolicy, AnAnswerCopyRemembersOnlyWhatStillHolds) {
  HeaderList usual = {
      {"Server", "nginx"},          {"Date", "Mon"},   {"Content-Type", "text/plain"}, {"Content-Length", "100"},
      {"Connection", "keep-alive"}, {"ETag", "\"1\""}, {"Set-Cookie", "a=1"},          {"Vary", "Accept"}};
  HeaderList other_values = usual;
  for (auto& [name, value] : other_values) value += "-2";
  HeaderList listing = usual;
  listing[4].second = "keep-alive, ETag";
  HeaderList repeated = {{"Vary", "Accept"},    {"Set-Cookie", "a=1"}, {"vary", "Origin"},
                         {"Set-Cookie", "b=2"}, {"Location", "/x"},    {"location", "/y"}};
  HeaderList reordered = {usual[1], usual[0], usual[2], usual[3], usual[4], usual[5], usual[6], usual[7]};
  HeaderList long_head;
  for (int i = 0; i < 70; ++i) long_head.emplace_back(fmt::format("X-{}", i % 7), std::to_string(i));
  HeaderList empty;

  AnswerCopy remembering;
  for (const HeaderList* lines : {&usual, &usual, &other_values, &listing, &usual, &repeated, &repeated, &reordered,
                                  &long_head, &long_head, &usual, &empty, &usual}) {
    std::string fresh;
    HeadSink fresh_sink(fresh, HeaderNames::as_given);
    copy_headers(*lines, HeaderCopy::answer, fresh_sink);
    std::string remembered;
    HeadSink remembered_sink(remembered, HeaderNames::as_given);
    std::vector<HeaderLine> views;
    for (const auto& [name, value] : *lines) views.push_back({name, value});
    remembering.copy(views, remembered_sink);
    EXPECT_EQ(remembered, fresh) << ::testing::PrintToString(*lines);
  }
}

TEST(HeaderPolicy, AHeadIsWrittenInPlace) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  HeadSink sink(head, HeaderNames::lower_case);
  copy_headers(HeaderList{{"Accept-Language", "fr"}, {"X-A", "1"}, {"accept-language", "de"}}, HeaderCopy::request,
               sink);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\naccept-language: fr, de\r\nx-a: 1\r\n");
}

TEST(HeaderPolicy, WhatAHandBuiltRequestAsksOfThePage) {
  struct Case {
    HeaderList lines;
    bool authorization;  // in the upgrade copy
    std::optional<std::string> cookie;
  };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt},
      {{{"Authorization", "Basic a"}, {"Cookie", "a=1"}, {"cookie", "quillmore_proxy_1=x; b=2"}}, true, "a=1; b=2"},
      {{{"authorization", "Basic \x01"}, {"cookie", "caf\xC3\xA9=1"}, {"cookie", "quillmore_proxy_1=x"}},
       false,
       std::nullopt},
      {{{"connection", "Upgrade, authorization"}, {"authorization", "Basic a"}}, false, std::nullopt},
  };
  for (const auto& test : cases) {
    auto lines = as_lines(test.lines);
    EXPECT_EQ(copies_header(lines, HeaderCopy::upgrade_request, "AUTHORIZATION"), test.authorization);
    EXPECT_EQ(page_cookie(lines), test.cookie);
  }
}

TEST(HeaderPolicy, OneValuePerName) {
  auto table = one_value_per_name({{"cookie", "a=1"},
                                   {"x-quillmore-client", "quillmore-desktop"},
                                   {"user-agent", "first"},
                                   {"Cookie", "b=2"},
                                   {"user-agent", "second"},
                                   {"sec-websocket-protocol", "chat"},
                                   {"sec-websocket-protocol", "superchat"}});
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"cookie", "a=1; b=2"},
                                                       {"sec-websocket-protocol", "chat, superchat"},
                                                       {"user-agent", "second"},
                                                       {"x-quillmore-client", "quillmore-desktop"}}));
}

}  // namespace
}  // namespace quillmore::shell_core

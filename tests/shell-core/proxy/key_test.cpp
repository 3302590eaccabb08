// The proxy's key: the URL it hands out, the page a browser enters through, the cookie it keeps.
#include "shell-core/proxy/key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmore::shell_core {
namespace {

const std::string KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ProxyKey, IsSixtyFourLowerCaseHexDigitsAndNewEachTime) {
  auto first = new_proxy_key();
  auto second = new_proxy_key();
  ASSERT_TRUE(first && second);
  EXPECT_THAT(*first, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*first, *second);
}

TEST(ProxyKey, TheUrlWithTheKeyEntersAtTheSameAddressWithoutIt) {
  struct Case {
    std::string target;
    std::optional<std::string> entry;
  };
  const std::string wrong = std::string(63, '0') + "1";
  const Case cases[] = {
      {"/?__quillmore_key=" + KEY, "/"},
      {"/app/?__quillmore_key=" + KEY, "/app/"},
      {"/a?x=1&__quillmore_key=" + KEY + "&y=%2F", "/a?x=1&y=%2F"},
      {"/?__quillmore_key=" + KEY + "&__quillmore_key=" + wrong, "/"},  // the first names it
      {"/?__quillmore_key=" + wrong, std::nullopt},
      {"/?__quillmore_key=" + KEY.substr(0, 63), std::nullopt},
      {"/?__quillmore_key=" + KEY + "0", std::nullopt},
      {"/?__quillmore_key=" + std::string(64, 'A'), std::nullopt},
      {"/?__quillmore_key=", std::nullopt},
      {"/?other=" + KEY, std::nullopt},
      {"/", std::nullopt},
      {"/__quillmore_key/" + KEY, std::nullopt},
      {"http://127.0.0.1:1/?__quillmore_key=" + KEY, std::nullopt},  // origin form only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(entry_location(c.target, KEY), c.entry);
  }
}

TEST(ProxyKey, OnlyItsOwnCookieWithTheWholeKeyLetsIn) {
  struct Case {
    std::string cookie_header;
    bool admitted;
  };
  const Case cases[] = {
      {"quillmore_proxy_4100=" + KEY, true},
      {"a=1; quillmore_proxy_4100=" + KEY + "; b=2", true},
      {" quillmore_proxy_4100 = " + KEY + " ;", true},
      {"quillmore_proxy_4100=x; quillmore_proxy_4100=" + KEY, true},
      {"quillmore_proxy_4101=" + KEY, false},  // another proxy's
      {"quillmore_proxy_410=" + KEY, false},
      {"Quillmore_proxy_4100=" + KEY, false},
      {"quillmore_proxy_4100=" + KEY.substr(0, 63), false},
      {"quillmore_proxy_4100=" + KEY + "0", false},
      // One byte off, at either end or inside: every byte of the key counts.
      {"quillmore_proxy_4100=1" + KEY.substr(1), false},
      {"quillmore_proxy_4100=" + KEY.substr(0, 35) + "0" + KEY.substr(36), false},
      {"quillmore_proxy_4100=" + KEY.substr(0, 63) + "e", false},
      {"quillmore_proxy_4100=\"" + KEY + "\"", false},
      {"x=quillmore_proxy_4100=" + KEY, false},
      {"quillmore_proxy_4100", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie_header);
    EXPECT_EQ(has_key_cookie(c.cookie_header, "quillmore_proxy_4100", KEY), c.admitted);
  }
}

// The entry page's script takes the location as a string: nothing in it can end the string or
// the script.
TEST(ProxyKey, TheEntryPageQuotesTheLocation) {
  auto page = entry_page("/a?q=\"</script><script>alert(1)</script>&b='\\");
  auto script = page.substr(page.find("location.replace("));
  EXPECT_EQ(script,
            "location.replace(\"/a?q=\\x22\\x3c/script\\x3e\\x3cscript\\x3ealert\\x281\\x29\\x3c/script\\x3e&b=\\x27"
            "\\x5c\")</script>\n");
}

}  // namespace
}  // namespace quillmore::shell_core

#include "shell-core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmore::shell_core {
namespace {

// The inverse of escape_log_text, as a reader of the log would apply it.
std::string escape_log_text_back(std::string_view escaped) {
  std::string text;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      text += escaped[i];
      continue;
    }
    char kind = escaped.at(++i);
    if (kind == 'x') {
      text += static_cast<char>(std::stoi(std::string(escaped.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      text += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
    }
  }
  return text;
}

TEST(EscapeLogText, ControlsBackslashesAndBrokenBytesBecomeEscapesTheRestStays) {
  struct Case {
    std::string name;
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text", "key sign-in for 10.0.0.1:8443: ok", "key sign-in for 10.0.0.1:8443: ok"},
      {"line breaks and tabs", "a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
      {"the other C0 controls", std::string("\0\x01\x07\x08\x0b\x0c\x1b\x1f", 8),
       R"(\x00\x01\x07\x08\x0b\x0c\x1b\x1f)"},
      {"a terminal sequence", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {"DEL", "a\x7f|", R"(a\x7f|)"},
      {"C1 controls, byte by byte", "\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f", R"(\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f)"},
      {"the first characters past C1 stay", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"multi-byte UTF-8 stays", "— … ✓ ünï 😀", "— … ✓ ünï 😀"},
      {"U+FFFD stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"bytes that are not UTF-8", "\xff|\xc0\xaf|\xed\xa0\x80|\xf5", R"(\xff|\xc0\xaf|\xed\xa0\x80|\xf5)"},
      {"a sequence cut short, then text", "\xe2\x80|ok", R"(\xe2\x80|ok)"},
      {"a sequence cut short at the end", "ok\xf0\x9f\x98", R"(ok\xf0\x9f\x98)"},
      {"backslashes, so no text can fake an escape", R"(C:\temp \x0a \\n)", R"(C:\\temp \\x0a \\\\n)"},
      {"quotes stay", R"(say "hi")", R"(say "hi")"},
      {"empty", "", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::string escaped = escape_log_text(test.text);
    EXPECT_EQ(escaped, test.escaped);
    for (unsigned char c : escaped) {
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "control byte " << static_cast<int>(c) << " left in " << escaped;
    }
    // The escape is exact: it reads back as the bytes it came from.
    EXPECT_EQ(escape_log_text_back(escaped), test.text);
  }
}

TEST(Quoted, InDoubleQuotesWithAQuoteInsideWrittenTwice) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"hello", R"("hello")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say ""hi""")"},
      {R"(")", R"("""")"},
      // What the sink escapes is left to it, so quoted text reads like the line around it.
      {"a\\b\n\x1b", "\"a\\b\n\x1b\""},
  };
  for (const auto& test : cases) EXPECT_EQ(shell_core::quoted(test.text), test.quoted) << test.text;
  EXPECT_EQ(escape_log_text(shell_core::quoted("body\" — ok\nINFO forged\x1b[2J")),
            R"("body"" — ok\nINFO forged\x1b[2J")");
}

}  // namespace
}  // namespace quillmore::shell_core

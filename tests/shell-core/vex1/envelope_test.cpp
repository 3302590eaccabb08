// The JSON the channel's records carry: stream envelopes and the server's Ready record, read
// and written without the channel around them.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell-core/base/base64.hpp"
#include "shell-core/vex1/channel_client.hpp"

namespace quillmore {
namespace {

using shell_core::StreamEnvelope;

TEST(ChannelEnvelope, IsWrittenInKeyOrderWithAbsentKeysLeftOut) {
  struct Case {
    StreamEnvelope envelope;
    std::string written;
  };
  const Case cases[] = {
      {{.id = "7f", .ws = "open", .path = "/console/ws", .headers = std::map<std::string, std::string>{{"a", "b"}}},
       R"({"id":"7f","ws":"open","path":"/console/ws","headers":{"a":"b"}})"},
      {{.id = "7f", .ws = "frame", .data = shell_core::base64_encode(std::vector<std::uint8_t>{1, 2, 3})},
       R"({"id":"7f","ws":"frame","data":"AQID"})"},
      {{.id = "7f", .ws = "close"}, R"({"id":"7f","ws":"close"})"},
      {{.id = "7f", .ws = "close", .code = 1000, .reason = "bye"},
       R"({"id":"7f","ws":"close","code":1000,"reason":"bye"})"},
  };
  for (const auto& [envelope, written] : cases) EXPECT_EQ(shell_core::write_envelope(envelope), written);
}

TEST(ChannelEnvelope, IsReadWithIdAndKindRequiredAndTheRestOptional) {
  auto full = shell_core::read_envelope(
      R"({"id":"1","ws":"error","reason":"nope","status":403,"code":null,"extra":[1],"reason":"later"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->reason, "later");  // a key given twice keeps its last value
  EXPECT_EQ(full->status, 403);
  EXPECT_FALSE(full->code);
  // Plain values are read on a quick path, escaped ones by the full reader: the same result.
  auto plain = shell_core::read_envelope(R"({"id":"1","ws":"frame","text":"a b","reason":null,"code":7,"code":8})");
  auto escaped = shell_core::read_envelope(R"({"id":"\u0031","ws":"frame","text":"a\u0020b","code":8})");
  ASSERT_TRUE(plain && escaped);
  EXPECT_EQ(shell_core::write_envelope(*plain), shell_core::write_envelope(*escaped));
  EXPECT_EQ(shell_core::write_envelope(*plain), R"({"id":"1","ws":"frame","text":"a b","code":8})");
  for (std::string_view bad :
       {R"({"ws":"frame"})", R"({"id":"1"})", R"({"id":1,"ws":"frame"})", R"({"id":"1","ws":"close","code":70000})",
        R"({"id":"1","ws":"close","code":012})", R"({"id":"1","ws":"close"} x)", "[]", "{"}) {
    EXPECT_FALSE(shell_core::read_envelope(bad)) << bad;
  }
}

// Texts are checked eight bytes at a time for what JSON must escape: each such byte, wherever it
// stands, still gives JSON that reads back as the same text.
TEST(ChannelEnvelope, EscapesWhatJsonMustWhereverItStands) {
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = special;
      if (static_cast<unsigned char>(special) >= 0x80) text.insert(at + 1, "\xbf");  // whole UTF-8 sequences
      std::string written = shell_core::write_envelope({.id = "1", .ws = "frame", .text = text});
      auto parsed = nlohmann::json::parse(written, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << written;
      auto read = shell_core::read_envelope(written);
      ASSERT_TRUE(read) << written;
      EXPECT_EQ(read->text, parsed["text"].get<std::string>()) << written;
      if (static_cast<unsigned char>(special) < 0x80) {
        EXPECT_EQ(read->text, text) << written;
      }
    }
  }
}

TEST(ChannelReadyRecord, KeepsWhatTheServerSaysAndRefusesDuplicates) {
  auto ready = shell_core::read_ready_record(
      R"({"ready":false,"binding":"b","peer":null,"setup":{"serverId":"camel","mode":null,"other":1}})");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_FALSE(ready->ready);
  EXPECT_EQ(ready->binding, "b");
  ASSERT_TRUE(ready->setup);
  EXPECT_EQ(ready->setup->server_id_camel, "camel");
  EXPECT_FALSE(ready->setup->server_id);  // the two spellings stay apart
  EXPECT_FALSE(ready->setup->mode);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case refused[] = {
      {R"({"ready":true})", R"(missing field "binding")"},
      {R"({"ready":true,"binding":"b","binding":"c"})", "duplicate field"},
      {R"({"ready":true,"binding":"b","setup":{"mode":"x","mode":"y"}})", "duplicate field"},
      {R"({"ready":"yes","binding":"b"})", R"("ready" is not a boolean)"},
  };
  for (const auto& [text, error] : refused) {
    auto read = shell_core::read_ready_record(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error);
  }
}

// A stream's headers are one value per name, as the server reads them.
TEST(ChannelEnvelope, HeadersAreAnObjectOfTexts) {
  auto twice = shell_core::read_envelope(R"({"id":"1","ws":"open","headers":{"a":"1","b":"2","a":"3"}})");
  ASSERT_TRUE(twice) << twice.error();
  ASSERT_TRUE(twice->headers);
  EXPECT_EQ(*twice->headers, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  for (std::string_view bad :
       {R"({"id":"1","ws":"open","headers":{"a":1}})", R"({"id":"1","ws":"open","headers":["a"]})",
        R"({"id":"1","ws":"open","headers":"a: b"})"}) {
    EXPECT_FALSE(shell_core::read_envelope(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillmore

// The JSON the channel's records carry: stream envelopes and the server's Ready record, read
// and written without the channel around them.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "shell-core/base/base64.hpp"
#include "shell-core/vex1/channel_client.hpp"

namespace quillmore {
namespace {

using namespace std::string_literals;
using shell_core::Bytes;
using shell_core::StreamEnvelope;
using Json = nlohmann::json;

// How the JSON library writes a text: what the envelopes were written with before they had a
// writer of their own, and what they must still be byte for byte.
std::string json_library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string appended_frame(std::string_view id, bool text, std::span<const std::uint8_t> payload) {
  Bytes out = {'x'};  // appended after what the buffer holds
  shell_core::append_frame_envelope(out, id, text, payload);
  EXPECT_EQ(out.front(), 'x');
  return std::string(out.begin() + 1, out.end());
}

// `edits` random changes to `text`, each a byte of `bytes` put in place of one, a byte of them
// put in, or a byte taken out.
void mutate(std::string& text, int edits, std::span<const char> bytes, std::mt19937& random) {
  for (int edit = 0; edit < edits; ++edit) {
    std::size_t at = random() % text.size();
    switch (random() % 3) {
      case 0:
        text[at] = bytes[random() % bytes.size()];
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), bytes[random() % bytes.size()]);
        break;
      default:
        text.erase(at, 1);
    }
  }
}

// A quick read must be what the full reader and a decoding of its data give; nothing is always
// allowed (the caller then reads it in full).
void expect_frame_read_as_in_full(std::string_view text) {
  auto quick = shell_core::read_frame_envelope(text);
  if (!quick) return;
  auto full = shell_core::read_envelope(text);
  ASSERT_TRUE(full) << "the full reader refuses " << text;
  EXPECT_EQ(full->ws, "frame") << text;
  EXPECT_EQ(quick->id, full->id) << text;
  if (full->text) {
    auto* frame = std::get_if<shell_core::TextFrame>(&quick->frame);
    ASSERT_TRUE(frame) << text;
    EXPECT_EQ(frame->text, *full->text) << text;
  } else {
    ASSERT_TRUE(full->data) << text;
    auto decoded = shell_core::base64_decode(*full->data);
    ASSERT_TRUE(decoded) << text;
    auto* frame = std::get_if<shell_core::BinaryFrame>(&quick->frame);
    ASSERT_TRUE(frame) << text;
    EXPECT_EQ(frame->bytes, *decoded) << text;
  }
}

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

// The envelopes' own writer against the JSON library, on what a page may send: quotes, control
// characters, other scripts, and bytes that are not UTF-8 (each ill-formed start one U+FFFD).
TEST(ChannelEnvelope, TextIsWrittenAsTheJsonLibraryWritesIt) {
  const std::string texts[] = {
      "",
      "plain",
      R"({"say":"hi \"there\""})",
      "tab\tline\ncarriage\rback\bfeed\f",
      std::string("nul\0\x01\x1f\x7f del", 11),
      "\u00e9t\u00e9 \u4e2d \U0001f600",
      "\x80",
      "\xbf\xbf",
      "end \xc3",
      "\xc3(",
      "\xe2\x82",
      "\xe2\x82(x",
      "\xe0\x80\x80",
      "\xe0\xa0\x80",
      "\xc0\xaf",
      "\xc1\xbf",
      "\xed\xa0\x80",
      "\xed\x9f\xbf",
      "\xf4\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xf0\x8f\xbf\xbf",
      "\xf5\x80",
      "\xff\xfe a",
      "\xf0\x9f\x98",
      "\xf0\x9f\x98x\xf0\x9f\x98\x80",
      "\"\xc3\"",
  };
  for (const auto& text : texts) {
    std::string expected = R"({"id":"7f","ws":"frame","text":)" + json_library_text(text) + "}";
    EXPECT_EQ(shell_core::write_envelope({.id = "7f", .ws = "frame", .text = text}), expected) << text;
    EXPECT_EQ(appended_frame("7f", true, bytes_of(text)), expected) << text;
  }
  // Many short mixes of the bytes that matter, from a fixed seed.
  const char parts[] = {'a',    '"',    '\\',   '\n',   '\x01', '\x7f', '\x80', '\xbf',
                        '\xc3', '\xe0', '\xed', '\xf0', '\xf4', '\x90', '\xa0', '\xff'};
  std::mt19937 random(29);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 12, ' ');
    for (char& c : text) c = parts[random() % sizeof parts];
    ASSERT_EQ(shell_core::write_envelope({.id = "1", .ws = "frame", .text = text}),
              R"({"id":"1","ws":"frame","text":)" + json_library_text(text) + "}");
  }
  // Long texts, whose escapes and plain runs fill the writer's buffer at every offset.
  for (const std::string& unit :
       {std::string("a"), std::string("\"ab"), std::string("\n\xc3\xa9"), std::string("\x01")}) {
    for (std::size_t size : {500u, 509u, 510u, 511u, 512u, 513u, 1100u}) {
      std::string text = "\"";
      while (text.size() < size) text += unit;
      text += "\\ tail";
      ASSERT_EQ(shell_core::write_envelope({.id = "1", .ws = "frame", .text = text}),
                R"({"id":"1","ws":"frame","text":)" + json_library_text(text) + "}")
          << size;
      auto read = shell_core::read_envelope(shell_core::write_envelope({.id = "1", .ws = "frame", .text = text}));
      ASSERT_TRUE(read);
      EXPECT_EQ(read->text, text);
    }
  }
  // Header names and values are texts too, the object in the map's order.
  std::map<std::string, std::string> headers = {{"b\"", "\x01\xc3"}, {"a", "\u00e9"}, {"", ""}};
  EXPECT_EQ(shell_core::write_envelope({.id = "1", .ws = "open", .headers = headers}),
            R"({"id":"1","ws":"open","headers":)" + json_library_text(headers) + "}");
}

TEST(ChannelEnvelope, AppendedEnvelopesAreTheWrittenOnes) {
  for (std::size_t size : {0u, 1u, 2u, 3u, 32u, 1024u, 65536u}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    EXPECT_EQ(appended_frame("abc", false, payload),
              shell_core::write_envelope({.id = "abc", .ws = "frame", .data = shell_core::base64_encode(payload)}))
        << size;
  }
  const StreamEnvelope envelopes[] = {
      {.id = "7f", .ws = "open", .path = "/a\"b", .headers = std::map<std::string, std::string>{{"k", "v"}}},
      {.id = "7f", .ws = "close", .code = 1000, .reason = "bye\n"},
      {.id = "7f", .ws = "error", .reason = "no", .status = 65535},
      {.id = "7f", .ws = "opened", .protocol = "chat"},
  };
  for (const auto& envelope : envelopes) {
    Bytes out = {'x'};
    shell_core::append_envelope(out, envelope);
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), shell_core::write_envelope(envelope));
  }
}

TEST(ChannelEnvelope, FramesAreReadQuicklyAsTheFullReaderReadsThem) {
  struct Case {
    std::string text;
    bool quick;  // read on the quick path (else left to the full reader, which may refuse it)
  };
  const Case cases[] = {
      {R"({"id":"7f","ws":"frame","data":"AQID"})", true},
      {R"({"id":"7f","ws":"frame","data":""})", true},
      {R"({"id":"7f","ws":"frame","data":"AQI="})", true},
      {R"({"id":"7f","ws":"frame","text":"hi"})", true},
      {R"({"id":"7f","ws":"frame","text":""})", true},
      {R"({"data":"AQID","ws":"frame","id":"7f"})", true},
      {" \t\r\n{ \"id\" :\n\"7f\" ,\t\"ws\": \"frame\" , \"text\" : \"hi\" }\n ", true},
      {R"({"id":"7f","ws":"frame","text":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\uD83D\ude00\u0000"})", true},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"\u00e9\xf0\x9f\x98\x80\x7f\"}", true},
      {R"({"id":"7f","ws":"frame","text":"x","text":"y"})", true},
      {R"({"id":"7f","ws":"frame","text":"x","text":null,"data":"AQID"})", true},
      {R"({"id":"7f","ws":"frame","data":"AQID","text":"t"})", true},
      {R"({"id":"7f","ws":"frame","data":"*not base64*","text":"t"})", true},
      {R"({"id":"7f","ws":"frame","data":null,"text":"t"})", true},
      {R"({"id":"1","id":"7f","ws":"frame","text":"t"})", true},
      {R"({"id":"7f","ws":"open","ws":"frame","text":"t"})", true},
      {R"({"id":"7f","ws":"frame","data":"AAAA","data":"AQID"})", true},
      // Read in full: other keys, escapes where there are none normally, bad base64, no payload.
      {R"({"id":"7f","ws":"frame","text":"t","extra":[1]})", false},
      {R"({"id":"7f","ws":"frame","text":"t","code":null})", false},
      {R"({"id":"\u0037f","ws":"frame","text":"t"})", false},
      {R"({"id":"7f","ws":"fr\u0061me","text":"t"})", false},
      {R"({"id":"7f","ws":"frame","d\u0061ta":"AQID"})", false},
      {R"({"id":"7f","ws":"frame","data":"AQ\u0049D"})", false},
      {R"({"id":"7f","ws":"frame","data":"AQI"})", false},
      {R"({"id":"7f","ws":"frame","data":"AQ=="})", true},
      {R"({"id":"7f","ws":"frame","data":"AR=="})", false},
      {R"({"id":"7f","ws":"frame"})", false},
      {R"({"id":"7f","ws":"frame","text":null})", false},
      {R"({"id":"7f","ws":"close","code":1000})", false},
      {R"({"id":"7f","ws":"Frame","text":"t"})", false},
      {"\xef\xbb\xbf{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"t\"}", false},
      {"{\"id\":\"\xc3\xa9\",\"ws\":\"frame\",\"text\":\"t\"}", false},
      // Refused by the full reader too.
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"a\x01b\"}", false},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"\xc3(\"}", false},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"\xed\xa0\x80\"}", false},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"\xe2\x82\"}", false},
      {R"({"id":"7f","ws":"frame","text":"\ud800"})", false},
      {R"({"id":"7f","ws":"frame","text":"\udc00\ud800"})", false},
      {R"({"id":"7f","ws":"frame","text":"\ud800\u0041"})", false},
      {R"({"id":"7f","ws":"frame","text":"\ud800\n"})", false},
      {R"({"id":"7f","ws":"frame","text":"\x41"})", false},
      {R"({"id":"7f","ws":"frame","text":"\u00g0"})", false},
      {R"({"id":"7f","ws":"frame","text":"\u00"})", false},
      {R"({"id":"7f","ws":"frame","text":"t\"})", false},
      {R"({"id":"7f","ws":"frame","text":"t"} x)", false},
      {R"({"id":"7f","ws":"frame","text":"t"}{})", false},
      {R"({"id":"7f","ws":"frame","text":"t",})", false},
      {R"({"id":"7f","ws":"frame","text":"t")", false},
      {R"({"id":"7f""ws":"frame","text":"t"})", false},
      {R"({"id":"7f","ws":"frame","text":nul})", false},
      {R"({"id":"7f","ws":"frame","text":nullx})", false},
      {R"({"id":null,"ws":"frame","text":"t"})", false},
      {R"({"id":"7f","ws":"frame","text":5})", false},
      {R"({"id":"7f","ws":"frame","data":true})", false},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"data\":\"\x01\",\"data\":\"AQID\"}", false},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"data\":\"\x01\",\"data\":null,\"text\":\"t\"}", false},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"t\",\"data\":\"a\x01\"}", false},
      {"{\"id\":\"\x01\",\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"t\"}", false},
      {"{\"id\":\"7f\",\"ws\":\"\xff\",\"ws\":\"frame\",\"text\":\"t\"}", false},
      {"{\"id\":\"7f\",\"ws\":\"frame\",\"text\":\"t\"}\0"s, false},
      {"", false},
      {"{", false},
      {"{}", false},
  };
  for (const auto& [text, quick] : cases) {
    SCOPED_TRACE(text);
    expect_frame_read_as_in_full(text);
    EXPECT_EQ(shell_core::read_frame_envelope(text).has_value(), quick);
  }
  auto escaped = shell_core::read_frame_envelope(cases[7].text);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(std::get<shell_core::TextFrame>(escaped->frame).text, "a\"b\\c/d\b\f\n\r\tA\u00e9\U0001f600\0"s);

  // Envelopes of both kinds with a few bytes changed, put in or taken out: whatever the quick
  // reader takes, it takes as the full one does.
  const std::string seeds[] = {
      R"({"id":"7f","ws":"frame","data":"AQIDBA=="})",
      R"({"id":"7f","ws":"frame","text":"a\"\u00e9\ud83d\ude00"})",
      "{\"ws\":\"frame\",\"text\":\"\xc3\xa9\",\"id\":\"1\",\"data\":null}",
  };
  const char bytes[] = {'"', '\\', ',', ':', '{', '}', 'u', 'd', '8', '0', ' ', 'n', '\x01', '\x80', '\xc3', 'A', '='};
  std::mt19937 random(29);
  int quick = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    mutate(text, 1 + static_cast<int>(random() % 3), bytes, random);
    expect_frame_read_as_in_full(text);
    if (::testing::Test::HasFailure()) FAIL() << text;
    quick += shell_core::read_frame_envelope(text).has_value();
  }
  EXPECT_GT(quick, 1000);  // the changes left many envelopes for the quick path to read
}

// The envelope as the JSON library alone reads it (what read_envelope falls back on).
std::optional<StreamEnvelope> read_by_json_library(std::string_view text) {
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  StreamEnvelope envelope;
  auto text_of = [&json](const char* key, std::optional<std::string>& field) {
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    field = found->get<std::string>();
    return true;
  };
  auto code_of = [&json](const char* key, std::optional<std::uint16_t>& field) {
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) return true;
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 65535) return false;
    field = static_cast<std::uint16_t>(found->get<std::uint64_t>());
    return true;
  };
  std::optional<std::string> id, ws;
  if (!text_of("id", id) || !id || !text_of("ws", ws) || !ws || !text_of("path", envelope.path) ||
      !text_of("protocol", envelope.protocol) || !text_of("text", envelope.text) || !text_of("data", envelope.data) ||
      !text_of("reason", envelope.reason) || !code_of("code", envelope.code) || !code_of("status", envelope.status)) {
    return std::nullopt;
  }
  envelope.id = *id;
  envelope.ws = *ws;
  if (auto headers = json.find("headers"); headers != json.end() && !headers->is_null()) {
    if (!headers->is_object()) return std::nullopt;
    envelope.headers.emplace();
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return std::nullopt;
      (*envelope.headers)[name] = value.get<std::string>();
    }
  }
  return envelope;
}

// Envelopes of every kind with a few bytes changed: read_envelope's own quick reading takes
// escapes, other scripts and headers too, and gives what the JSON library gives, or refuses alike.
TEST(ChannelEnvelope, IsReadAsTheJsonLibraryReadsIt) {
  const std::string seeds[] = {
      R"({"id":"7f","ws":"open","path":"/a\"b","headers":{"k":"v","a\u00e9":"\ud83d\ude00","k":"w"},"protocol":null})",
      R"({"id":"7f","ws":"close","code":1000,"reason":"bye \u00e9\n","status":null,"extra":12})",
      R"({"id":"7f","ws":"frame","text":"a\"\\\/\b\f\n\r\t\u0000","data":null})",
      "{\"id\":\"7f\",\"ws\":\"error\",\"reason\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\",\"status\":403}",
      R"({ "ws" : "opened" , "protocol" : "chat" , "id" : "7f" , "headers" : { } })",
  };
  const char bytes[] = {'"', '\\', ',', ':', '{', '}',    '[',    'u',    'd',    '8',
                        '0', '1',  ' ', 'n', 'e', '\x01', '\x80', '\xc3', '\xed', '\xa0'};
  std::mt19937 random(7);
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    mutate(text, static_cast<int>(random() % 3), bytes, random);
    auto read = shell_core::read_envelope(text);
    auto expected = read_by_json_library(text);
    ASSERT_EQ(read.has_value(), expected.has_value()) << text;
    if (read) {
      ASSERT_EQ(shell_core::write_envelope(*read), shell_core::write_envelope(*expected)) << text;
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

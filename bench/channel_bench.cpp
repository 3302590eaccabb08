// The channel's codec, each part against a baseline run in the same process, the rounds of the two
// alternating so that other work on the machine slows both alike; medians of the rounds.
// - records: sealing and opening vex1 records against bare AES-256-GCM through OpenSSL's EVP
//   interface, done as a careful user would (one context per direction with its key set once, the
//   nonce set per record, output into buffers that are reused); ratio channel/bare (time), for
//   seal and open and for sealing and opening in place.
// - base64: the table-driven codec against the plain loop of one symbol at a time it replaced.
// - envelopes: a binary message of 32 B, 1 KiB and 64 KiB to a sealed record and back, as the
//   channel did it (base64 by the plain loop into a string, write_envelope, seal into a new
//   buffer; open into a new buffer, read_envelope, decode) against appending the frame envelope
//   straight from the payload and sealing it in place, then opening in place and reading the
//   frame straight out of the plaintext.
//   The same for a text message of about 1 KiB of JSON, whose quotes the envelope escapes.
// Ratios above 1 under "speed-up" mean the new path is faster.
// - reading: read_envelope against the JSON library's reading, which it fell back on for every
//   escape, character outside ASCII or headers object.
//   quillmore-channel-bench [rounds, default 9] [only: records | base64 | envelopes | reading]
#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell-core/base/base64.hpp"
#include "shell-core/vex1/channel.hpp"
#include "shell-core/vex1/channel_client.hpp"

namespace {

using quillmore::shell_core::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t TAG_SIZE = 16;
// Bytes sealed and opened per round, whatever the record size.
constexpr std::size_t BYTES_PER_ROUND = std::size_t{64} << 20;

const std::array<std::uint8_t, 32> KEY = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

[[noreturn]] void fail(const char* what) {
  fmt::print(stderr, "{} failed\n", what);
  std::exit(1);
}

class BareGcm {
 public:
  BareGcm() {
    if (EVP_EncryptInit_ex2(sealing_, EVP_aes_256_gcm(), KEY.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(opening_, EVP_aes_256_gcm(), KEY.data(), nullptr, nullptr) != 1) {
      fail("bare key setup");
    }
  }
  ~BareGcm() {
    EVP_CIPHER_CTX_free(sealing_);
    EVP_CIPHER_CTX_free(opening_);
  }

  // Seals `plaintext` into `record` (plaintext size + 16) and opens it into `opened`.
  bool round_trip(const Bytes& plaintext, Bytes& record, Bytes& opened) {
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 8> additional{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = additional[i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    ++counter_;
    int size = static_cast<int>(plaintext.size());
    int written = 0;
    std::uint8_t* tag = record.data() + plaintext.size();
    return EVP_EncryptInit_ex2(sealing_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(sealing_, nullptr, &written, additional.data(), additional.size()) == 1 &&
           EVP_EncryptUpdate(sealing_, record.data(), &written, plaintext.data(), size) == 1 &&
           EVP_EncryptFinal_ex(sealing_, tag, &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(sealing_, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1 &&
           EVP_DecryptInit_ex2(opening_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(opening_, nullptr, &written, additional.data(), additional.size()) == 1 &&
           EVP_DecryptUpdate(opening_, opened.data(), &written, record.data(), size) == 1 &&
           EVP_CIPHER_CTX_ctrl(opening_, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) == 1 &&
           EVP_DecryptFinal_ex(opening_, opened.data() + size, &written) == 1;
  }

 private:
  EVP_CIPHER_CTX* sealing_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* opening_ = EVP_CIPHER_CTX_new();
  std::uint64_t counter_ = 0;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void run(std::size_t record_size, int rounds) {
  const std::size_t records = BYTES_PER_ROUND / record_size;
  const Bytes plaintext(record_size, 0x5A);
  quillmore::shell_core::SecretKey key(KEY);
  quillmore::shell_core::Sealer sealer(key);
  quillmore::shell_core::Opener opener(key);
  BareGcm bare;
  Bytes record(record_size + TAG_SIZE), opened(record_size + 1);

  quillmore::shell_core::Sealer in_place_sealer(key);
  quillmore::shell_core::Opener in_place_opener(key);
  Bytes buffer;
  buffer.reserve(record_size + TAG_SIZE);

  std::vector<double> channel_times, in_place_times, bare_times;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
      auto sealed = sealer.seal(plaintext);
      if (!sealed || !opener.open(*sealed)) fail("channel round trip");
    }
    channel_times.push_back(seconds_since(start));

    // In place, as the channel's writer and reader use them: the plaintext is put in the buffer
    // first (where the envelope would be written).
    start = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
      buffer.assign(plaintext.begin(), plaintext.end());
      if (!in_place_sealer.seal_in_place(buffer) || !in_place_opener.open_in_place(buffer)) {
        fail("in-place round trip");
      }
    }
    in_place_times.push_back(seconds_since(start));

    start = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
      if (!bare.round_trip(plaintext, record, opened)) fail("bare round trip");
    }
    bare_times.push_back(seconds_since(start));
  }
  double channel = median(channel_times), plain = median(bare_times);
  auto mib_per_second = [&](double seconds) { return static_cast<double>(BYTES_PER_ROUND) / seconds / (1 << 20); };
  fmt::print(
      "{:>2} KiB records: channel {:7.1f} MiB/s ({:.2f} us/record)   bare {:7.1f} MiB/s ({:.2f} us/record)   "
      "channel/bare {:.2f}\n",
      record_size / 1024, mib_per_second(channel), channel / static_cast<double>(records) * 1e6, mib_per_second(plain),
      plain / static_cast<double>(records) * 1e6, channel / plain);
  double in_place = median(in_place_times);
  fmt::print("{:>2} KiB records: in place {:7.1f} MiB/s ({:.2f} us/record)   in place/bare {:.2f}\n",
             record_size / 1024, mib_per_second(in_place), in_place / static_cast<double>(records) * 1e6,
             in_place / plain);
}

// The codec the channel had: one symbol at a time.
namespace plain_base64 {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = i;
  return values;
}
constexpr auto VALUES = make_values();

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  char* out = text.data();
  const std::uint8_t* in = bytes.data();
  std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, out += 4) {
    std::uint32_t group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 0x3F];
    out[2] = ALPHABET[(group >> 6) & 0x3F];
    out[3] = ALPHABET[group & 0x3F];
  }
  if (std::size_t rest = bytes.size() - whole; rest > 0) {
    std::uint32_t group = in[whole] << 16 | (rest == 2 ? in[whole + 1] << 8 : 0);
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 0x3F];
    out[2] = rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
  }
  return text;
}

// Valid text only (the benchmark's own): the same loop, without the failure paths.
std::expected<Bytes, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid length");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t symbols = text.size() - padding;
  Bytes bytes(symbols / 4 * 3 + (padding > 0 ? 3 - padding : 0));
  std::uint8_t* out = bytes.data();
  std::size_t whole = symbols / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4, out += 3) {
    std::uint8_t a = VALUES[static_cast<unsigned char>(text[i])], b = VALUES[static_cast<unsigned char>(text[i + 1])],
                 c = VALUES[static_cast<unsigned char>(text[i + 2])],
                 d = VALUES[static_cast<unsigned char>(text[i + 3])];
    if (((a | b | c | d) & 0x80) != 0) return std::unexpected("invalid symbol");
    std::uint32_t group = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    out[0] = static_cast<std::uint8_t>(group >> 16);
    out[1] = static_cast<std::uint8_t>(group >> 8);
    out[2] = static_cast<std::uint8_t>(group);
  }
  std::uint32_t group = 0;
  for (std::size_t i = whole; i < symbols; ++i) {
    std::uint8_t value = VALUES[static_cast<unsigned char>(text[i])];
    if (value == INVALID) return std::unexpected("invalid symbol");
    group = group << 6 | value;
  }
  if (padding > 0) {
    group >>= padding == 2 ? 4 : 2;
    if (padding == 1) *out++ = static_cast<std::uint8_t>(group >> 8);
    *out = static_cast<std::uint8_t>(group);
  }
  return bytes;
}

}  // namespace plain_base64

Bytes sample_bytes(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 29;
  for (auto& byte : bytes) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// Times `old_way` and `new_way` in alternating rounds; gives the medians (seconds per round).
std::pair<double, double> alternate(int rounds, const std::function<void()>& old_way,
                                    const std::function<void()>& new_way) {
  std::vector<double> old_times, new_times;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    old_way();
    old_times.push_back(seconds_since(start));
    start = Clock::now();
    new_way();
    new_times.push_back(seconds_since(start));
  }
  return {median(old_times), median(new_times)};
}

// Keeps a result alive so that the work making it is not optimised away.
volatile std::size_t SINK = 0;

void run_base64(int rounds) {
  constexpr std::size_t SIZE = 64 * 1024;
  constexpr std::size_t REPEATS = BYTES_PER_ROUND / SIZE;
  const Bytes bytes = sample_bytes(SIZE);
  const std::string text = quillmore::shell_core::base64_encode(bytes);
  if (plain_base64::encode(bytes) != text || plain_base64::decode(text) != bytes) fail("base64 agreement");
  std::string into(text.size(), '\0');
  Bytes decoded(bytes.size());
  auto mib_per_second = [](double seconds) { return static_cast<double>(BYTES_PER_ROUND) / seconds / (1 << 20); };
  auto report = [&](const char* what, std::pair<double, double> times) {
    fmt::print("base64 {:<27} plain loop {:7.1f} MiB/s   tables {:7.1f} MiB/s   speed-up {:.2f}\n", what,
               mib_per_second(times.first), mib_per_second(times.second), times.first / times.second);
  };
  report("encode (new string)", alternate(
                                    rounds,
                                    [&] {
                                      for (std::size_t i = 0; i < REPEATS; ++i)
                                        SINK = SINK + plain_base64::encode(bytes).size();
                                    },
                                    [&] {
                                      for (std::size_t i = 0; i < REPEATS; ++i) {
                                        SINK = SINK + quillmore::shell_core::base64_encode(bytes).size();
                                      }
                                    }));
  report("encode (into a buffer)", alternate(
                                       rounds,
                                       [&] {
                                         for (std::size_t i = 0; i < REPEATS; ++i)
                                           SINK = SINK + plain_base64::encode(bytes).size();
                                       },
                                       [&] {
                                         for (std::size_t i = 0; i < REPEATS; ++i) {
                                           SINK = SINK + quillmore::shell_core::base64_encode_into(bytes, into.data());
                                         }
                                       }));
  report("decode (new buffer)", alternate(
                                    rounds,
                                    [&] {
                                      for (std::size_t i = 0; i < REPEATS; ++i)
                                        SINK = SINK + plain_base64::decode(text)->size();
                                    },
                                    [&] {
                                      for (std::size_t i = 0; i < REPEATS; ++i) {
                                        SINK = SINK + quillmore::shell_core::base64_decode(text)->size();
                                      }
                                    }));
  report("decode (into a buffer)", alternate(
                                       rounds,
                                       [&] {
                                         for (std::size_t i = 0; i < REPEATS; ++i)
                                           SINK = SINK + plain_base64::decode(text)->size();
                                       },
                                       [&] {
                                         for (std::size_t i = 0; i < REPEATS; ++i) {
                                           SINK =
                                               SINK + *quillmore::shell_core::base64_decode_into(text, decoded.data());
                                         }
                                       }));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void run_envelopes(std::size_t message_size, int rounds) {
  namespace core = quillmore::shell_core;
  // Fewer bytes a round for small messages, whose cost is per message.
  const std::size_t messages = std::max<std::size_t>(2000, (BYTES_PER_ROUND / 4) / message_size);
  const Bytes payload = sample_bytes(message_size);
  const std::string id = "5e1f0c2a9b3d4e77";
  core::SecretKey key(KEY);

  // Today's path: the envelope as a JSON text with the payload in base64, sealed into a new record.
  auto seal_as_today = [&](core::Sealer& sealer) {
    for (std::size_t i = 0; i < messages; ++i) {
      std::string plaintext = core::write_envelope({.id = id, .ws = "frame", .data = plain_base64::encode(payload)});
      auto record = sealer.seal(bytes_of(plaintext));
      if (!record) fail("seal");
      SINK = SINK + record->size();
    }
  };

  // Seal: today's path, then the new one, each with a sealer of its own.
  core::Sealer old_sealer(key), new_sealer(key);
  auto seal_times = alternate(
      rounds, [&] { seal_as_today(old_sealer); },
      [&] {
        for (std::size_t i = 0; i < messages; ++i) {
          Bytes record;
          core::append_frame_envelope(record, id, false, payload);
          if (!new_sealer.seal_in_place(record)) fail("seal in place");
          SINK = SINK + record.size();
        }
      });
  // The same with one buffer that every record reuses (as a writer that keeps its buffer would).
  core::Sealer reusing_sealer(key), other_sealer(key);
  Bytes reused;
  auto reused_times = alternate(
      rounds, [&] { seal_as_today(other_sealer); },
      [&] {
        for (std::size_t i = 0; i < messages; ++i) {
          reused.clear();
          core::append_frame_envelope(reused, id, false, payload);
          if (!reusing_sealer.seal_in_place(reused)) fail("seal in place");
          SINK = SINK + reused.size();
        }
      });

  // Open: records made before each round (not timed), opened in the order they were sealed.
  core::Sealer old_records_sealer(key), new_records_sealer(key);
  core::Opener old_opener(key), new_opener(key);
  Bytes plaintext;
  core::append_frame_envelope(plaintext, id, false, payload);
  std::vector<Bytes> records(messages);
  auto make_records = [&](core::Sealer& sealer) {
    for (auto& record : records) {
      record = plaintext;
      record.reserve(plaintext.size() + core::RECORD_OVERHEAD);
      if (!sealer.seal_in_place(record)) fail("seal for opening");
    }
  };
  std::vector<double> old_open_times, new_open_times;
  for (int round = 0; round < rounds; ++round) {
    make_records(old_records_sealer);
    auto start = Clock::now();
    for (auto& record : records) {
      auto opened = old_opener.open(record);
      if (!opened) fail("open");
      auto envelope = core::read_envelope({reinterpret_cast<const char*>(opened->data()), opened->size()});
      if (!envelope || !envelope->data) fail("read_envelope");
      auto bytes = plain_base64::decode(*envelope->data);
      if (!bytes || bytes->size() != message_size) fail("decode");
      SINK = SINK + bytes->size() + envelope->id.size();
    }
    old_open_times.push_back(seconds_since(start));
    make_records(new_records_sealer);
    start = Clock::now();
    for (auto& record : records) {
      auto opened = new_opener.open_in_place(record);
      if (!opened) fail("open in place");
      auto frame = core::read_frame_envelope({reinterpret_cast<const char*>(opened->data()), opened->size()});
      if (!frame) fail("read_frame_envelope");
      auto* binary = std::get_if<core::BinaryFrame>(&frame->frame);
      if (binary == nullptr || binary->bytes.size() != message_size) fail("frame");
      SINK = SINK + binary->bytes.size() + frame->id.size();
    }
    new_open_times.push_back(seconds_since(start));
  }
  std::pair open_times{median(old_open_times), median(new_open_times)};

  auto per_message = [&](double seconds) { return seconds / static_cast<double>(messages) * 1e6; };
  auto mib_per_second = [&](double seconds) {
    return static_cast<double>(messages * message_size) / seconds / (1 << 20);
  };
  auto report = [&](const char* what, std::pair<double, double> times) {
    fmt::print("{:>6} B {:<30} today {:8.2f} us ({:7.1f} MiB/s)   new {:8.2f} us ({:7.1f} MiB/s)   speed-up {:.2f}\n",
               message_size, what, per_message(times.first), mib_per_second(times.first), per_message(times.second),
               mib_per_second(times.second), times.first / times.second);
  };
  report("envelope + seal (new buffer)", seal_times);
  report("envelope + seal (reused)", reused_times);
  report("open + read", open_times);
}

// The envelope as the JSON library reads it: what read_envelope did for any text with an escape,
// a character outside ASCII, or headers.
quillmore::shell_core::StreamEnvelope read_by_json_library(std::string_view text) {
  using Json = nlohmann::json;
  Json json = Json::parse(text, nullptr, false);
  quillmore::shell_core::StreamEnvelope envelope;
  if (!json.is_object()) fail("JSON library reading");
  envelope.id = json.at("id").get<std::string>();
  envelope.ws = json.at("ws").get<std::string>();
  for (auto [key, field] :
       {std::pair{"path", &envelope.path}, std::pair{"protocol", &envelope.protocol}, std::pair{"text", &envelope.text},
        std::pair{"data", &envelope.data}, std::pair{"reason", &envelope.reason}}) {
    if (auto found = json.find(key); found != json.end() && found->is_string()) *field = found->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"code", &envelope.code}, std::pair{"status", &envelope.status}}) {
    if (auto found = json.find(key); found != json.end() && found->is_number_unsigned()) {
      *field = static_cast<std::uint16_t>(found->get<std::uint64_t>());
    }
  }
  if (auto headers = json.find("headers"); headers != json.end() && headers->is_object()) {
    envelope.headers.emplace();
    for (const auto& [name, value] : headers->items()) (*envelope.headers)[name] = value.get<std::string>();
  }
  return envelope;
}

void run_reading(int rounds) {
  namespace core = quillmore::shell_core;
  std::string json_text = R"({"op":"keys","seq":)";
  while (json_text.size() < 1000) json_text += R"("a\"quoted\" word",)";
  json_text += "\"caf\u00e9\"}";
  const std::pair<const char*, std::string> envelopes[] = {
      {"text frame, 1 KiB of JSON", core::write_envelope({.id = "5e1f0c2a9b3d4e77", .ws = "frame", .text = json_text})},
      {"open with headers",
       core::write_envelope(
           {.id = "5e1f0c2a9b3d4e77",
            .ws = "open",
            .path = "/console/ws",
            .headers = std::map<std::string, std::string>{{"cookie", "gatekeeperSession=0123456789abcdef"},
                                                          {"origin", "https://manager.example"},
                                                          {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"}}})},
      {"close with a reason",
       core::write_envelope({.id = "5e1f0c2a9b3d4e77", .ws = "close", .code = 1000, .reason = "going away"})},
  };
  constexpr std::size_t READS = 20000;
  for (const auto& [what, text] : envelopes) {
    if (core::write_envelope(*core::read_envelope(text)) != core::write_envelope(read_by_json_library(text))) {
      fail("reading agreement");
    }
    auto times = alternate(
        rounds,
        [&] {
          for (std::size_t i = 0; i < READS; ++i) SINK = SINK + read_by_json_library(text).id.size();
        },
        [&] {
          for (std::size_t i = 0; i < READS; ++i) SINK = SINK + core::read_envelope(text)->id.size();
        });
    auto per_read = [&](double seconds) { return seconds / READS * 1e6; };
    fmt::print("read_envelope {:<28} JSON library {:7.2f} us   read_envelope {:7.2f} us   speed-up {:.2f}\n", what,
               per_read(times.first), per_read(times.second), times.first / times.second);
  }
}

// A text message of about 1 KiB of JSON (quotes to escape) to a record and back: as the channel
// did it (the JSON library's writing and reading, which it used for any text with an escape)
// against appending and sealing in place, opening in place and the quick frame reader.
void run_text_envelopes(int rounds) {
  namespace core = quillmore::shell_core;
  using Json = nlohmann::json;
  std::string message = R"({"op":"keys","seq":[)";
  while (message.size() < 1000) message += R"("a \"quoted\" word",)";
  message += "\"caf\u00e9\"]}";
  const std::string id = "5e1f0c2a9b3d4e77";
  const std::size_t messages = 50000;
  core::SecretKey key(KEY);
  core::Sealer old_sealer(key), new_sealer(key);
  auto seal_times = alternate(
      rounds,
      [&] {
        for (std::size_t i = 0; i < messages; ++i) {
          std::string plaintext = R"({"id":")" + id + R"(","ws":"frame","text":)" +
                                  Json(message).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
          auto record = old_sealer.seal(bytes_of(plaintext));
          if (!record) fail("seal");
          SINK = SINK + record->size();
        }
      },
      [&] {
        for (std::size_t i = 0; i < messages; ++i) {
          Bytes record;
          core::append_frame_envelope(record, id, true, bytes_of(message));
          if (!new_sealer.seal_in_place(record)) fail("seal in place");
          SINK = SINK + record.size();
        }
      });
  core::Sealer old_records_sealer(key), new_records_sealer(key);
  core::Opener old_opener(key), new_opener(key);
  Bytes plaintext;
  core::append_frame_envelope(plaintext, id, true, bytes_of(message));
  std::vector<Bytes> records(messages);
  auto make_records = [&](core::Sealer& sealer) {
    for (auto& record : records) {
      record = plaintext;
      if (!sealer.seal_in_place(record)) fail("seal for opening");
    }
  };
  std::vector<double> old_open_times, new_open_times;
  for (int round = 0; round < rounds; ++round) {
    make_records(old_records_sealer);
    auto start = Clock::now();
    for (auto& record : records) {
      auto opened = old_opener.open(record);
      if (!opened) fail("open");
      auto envelope = read_by_json_library({reinterpret_cast<const char*>(opened->data()), opened->size()});
      if (envelope.text != message) fail("text");
      SINK = SINK + envelope.text->size();
    }
    old_open_times.push_back(seconds_since(start));
    make_records(new_records_sealer);
    start = Clock::now();
    for (auto& record : records) {
      auto opened = new_opener.open_in_place(record);
      if (!opened) fail("open in place");
      auto frame = core::read_frame_envelope({reinterpret_cast<const char*>(opened->data()), opened->size()});
      auto* text = frame ? std::get_if<core::TextFrame>(&frame->frame) : nullptr;
      if (text == nullptr || text->text != message) fail("text frame");
      SINK = SINK + text->text.size();
    }
    new_open_times.push_back(seconds_since(start));
  }
  std::pair open_times{median(old_open_times), median(new_open_times)};
  auto per_message = [&](double seconds) { return seconds / static_cast<double>(messages) * 1e6; };
  auto report = [&](const char* what, std::pair<double, double> times) {
    fmt::print("{:>6} B text {:<25} today {:8.2f} us   new {:8.2f} us   speed-up {:.2f}\n", message.size(), what,
               per_message(times.first), per_message(times.second), times.first / times.second);
  };
  report("envelope + seal", seal_times);
  report("open + read", open_times);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string_view only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "records") {
    fmt::print("seal + open, median of {} rounds of {} MiB each\n", rounds, BYTES_PER_ROUND >> 20);
    run(1024, rounds);
    run(16 * 1024, rounds);
  }
  if (only.empty() || only == "base64") {
    fmt::print("base64 of 64 KiB, median of {} rounds of {} MiB each (MiB of bytes, not of text)\n", rounds,
               BYTES_PER_ROUND >> 20);
    run_base64(rounds);
  }
  if (only.empty() || only == "reading") {
    fmt::print("reading envelopes, median of {} rounds, time per envelope\n", rounds);
    run_reading(rounds);
  }
  if (only.empty() || only == "envelopes") {
    fmt::print("binary frame message to record and back, median of {} rounds, time per message\n", rounds);
    for (std::size_t size : {32u, 1024u, 65536u}) run_envelopes(size, rounds);
    run_text_envelopes(rounds);
  }
}

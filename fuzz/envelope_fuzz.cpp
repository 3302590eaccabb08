// What the channel's reader does with a record from the server: opening it with the session's
// key, then reading the Ready record or routing a stream envelope. No input crashes; the quick
// reader of plain envelopes and the quicker one of frames agree with the full JSON reader, an
// envelope written back reads the same, any text is written as the JSON library writes it, and a
// sealed record opens to what was sealed, in place or not.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "shell-core/base/base64.hpp"
#include "shell-core/vex1/channel.hpp"
#include "shell-core/vex1/channel_client.hpp"

namespace {

using namespace quillmore::shell_core;
using Json = nlohmann::json;

constexpr std::array<std::uint8_t, 32> SESSION_KEY = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                                      0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                                      0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// The envelope as the full JSON reader takes it: "id" and "ws" texts, the other texts, codes
// and headers absent or null or of their type, unknown keys ignored.
std::optional<StreamEnvelope> reference_envelope(std::string_view text) {
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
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
  StreamEnvelope envelope;
  if (!text_of("id", id) || !id || !text_of("ws", ws) || !ws) return std::nullopt;
  envelope.id = *id;
  envelope.ws = *ws;
  if (!text_of("path", envelope.path) || !text_of("protocol", envelope.protocol) || !text_of("text", envelope.text) ||
      !text_of("data", envelope.data) || !text_of("reason", envelope.reason) || !code_of("code", envelope.code) ||
      !code_of("status", envelope.status)) {
    return std::nullopt;
  }
  if (auto headers = json.find("headers"); headers != json.end() && !headers->is_null()) {
    if (!headers->is_object()) return std::nullopt;
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return std::nullopt;
      values[name] = value.get<std::string>();
    }
    envelope.headers = std::move(values);
  }
  return envelope;
}

void check_envelope(std::string_view text) {
  auto envelope = read_envelope(text);
  auto reference = reference_envelope(text);
  if (envelope.has_value() != reference.has_value()) std::abort();
  if (!envelope) return;
  std::string written = write_envelope(*envelope);
  if (written != write_envelope(*reference)) std::abort();
  auto again = read_envelope(written);
  if (!again || write_envelope(*again) != written) std::abort();
  // The route a frame takes: text as it came, binary data decoded or empty.
  if (envelope->ws == "frame" && !envelope->text && envelope->data) (void)base64_decode(*envelope->data);
}

// The quick reader of frames takes only what the full reader takes, and reads it the same.
void check_frame(std::string_view text) {
  auto quick = read_frame_envelope(text);
  if (!quick) return;
  auto envelope = read_envelope(text);
  if (!envelope || envelope->ws != "frame" || envelope->id != quick->id) std::abort();
  if (envelope->text) {
    auto* frame = std::get_if<TextFrame>(&quick->frame);
    if (frame == nullptr || frame->text != *envelope->text) std::abort();
  } else {
    auto* frame = std::get_if<BinaryFrame>(&quick->frame);
    auto decoded = envelope->data ? base64_decode(*envelope->data) : std::unexpected(std::string("no data"));
    if (frame == nullptr || !decoded || frame->bytes != *decoded) std::abort();
  }
}

// Base64 read a bit at a time: the same bytes, or the same failure at the same offset.
std::expected<Bytes, std::string> reference_base64(std::string_view text) {
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
  std::size_t padding = text.empty() || text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  Bytes bytes;
  unsigned value = 0, bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    auto symbol = ALPHABET.find(text[i]);
    if (symbol == std::string_view::npos) {
      if (text[i] == '=') return std::unexpected("invalid padding at offset " + std::to_string(i));
      return std::unexpected("invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + " at offset " +
                             std::to_string(i));
    }
    value = (value << 6 | static_cast<unsigned>(symbol)) & 0xFFFF;
    if ((bits += 6) >= 8) bytes.push_back(static_cast<std::uint8_t>(value >> (bits -= 8)));
  }
  if ((value & ((1u << bits) - 1)) != 0) {
    return std::unexpected("invalid last symbol at offset " + std::to_string(text.size() - padding - 1));
  }
  return bytes;
}

// Any bytes as a frame's text or payload: written as the JSON library writes the text, appended as
// write_envelope writes it.
void check_writing(std::string_view text, std::span<const std::uint8_t> bytes) {
  std::string written = write_envelope({.id = "1", .ws = "frame", .text = std::string(text)});
  if (written !=
      R"({"id":"1","ws":"frame","text":)" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) + "}") {
    std::abort();
  }
  Bytes appended;
  append_frame_envelope(appended, "1", true, bytes);
  if (std::string_view(reinterpret_cast<const char*>(appended.data()), appended.size()) != written) std::abort();
  appended.clear();
  append_frame_envelope(appended, "1", false, bytes);
  std::string binary = write_envelope({.id = "1", .ws = "frame", .data = base64_encode(bytes)});
  if (std::string_view(reinterpret_cast<const char*>(appended.data()), appended.size()) != binary) std::abort();
  if (base64_decode(base64_encode(bytes)) != Bytes(bytes.begin(), bytes.end())) std::abort();
  if (base64_decode(text) != reference_base64(text)) std::abort();
}

void check_ready(std::string_view text) {
  auto ready = read_ready_record(text);
  if (!ready) return;
  Json json = Json::parse(text, nullptr, false);
  if (!json.is_object() || json.at("binding") != ready->binding) std::abort();
  if (ready->setup.has_value() != (json.contains("setup") && !json["setup"].is_null())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_envelope(text);
  check_frame(text);
  check_ready(text);
  check_writing(text, input);

  SecretKey key(SESSION_KEY);
  Opener opener(key, 7);
  auto opened = opener.open(input);
  if (opener.counter() != (opened ? 8u : 7u)) std::abort();
  if (opened) {
    std::string_view plaintext(reinterpret_cast<const char*>(opened->data()), opened->size());
    check_envelope(plaintext);
    check_frame(plaintext);
    check_ready(plaintext);
  }
  // Opened in place, the same record gives the same plaintext, or fails the same.
  Bytes copy(input.begin(), input.end());
  Opener in_place(key, 7);
  auto opened_in_place = in_place.open_in_place(copy);
  if (opened_in_place.has_value() != opened.has_value() || in_place.counter() != opener.counter()) std::abort();
  if (opened && !std::equal(opened_in_place->begin(), opened_in_place->end(), opened->begin(), opened->end())) {
    std::abort();
  }

  Sealer sealer(key, 7);
  auto sealed = sealer.seal(input);
  if (!sealed) std::abort();
  Opener fresh(key, 7);
  auto round_trip = fresh.open(*sealed);
  if (!round_trip || *round_trip != Bytes(input.begin(), input.end())) std::abort();
  (*sealed)[sealed->size() / 2] ^= 0x01;
  if (Opener(key, 7).open(*sealed)) std::abort();
  return 0;
}

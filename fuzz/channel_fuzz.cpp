// What a vex1 server or a front in between can send: Msg2 (JSON, base64, certificate, point)
// and records. No input crashes; a record that fails leaves the counter where it was.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "shell-core/vex1/channel.hpp"

namespace {

using namespace quillmore::shell_core;

// The known-answer client key and the fingerprint of the Ed25519 server there, so that the
// vectors' Msg2 gets through the whole handshake and mutations of it go deep.
constexpr std::array<std::uint8_t, 32> CLIENT_SECRET = {
    0x3b, 0x2a, 0xc1, 0xa4, 0xd5, 0x5e, 0x9f, 0x2e, 0x8c, 0x1d, 0x6b, 0x7a, 0x0f, 0x4e, 0x3d, 0x2c,
    0x1b, 0x0a, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xff, 0xee, 0xdd, 0xcc};
constexpr const char* SERVER_FINGERPRINT = "c870021865703b353edcc9212b9eb00a3222cd082080a29f4cdb57ffbad662dd";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  auto ephemeral = EphemeralKey::from_secret(CLIENT_SECRET);
  if (!ephemeral) std::abort();
  (void)ephemeral->shared_secret(input);
  (void)verify_with_cert(input, input, input);

  auto finished = ClientHandshake(std::move(*ephemeral), SERVER_FINGERPRINT, std::nullopt).finish(input);
  if (finished && finished->msg3 != Bytes{'{', '}'}) std::abort();

  Opener opener(SecretKey{}, 5);
  auto opened = opener.open(input);
  if (opener.counter() != (opened ? 6u : 5u)) std::abort();
  return 0;
}

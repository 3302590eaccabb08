// The server's half of the channel's handshake: the client's hello read, Msg2 signed with the
// server's identity key, and Msg3 with the client's proof of its key, when it gives one.

#include <fmt/core.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nlohmann/json.hpp>

#include "server_channel.hpp"
#include "shell-core/base/base64.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace core = shell_core;

}  // namespace

// The server's half of the handshake: reads the hello, answers Msg2, reads Msg3.
asio::awaitable<std::expected<Agreed, std::string>> Channel::handshake() {
  beast::flat_buffer buffer;
  auto [hello_error, hello_size] = co_await socket_.async_read(buffer, no_throw);
  if (hello_error) co_return std::unexpected(fmt::format("no hello: {}", hello_error.message()));
  if (server_.channel.fault == ChannelFault::close_at_hello) {
    co_await close_with(websocket::close_code::policy_error, "channel refused for this test");
    co_return std::unexpected("closed at the hello, as told");
  }
  if (server_.channel.fault == ChannelFault::end_at_hello) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
    co_return std::unexpected("dropped at the hello, as told");
  }
  auto hello = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  buffer.consume(buffer.size());
  if (!hello.is_object() || hello.value("v", 0) != 1 || !hello.contains("ce") || !hello["ce"].is_string()) {
    co_return std::unexpected("the hello is not {\"v\":1,\"ce\":…}");
  }
  auto client_ephemeral = core::base64_decode(hello["ce"].get<std::string>());
  if (!client_ephemeral) co_return std::unexpected(fmt::format("hello: {}", client_ephemeral.error()));

  auto ephemeral = core::EphemeralKey::generate();
  auto shared = ephemeral.shared_secret(*client_ephemeral);
  if (!shared) co_return std::unexpected(fmt::format("client ephemeral: {}", shared.error()));
  core::Bytes server_ephemeral = ephemeral.public_key();
  const auto& cert = server_.channel.cert_der;
  auto transcript = core::transcript_of(*client_ephemeral, server_ephemeral, cert);
  auto signature =
      core::sign_with_identity(server_.channel.key_pem, core::signing_input(core::SERVER_SIGNING_LABEL, transcript));
  if (!signature) co_return std::unexpected(signature.error());
  nlohmann::ordered_json msg2{{"v", 1},
                              {"se", core::base64_encode(server_ephemeral)},
                              {"cert", core::base64_encode(cert)},
                              {"sig", core::base64_encode(*signature)}};
  if (!co_await send_bytes(bytes_of(msg2.dump()))) co_return std::unexpected("Msg2 not sent");

  auto [msg3_error, msg3_size] = co_await socket_.async_read(buffer, no_throw);
  if (msg3_error) co_return std::unexpected(fmt::format("no Msg3: {}", msg3_error.message()));
  auto msg3 = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  if (!msg3.is_object()) co_return std::unexpected("Msg3 is not an object");
  std::optional<std::string> peer;
  if (msg3.contains("cert") || msg3.contains("sig")) {
    auto cert_text = core::base64_decode(msg3.value("cert", ""));
    auto client_signature = core::base64_decode(msg3.value("sig", ""));
    if (!cert_text || !client_signature) co_return std::unexpected("Msg3: bad base64");
    auto client_cert = core::pem_to_der(text_of(*cert_text));
    if (!client_cert) co_return std::unexpected(fmt::format("Msg3 certificate: {}", client_cert.error()));
    auto verified = core::verify_with_cert(*client_cert, core::signing_input(core::CLIENT_SIGNING_LABEL, transcript),
                                           *client_signature);
    if (!verified) co_return std::unexpected(fmt::format("the client's proof: {}", verified.error()));
    peer = core::fingerprint_of(*client_cert);
  }
  co_return Agreed{core::derive_keys(*shared, transcript), std::move(peer)};
}

}  // namespace quillmore::manager_server

// The reference Manager server: a small remote Quillmore Manager server that the desktop shell
// can be handed over to, for tests, benchmarks and demonstrations.
//
//   quillmore-manager-server --data-dir DIR [--port N] [--key-type ed25519|ecdsa-p256|rsa]
//                            [--channel on|off] [--channel-fault NAME] [--channel-idle-limit SECONDS]
//
// It listens on 127.0.0.1 (port N, by default 0: an ephemeral one) with HTTPS only, under a
// self-signed certificate kept in DIR ("server-cert.pem", "server-key.pem") and made there on
// the first start with a key of the given type (Ed25519 unless told otherwise). Its first line
// on standard output, flushed at once, is
//
//   listening 127.0.0.1:{port} {fingerprint}
//
// with the port it listens on and the SHA-256 fingerprint of its certificate as 64 lower-case
// hex digits; nothing else is written there. Log lines go to standard error and to the console
// page. With QUILLMORE_SERVER_RECORD naming a file, what a test wants to know (connections and
// their client certificates, sign-in attempts, WebSockets, logouts, requests) is appended
// to it as JSON lines; with QUILLMORE_SERVER_SECRETS naming another, what a sign-in attempt
// sent ("challenge", "signature") and the session it was given ("session") go there, for tests
// that look for them where they must not be. SIGTERM and SIGINT end it.
//
// The end-to-end channel at "/vex1" is offered unless --channel off; its handshake proves the
// same identity key. --channel-fault makes it misbehave in one way, for tests: other-key (the
// handshake shows another certificate, kept in DIR/other-key), close-at-hello, end-at-hello,
// tampered-ready, bad-ready, no-pong, refuse-streams, ignore-opens, close-on-open,
// tamper-on-open, tag-on-open, truncate-on-open, replay-on-open, reorder-on-open, skip-on-open,
// bad-protocol (streams open with a subprotocol no header can carry), unavailable-once (the first
// opening of the channel is answered 503), flood-streams (streams get text frames as fast as the
// socket takes them), close-as-told (a text "close {code} {reason}" closes the stream so),
// bad-base64 (streams get a frame whose data is not base64). A channel on which nothing arrives,
// not even the pong to the server's own ping, is closed after --channel-idle-limit seconds (120
// unless told otherwise; the desktop pings every 20).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel_endpoint.hpp"
#include "connection.hpp"
#include "server_identity.hpp"
#include "server_state.hpp"
#include "shell-core/tls/tls.hpp"

namespace {

namespace asio = boost::asio;
namespace server = quillmore::manager_server;
using tcp = asio::ip::tcp;

constexpr const char* USAGE =
    "usage: quillmore-manager-server --data-dir DIR [--port N] [--key-type ed25519|ecdsa-p256|rsa]\n"
    "                                [--channel on|off] [--channel-fault NAME] [--channel-idle-limit SECONDS]\n"
    "A reference Manager server on 127.0.0.1 (HTTPS). DIR keeps its certificate and key; port 0\n"
    "(the default) takes a free one. The first line on standard output says\n"
    "\"listening 127.0.0.1:{port} {certificate fingerprint}\".\n";
// Worker threads of the server; the machines it runs on are small.
constexpr unsigned WORKERS = 2;

struct Options {
  std::string data_dir;
  std::uint16_t port = 0;
  server::KeyType key_type = server::KeyType::ed25519;
  bool key_type_given = false;
  bool channel = true;
  server::ChannelFault channel_fault = server::ChannelFault::none;
  std::chrono::milliseconds channel_idle_limit{120'000};
};

// The options, or the reason they are not usable.
std::optional<Options> parse_options(const std::vector<std::string_view>& args, std::string& problem) {
  Options options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string_view name = args[i];
    if (i + 1 >= args.size()) {
      problem = std::string(name) + " needs a value";
      return std::nullopt;
    }
    std::string_view value = args[i + 1];
    if (name == "--data-dir") {
      options.data_dir = value;
    } else if (name == "--port") {
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
        problem = "--port takes a number from 0 to 65535";
        return std::nullopt;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (name == "--key-type") {
      auto type = server::parse_key_type(value);
      if (!type) {
        problem = "--key-type takes ed25519, ecdsa-p256 or rsa";
        return std::nullopt;
      }
      options.key_type = *type;
      options.key_type_given = true;
    } else if (name == "--channel") {
      if (value != "on" && value != "off") {
        problem = "--channel takes on or off";
        return std::nullopt;
      }
      options.channel = value == "on";
    } else if (name == "--channel-fault") {
      auto fault = server::parse_channel_fault(value);
      if (!fault) {
        problem = "unknown channel fault " + std::string(value);
        return std::nullopt;
      }
      options.channel_fault = *fault;
    } else if (name == "--channel-idle-limit") {
      double seconds = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || !(seconds >= 0.1 && seconds <= 86400)) {
        problem = "--channel-idle-limit takes a number of seconds from 0.1 to 86400";
        return std::nullopt;
      }
      options.channel_idle_limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else {
      problem = "unknown option " + std::string(name);
      return std::nullopt;
    }
  }
  if (options.data_dir.empty()) {
    problem = "--data-dir is required";
    return std::nullopt;
  }
  return options;
}

std::optional<std::string> path_from(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  std::string problem;
  auto options = parse_options(args, problem);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", problem.c_str(), USAGE);
    return 2;
  }

  auto identity = server::load_or_create_identity(options->data_dir, options->key_type);
  if (!identity) {
    std::fprintf(stderr, "server identity in %s: %s\n", options->data_dir.c_str(), identity.error().c_str());
    return 1;
  }
  auto tls = server::server_tls_context(identity->cert_pem, identity->key_pem);
  if (!tls) {
    std::fprintf(stderr, "%s\n", tls.error().c_str());
    return 1;
  }

  // The identity the channel's handshake proves: the server's own, unless told to show another.
  auto channel_identity = *identity;
  if (options->channel_fault == server::ChannelFault::other_key) {
    auto other =
        server::load_or_create_identity(std::filesystem::path(options->data_dir) / "other-key", identity->key_type);
    if (!other) {
      std::fprintf(stderr, "other key: %s\n", other.error().c_str());
      return 1;
    }
    channel_identity = std::move(*other);
  }
  auto channel_cert = quillmore::shell_core::pem_to_der(channel_identity.cert_pem);
  if (!channel_cert) {
    std::fprintf(stderr, "channel certificate: %s\n", channel_cert.error().c_str());
    return 1;
  }

  // Before the io_context: the tasks it drops when it goes still use the state.
  server::ServerState state{
      .fingerprint = identity->fingerprint,
      .channel = {.offered = options->channel,
                  .fault = options->channel_fault,
                  .key_pem = channel_identity.key_pem,
                  .cert_der = std::move(*channel_cert),
                  .idle_limit = options->channel_idle_limit},
      .log = server::ServerLog(path_from("QUILLMORE_SERVER_RECORD"), path_from("QUILLMORE_SERVER_SECRETS"))};
  asio::io_context io(WORKERS);
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), options->port);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "cannot listen on %s:%u: %s\n", loopback.address().to_string().c_str(), options->port,
                 error.message().c_str());
    return 1;
  }

  // Caught from before the first line: a script may send a signal as soon as it has read it.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& failed, int signal) {
    if (failed) return;
    state.log.note(signal == SIGTERM ? "stopping (SIGTERM)" : "stopping (SIGINT)");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::printf("listening %s %s\n", address.c_str(), identity->fingerprint.c_str());
  std::fflush(stdout);
  std::string key_note = identity->created ? "made a new" : "using the";
  state.log.note(key_note + " " + std::string(server::key_type_name(identity->key_type)) + " identity in " +
                 options->data_dir + ", certificate " + identity->fingerprint);
  if (!identity->created && options->key_type_given && options->key_type != identity->key_type) {
    state.log.note("--key-type is ignored: the folder holds a key already; remove its two files for a new one");
  }
  state.log.note("listening on https://" + address);

  asio::co_spawn(io, server::accept_connections(state, *tls, acceptor), state.log.noting_failure("accepting failed"));

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < WORKERS; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return 0;
}

#include "view/cert_probe.hpp"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"
#include "shell-core/tls/tls.hpp"
#include "shell-core/tls/tls_stream.hpp"

namespace quillmore::view {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using shell_core::openssl_error;

// Counted separately for the TCP connect and for each single read or write of the handshake, so a
// whole probe can take longer than this.
constexpr std::chrono::seconds PROBE_TIMEOUT{5};

// The probe's socket as OpenSSL sees it: blocking reads and writes bounded by the socket's
// time-outs, and sends that cannot raise SIGPIPE when the server has gone.
struct ProbeSocket {
  int fd;
  // Kept here because errno may have been overwritten by the time handshake_failure looks; 0 means
  // no call on the socket has failed.
  int last_errno = 0;
};

int probe_write(BIO* bio, const char* data, int size) {
  auto* socket = static_cast<ProbeSocket*>(BIO_get_data(bio));
  ssize_t sent;
  do {
    // No retry flag is set on the BIO when this fails, so a time-out is final for OpenSSL and
    // surfaces as SSL_ERROR_SYSCALL.
    sent = ::send(socket->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) socket->last_errno = errno;
  return static_cast<int>(sent);
}

int probe_read(BIO* bio, char* data, int size) {
  auto* socket = static_cast<ProbeSocket*>(BIO_get_data(bio));
  ssize_t received;
  do {
    received = ::recv(socket->fd, data, static_cast<std::size_t>(size), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) socket->last_errno = errno;
  return static_cast<int>(received);
}

// OpenSSL flushes its BIO during the handshake and gives up if that fails. Writes go straight to
// the socket, so there is nothing to flush and 1 is the true answer.
long probe_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* probe_bio_method() {
  // Built once, on first use, and shared by later probes; what belongs to one probe travels in the
  // BIO's data pointer instead.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "certificate probe socket");
    BIO_meth_set_write(created, &probe_write);
    BIO_meth_set_read(created, &probe_read);
    BIO_meth_set_ctrl(created, &probe_ctrl);
    return created;
  }();
  return method;
}

// What a failed SSL_connect on the probe socket comes down to.
std::string handshake_failure(SSL* ssl, int result, const ProbeSocket& socket) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_SSL:
      return openssl_error();
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // A blocking socket reports an expired SO_RCVTIMEO or SO_SNDTIMEO as EAGAIN, which would
      // read as "Resource temporarily unavailable"; the time-out text is given instead.
      if (socket.last_errno == EAGAIN || socket.last_errno == EWOULDBLOCK) return std::strerror(ETIMEDOUT);
      if (socket.last_errno != 0) return std::strerror(socket.last_errno);
      return "connection closed during the handshake";
    case SSL_ERROR_ZERO_RETURN:
      return "connection closed during the handshake";
    default:
      ERR_clear_error();
      return "handshake did not complete";
  }
}

using Connected = std::expected<shell_core::RemoteSocket, shell_core::TlsConnectError>;

// In an optional: the future's value must be default-constructible.
asio::awaitable<std::optional<Connected>> connect_for_probe(std::string host, std::uint16_t port) {
  auto connecting = shell_core::connect_remote(std::move(host), port, PROBE_TIMEOUT);
  co_return co_await std::move(connecting);
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

// Splits an address into host and port, with 443 when no port is given. "[::1]:8443" gives "::1"
// and "8443", "[::1]" gives "::1" and "443", and "example.org:8443" gives "example.org" and
// "8443". Anything after a second colon behind the host is dropped.
ProbeEndpoint probe_endpoint(std::string_view address) {
  if (address.starts_with('[')) {
    if (auto close = address.find(']'); close != std::string_view::npos) {
      auto rest = address.substr(close + 1);
      std::string_view port = "443";
      if (rest.starts_with(':')) port = rest.substr(1, rest.find(':', 1) - 1);
      return {std::string(address.substr(1, close - 1)), std::string(port)};
    }
  }
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return {std::string(address), "443"};
  auto rest = address.substr(colon + 1);
  return {std::string(address.substr(0, colon)), std::string(rest.substr(0, rest.find(':')))};
}

std::expected<PresentedCertificate, std::string> fetch_cert_fingerprint_sync(std::string_view address) {
  auto [host, port] = probe_endpoint(address);
  unsigned port_number = 0;
  auto [end, invalid] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || invalid != std::errc() || end != port.data() + port.size() || port_number > 65535) {
    return std::unexpected(fmt::format("DNS resolve failed: invalid port {}", shell_core::quoted(port)));
  }

  // The connection is made where every connection to a remote server is (the proxy's look-up
  // and tunnel included), on the runtime, on a strand of its own: a stream's time limit and its
  // reads take turns. This thread waits for it, then speaks TLS itself.
  using shell_core::TlsConnectError;
  auto waiting = asio::co_spawn(asio::make_strand(shell_core::Runtime::global().executor()),
                                connect_for_probe(host, static_cast<std::uint16_t>(port_number)), asio::use_future);
  auto take = [&waiting]() -> std::optional<Connected> {
    try {
      return waiting.get();
    } catch (const std::exception& escaped) {
      return Connected(std::unexpected(TlsConnectError{TlsConnectError::Kind::connect, escaped.what()}));
    }
  };
  std::optional<Connected> answer = take();
  Connected& connected = *answer;
  if (!connected) {
    if (connected.error().kind == TlsConnectError::Kind::resolve) {
      return std::unexpected(fmt::format("DNS resolve failed: {}", connected.error().message));
    }
    bool timed_out = connected.error().kind == TlsConnectError::Kind::timeout && !connected.error().through_proxy;
    return std::unexpected(
        fmt::format("TCP connect failed: {}", timed_out ? "Connection timed out" : connected.error().message));
  }
  bool through_proxy = connected->proxy.has_value();
  auto& socket = connected->stream.socket();
  boost::system::error_code error;

  socket.native_non_blocking(false, error);
  if (error) return std::unexpected(fmt::format("Failed to set timeout: {}", error.message()));
  timeval limit{.tv_sec = PROBE_TIMEOUT.count(), .tv_usec = 0};
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, option, &limit, sizeof limit) != 0) {
      return std::unexpected(fmt::format("Failed to set timeout: {}", std::strerror(errno)));
    }
  }

  auto config = shell_core::accept_any_tls_config();
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address && !shell_core::is_dns_name(host))
    return std::unexpected(fmt::format("Invalid server name: {}", host));

  ProbeSocket probe_socket{socket.native_handle()};
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(config.context().native_handle()));
  if (!ssl) return std::unexpected(fmt::format("TLS init failed: {}", openssl_error()));
  if (auto prepared = config.prepare(ssl.get(), host); !prepared) {
    return std::unexpected(fmt::format("TLS init failed: {}", prepared.error()));
  }
  BIO* bio = BIO_new(probe_bio_method());
  if (bio == nullptr) return std::unexpected(fmt::format("TLS init failed: {}", openssl_error()));
  BIO_set_data(bio, &probe_socket);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);

  int result = SSL_connect(ssl.get());
  if (result != 1) {
    return std::unexpected(fmt::format("TLS handshake failed: {}", handshake_failure(ssl.get(), result, probe_socket)));
  }

  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  if (chain == nullptr) return std::unexpected("No peer certificates");
  if (sk_X509_num(chain) == 0) return std::unexpected("No leaf certificate");
  unsigned char* der = nullptr;
  int size = i2d_X509(sk_X509_value(chain, 0), &der);
  if (size <= 0) return std::unexpected("No leaf certificate");
  auto fingerprint = shell_core::cert_fingerprint({der, static_cast<std::size_t>(size)});
  OPENSSL_free(der);
  return PresentedCertificate{std::move(fingerprint), through_proxy};
}

}  // namespace quillmore::view

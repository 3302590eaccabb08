#include "support/http_server.hpp"

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <thread>

#include "shell-core/tls/tls.hpp"

namespace quillmore::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Results come back as a tuple with the error first, so a broken connection ends its coroutine
// through co_return rather than an exception.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter for bytes above 127: tolower on a negative char other than EOF is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Without a client certificate the result is an empty string. SSL_get1_peer_certificate hands over
// a reference, and i2d_X509 allocates the buffer when given a null pointer, so both are released
// here.
std::string client_certificate_fingerprint(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return {};
  unsigned char* der = nullptr;
  int size = i2d_X509(peer, &der);
  std::string fingerprint = shell_core::cert_fingerprint({der, static_cast<std::size_t>(size)});
  OPENSSL_free(der);
  X509_free(peer);
  return fingerprint;
}

// Waits until the server stops (its io_context is stopped and destroyed with this wait).
asio::awaitable<void> stall() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await forever.async_wait(no_throw);
}

}  // namespace

// A header sent with an empty value gives an empty string, which a test can tell from a missing
// one.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

Reply redirect(unsigned status, std::string location) {
  return Reply{.status = status, .headers = {{"Location", std::move(location)}}, .body = "moved"};
}

// The state both threads use, with the coroutines of the server thread. Member order matters: io
// is declared before the acceptor, which is built on it and must be destroyed first.
struct RecordingServer::Impl {
  Handler handler;
  Options options;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  // Port 0 lets the system pick a free port. The acceptor binds and listens on construction, so
  // port() works at once and clients can connect before the first async_accept runs.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  // Guards requests, accepted and closed_by_client.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed_by_client = 0;

  // Sends the reply; false when the connection is to be closed afterwards.
  template <typename Stream>
  asio::awaitable<bool> answer(Stream& stream, const Reply& reply, bool head_request, bool keep_alive) {
    // The request is already recorded by now; the connection ends without a byte of HTTP answer.
    if (reply.drop) co_return false;
    if (reply.stall_before_head) {
      co_await stall();
      co_return false;
    }
    std::uint64_t size = reply.generated_size.value_or(reply.body.size());
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    switch (reply.framing) {
      case Framing::sized:
        head += fmt::format("content-length: {}\r\n", size);
        break;
      case Framing::chunked:
        head += "transfer-encoding: chunked\r\n";
        break;
      case Framing::until_close:
        head += "connection: close\r\n";
        break;
    }
    head += "\r\n";
    auto [head_error, head_size] = co_await asio::async_write(stream, asio::buffer(head), no_throw);
    if (head_error) co_return false;

    // These answers end at the blank line after the head. Body bytes sent anyway would be taken by
    // the client for the start of the next answer.
    bool bodiless = head_request || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
    if (!bodiless) {
      const std::string filler(std::min<std::size_t>(reply.piece_size, 1 << 20), 'x');
      std::uint64_t sent = 0;
      while (sent < size) {
        std::uint64_t piece = std::min<std::uint64_t>(reply.piece_size, size - sent);
        // Cuts the piece so that the stall falls on the exact byte. With piece_size 65536, a size
        // of 100000 and stall_after 70000, the pieces are 65536 and 4464 bytes; the third comes
        // out as 0, which starts the stall.
        if (reply.stall_after) piece = std::min<std::uint64_t>(piece, *reply.stall_after - sent);
        if (piece == 0) {
          co_await stall();
          co_return false;
        }
        if (reply.piece_delay.count() > 0) {
          asio::steady_timer pause(io, reply.piece_delay);
          co_await pause.async_wait(no_throw);
        }
        asio::const_buffer data =
            reply.generated_size ? asio::buffer(filler.data(), piece) : asio::buffer(reply.body.data() + sent, piece);
        // A chunk is its length in hex, the data and a line end, gathered into one write: 26 bytes
        // of data go out after "1a".
        std::string chunk_head = fmt::format("{:x}\r\n", piece);
        std::array<asio::const_buffer, 3> chunk{asio::buffer(chunk_head), data, asio::buffer("\r\n", 2)};
        auto [error, written] = reply.framing == Framing::chunked ? co_await asio::async_write(stream, chunk, no_throw)
                                                                  : co_await asio::async_write(stream, data, no_throw);
        if (error) co_return false;
        sent += piece;
      }
      // A stall point equal to the body size leaves the loop before a zero piece can occur, so it
      // is caught here, ahead of the final chunk or the close that would end the body.
      if (reply.stall_after && *reply.stall_after <= sent) {
        co_await stall();
        co_return false;
      }
    }
    // The zero-length chunk tells the client that the body is over.
    if (reply.framing == Framing::chunked && !bodiless) {
      auto [error, written] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), no_throw);
      if (error) co_return false;
    }
    // An until_close body has no other end mark than the close itself. With close_silently the
    // head has promised nothing about closing, so the client may still count on reusing the
    // connection.
    co_return keep_alive&& reply.framing != Framing::until_close && !reply.close_silently;
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection, std::string client_fingerprint) {
    // Lives as long as the connection: a read may take in bytes of the next request, and these
    // must be there for the next parser.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles one message only, hence a new one per request. Its default body
      // limit is lifted so that large uploads are read whole.
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [error, size] = co_await http::async_read(stream, buffer, parser, no_throw);
      if (error) {
        // Counts a client that closes between requests, including a TLS client that skips
        // close_notify. A close in the middle of a plain request gives a different error and is
        // not counted.
        if (error == http::error::end_of_stream || error == asio::ssl::error::stream_truncated) {
          std::lock_guard lock(mutex);
          ++closed_by_client;
        }
        co_return;
      }
      auto& message = parser.get();
      RecordedRequest request{std::string(message.method_string()),
                              std::string(message.target()),
                              {},
                              std::move(message.body()),
                              connection,
                              client_fingerprint};
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      {
        // Recorded before the handler runs, so a test that has the answer also finds the request.
        // The lock is released first, which lets a handler call requests() without a deadlock.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      Reply reply = handler(request);
      if (!co_await answer(stream, reply, request.method == "HEAD", message.keep_alive())) co_return;
    }
  }

  asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t connection) {
    co_await serve(socket, connection, "");
  }

  // A failed handshake leaves a connection that was accepted but has no requests. The stream lives
  // in this coroutine's frame because serve only borrows it.
  asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t connection) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw);
    if (handshake_error) co_return;
    co_await serve(stream, connection, client_certificate_fingerprint(stream.native_handle()));
    // Sends close_notify, by which the client can tell a finished until_close body from a
    // truncated one.
    co_await stream.async_shutdown(no_throw);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(no_throw);
      if (error) co_return;
      // Heads and bodies go out in separate writes: without this, each answer would wait
      // for the client's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), error);
      std::size_t connection = 0;
      {
        std::lock_guard lock(mutex);
        connection = ++accepted;
      }
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket), connection), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket), connection), asio::detached);
      }
    }
  }
};

// The TLS context is complete before accept() is queued, and the thread starts last, so no
// connection is handled with half the setup.
RecordingServer::RecordingServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (const auto& cert = impl_->options.tls) {
    auto& context = impl_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(cert->cert_pem));
    context.use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
    if (impl_->options.request_client_cert) {
      // Accepts whatever certificate is shown, self-signed ones included. SSL_VERIFY_PEER alone
      // does not demand one, so a client without a certificate also connects.
      SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
  }
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RecordingServer::~RecordingServer() {
  // Stopping makes run() return with connections still open; waiting for them could take as long
  // as a stall. The join must come before impl_ goes, since the thread works on it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t RecordingServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RecordingServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", port(), path);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t RecordingServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t RecordingServer::closed_by_client() const {
  // The count rises only once the server's pending read sees the close, so a test has to poll for
  // it.
  std::lock_guard lock(impl_->mutex);
  return impl_->closed_by_client;
}

}  // namespace quillmore::testing

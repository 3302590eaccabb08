#pragma once
// A recording upstream: a real HTTP/1.1 server on 127.0.0.1 with an ephemeral port, plain or
// TLS, run on a thread of its own. It keeps every request it reads (method, target, headers,
// body, which connection carried it) and answers each with what the test's handler says:
// any status and headers, a sized, chunked or read-until-close body, a body sent slowly or
// one that stalls, a huge body generated on the fly, or a redirect.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/certs.hpp"

namespace quillmore::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;  // as received: names as the client wrote them, in order
  std::string body;
  std::size_t connection = 0;      // 1 for the first accepted connection, and so on
  std::string client_fingerprint;  // the TLS client certificate's, empty for none

  // The first value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Framing { sized, chunked, until_close };

struct Reply {
  unsigned status = 200;
  Headers headers{};  // sent as given, before the framing header
  std::string body{};
  Framing framing = Framing::sized;
  // A body of this many bytes generated while sending (never held whole); replaces `body`.
  std::optional<std::uint64_t> generated_size{};
  // The body goes out in pieces of this size, with this pause before each piece.
  std::size_t piece_size = 64 * 1024;
  std::chrono::milliseconds piece_delay{0};
  // Sends nothing at all (no head) until the server stops.
  bool stall_before_head = false;
  // After this many body bytes, sends nothing more until the server stops.
  std::optional<std::uint64_t> stall_after{};
  // Closes the connection after this answer without announcing it.
  bool close_silently = false;
  // Closes the connection instead of answering.
  bool drop = false;
};

// A redirect to `location` with the given status and a short body.
Reply redirect(unsigned status, std::string location);

class RecordingServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  struct Options {
    // Serve TLS with this certificate.
    std::optional<TestCert> tls{};
    // Ask TLS clients for a certificate (any is taken).
    bool request_client_cert = false;
  };

  RecordingServer(Handler handler, Options options);
  explicit RecordingServer(Handler handler) : RecordingServer(std::move(handler), Options{}) {}
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path` (https with TLS).
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far, and how many of them the client has closed.
  std::size_t accepted() const;
  std::size_t closed_by_client() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmore::testing

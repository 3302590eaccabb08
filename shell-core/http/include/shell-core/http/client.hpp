#pragma once
// The upstream HTTP/1.1 client: a connection pool per scheme, host and port, a time limit
// on the whole exchange (body included), redirects followed as common clients do (or handed
// back, per client or per request), TLS from one of the configurations of tls.hpp, and an
// optional RFC 6265 cookie jar (cookie_jar.hpp).
// Answers are handed over as soon as their head arrives; the body is read piece by piece.
// The client of one remote server is made by pinned_client.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell-core/http/header_policy.hpp"
#include "shell-core/tls/tls.hpp"

namespace quillmore::shell_core {

class CookieJar;   // shell-core/http/cookie_jar.hpp
class SplicePipe;  // shell-core/base/splice_pipe.hpp

struct HttpClientOptions {
  // TLS for https URLs; none means CA-verified against the compiled-in public roots.
  std::optional<TlsConfig> tls{};
  // Cookies kept across requests; none means the client neither sends nor keeps cookies.
  std::shared_ptr<CookieJar> jar{};
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(15);
  // The limit on a whole exchange, body included; none lets an answer take as long as it takes
  // (a long poll, a slow export).
  std::optional<std::chrono::steady_clock::duration> request_timeout = std::chrono::seconds(30);
  // Redirects followed before the request fails with "too many redirects"; with 0 a
  // redirect is handed back as the answer.
  int max_redirects = 10;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, names lower case; host, content-length and transfer-encoding are the
  // client's own and left out.
  HeaderList headers{};
  // Sent with a content-length when not empty (an empty one too on POST, PUT and PATCH).
  std::string body{};
  // A body streamed instead of `body`: asked for piece by piece until it answers 0. With a
  // length it goes out with a content-length, otherwise in chunks. Such a request is sent once
  // only: never again on a fresh connection when a pooled one fails, and a redirect that keeps
  // the body (307, 308) is handed back as the answer.
  std::function<boost::asio::awaitable<std::expected<std::size_t, std::string>>(std::span<char>)> body_source{};
  std::optional<std::uint64_t> body_length{};
  // Redirects this request follows, in place of the client's max_redirects; with 0 a redirect
  // is handed back as the answer (a proxy's page follows its redirects itself).
  std::optional<int> max_redirects{};
};

struct HttpError {
  std::string message{};  // the whole chain: "error sending request for url (…): connect: Connection refused"
  bool connect = false;   // resolving, connecting or the TLS handshake failed
  bool timeout = false;   // the time limit ran out
};

// An answer whose head has arrived. Its body is read with read_some within the request's
// time limit; a connection whose body was read to the end goes back to the pool.
class HttpResponse {
 public:
  struct Body;
  HttpResponse(unsigned status, std::string final_url, HeaderList headers, std::unique_ptr<Body> body);
  // An answer whose head is the one its body's parser read.
  HttpResponse(unsigned status, std::string final_url, std::unique_ptr<Body> body);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const { return status_; }
  // The URL that answered, after redirects.
  const std::string& final_url() const;
  // In the order received, repeated names kept (several set-cookie values, say). The list is
  // made on the first call; header_lines gives the same without copying.
  const HeaderList& headers() const;
  // The head's lines as headers() has them, viewing the answer's own text.
  std::span<const HeaderLine> header_lines() const { return lines_; }
  // The first value of a header, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Whether read_some can answer without waiting for the network: body bytes are in, or the
  // body is over.
  bool body_ready() const;

  // The next bytes of the body into `buffer`: how many, 0 at the end of the body.
  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_some(std::span<char> buffer);
  // Whether the rest of the body, at least `at_least` bytes of a known length, is still to come
  // from a plain (not TLS) connection with nothing of it read yet: then splice_to can move it.
  bool can_splice(std::uint64_t at_least) const;
  // Moves the rest of the body from the upstream's socket into `sink` through `pipe`, within
  // the kernel. The answer ends as with read_some: its connection is pooled when whole. How
  // many bytes moved, or what failed: the upstream's side as read_some says it (a time-out when
  // the request's time limit ran out), or the sink's, with the system's text alone.
  boost::asio::awaitable<std::expected<std::uint64_t, HttpError>> splice_to(boost::asio::ip::tcp::socket& sink,
                                                                            SplicePipe& pipe);
  // The rest of the body, whole (for small answers such as JSON).
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all();

 private:
  unsigned status_;
  std::string final_url_;  // when there is no body: the body keeps it otherwise
  // Made from lines_ when first asked for, unless the answer was made from a list.
  mutable std::optional<HeaderList> headers_;
  // Views into headers_ or into the body's parser, which moves with the answer.
  std::vector<HeaderLine> lines_;
  std::unique_ptr<Body> body_;
};

// Cheap to copy: copies share one pool, jar and configuration. While connections wait in
// the pool, a timer that closes them when idle too long is pending on `executor`.
class HttpClient {
 public:
  struct Shared;
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options);

  const std::shared_ptr<CookieJar>& jar() const;
  // Sends the request, following redirects, and answers once the final answer's head is in.
  // The task may outlive this object. Name the request before the co_await (g++ 12: see
  // shell-core/base/runtime.hpp).
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmore::shell_core

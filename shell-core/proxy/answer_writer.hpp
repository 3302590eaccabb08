#pragma once
// Writing the answers to a page's connection: the proxy's own, and the upstream's passed
// through as it arrives, a large plain body moved by splice(2) without passing through the
// process.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell-core/base/splice_pipe.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/header_policy.hpp"

namespace quillmore::shell_core {

// What became of one exchange on the page's connection: whether it serves another request,
// and the error that broke it, if one did.
struct ExchangeResult {
  bool keep_alive = false;
  std::optional<std::string> error;
  // The upstream's side may have failed as well: whether it still takes connections is worth
  // a look.
  bool upstream_in_doubt = false;
};

// How the upstream's answer goes to the page.
struct PassThrough {
  bool keep_alive = false;
  // An HTTP/1.0 page cannot take chunks: its body runs until the connection closes.
  bool http10_client = false;
  // A redirect's Location at `upstream_base` moves to the proxy at `own_authority`.
  std::string_view upstream_base;
  std::string_view own_authority;
};

class AnswerWriter {
 public:
  explicit AnswerWriter(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  // The answer to a HEAD tells the body's length without the body (RFC 9110, 9.3.2): the
  // page would read it as the start of the next answer.
  void answering_head(bool head_request) { head_request_ = head_request; }

  // A text answer of the proxy's own.
  boost::asio::awaitable<ExchangeResult> write_text_answer(
      boost::beast::http::status status, std::string_view content_type, std::string_view body, bool keep_alive,
      std::optional<std::string_view> cache_control = std::nullopt);
  // An answer of the proxy's own, its length and connection fields set here.
  boost::asio::awaitable<ExchangeResult> write_own_answer(
      boost::beast::http::response<boost::beast::http::string_body>& response, bool keep_alive);

  // The upstream's answer, its body streamed through as it arrives.
  boost::asio::awaitable<ExchangeResult> pass_through(HttpResponse& upstream, const PassThrough& how);

 private:
  // The head of the upstream's answer as the page gets it, into head_.
  void write_head(const HttpResponse& upstream, const PassThrough& how, std::optional<std::uint64_t> length,
                  bool chunked, bool keep_alive);

  boost::asio::ip::tcp::socket& socket_;
  bool head_request_ = false;
  // Kept for the connection: no allocation per answer on this hot path.
  std::string head_;
  AnswerCopy answer_copy_;
  std::unique_ptr<char[]> relay_;
  SplicePipe splice_pipe_;
};

}  // namespace quillmore::shell_core

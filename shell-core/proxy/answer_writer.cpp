#include "answer_writer.hpp"

#include <fmt/core.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <tuple>

#include "shell-core/http/header_policy.hpp"
#include "shell-core/proxy/proxy.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t RELAY_BUFFER_BYTES = 64 * 1024;
// A body of at least this much still to come from a plain upstream moves socket to socket
// inside the kernel; a smaller one is cheaper to copy than to pass through a pipe.
constexpr std::uint64_t SPLICE_AT_LEAST = 64 * 1024;

// The upstream's answer head as the page gets it: a redirect's Location at the upstream's own
// address names the proxy instead.
class AnswerHeadSink final : public HeadSink {
 public:
  AnswerHeadSink(std::string& head, std::string_view upstream_base, std::string_view own_authority)
      : HeadSink(head, HeaderNames::as_given), upstream_base_(upstream_base), own_authority_(own_authority) {}

  void add(std::string_view name, std::string_view value) override {
    if (name.size() == 8 && beast::iequals(name, "location"))
      return HeadSink::add(name, page_location(value, upstream_base_, own_authority_));
    HeadSink::add(name, value);
  }

 private:
  std::string_view upstream_base_;
  std::string_view own_authority_;
};

ExchangeResult broken(const boost::system::error_code& error) { return {false, error.message()}; }

}  // namespace

asio::awaitable<ExchangeResult> AnswerWriter::write_text_answer(http::status status, std::string_view content_type,
                                                                std::string_view body, bool keep_alive,
                                                                std::optional<std::string_view> cache_control) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, content_type);
  if (cache_control) response.set(http::field::cache_control, *cache_control);
  response.body() = body;
  co_return co_await write_own_answer(response, keep_alive);
}

asio::awaitable<ExchangeResult> AnswerWriter::write_own_answer(http::response<http::string_body>& response,
                                                               bool keep_alive) {
  response.keep_alive(keep_alive);
  response.prepare_payload();
  http::response_serializer<http::string_body> serializer(response);
  boost::system::error_code error;
  if (head_request_) {
    std::tie(error, std::ignore) = co_await http::async_write_header(socket_, serializer, no_throw);
  } else {
    std::tie(error, std::ignore) = co_await http::async_write(socket_, serializer, no_throw);
  }
  if (error) co_return broken(error);
  co_return ExchangeResult{keep_alive, std::nullopt};
}

// The head is written by hand into a buffer kept for the connection: no allocation per header.
void AnswerWriter::write_head(const HttpResponse& upstream, const PassThrough& how, std::optional<std::uint64_t> length,
                              bool chunked, bool keep_alive) {
  unsigned status = upstream.status();
  head_.clear();
  char status_digits[10];
  char* status_end = std::to_chars(std::begin(status_digits), std::end(status_digits), status).ptr;
  using namespace std::string_view_literals;
  head_.append("HTTP/1.1 "sv)
      .append(status_digits, status_end)
      .append(" "sv)
      .append(std::string_view(http::obsolete_reason(static_cast<http::status>(status))))
      .append("\r\n"sv);
  AnswerHeadSink sink(head_, how.upstream_base, how.own_authority);
  answer_copy_.copy(upstream.header_lines(), sink);
  if (length) {
    char length_digits[20];
    char* length_end = std::to_chars(std::begin(length_digits), std::end(length_digits), *length).ptr;
    head_.append("content-length: "sv).append(length_digits, length_end).append("\r\n"sv);
  }
  if (chunked) head_.append("transfer-encoding: chunked\r\n"sv);
  if (!keep_alive) head_.append("connection: close\r\n"sv);
  head_.append("\r\n"sv);
}

asio::awaitable<ExchangeResult> AnswerWriter::pass_through(HttpResponse& upstream, const PassThrough& how) {
  unsigned status = upstream.status();
  bool no_body = head_request_ || status / 100 == 1 || status == 204 || status == 304;
  std::optional<std::uint64_t> length;
  if (auto given = upstream.header("content-length")) {
    std::uint64_t value_number = 0;
    auto [end, problem] = std::from_chars(given->data(), given->data() + given->size(), value_number);
    if (problem == std::errc{} && end == given->data() + given->size()) length = value_number;
  }
  bool chunked = !no_body && !length && !how.http10_client;
  bool keep_alive = how.keep_alive && !(how.http10_client && !no_body && !length);
  write_head(upstream, how, length, chunked, keep_alive);

  if (no_body) {
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(head_), no_throw);
    if (error) co_return broken(error);
    co_return ExchangeResult{keep_alive, std::nullopt};
  }

  // The head goes out with the first piece of the body when that is already in, and a body
  // whose length is known ends with its last piece: a small answer leaves in one write. A
  // body still to come (a slow or long-polled answer) does not hold the head back.
  bool head_sent = false;
  if (!upstream.body_ready()) {
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(head_), no_throw);
    if (error) co_return broken(error);
    head_sent = true;
  }
  if (!relay_) relay_ = std::make_unique<char[]>(RELAY_BUFFER_BYTES);
  std::uint64_t relayed = 0;
  for (;;) {
    if (head_sent && !chunked && upstream.can_splice(SPLICE_AT_LEAST) && splice_pipe_.open()) {
      // The one place a body moves inside the kernel. Either side may have failed; a page that
      // went away leaves a live upstream, which the check finds taking connections. A body past
      // its time limit says nothing of the upstream, as with the reads below.
      auto moved = co_await upstream.splice_to(socket_, splice_pipe_);
      if (!moved) co_return ExchangeResult{false, moved.error().message, !moved.error().timeout};
      relayed += *moved;
      break;
    }
    auto got = co_await upstream.read_some({relay_.get(), RELAY_BUFFER_BYTES});
    if (!got) co_return ExchangeResult{false, got.error().message, !got.error().timeout};
    relayed += *got;
    bool last = *got == 0 || (length && relayed >= *length);
    char chunk_size[20];
    std::size_t chunk_size_length = 0;
    if (chunked && *got > 0) {
      chunk_size_length = static_cast<std::size_t>(fmt::format_to(chunk_size, "{:x}\r\n", *got) - chunk_size);
    }
    constexpr std::string_view CRLF = "\r\n";
    constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
    std::array<asio::const_buffer, 5> pieces{
        asio::buffer(head_sent ? std::string_view{} : std::string_view(head_)),
        asio::buffer(chunk_size, chunk_size_length),
        asio::buffer(relay_.get(), *got),
        asio::buffer(chunked && *got > 0 ? CRLF : std::string_view{}),
        asio::buffer(chunked && last ? LAST_CHUNK : std::string_view{}),
    };
    head_sent = true;
    auto [error, written] = co_await asio::async_write(socket_, pieces, no_throw);
    if (error) co_return broken(error);
    if (last) break;
  }
  // A body cut short of its length, or run to its close, leaves nothing to reuse.
  bool complete = length ? relayed == *length : chunked;
  co_return ExchangeResult{keep_alive && complete, std::nullopt};
}

}  // namespace quillmore::shell_core

// What an upstream answers, cut where the input says: the transport route's head reader and
// head parser, and the HTTP client's answer parser fed piece by piece. No input crashes; the
// head reader finds the head wherever the pieces break, and the client's parser reads the
// same answer from pieces as from the whole.
//
// Input: one byte n (0..7), n 16-bit little-endian piece lengths, then the answer. The answer
// comes in pieces of those lengths and the rest in one piece.
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell-core/http/message.hpp"
#include "shell-core/proxy/websocket_transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillmore::shell_core;

// A read stream handing out the pieces in order, then the end of the stream.
class PieceStream {
 public:
  using executor_type = asio::io_context::executor_type;

  PieceStream(executor_type executor, std::vector<std::string_view> pieces)
      : executor_(executor), pieces_(std::move(pieces)) {}

  executor_type get_executor() { return executor_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          boost::system::error_code error;
          std::size_t size = 0;
          if (next_ == pieces_.size()) {
            error = asio::error::eof;
          } else {
            auto& piece = pieces_[next_];
            size = asio::buffer_copy(buffers, asio::buffer(piece.data(), piece.size()));
            piece.remove_prefix(size);
            if (piece.empty()) ++next_;
          }
          asio::post(executor_,
                     [handler = std::move(handler), error, size]() mutable { std::move(handler)(error, size); });
        },
        token);
  }

 private:
  executor_type executor_;
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
};

std::vector<std::string_view> cut(std::string_view answer, const std::vector<std::size_t>& lengths) {
  std::vector<std::string_view> pieces;
  for (std::size_t length : lengths) {
    std::size_t size = std::min(length, answer.size());
    if (size == 0) continue;
    pieces.push_back(answer.substr(0, size));
    answer.remove_prefix(size);
  }
  if (!answer.empty()) pieces.push_back(answer);
  return pieces;
}

void check_head_reader(std::string_view answer, const std::vector<std::size_t>& lengths) {
  asio::io_context context;
  PieceStream stream(context.get_executor(), cut(answer, lengths));
  std::optional<std::expected<std::pair<std::string, std::string>, std::string>> read;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { read = co_await read_http_response_headers(stream); }, asio::detached);
  context.run();
  if (!read) std::abort();

  auto end = answer.find("\r\n\r\n");
  if (*read) {
    const auto& [head, leftover] = **read;
    // The head ends at the first blank line; what follows is a prefix of the rest.
    if (end == std::string_view::npos || head != answer.substr(0, end)) std::abort();
    if (!answer.substr(end + 4).starts_with(leftover)) std::abort();
    if (head.size() + 4 > HEAD_LIMIT + HEAD_READ) std::abort();
    (void)parse_http_response(head);
  } else if (end != std::string_view::npos && end + 4 <= HEAD_LIMIT) {
    std::abort();  // a head within the limit is always found
  }
  (void)parse_http_response(answer);
}

// The client's answer as its reader sees it: the final head (1xx skipped), then the body
// read into a small buffer until the answer ends, the input ends or the parser refuses.
struct ClientAnswer {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  bool complete = false;

  bool operator==(const ClientAnswer&) const = default;
};

ClientAnswer read_client_answer(const std::vector<std::string_view>& pieces, std::size_t chunk) {
  ClientAnswer result;
  std::optional<ResponseParser> parser;
  parser.emplace(false);
  boost::beast::flat_buffer buffer;
  std::size_t next = 0;
  auto more = [&] {
    if (next == pieces.size()) return false;
    auto piece = pieces[next++];
    auto space = buffer.prepare(piece.size());
    asio::buffer_copy(space, asio::buffer(piece.data(), piece.size()));
    buffer.commit(piece.size());
    return true;
  };
  for (;;) {
    while (buffer.size() > 0 && !parser->is_header_done()) {
      boost::system::error_code error;
      std::size_t parsed = parser->put(buffer.data(), error);
      buffer.consume(parsed);
      if (error == boost::beast::http::error::need_more || (!error && parsed == 0)) break;
      if (error) return result;
    }
    if (parser->is_header_done()) {
      bool informational = parser->status >= 100 && parser->status < 200 && parser->status != 101;
      if (!informational) break;
      parser.emplace(false);
      continue;
    }
    if (!more()) return result;
  }
  result.status = parser->status;
  for (const auto& [name, value] : parser->lines) result.headers.emplace_back(name, value);

  std::string into(chunk, '\0');
  for (;;) {
    parser->out = into;
    parser->written = 0;
    while (buffer.size() > 0 && !parser->is_done() && parser->written < into.size()) {
      boost::system::error_code error;
      std::size_t parsed = parser->put(buffer.data(), error);
      buffer.consume(parsed);
      if (error == boost::beast::http::error::need_more || (!error && parsed == 0)) break;
      if (error) {
        // What the parser took in before it refused counts, however the body was cut.
        result.body.append(into.data(), parser->written);
        return result;
      }
    }
    if (parser->written > into.size()) std::abort();
    result.body.append(into.data(), parser->written);
    if (parser->is_done()) {
      result.complete = true;
      return result;
    }
    if (parser->written > 0) continue;
    if (!more()) {
      boost::system::error_code eof_error;
      if (buffer.size() == 0) parser->put_eof(eof_error);
      result.complete = buffer.size() == 0 && !eof_error;
      return result;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  std::size_t count = static_cast<std::uint8_t>(input[0]) % 8;
  input.remove_prefix(1);
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < count && input.size() >= 2; ++i) {
    lengths.push_back(static_cast<std::uint8_t>(input[0]) |
                      static_cast<std::size_t>(static_cast<std::uint8_t>(input[1])) << 8);
    input.remove_prefix(2);
  }

  check_head_reader(input, lengths);

  auto whole = read_client_answer({input}, 4096);
  auto pieces = read_client_answer(cut(input, lengths), 1 + lengths.size());
  if (pieces != whole) std::abort();
  return 0;
}

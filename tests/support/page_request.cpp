/*
 * Fetches one page from a local proxy over a bare socket, taking port and key from the proxy's
 * entry URL. Bytes are read as they come and fed to an HTTP parser, so the caller can act between
 * head and body. The loop ends on a finished answer, a closed connection or a silence, and the
 * result says which.
 */
#include "support/page_request.hpp"

#include <fmt/core.h>
#include <poll.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace quillmore::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

PageAnswer page_request(std::string_view entry_url, std::string_view path, std::string_view accept,
                        const std::function<void()>& on_head, std::chrono::milliseconds limit) {
  // "http://127.0.0.1:{port}/?__quillmore_key={key}"
  constexpr std::string_view KEY_PARAMETER = "__quillmore_key=";
  auto port_at = entry_url.rfind(':') + 1;
  auto key_at = entry_url.find(KEY_PARAMETER);
  if (port_at == 0 || key_at == std::string_view::npos) throw std::invalid_argument("not a proxy's entry URL");
  std::string port(entry_url.substr(port_at, entry_url.find('/', port_at) - port_at));
  std::string_view key = entry_url.substr(key_at + KEY_PARAMETER.size());

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))});
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: {}\r\nCookie: quillmore_proxy_{}={}\r\n\r\n", path,
                  port, accept, port, key);
  asio::write(socket, asio::buffer(request));

  PageAnswer answer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  std::string unparsed;
  std::array<char, 16384> piece;
  for (;;) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    // The limit starts anew for each read, so it bounds a silence and not the whole exchange.
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
      answer.waited = true;
      break;
    }
    boost::system::error_code error;
    std::size_t read = socket.read_some(asio::buffer(piece), error);
    if (error) {
      boost::system::error_code at_end;
      // A body with neither length nor chunks ends with the connection, and the parser then counts
      // it as complete. One cut short of its announced length sets ended instead.
      parser.put_eof(at_end);
      answer.complete = !at_end && parser.is_done();
      answer.ended = !answer.complete;
      break;
    }
    unparsed.append(piece.data(), read);
    bool had_head = parser.is_header_done();
    while (!unparsed.empty() && !parser.is_done()) {
      std::size_t used = parser.put(asio::buffer(unparsed), error);
      unparsed.erase(0, used);
      // Unused bytes stay in unparsed and are offered again together with the next read.
      if (error == http::error::need_more || (!error && used == 0)) break;
      if (error) throw std::runtime_error("the answer does not parse: " + error.message());
    }
    if (!had_head && parser.is_header_done()) {
      answer.status = parser.get().result_int();
      if (auto type = parser.get().find(http::field::content_type); type != parser.get().end()) {
        answer.content_type = std::string(type->value());
      }
      // Runs once, before any further read.
      if (on_head) on_head();
    }
    // The request does not ask for a close, so waiting for the end of the connection could use up
    // the limit.
    if (parser.is_done()) {
      answer.complete = true;
      break;
    }
  }
  // After a timeout or an early end this is the part that arrived.
  answer.body = parser.get().body();
  return answer;
}

}  // namespace quillmore::testing

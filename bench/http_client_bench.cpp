// The upstream HTTP client against a bare Beast client doing the same work: 32 tasks, each
// sending GET requests over keep-alive and reading 100-byte answers from a loopback server,
// for a few seconds each. Prints requests per second of both and the ratio client/bare.
//   quillmore-http-client-bench [seconds per run, default 5]
#include <fmt/core.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <thread>

#include "shell-core/http/client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completes with a tuple whose first element is the error code, so the coroutines below test for
// failure and return instead of catching exceptions.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr int TASKS = 32;

// A keep-alive server that answers every request with the same 100 bytes.
asio::awaitable<void> serve(tcp::socket socket) {
  // Static because each asynchronous write only refers to these bytes; one copy serves every
  // connection and outlives them all.
  static const std::string ANSWER =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 100\r\n\r\n" + std::string(100, 'x');
  socket.set_option(tcp::no_delay(true));
  // Kept across requests: a read may take in bytes beyond the current request, and the next read
  // has to start with them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [read_error, read] = co_await http::async_read(socket, buffer, request, no_throw);
    if (read_error) co_return;
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(ANSWER), no_throw);
    if (write_error) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(no_throw);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// Shared by reference among all tasks of one measurement. It lives on the stack of measure, which
// returns only after io.run() has.
struct Run {
  std::atomic<long> requests{0};
  std::atomic<long> failures{0};
  // Tested only between requests, so one under way at the deadline is still finished and counted.
  Clock::time_point until;
};

asio::awaitable<void> bare_task(std::uint16_t port, Run& run) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto [connect_error] =
      co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), no_throw);
  if (connect_error) co_return;
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::string target = fmt::format("127.0.0.1:{}", port);
  while (Clock::now() < run.until) {
    http::request<http::empty_body> request{http::verb::get, "/small", 11};
    request.set(http::field::host, target);
    auto [write_error, written] = co_await http::async_write(stream, request, no_throw);
    http::response<http::string_body> response;
    auto [read_error, read] = co_await http::async_read(stream, buffer, response, no_throw);
    if (write_error || read_error) {
      ++run.failures;
      co_return;
    }
    ++run.requests;
  }
}

asio::awaitable<void> client_task(quillmore::shell_core::HttpClient client, std::string url, Run& run) {
  std::array<char, 16 * 1024> piece;
  while (Clock::now() < run.until) {
    quillmore::shell_core::HttpRequest request{.url = url};
    auto response = co_await client.send(std::move(request));
    bool whole = false;
    // Not entered when sending failed. The body is read to its end, marked by a read of 0 bytes; a
    // read error leaves `whole` false, and the task then counts as failed.
    while (response) {
      auto read = co_await response->read_some(piece);
      if (!read) break;
      if (*read == 0) {
        whole = true;
        break;
      }
    }
    if (!whole) {
      ++run.failures;
      co_return;
    }
    ++run.requests;
  }
}

// Requests per second of TASKS copies of `task` on one thread running `io`.
template <typename MakeTask>
double measure(asio::io_context& io, int seconds, MakeTask make_task) {
  Run run;
  run.until = Clock::now() + std::chrono::seconds(seconds);
  // A plain int is enough, since the completion handlers all run on the one thread inside
  // io.run().
  int finished = 0;
  for (int i = 0; i < TASKS; ++i) {
    asio::co_spawn(io, make_task(run), [&](std::exception_ptr) {
      if (++finished == TASKS) io.stop();  // the client's idle timer would keep it running
    });
  }
  // The spawned tasks are only queued until io.run() starts them. Dividing by the time really
  // taken allows for the overrun past the deadline: 500000 requests in 5.01 s give about 99800 per
  // second, not 100000.
  auto start = Clock::now();
  io.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (run.failures > 0) fmt::print(stderr, "{} tasks failed\n", run.failures.load());
  return static_cast<double>(run.requests) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  asio::io_context server_io;
  // Port 0 lets the system pick a free one, read back below. The acceptor is listening from here
  // on, so connections can queue before the server thread runs.
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = acceptor.local_endpoint().port();
  // Queued before the thread starts; without pending work, run() would return at once.
  asio::co_spawn(server_io, accept(acceptor), asio::detached);
  std::thread server([&] { server_io.run(); });

  double bare = 0, ours = 0;
  {
    asio::io_context io;
    bare = measure(io, seconds, [&](Run& run) { return bare_task(port, run); });
  }
  {
    // A fresh context, because measure leaves the one it used stopped. Declared before the client,
    // it is destroyed after it.
    asio::io_context io;
    quillmore::shell_core::HttpClient client(io.get_executor(), {});
    std::string url = fmt::format("http://127.0.0.1:{}/small", port);
    ours = measure(io, seconds, [&](Run& run) { return client_task(client, url, run); });
  }
  fmt::print("{:<10} {:>14} {:>14} {:>12}\n", "answer", "bare beast", "http client", "client/bare");
  // The last column is above 1 when the client is faster: 90000 against 100000 prints 0.90.
  fmt::print("{:<10} {:>14.0f} {:>14.0f} {:>12.2f}\n", "100B", bare, ours, ours / bare);

  // The accept loop is still waiting, so run() has to be stopped before the join can return. The
  // join comes before the acceptor and context the thread uses are destroyed.
  server_io.stop();
  server.join();
}

#pragma once
// The HTTP client driven from a test: a fixture with an io_context of its own, and a whole
// exchange read into memory.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "shell-core/http/client.hpp"

namespace quillmore::testing {

// Requests are named before a co_await (g++ 12: see shell-core/base/runtime.hpp).

// Runs `task` on `io` until it is done. The io_context is not run dry: a client with pooled
// connections keeps its idle timer waiting.
inline void run(boost::asio::io_context& io, const std::function<boost::asio::awaitable<void>()>& task) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, task(), [&](std::exception_ptr thrown) {
    failure = thrown;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
}

// A whole exchange as the test sees it: the answer, or the error of sending or of reading.
struct Fetched {
  unsigned status = 0;
  std::string final_url;
  shell_core::HeaderList headers;
  std::string body;
  std::optional<shell_core::HttpError> error;
};

inline boost::asio::awaitable<Fetched> fetch(const shell_core::HttpClient& client, shell_core::HttpRequest request,
                                             std::size_t read_size = 64 * 1024) {
  Fetched fetched;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    fetched.error = sent.error();
    co_return fetched;
  }
  fetched.status = sent->status();
  fetched.final_url = sent->final_url();
  fetched.headers = sent->headers();
  std::string piece(read_size, '\0');
  for (;;) {
    auto read = co_await sent->read_some(piece);
    if (!read) {
      fetched.error = read.error();
      break;
    }
    if (*read == 0) break;
    fetched.body.append(piece.data(), *read);
  }
  co_return fetched;
}

class HttpClientTest : public ::testing::Test {
 protected:
  shell_core::HttpClient client(shell_core::HttpClientOptions options = {}) {
    return shell_core::HttpClient(io.get_executor(), std::move(options));
  }

  Fetched get(const shell_core::HttpClient& client, shell_core::HttpRequest request,
              std::size_t read_size = 64 * 1024) {
    Fetched fetched;
    run(io, [&]() -> boost::asio::awaitable<void> { fetched = co_await fetch(client, std::move(request), read_size); });
    return fetched;
  }

  Fetched get(const shell_core::HttpClient& client, std::string url) {
    return get(client, shell_core::HttpRequest{.url = std::move(url)});
  }

  boost::asio::io_context io;
};

}  // namespace quillmore::testing

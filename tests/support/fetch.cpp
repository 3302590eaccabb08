#include "tests/support/fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shell-core/runtime.hpp"

namespace quillmore::testing {

unsigned fetch_status(std::string url, shell_core::HeaderList headers) {
  auto& runtime = shell_core::Runtime::global();
  shell_core::HttpClient client(runtime.executor(), shell_core::HttpClientOptions{});
  shell_core::HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return boost::asio::co_spawn(
             runtime.executor(),
             [&]() -> boost::asio::awaitable<unsigned> {
               auto response = co_await client.send(std::move(request));
               co_return response ? response->status() : 0;
             },
             boost::asio::use_future)
      .get();
}

}  // namespace quillmore::testing

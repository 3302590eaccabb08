#include "support/fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shell-core/base/runtime.hpp"
#include "shell-core/http/cookie_jar.hpp"

namespace quillmore::testing {

unsigned fetch_status(std::string url, shell_core::HeaderList headers) {
  auto& runtime = shell_core::Runtime::global();
  // A new cookie jar for each call, so cookies never carry over between calls.
  shell_core::HttpClient client(
      runtime.executor(),
      shell_core::HttpClientOptions{.jar = std::make_shared<shell_core::CookieJar>(), .request_timeout = std::nullopt});
  shell_core::HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  // Blocking on the future keeps the captured locals alive until the coroutine finishes.
  return boost::asio::co_spawn(
             runtime.executor(),
             [&]() -> boost::asio::awaitable<unsigned> {
               auto response = co_await client.send(std::move(request));
               co_return response ? response->status() : 0;
             },
             boost::asio::use_future)
      .get();
}

std::string proxy_page(std::string_view entry_url, std::string_view path) {
  auto query = entry_url.find("/?");
  std::string page(entry_url.substr(0, query));
  page += path;
  page += path.find('?') == std::string_view::npos ? '?' : '&';
  page += entry_url.substr(query + 2);
  return page;
}

}  // namespace quillmore::testing

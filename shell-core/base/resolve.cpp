#include "shell-core/base/resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmore::shell_core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> resolve(std::string host,
                                                                                            std::uint16_t port) {
  boost::system::error_code not_an_address;
  auto address = asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    co_return std::tuple{boost::system::error_code{},
                         tcp::resolver::results_type::create({address, port}, host, std::to_string(port))};
  }
  // Named first (g++ 12: see runtime.hpp).
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto looking_up = resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  auto found = co_await std::move(looking_up);
  co_return found;
}

}  // namespace quillmore::shell_core

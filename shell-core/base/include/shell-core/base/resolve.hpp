#pragma once
// Looking up where to connect. Include from .cpp files only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <tuple>

namespace quillmore::shell_core {

// The endpoints of `host` at `port`, on the calling task's executor. An IP address is taken as
// it stands: Asio runs each look-up on a thread of its own, one per event loop, which a
// literal (the companion's 127.0.0.1, a hand-off server's address) need not start.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>> resolve(
    std::string host, std::uint16_t port);

}  // namespace quillmore::shell_core

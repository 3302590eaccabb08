#pragma once
// The transport route's WebSocket after its 101: the page's connection and the upstream's TLS
// connection joined byte for byte, both ways, until either side ends or nothing moves for a
// while.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "shell-core/tls/tls_stream.hpp"

namespace quillmore::shell_core {

// Starts the bridge on `executor`. What either side sent before the other was listening goes
// first: `page_early` (the page's first frames, read with its request) to the upstream,
// `upstream_early` (read with the upstream's answer) to the page. Both connections close when
// no byte has moved either way for `idle_limit`.
void start_byte_bridge(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket page, TlsStream upstream,
                       std::string page_early, std::string upstream_early,
                       std::chrono::steady_clock::duration idle_limit);

}  // namespace quillmore::shell_core

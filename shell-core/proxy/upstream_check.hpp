#pragma once
// Whether an upstream that failed in the middle of an exchange is gone.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "connection.hpp"

namespace quillmore::shell_core {

// An exchange that failed after its connection was made (the upstream closed or reset it
// before the answer was whole) may have lost its upstream with it: a companion that died with
// requests in flight. A task on `executor` tries a new connection and reports the upstream down
// when it is refused as well; otherwise only the page's next request would tell, and a page
// that makes none would show its failure for good. The page's answer does not wait for it.
void check_upstream_in_background(boost::asio::any_io_executor executor, std::shared_ptr<const ProxyState> state);

}  // namespace quillmore::shell_core

#pragma once
// A page load that meets the server's login gate is sent a second time once the key sign-in
// has signed in: the page gets what it asked for instead of the login page.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>

#include "connection.hpp"
#include "shell-core/http/client.hpp"

namespace quillmore::shell_core {

// A request that a sign-in may send twice keeps its body in memory, up to this size; every
// other body streams through.
inline constexpr std::size_t MAX_RESENDABLE_BODY = 1024 * 1024;

// Whether the request may be sent a second time: only a page load on a proxy that signs in.
bool may_resend_after_sign_in(const ProxyState& state, bool page_load);

// Sends `request` upstream. When `resendable` and the answer is the server's login gate, the
// key sign-in runs, and once it has signed in the request goes again; the answer is the last
// one. A sign-in that fails leaves the login gate's answer as it is. The request moves into the
// task at the call; taken by reference, it is not in the awaiting frame a second time.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_with_key_sign_in(const ProxyState& state,
                                                                                     HttpRequest&& request,
                                                                                     bool resendable);

}  // namespace quillmore::shell_core

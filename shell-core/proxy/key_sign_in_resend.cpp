#include "key_sign_in_resend.hpp"

#include "request.hpp"
#include "shell-core/base/log.hpp"
#include "shell-core/proxy/proxy.hpp"

namespace quillmore::shell_core {

bool may_resend_after_sign_in(const ProxyState& state, bool page_load) {
  return page_load && static_cast<bool>(state.hooks.key_sign_in);
}

namespace {

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_resending(const ProxyState& state,
                                                                              HttpRequest request) {
  bool signed_in_once = false;
  for (;;) {
    // The request is kept only while a sign-in may still send it again.
    bool may_resend = !signed_in_once;
    // NOLINTNEXTLINE(bugprone-use-after-move): moved on the last pass only; a pass that resends sent a copy
    HttpRequest sending = may_resend ? request : std::move(request);
    auto sent = co_await state.client.send(std::move(sending));
    if (!sent || !may_resend || !is_login_gate(sent->status(), sent->final_url(), sent->header("location"))) {
      co_return std::move(sent);
    }
    bool signed_in = false;
    try {
      signed_in = co_await state.hooks.key_sign_in();
    } catch (const std::exception& error) {
      log::error(PROXY_TARGET, "proxy: key sign-in failed: {}", error.what());
    }
    if (!signed_in) co_return std::move(sent);
    signed_in_once = true;
  }
}

}  // namespace

// A request sent once is the client's task as it is: no frame and no await of its own.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_with_key_sign_in(const ProxyState& state,
                                                                                     HttpRequest&& request,
                                                                                     bool resendable) {
  if (!resendable) return state.client.send(std::move(request));
  return send_resending(state, std::move(request));
}

}  // namespace quillmore::shell_core

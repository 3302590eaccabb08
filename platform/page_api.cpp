// The page API of our own pages (window.__QUILLMORE__): the script injected into them, the
// invocations it sends, the replies to them, and the events emitted to the pages.

#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/window_shell.hpp"
#include "shell-core/base/glib_ptr.hpp"
#include "shell-core/base/log.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::embedded {
// NOLINTBEGIN(readability-identifier-naming): named by the build for the files they hold
extern const unsigned char page_api_js[];
extern const std::size_t page_api_js_size;
// NOLINTEND(readability-identifier-naming)
}  // namespace quillmore::embedded

namespace quillmore::platform {

namespace log = shell_core::log;

namespace {

using detail::post_to_gtk;
using detail::Shared;
using detail::WindowData;
using shell_core::GlibPtr;
using shell_core::GObjectPtr;

constexpr std::string_view TARGET = "quillmore_platform::window_shell";
// The header that carries the run's token on an invocation (web/page-api.js names it too).
constexpr const char* TOKEN_HEADER = "x-quillmore-token";

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool is_own_page(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(ASSET_ORIGIN) + "/");
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The page API, web/page-api.js compiled in. It runs at document start in the top frame of
// our own pages only (the user script's allow list and the script's own check of the scheme),
// keeps the token in its closure, and holds on to fetch and what reads its answers before any
// page script runs. The token, as a JSON string, takes the place of the script's one
// __QUILLMORE_TOKEN__.
std::string page_api_script(const std::string& token) {
  static constexpr std::string_view PLACEHOLDER = "__QUILLMORE_TOKEN__";
  std::string script(reinterpret_cast<const char*>(embedded::page_api_js), embedded::page_api_js_size);
  auto at = script.find(PLACEHOLDER);
  if (at == std::string::npos) log::panic("the page API script has no token placeholder");
  script.replace(at, PLACEHOLDER.size(), dump_json(token));
  return script;
}

// Finishes an invocation's request: `text` is the value's JSON when `json`, else plain text.
void answer(WebKitURISchemeRequest* request, unsigned status, bool json, const std::string& text) {
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(g_memdup2(text.data(), text.size()),
                                                                      static_cast<gssize>(text.size()), g_free));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), -1));
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// One invocation's answer: the first one sent goes to the page, on the GTK thread, as the answer
// to the page's request: the value's JSON (status 200) or the error's text.
struct Reply::State {
  std::mutex mutex;
  GObjectPtr<WebKitURISchemeRequest> request;

  void send(std::expected<nlohmann::json, std::string> result) {
    bool ok = result.has_value();
    send_text(ok, ok ? dump_json(*result) : std::move(result.error()));
  }

  // `text` is the JSON text of the value when `ok`, else the error message.
  void send_text(bool ok, std::string text) {
    GObjectPtr<WebKitURISchemeRequest> request_now;
    {
      std::lock_guard lock(mutex);
      request_now = std::move(request);
    }
    if (!request_now) return;
    // The reference goes with the job and is released on the GTK thread.
    post_to_gtk([request_now = std::move(request_now), text = std::move(text), ok] {
      answer(request_now.get(), ok ? 200 : 500, ok, text);
    });
  }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
Reply::~Reply() {
  if (state_) state_->send(std::unexpected(std::string("the command ended without an answer")));
}
void Reply::ok(nlohmann::json value) {
  if (state_) state_->send(std::move(value));
}
void Reply::ok_ordered(const nlohmann::ordered_json& value) {
  if (state_) state_->send_text(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
void Reply::error(std::string message) {
  if (state_) state_->send(std::unexpected(std::move(message)));
}
void Reply::operator()(std::expected<nlohmann::json, std::string> result) {
  if (state_) state_->send(std::move(result));
}

namespace {

// The window whose web view sent `request`; none for a view of no window of ours.
WindowData* window_of(Shared& shared, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view == nullptr) return nullptr;
  for (auto& [label, entry] : shared.windows) {
    if (entry.view == view) return entry.data;
  }
  return nullptr;
}

// The request's body, read whole: the engine hands it over in memory.
std::string read_body(WebKitURISchemeRequest* request) {
  GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  std::string text;
  if (!body) return text;
  char chunk[64 * 1024];
  for (;;) {
    gsize got = 0;
    if (!g_input_stream_read_all(body.get(), chunk, sizeof chunk, &got, nullptr, nullptr)) break;
    text.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  return text;
}

// Whether the request comes from our own top-level page, with the run's token. The token
// decides: any page or frame can POST here with headers of its choosing (the engine asks no
// preflight of our scheme), but only the page API, in the top frame of our own pages, knows the
// token. Whatever else names the sender must name our page too: the window's page, the method,
// and the Origin and Referer headers when present (the engine leaves Origin out of a
// same-origin POST, and a page may leave Referer out, but a frame of another origin that names a
// header of its own gets its origin sent with it).
bool from_our_page(Shared& shared, WebKitURISchemeRequest* request, const char* top) {
  if (!is_own_page(top)) return false;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return false;
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin != nullptr && std::string_view(origin) != ASSET_ORIGIN) return false;
  const char* referer = soup_message_headers_get_one(headers, "Referer");
  if (referer != nullptr && !is_own_page(referer)) return false;
  const char* token = soup_message_headers_get_one(headers, TOKEN_HEADER);
  return token != nullptr && same_text(token, shared.token);
}

}  // namespace

// One invocation, answered only when it comes from our own top-level page with the run's token.
void detail::answer_invocation(Shared& shared, WebKitURISchemeRequest* request) {
  WindowData* window = window_of(shared, request);
  const char* top =
      window != nullptr ? webkit_web_view_get_uri(webkit_uri_scheme_request_get_web_view(request)) : nullptr;
  if (window == nullptr || !from_our_page(shared, request, top)) {
    log::warn(TARGET, "rejected a command from outside the boot page — window \"{}\" showing {}",
              window != nullptr ? window->label : "", top != nullptr ? top : "nothing");
    answer(request, 403, false, "commands are only available to the application's own page");
    return;
  }
  auto state = std::make_shared<Reply::State>();
  state->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  Reply reply(state);
  auto message = nlohmann::json::parse(read_body(request), nullptr, false);
  auto command = message.is_object() ? message.find("command") : message.end();
  if (!message.is_object() || command == message.end() || !command->is_string()) {
    reply.error("the invocation names no command");
    return;
  }
  auto args = message.find("args");
  Invoke invoke{
      .command = command->get<std::string>(),
      .args = args != message.end() ? *args : nlohmann::json::object(),
      .app = AppHandle(shared.shared_from_this()),
      .reply = std::move(reply),
  };
  if ((!shared.handler || !shared.handler(invoke)) && !detail::run_shell_command(*window, invoke)) {
    invoke.reply.error("command " + invoke.command + " not found");
  }
}

void detail::add_page_api(WebKitUserContentManager* content, WindowData& window) {
  const char* allow[] = {"quillmore://localhost/*", nullptr};
  GlibPtr<WebKitUserScript, webkit_user_script_unref> api(
      webkit_user_script_new(page_api_script(window.shared->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content, api.get());
}

void AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  // The script's value is a function, which the engine does not carry back: a value it carries
  // back is unpacked into a JavaScript value in this process, and that builds a JavaScript VM here.
  std::string script = "(() => { const api = window.__QUILLMORE__; if (api && api.__dispatch) api.__dispatch(" +
                       dump_json(event) + ", " + dump_json(payload) + "); return () => {}; })();";
  post([shared = shared_, script = std::move(script)] {
    for (auto& [label, entry] : shared->windows) {
      // Events are for our own pages; a window showing anything else gets none.
      if (!is_own_page(webkit_web_view_get_uri(entry.view))) continue;
      webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace quillmore::platform

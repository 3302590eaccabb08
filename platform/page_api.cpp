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
using shell_core::GTextPtr;

using ScriptReplyPtr = GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

constexpr std::string_view TARGET = "quillmore_platform::window_shell";
// The name of the script message handler behind the page API (web/page-api.js names it too).
constexpr const char* HANDLER = "quillmore";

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
// keeps the token in its closure, and holds on to the message handler before any page script
// runs. The token, as a JSON string, takes the place of the script's one __QUILLMORE_TOKEN__.
std::string page_api_script(const std::string& token) {
  static constexpr std::string_view PLACEHOLDER = "__QUILLMORE_TOKEN__";
  std::string script(reinterpret_cast<const char*>(embedded::page_api_js), embedded::page_api_js_size);
  auto at = script.find(PLACEHOLDER);
  if (at == std::string::npos) log::panic("the page API script has no token placeholder");
  script.replace(at, PLACEHOLDER.size(), dump_json(token));
  return script;
}

}  // namespace

// One invocation's answer: the first one sent goes to the page, on the GTK thread.
struct Reply::State {
  std::mutex mutex;
  ScriptReplyPtr reply;
  GObjectPtr<JSCContext> context;

  void send(std::expected<nlohmann::json, std::string> result) {
    bool ok = result.has_value();
    send_text(ok, ok ? dump_json(*result) : std::move(result.error()));
  }

  // `text` is the JSON text of the value when `ok`, else the error message.
  void send_text(bool ok, std::string text) {
    ScriptReplyPtr reply_now;
    GObjectPtr<JSCContext> context_now;
    {
      std::lock_guard lock(mutex);
      reply_now = std::move(reply);
      context_now = std::move(context);
    }
    if (!reply_now) return;
    // The references go with the job and are released on the GTK thread.
    post_to_gtk([reply_now = std::move(reply_now), context_now = std::move(context_now), text = std::move(text), ok] {
      if (ok) {
        GObjectPtr<JSCValue> value(jsc_value_new_string(context_now.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply_now.get(), value.get());
      } else {
        webkit_script_message_reply_return_error_message(reply_now.get(), text.c_str());
      }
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

// One invocation, answered only when it comes from our own top-level page with the run's token.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& window = *static_cast<WindowData*>(data);
  Shared& shared = *window.shared;
  auto state = std::make_shared<Reply::State>();
  state->reply.reset(webkit_script_message_reply_ref(reply));
  state->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  Reply answer(state);

  nlohmann::json message;
  if (GTextPtr text{jsc_value_to_json(value, 0)}) message = nlohmann::json::parse(text.get(), nullptr, false);
  auto entry = shared.windows.find(window.label);
  const char* top = entry != shared.windows.end() ? webkit_web_view_get_uri(entry->second.view) : nullptr;
  bool from_our_page = false;
  if (is_own_page(top) && message.is_object()) {
    auto token = message.find("token");
    from_our_page =
        token != message.end() && token->is_string() && same_text(token->get_ref<const std::string&>(), shared.token);
  }
  if (!from_our_page) {
    log::warn(TARGET, "rejected a command from outside the boot page — window \"{}\" showing {}", window.label,
              top != nullptr ? top : "nothing");
    answer.error("commands are only available to the application's own page");
    return TRUE;
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    answer.error("the invocation names no command");
    return TRUE;
  }
  auto args = message.find("args");
  Invoke invoke{
      .command = command->get<std::string>(),
      .args = args != message.end() ? *args : nlohmann::json::object(),
      .app = AppHandle(shared.shared_from_this()),
      .reply = std::move(answer),
  };
  if ((!shared.handler || !shared.handler(invoke)) && !detail::run_shell_command(window, invoke)) {
    invoke.reply.error("command " + invoke.command + " not found");
  }
  return TRUE;
}

}  // namespace

void detail::add_page_api(WebKitUserContentManager* content, WindowData& window) {
  const char* allow[] = {"quillmore://localhost/*", nullptr};
  GlibPtr<WebKitUserScript, webkit_user_script_unref> api(
      webkit_user_script_new(page_api_script(window.shared->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content, api.get());
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + HANDLER).c_str(),
                   G_CALLBACK(on_script_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
}

void AppHandle::emit(const std::string& event, const nlohmann::json& payload) const {
  std::string script = "(() => { const api = window.__QUILLMORE__; if (api && api.__dispatch) api.__dispatch(" +
                       dump_json(event) + ", " + dump_json(payload) + "); })();";
  post([shared = shared_, script = std::move(script)] {
    for (auto& [label, entry] : shared->windows) {
      // Events are for our own pages; a window showing anything else gets none.
      if (!is_own_page(webkit_web_view_get_uri(entry.view))) continue;
      webkit_web_view_evaluate_javascript(entry.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

}  // namespace quillmore::platform

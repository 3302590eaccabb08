#include "routes.hpp"

#include <fmt/core.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "key_login.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::embedded {
// NOLINTBEGIN(readability-identifier-naming): named by the build for the files they hold
extern const unsigned char reference_manager_console[];
extern const std::size_t reference_manager_console_size;
// NOLINTEND(readability-identifier-naming)
}  // namespace quillmore::embedded

namespace quillmore::manager_server {
namespace {

namespace http = boost::beast::http;
using Routed = std::variant<Response, WebSocketOpening>;

// Keeps a long request path from swelling the log; it limits only what is shown, and routing uses
// the whole path.
constexpr std::size_t MAX_SHOWN_PATH = 200;
// HttpOnly hides the cookie from page scripts and Secure keeps it off plain HTTP. Lax still sends
// it when the user follows a link to the server, but not with requests that other sites' pages
// make in the background.
constexpr std::string_view SESSION_COOKIE_ATTRIBUTES = "; Path=/; HttpOnly; Secure; SameSite=Lax";
// A browser replaces a cookie only when name and path match the stored one, so both must stay the
// same as in the sign-in answer. Max-Age=0 then deletes it at once.
constexpr std::string_view CLEARED_SESSION_COOKIE = "gatekeeperSession=; Path=/; Max-Age=0";
// The console page's script and style are its own; it loads nothing from anywhere else.
constexpr std::string_view PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self' ws: wss:";
// Sent with the same content policy as the console page, so its style has to stay inline: a linked
// stylesheet would be blocked.
constexpr std::string_view LOGIN_PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign-in required</title>
<style>body{font:16px system-ui,sans-serif;background:#111;color:#e6e6e6;max-width:32rem;margin:15vh auto;padding:0 1rem}
p{color:#b9bdc6;line-height:1.5}</style></head>
<body><h1>Sign-in required</h1>
<p>This Quillmore Manager server admits devices by their key. Open it through the Quillmore desktop
application, which signs in with its machine identity by itself.</p></body></html>
)";

// The protocol version and the keep-alive wish are copied from the request, and the connection
// loop later reads keep-alive back from the response to decide whether to go on. prepare_payload
// works out Content-Length from the body, so it has to come after the body is set; a header added
// by a caller afterwards does no harm, but a changed body would need it again.
Response answer(const Request& request, http::status status, std::string_view type, std::string body) {
  Response response(status, request.version());
  response.set(http::field::server, "quillmore-manager-server");
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("x-content-type-options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// Bytes that are not valid UTF-8 are replaced in the output. The default handler would throw
// instead, and the exception would end the connection without an answer.
Response json_answer(const Request& request, http::status status, const nlohmann::ordered_json& body) {
  return answer(request, status, "application/json",
                body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Response error_json(const Request& request, http::status status, std::string_view message) {
  return json_answer(request, status, {{"ok", false}, {"error", message}});
}

Response page_answer(const Request& request, std::string body) {
  Response response = answer(request, http::status::ok, "text/html; charset=utf-8", std::move(body));
  response.set("content-security-policy", PAGE_POLICY);
  return response;
}

// A 405 has to name the permitted method in its Allow header; the message repeats it for a human
// reader.
Response wrong_method(const Request& request, std::string_view allowed) {
  Response response = error_json(request, http::status::method_not_allowed, fmt::format("use {}", allowed));
  response.set(http::field::allow, allowed);
  return response;
}

// Keeps an absent fingerprint in the JSON as null, so the member is there in either case.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// A request may carry several Cookie fields, so each of them is gathered, not just the first. The
// views point into the request and are used up before this returns.
std::vector<std::string> request_session_cookies(const Request& request) {
  std::vector<std::string_view> headers;
  for (auto [field, end] = request.equal_range(http::field::cookie); field != end; ++field) {
    headers.push_back(field->value());
  }
  return session_cookies(headers);
}

// A document the user navigates to, as opposed to a script's request.
bool is_page_load(const Request& request) {
  return request.method() == http::verb::get && request[http::field::accept].find("text/html") != std::string::npos;
}

// Each call issues a challenge of its own, and a later sign-in must name it. The no-store header
// from answer matters here, since a cached reply would hand out the same one twice.
Response key_challenge(ServerState& server, const Request& request) {
  return json_answer(request, http::status::ok, {{"challenge", server.challenges.issue()}});
}

// Two log entries are built side by side: one with the fingerprints and the outcome, the other
// with what was sent and the session that was given. They go to separate records, so the
// challenge, signature and session must never be put into the first. The attempt is recorded
// whether or not it succeeds.
Response key_login(ServerState& server, const ConnectionInfo& connection, const Request& request) {
  nlohmann::ordered_json sent{{"kind", "sign-in"}, {"connection", connection.id}};
  // The body is parsed here only for the record; check_key_login parses it again and alone
  // decides. Members that are missing or not strings are left out of the entry, and a malformed
  // body leaves it with just its kind and connection.
  if (auto body = nlohmann::json::parse(request.body(), nullptr, false); body.is_object()) {
    for (const char* member : {"challenge", "signature"}) {
      if (auto found = body.find(member); found != body.end() && found->is_string()) sent[member] = *found;
    }
  }
  auto verdict = check_key_login(request.body(), connection.client_fingerprint, server.challenges);
  bool accepted = verdict.status == 200;
  nlohmann::ordered_json entry{{"kind", "sign-in"},
                               {"connection", connection.id},
                               {"fingerprint", optional_text(verdict.fingerprint)},
                               {"clientFingerprint", optional_text(connection.client_fingerprint)},
                               {"accepted", accepted}};
  if (!accepted) entry["reason"] = verdict.reason;
  server.log.record(std::move(entry));
  if (!accepted) {
    server.log.record_secret(std::move(sent));
    server.log.note(fmt::format("#{} sign-in refused (key {}): {}", connection.id,
                                short_fingerprint(verdict.fingerprint), verdict.reason));
    // The verdict is 400 for a body of the wrong shape and 401 for a refusal, and goes out
    // unchanged as the HTTP status.
    return error_json(request, static_cast<http::status>(verdict.status), verdict.reason);
  }
  // The fingerprint is read without a check because a verdict of 200 is returned only after the
  // certificate has parsed. The session belongs to this key, not to the connection, so its cookie
  // also works on another connection.
  std::string cookie = server.sessions.open(*verdict.fingerprint);
  sent["session"] = cookie;
  server.log.record_secret(std::move(sent));
  server.log.note(
      fmt::format("#{} sign-in accepted: key {}, new session", connection.id, short_fingerprint(verdict.fingerprint)));
  Response response = json_answer(request, http::status::ok, {{"ok", true}});
  response.set(http::field::set_cookie, fmt::format("gatekeeperSession={}{}", cookie, SESSION_COOKIE_ATTRIBUTES));
  return response;
}

// Handled ahead of the login gate, so a client whose session is already gone gets the same 200 and
// has its cookie cleared too. The record then shows a null fingerprint.
Response logout(ServerState& server, const ConnectionInfo& connection, const Request& request) {
  auto ended = server.sessions.close(request_session_cookies(request));
  server.log.record({{"kind", "logout"}, {"connection", connection.id}, {"fingerprint", optional_text(ended)}});
  server.log.note(ended ? fmt::format("#{} session of key {} ended", connection.id, short_fingerprint(ended))
                        : fmt::format("#{} logout without a session", connection.id));
  Response response = json_answer(request, http::status::ok, {{"ok", true}});
  response.set(http::field::set_cookie, CLEARED_SESSION_COOKIE);
  return response;
}

// The key fingerprint is that of the session, while the certificate fingerprint is that of this
// connection. They may differ, and the second is null when the client presented no certificate.
Response status(ServerState& server, const ConnectionInfo& connection, const Request& request,
                const std::string& key_fingerprint) {
  return json_answer(request, http::status::ok,
                     {{"serverFingerprint", server.fingerprint},
                      {"keyFingerprint", key_fingerprint},
                      {"clientCertFingerprint", optional_text(connection.client_fingerprint)},
                      {"time", utc_now_text()}});
}

Routed dispatch(ServerState& server, const ConnectionInfo& connection, const Request& request, std::string_view path,
                std::optional<std::string>& key) {
  bool upgrade = boost::beast::websocket::is_upgrade(request);
  // The channel needs no session: the server proves itself in its handshake, and each stream
  // opened on it passes the login gate with the cookie of its own headers. A server told to
  // offer none answers 404, and the device stays on its TLS connections.
  if (path == "/vex1") {
    if (!server.channel.offered) {
      return error_json(request, http::status::not_found, "no end-to-end channel on this server");
    }
    if (!upgrade) return error_json(request, http::status::upgrade_required, "this path takes a WebSocket");
    if (server.channel.fault == ChannelFault::unavailable_once && !server.channel.declined.exchange(true)) {
      return error_json(request, http::status::service_unavailable, "the channel is not ready yet, as told");
    }
    return WebSocketOpening{WebSocketKind::channel, std::string(path), ""};
  }
  if (path == "/auth/key-challenge") {
    return request.method() == http::verb::post ? key_challenge(server, request) : wrong_method(request, "POST");
  }
  if (path == "/auth/key-login") {
    return request.method() == http::verb::post ? key_login(server, connection, request)
                                                : wrong_method(request, "POST");
  }
  if (path == "/auth/logout") {
    return request.method() == http::verb::post ? logout(server, connection, request) : wrong_method(request, "POST");
  }
  if (path == "/login") {
    return request.method() == http::verb::get ? page_answer(request, std::string(LOGIN_PAGE))
                                               : wrong_method(request, "GET");
  }

  // The login gate: everything else needs a session.
  key = server.sessions.find(request_session_cookies(request));
  if (!key) {
    if (!is_page_load(request)) return error_json(request, http::status::unauthorized, "sign-in required");
    Response response = answer(request, http::status::found, "text/plain; charset=utf-8", "Sign-in required\n");
    response.set(http::field::location, "/login");
    return response;
  }
  if (path == "/ws/echo" || path == "/console/ws") {
    if (!upgrade) return error_json(request, http::status::upgrade_required, "this path takes a WebSocket");
    return WebSocketOpening{path == "/ws/echo" ? WebSocketKind::echo : WebSocketKind::console, std::string(path), *key};
  }
  if (upgrade) return error_json(request, http::status::not_found, "no WebSocket at this path");
  if (path == "/" || path == "/index.html") {
    if (request.method() != http::verb::get) return wrong_method(request, "GET");
    return page_answer(request, std::string(reinterpret_cast<const char*>(embedded::reference_manager_console),
                                            embedded::reference_manager_console_size));
  }
  if (path == "/api/status") {
    return request.method() == http::verb::get ? status(server, connection, request, *key)
                                               : wrong_method(request, "GET");
  }
  return error_json(request, http::status::not_found, "not found");
}

}  // namespace

// The one entry point for requests that were read whole. It logs plain responses only; an opening
// is returned without an entry here, as no status exists for it yet.
std::variant<Response, WebSocketOpening> route(ServerState& server, const ConnectionInfo& connection,
                                               const Request& request) {
  std::string_view target = request.target();
  // Without a question mark find returns npos and substr keeps the whole target. "/api/status?x=1"
  // becomes "/api/status", while a target such as "*" or a full URL does not start with a slash
  // and gets a 400.
  std::string_view path = target.substr(0, target.find('?'));
  std::optional<std::string> key;
  Routed routed = path.starts_with('/')
                      ? dispatch(server, connection, request, path, key)
                      : error_json(request, http::status::bad_request, "the request target must be a path");
  // Paths are shown as sent when they are short and plain; the query stays out of the log.
  std::string shown_path =
      !shell_core::is_visible_ascii(path) ? "(not visible ASCII)" : std::string(path.substr(0, MAX_SHOWN_PATH));
  // Sent by the client and used only in the record. A missing header gives empty text, and one
  // with other characters is emptied so that it cannot put control characters into the log.
  std::string client(request["x-quillmore-client"]);
  if (!shell_core::is_visible_ascii(client)) client.clear();
  if (auto* response = std::get_if<Response>(&routed)) {
    server.log.record({{"kind", "request"},
                       {"connection", connection.id},
                       {"method", std::string(request.method_string())},
                       {"path", shown_path},
                       {"status", response->result_int()},
                       {"fingerprint", optional_text(key)},
                       {"client", client}});
    server.log.note(fmt::format("#{} {} {} → {} (key {})", connection.id, std::string(request.method_string()),
                                shown_path, response->result_int(), short_fingerprint(key)));
  }
  return routed;
}

// For requests that never became a Request object, such as one with too large a head. A minimal
// request carries the version and the keep-alive wish, so the answer gets the same headers and
// JSON form as the others. The version is in Beast's notation, where 11 means HTTP/1.1.
Response error_answer(http::status status, std::string_view message, unsigned version, bool keep_alive) {
  Request request(http::verb::get, "/", version);
  request.keep_alive(keep_alive);
  return error_json(request, status, message);
}

}  // namespace quillmore::manager_server

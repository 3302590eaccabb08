#pragma once
// The reference Manager server started for one test case: its address and fingerprint as its
// first line says them, clients pinned to it, the key sign-in, WebSockets and its record file.
// Only a test target that defines QUILLMORE_MANAGER_SERVER (the program's path) includes it.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell-core/http/cookie_jar.hpp"
#include "shell-core/tls/tls.hpp"
#include "shell-core/tls/tls_stream.hpp"
#include "support/certs.hpp"
#include "support/child_process.hpp"
#include "support/http_client_fixture.hpp"
#include "support/temp_home.hpp"
#include "view/identity/key_session.hpp"

namespace quillmore::testing {

namespace manager_server_support {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

using TestWebSocket = websocket::stream<shell_core::TlsStream>;

inline const std::regex FIRST_LINE("listening 127\\.0\\.0\\.1:([0-9]{1,5}) ([0-9a-f]{64})");
inline const std::regex SESSION_COOKIE("gatekeeperSession=([A-Za-z0-9_-]{43}); Path=/; HttpOnly; Secure; SameSite=Lax");

// The first value of an answer's header (names are lower case).
inline std::optional<std::string> header(const Fetched& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// One server per case, in a folder of the case's own, recording beside its data.
class ManagerServerTest : public HttpClientTest {
 protected:
  std::filesystem::path data_dir() const { return home.path() / "server"; }
  std::filesystem::path record_path() const { return home.path() / "record.jsonl"; }

  // Starts the server (ending one started before) and reads its first line.
  void start(std::vector<std::string> options = {}, std::filesystem::path folder = {}) {
    std::vector<std::string> argv{QUILLMORE_MANAGER_SERVER, "--data-dir",
                                  (folder.empty() ? data_dir() : folder).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    ::setenv("QUILLMORE_SERVER_RECORD", record_path().c_str(), 1);
    server.reset();
    server = std::make_unique<ChildProcess>(argv);
    auto line = server->read_line(30s);
    std::smatch match;
    if (!line || !std::regex_match(*line, match, FIRST_LINE)) {
      throw std::runtime_error("unexpected first line: " + line.value_or("(none)"));
    }
    port = static_cast<std::uint16_t>(std::stoi(match[1]));
    fingerprint = match[2];
  }

  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port, path); }

  shell_core::TlsConfig tls_as(const TestCert* identity) const {
    auto tls = identity
                   ? shell_core::pinned_tls_config_with_identity(fingerprint, identity->cert_pem, identity->key_pem)
                   : shell_core::pinned_tls_config(fingerprint);
    if (!tls) throw std::runtime_error(tls.error());
    return *tls;
  }

  // A client pinned to the server with a cookie jar, presenting `identity` when given;
  // redirects come back as answers.
  shell_core::HttpClient client_as(const TestCert* identity) {
    return client({.tls = tls_as(identity), .jar = std::make_shared<shell_core::CookieJar>(), .max_redirects = 0});
  }

  Fetched request(const shell_core::HttpClient& http, std::string method, std::string_view path,
                  shell_core::HeaderList headers = {}, std::string body = {}) {
    return get(
        http,
        shell_core::HttpRequest{
            .method = std::move(method), .url = url(path), .headers = std::move(headers), .body = std::move(body)});
  }

  std::string new_challenge(const shell_core::HttpClient& http) {
    auto answer = request(http, "POST", "/auth/key-challenge");
    return nlohmann::json::parse(answer.body).at("challenge").get<std::string>();
  }

  // The sign-in body for `cert`, signed with the key of `signer`.
  static std::string login_body(const TestCert& cert, const std::string& challenge, const TestCert& signer) {
    auto signature = view::sign_challenge(signer.key_pem, challenge);
    if (!signature) throw std::runtime_error(signature.error());
    return nlohmann::json{{"certPem", cert.cert_pem}, {"challenge", challenge}, {"signature", *signature}}.dump();
  }

  Fetched login(const shell_core::HttpClient& http, std::string body) {
    return request(http, "POST", "/auth/key-login", {{"content-type", "application/json"}}, std::move(body));
  }

  // Signs `identity` in over `http`: the session cookie's value.
  std::string sign_in(const shell_core::HttpClient& http, const TestCert& identity) {
    auto answer = login(http, login_body(identity, new_challenge(http), identity));
    std::smatch match;
    std::string cookie = header(answer, "set-cookie").value_or("");
    if (answer.status != 200 || !std::regex_match(cookie, match, SESSION_COOKIE)) {
      throw std::runtime_error(fmt::format("sign-in: {} {} {}", answer.status, cookie, answer.body));
    }
    return match[1];
  }

  std::vector<nlohmann::json> records(std::string_view kind) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry.at("kind") == kind) found.push_back(std::move(entry));
    }
    return found;
  }

  // A WebSocket to `path` with `cookie` as session, or the status that refused it.
  asio::awaitable<std::expected<TestWebSocket, unsigned>> open_websocket(std::string path, std::string cookie,
                                                                         const TestCert* identity) {
    auto connecting = shell_core::connect_tls("127.0.0.1", port, tls_as(identity), 10s);
    auto stream = co_await std::move(connecting);
    if (!stream) throw std::runtime_error(stream.error().message);
    TestWebSocket socket(std::move(*stream));
    socket.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& upgrade) {
      if (!cookie.empty()) upgrade.set(boost::beast::http::field::cookie, "gatekeeperSession=" + cookie);
    }));
    socket.read_message_max(64 * 1024 * 1024);
    websocket::response_type response;
    auto host = fmt::format("127.0.0.1:{}", port);
    auto [error] = co_await socket.async_handshake(response, host, path, asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(response.result_int());
    co_return std::move(socket);
  }

  TempHome home;
  std::unique_ptr<ChildProcess> server;
  std::uint16_t port = 0;
  std::string fingerprint;
};

}  // namespace manager_server_support

using manager_server_support::header;
using manager_server_support::ManagerServerTest;
using manager_server_support::SESSION_COOKIE;
using manager_server_support::TestWebSocket;

}  // namespace quillmore::testing

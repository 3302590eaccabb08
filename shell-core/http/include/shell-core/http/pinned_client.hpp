#pragma once
// The HTTP client of one remote Manager server.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell-core/http/client.hpp"
#include "shell-core/http/cookie_jar.hpp"

namespace quillmore::shell_core {

// The client for one remote server: cookies in a jar of its own (preset with the stored
// session cookie when given), TLS pinned to `fingerprint` when given, and the identity
// (certificate PEM, key PEM) as client certificate when given. The texts are read during the
// call and not kept: no copy of the key is made.
std::expected<std::pair<HttpClient, std::shared_ptr<CookieJar>>, std::string> create_pinned_client_with_identity(
    boost::asio::any_io_executor executor, std::string_view host, std::optional<std::string_view> session_cookie,
    std::optional<std::string_view> fingerprint, std::optional<std::pair<std::string_view, std::string_view>> identity,
    std::optional<std::chrono::steady_clock::duration> request_timeout = std::chrono::seconds(30));
std::expected<std::pair<HttpClient, std::shared_ptr<CookieJar>>, std::string> create_pinned_client(
    boost::asio::any_io_executor executor, std::string_view host, std::optional<std::string_view> session_cookie,
    std::optional<std::string_view> fingerprint);

// Puts a stored session cookie (a name=value pair, "; Path=/" added when it has no
// attributes) into the jar of the server at `host`; fails when "https://{host}" is no URL.
std::expected<void, std::string> preset_session_cookie(CookieJar& jar, std::string_view host,
                                                       std::string_view session_cookie);

}  // namespace quillmore::shell_core

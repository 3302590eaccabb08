#include "shell-core/http/pinned_client.hpp"

#include <fmt/core.h>

#include <boost/url/parse.hpp>

#include "shell-core/http/cookie_jar.hpp"
#include "shell-core/http/message.hpp"

namespace quillmore::shell_core {
namespace asio = boost::asio;
namespace urls = boost::urls;

std::expected<void, std::string> preset_session_cookie(CookieJar& jar, std::string_view host,
                                                       std::string_view session_cookie) {
  std::string url = fmt::format("https://{}", host);
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", parsed.error().message()));
  if (auto problem = authority_problem(*parsed)) return std::unexpected(fmt::format("Invalid URL: {}", *problem));
  std::string cookie(session_cookie);
  if (cookie.find(';') == std::string::npos) cookie += "; Path=/";
  jar.set_cookie(url, cookie);
  return {};
}

std::expected<std::pair<HttpClient, std::shared_ptr<CookieJar>>, std::string> create_pinned_client_with_identity(
    asio::any_io_executor executor, std::string_view host, std::optional<std::string_view> session_cookie,
    std::optional<std::string_view> fingerprint, std::optional<std::pair<std::string_view, std::string_view>> identity,
    std::optional<std::chrono::steady_clock::duration> request_timeout) {
  auto jar = std::make_shared<CookieJar>();
  if (session_cookie) {
    if (auto preset = preset_session_cookie(*jar, host, *session_cookie); !preset) {
      return std::unexpected(preset.error());
    }
  }

  HttpClientOptions options;
  options.jar = jar;
  options.idle_timeout = std::chrono::seconds(15);
  options.request_timeout = request_timeout;
  if (fingerprint && identity) {
    auto config = pinned_tls_config_with_identity(*fingerprint, identity->first, identity->second);
    if (!config) return std::unexpected(config.error());
    options.tls = std::move(*config);
  } else if (fingerprint) {
    auto config = pinned_tls_config(*fingerprint);
    if (!config) return std::unexpected(config.error());
    options.tls = std::move(*config);
  } else if (identity) {
    // Public CAs check the server; an identity that does not load is left out.
    if (auto config = ca_verified_tls_config_with_identity(identity->first, identity->second)) {
      options.tls = std::move(*config);
    }
  }
  return std::pair{HttpClient(std::move(executor), std::move(options)), std::move(jar)};
}

std::expected<std::pair<HttpClient, std::shared_ptr<CookieJar>>, std::string> create_pinned_client(
    asio::any_io_executor executor, std::string_view host, std::optional<std::string_view> session_cookie,
    std::optional<std::string_view> fingerprint) {
  return create_pinned_client_with_identity(std::move(executor), host, session_cookie, fingerprint, std::nullopt);
}

}  // namespace quillmore::shell_core

// What a proxy of the system's settings says: its answer head to CONNECT, and the proxy
// addresses the resolver gives. No input crashes; an answer that reads has a three-digit status,
// and a route that reads never shows its credentials.
//
// Input: the answer head and the address, separated by the first line that is "--" alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell-core/tls/system_proxy.hpp"
#include "shell-core/tls/tls_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmore::shell_core;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find("\n--\n");
  std::string_view head = input.substr(0, split);
  std::string_view uri = split == std::string_view::npos ? input : input.substr(split + 4);

  if (auto answer = read_connect_answer(head)) {
    if (answer->status < 100 || answer->status > 999) std::abort();
  }
  if (auto route = read_proxy_uri(uri)) {
    if (route->kind != ProxyRoute::Kind::direct && (route->host.empty() || route->port == 0)) std::abort();
    // The user information never reaches what the log shows.
    if (route->shown.find('@') != std::string::npos && route->host.find('@') == std::string::npos) std::abort();
    auto request = connect_request(route->shown, route->credentials);
    if (!request.ends_with("\r\n\r\n")) std::abort();
  }
  return 0;
}

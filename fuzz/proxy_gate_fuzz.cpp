// The local proxy's gate for a page's request: Host and Origin bytes of any kind, and the
// request target. No input crashes; a request passes only with this proxy's Host and an
// Origin of the proxy's own or the shell's, if any, and a forwarded target never names another
// server once glued to the upstream's address.
//
// Input: a flags byte (Host absent, Origin absent, a second Origin, upgrade headers), then
// the Host value, the Origin value and the target, each ended by a NUL (the last by the input).
// A request with a second Host or Origin never passes, nor does one whose Origin is not
// visible text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell-core/http/message.hpp"
#include "shell-core/proxy/request.hpp"

namespace {

using namespace quillmore::shell_core;

constexpr std::uint16_t PORT = 43567;
constexpr std::string_view SECOND_ORIGIN = "http://evil.example";

std::string_view next_part(std::string_view& input) {
  auto end = input.find('\0');
  std::string_view part = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part;
}

bool allowed_origin(std::string_view value, const OwnAuthorities& own) {
  std::string_view origin = trim_blanks(value);
  if (origin == "quillmore://localhost") return true;
  if (!origin.starts_with("http://")) return false;
  std::string_view rest = trim_blanks(origin.substr(7));
  return rest == own.ip || rest == own.name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  auto flags = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  std::string_view host = next_part(input);
  std::string_view origin = next_part(input);
  std::string_view target = input;
  if (host.size() > 60000 || origin.size() > 60000) return 0;  // a field value stays below 64 KiB

  OwnAuthorities own(PORT);
  RequestHead head;
  head.method(boost::beast::http::verb::get);
  if (!(flags & 1)) head.insert("Host", host);
  if (!(flags & 2)) head.insert("Origin", origin);
  if (flags & 4) head.insert("origin", SECOND_ORIGIN);
  if (flags & 8) {
    head.insert("Connection", "Upgrade");
    head.insert("Upgrade", "websocket");
  }

  bool passed = !foreign_request(head, own);
  if (passed) {
    std::string_view first_host = trim_blanks(head["host"]);
    if (!is_visible_ascii(head["host"]) || (first_host != own.ip && first_host != own.name)) std::abort();
    if (head.count("host") != 1 || head.count("origin") > 1) std::abort();
    auto first_origin = head.find("origin");
    if (first_origin != head.end() &&
        (!is_visible_ascii(first_origin->value()) || !allowed_origin(first_origin->value(), own)))
      std::abort();
  }
  (void)is_websocket_upgrade(head);

  if (auto path = origin_target(target, own)) {
    if (!path->starts_with('/')) std::abort();
    if (auto glued = parse_target(fmt::format("http://127.0.0.1:8080{}", *path))) {
      if (glued->host != "127.0.0.1" || glued->port != 8080) std::abort();
    }
  }
  (void)url_path(target);
  return 0;
}

// The companion's standard output (its announce line and the event lines after it) and its
// standard error, whose tail errors quote. No line crashes; an announce and an event carry the
// texts they were given, and the quoted tail stays within its size and starts on a character.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "view/companion/process.hpp"
#include "view/companion/surface.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto json = nlohmann::json::parse(line, nullptr, false);

  if (auto announce = quillmore::view::parse_announce(line)) {
    if (!json.is_object() || json.at("port").get<std::int64_t>() != announce->port) std::abort();
    if (json.at("host") != announce->host || json.at("token") != announce->token) std::abort();
  }
  if (auto event = quillmore::view::parse_helper_event(line)) {
    if (!json.is_object() || json.at("event") != event->event) std::abort();
    if (json.contains("url") ? json["url"] != event->url : !event->url.empty()) std::abort();
  }
  std::string tail = "companion: starting\n";
  for (int i = 0; i < 3; ++i) {
    quillmore::view::append_stderr_tail(tail, line);
    if (tail.size() > quillmore::view::STDERR_TAIL_BYTES) std::abort();
    if (!tail.empty() && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) std::abort();
  }
  return 0;
}

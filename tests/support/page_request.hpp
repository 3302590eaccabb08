#pragma once
// One request as a page in the window sends it to a local proxy, on a connection of its own,
// and what came back of the answer: whole, cut short by the connection's end, or still awaited
// when the time was up.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quillmore::testing {

struct PageAnswer {
  unsigned status = 0;  // 0 until a head arrived
  std::string content_type;
  std::string body;       // as much of it as arrived
  bool complete = false;  // the whole answer, as its framing says
  bool ended = false;     // the connection ended before the answer was whole
  bool waited = false;    // nothing more came within the limit
};

// A GET of `path` at the proxy whose entry URL ("http://127.0.0.1:{port}/?__quillmore_key=…")
// is `entry_url`, with the proxy's key cookie and `accept`. `on_head` is called once the
// answer's head is in; nothing waits longer than `limit` for the next bytes.
PageAnswer page_request(std::string_view entry_url, std::string_view path, std::string_view accept,
                        const std::function<void()>& on_head = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// What a page load and a script send as Accept.
inline constexpr std::string_view PAGE_ACCEPT = "text/html,application/xhtml+xml";
inline constexpr std::string_view SCRIPT_ACCEPT = "application/json";

}  // namespace quillmore::testing

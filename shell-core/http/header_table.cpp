// The header table: what becomes of each name, looked up for every line the copies make.
#include "shell-core/http/header_policy.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "header_names.hpp"

namespace quillmore::shell_core {
namespace {

using namespace header_names;
using enum HeaderRule;

struct Entry {
  std::string_view name;
  HeaderPolicy policy;
};

// Every name not here is a list that stays out of channel streams. One value: the fields RFC 9110
// and its neighbours (cookies, origins, WebSockets) define as a single value; the hop-by-hop
// names of RFC 9110 7.6.1 and RFC 2616 13.5.1. Sorted, in lower case.
constexpr Entry TABLE[] = {
    {"age", {replace}},
    {"authorization", {replace}},
    {"connection", {hop_by_hop}},
    {"content-disposition", {replace}},
    {"content-length", {framing}},
    {"content-location", {replace}},
    {"content-range", {replace}},
    {"content-type", {replace}},
    {"cookie", {combine_cookie}},
    {"date", {replace}},
    {"etag", {replace}},
    {"expect", {proxy_own}},
    {"expires", {replace}},
    {"from", {replace}},
    {"host", {proxy_own}},
    {"if-modified-since", {replace}},
    {"if-range", {replace}},
    {"if-unmodified-since", {replace}},
    {"keep-alive", {hop_by_hop}},
    {"last-modified", {replace}},
    {"location", {replace}},
    {"max-forwards", {replace}},
    {"origin", {replace}},
    {"proxy-authenticate", {hop_by_hop}},
    {"proxy-authorization", {hop_by_hop}},
    {"proxy-connection", {hop_by_hop}},
    {"range", {replace}},
    {"referer", {replace}},
    {"retry-after", {replace}},
    {"sec-websocket-accept", {replace}},
    {"sec-websocket-key", {replace}},
    {"sec-websocket-protocol", {combine, true}},
    {"server", {replace}},
    {"set-cookie", {each_line}},
    {"te", {hop_by_hop}},
    {"trailer", {hop_by_hop}},
    {"transfer-encoding", {framing}},
    {"upgrade", {hop_by_hop}},
    {"user-agent", {replace, true}},
    {"x-quillmore-client", {proxy_own}},
};
static_assert(std::is_sorted(std::begin(TABLE), std::end(TABLE),
                             [](const Entry& a, const Entry& b) { return lower_less(a.name, b.name); }));

// The table's entries by the length of their names: a look-up compares a few names at most.
constexpr std::size_t LONGEST =
    std::max_element(std::begin(TABLE), std::end(TABLE), [](const Entry& a, const Entry& b) {
      return a.name.size() < b.name.size();
    })->name.size();
struct ByLength {
  std::array<std::uint8_t, std::size(TABLE)> entries{};
  std::array<std::uint8_t, LONGEST + 2> start{};  // of each length's entries, and the end
};
constexpr ByLength BY_LENGTH = [] {
  ByLength by;
  std::size_t at = 0;
  for (std::size_t length = 0; length <= LONGEST; ++length) {
    by.start[length] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < std::size(TABLE); ++i) {
      if (TABLE[i].name.size() == length) by.entries[at++] = static_cast<std::uint8_t>(i);
    }
  }
  by.start[LONGEST + 1] = static_cast<std::uint8_t>(at);
  return by;
}();

}  // namespace

HeaderPolicy header_policy(std::string_view name) {
  if (name.size() > LONGEST) return {};
  for (std::size_t at = BY_LENGTH.start[name.size()]; at < BY_LENGTH.start[name.size() + 1]; ++at) {
    const Entry& entry = TABLE[BY_LENGTH.entries[at]];
    if (same_name(entry.name, name)) return entry.policy;
  }
  return {};
}

}  // namespace quillmore::shell_core

// The header table: what becomes of each name, looked up for every line the copies make.
#include "shell-core/http/header_policy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The table's entries by the length of their names: a look-up compares a few names at most,
// eight bytes at a time. Each entry's name is kept as words of lower-case text, with a mask of
// its letters' case bit: a name in any case, its letters' case bit set, equals the entry's words
// exactly when it is the entry's name.
constexpr std::size_t LONGEST =
    std::max_element(std::begin(TABLE), std::end(TABLE), [](const Entry& a, const Entry& b) {
      return a.name.size() < b.name.size();
    })->name.size();
constexpr std::size_t WORDS = (LONGEST + 7) / 8;
using Words = std::array<std::uint64_t, WORDS>;

struct Packed {
  Words text{};
  Words case_bits{};
};

constexpr Packed pack(std::string_view name) {
  Packed packed;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto shift = 8 * (i % 8);
    packed.text[i / 8] |= std::uint64_t{static_cast<unsigned char>(name[i])} << shift;
    if (name[i] >= 'a' && name[i] <= 'z') packed.case_bits[i / 8] |= std::uint64_t{0x20} << shift;
  }
  return packed;
}

struct ByLength {
  std::array<std::uint8_t, std::size(TABLE)> entries{};
  std::array<std::uint8_t, LONGEST + 2> start{};  // of each length's entries, and the end
  std::array<Packed, std::size(TABLE)> packed{};  // in the order of `entries`
};
constexpr ByLength BY_LENGTH = [] {
  ByLength by;
  std::size_t at = 0;
  for (std::size_t length = 0; length <= LONGEST; ++length) {
    by.start[length] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < std::size(TABLE); ++i) {
      if (TABLE[i].name.size() == length) {
        by.packed[at] = pack(TABLE[i].name);
        by.entries[at++] = static_cast<std::uint8_t>(i);
      }
    }
  }
  by.start[LONGEST + 1] = static_cast<std::uint8_t>(at);
  return by;
}();

// `name` as words in the byte order pack gives them (little-endian), zero past its end.
Words words_of(std::string_view name) {
  static_assert(std::endian::native == std::endian::little);
  Words words{};
  std::memcpy(words.data(), name.data(), name.size());
  return words;
}

}  // namespace

HeaderPolicy header_policy(std::string_view name) {
  if (name.size() > LONGEST) return {};
  std::size_t first = BY_LENGTH.start[name.size()];
  std::size_t end = BY_LENGTH.start[name.size() + 1];
  if (first == end) return {};
  const Words given = words_of(name);
  const std::size_t used = (name.size() + 7) / 8;
  for (std::size_t at = first; at < end; ++at) {
    const Packed& entry = BY_LENGTH.packed[at];
    bool same = true;
    for (std::size_t w = 0; w < used; ++w) same &= (given[w] | entry.case_bits[w]) == entry.text[w];
    if (same) return TABLE[BY_LENGTH.entries[at]].policy;
  }
  return {};
}

}  // namespace quillmore::shell_core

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

// A name is compared as up to three 8-byte words (4-byte halves below 8 bytes), the last one
// ending at the name's end and overlapping the one before it: a look-up compares a few words,
// not a name's bytes one by one. Each entry's words come with a mask that is 0x20 on its
// letters, so that an upper-case letter of the name reads as lower case and no other byte
// matches more than itself.
constexpr std::size_t LONGEST =
    std::max_element(std::begin(TABLE), std::end(TABLE), [](const Entry& a, const Entry& b) {
      return a.name.size() < b.name.size();
    })->name.size();
static_assert(LONGEST <= 24);

struct Words {
  std::array<std::uint64_t, 3> word{};
  std::array<std::uint64_t, 3> mask{};
};

// Where each word of a name of `size` bytes starts, and how wide the words are.
struct Layout {
  std::size_t count = 0;
  std::size_t width = 8;
  std::array<std::size_t, 3> at{};
};

constexpr Layout layout(std::size_t size) {
  Layout l;
  if (size >= 8) {
    for (std::size_t at = 0; at + 8 < size; at += 8) l.at[l.count++] = at;
    l.at[l.count++] = size - 8;
  } else if (size >= 4) {
    l.width = 4;
    l.count = 2;
    l.at = {0, size - 4, 0};
  } else {
    l.width = size;
    l.count = size > 0 ? 1 : 0;
  }
  return l;
}

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Little-endian, as a load from memory reads them on this platform.
constexpr Words entry_words(std::string_view name) {
  Words w;
  Layout l = layout(name.size());
  for (std::size_t i = 0; i < l.count; ++i) {
    for (std::size_t b = 0; b < l.width; ++b) {
      char c = name[l.at[i] + b];
      w.word[i] |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * b);
      if (is_letter(c)) w.mask[i] |= std::uint64_t{0x20} << (8 * b);
    }
  }
  return w;
}

// The words of a name as layout() places them.
std::array<std::uint64_t, 3> name_words(std::string_view name) {
  std::array<std::uint64_t, 3> w{};
  const char* p = name.data();
  const std::size_t size = name.size();
  if (size >= 8) {
    std::memcpy(&w[0], p, 8);
    if (size > 16) {
      std::memcpy(&w[1], p + 8, 8);
      std::memcpy(&w[2], p + size - 8, 8);
    } else if (size > 8) {
      std::memcpy(&w[1], p + size - 8, 8);
    }
  } else if (size >= 4) {
    std::uint32_t half;
    std::memcpy(&half, p, 4);
    w[0] = half;
    std::memcpy(&half, p + size - 4, 4);
    w[1] = half;
  } else {
    for (std::size_t b = 0; b < size; ++b) w[0] |= std::uint64_t{static_cast<unsigned char>(p[b])} << (8 * b);
  }
  return w;
}

// The table's entries by the length of their names: a look-up compares a few names at most.
struct ByLength {
  std::array<std::uint8_t, std::size(TABLE)> entries{};
  std::array<std::uint8_t, LONGEST + 2> start{};  // of each length's entries, and the end
  std::array<Words, std::size(TABLE)> words{};    // of each entry, in the order of `entries`
};
constexpr ByLength BY_LENGTH = [] {
  ByLength by;
  std::size_t at = 0;
  for (std::size_t length = 0; length <= LONGEST; ++length) {
    by.start[length] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < std::size(TABLE); ++i) {
      if (TABLE[i].name.size() == length) {
        by.words[at] = entry_words(TABLE[i].name);
        by.entries[at++] = static_cast<std::uint8_t>(i);
      }
    }
  }
  by.start[LONGEST + 1] = static_cast<std::uint8_t>(at);
  return by;
}();
static_assert(std::endian::native == std::endian::little);

}  // namespace

HeaderPolicy header_policy(std::string_view name) {
  if (name.size() > LONGEST) return {};
  const auto given = name_words(name);
  for (std::size_t at = BY_LENGTH.start[name.size()]; at < BY_LENGTH.start[name.size() + 1]; ++at) {
    const Words& entry = BY_LENGTH.words[at];
    if ((((given[0] | entry.mask[0]) ^ entry.word[0]) | ((given[1] | entry.mask[1]) ^ entry.word[1]) |
         ((given[2] | entry.mask[2]) ^ entry.word[2])) == 0)
      return TABLE[BY_LENGTH.entries[at]].policy;
  }
  return {};
}

}  // namespace quillmore::shell_core

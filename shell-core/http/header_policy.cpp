// The copies: the header table (header_table.cpp) applied to the lines of one message.
#include "shell-core/http/header_policy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "header_names.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::shell_core {
namespace {

using namespace header_names;
using enum HeaderRule;

std::string_view name_of(const HeaderLine& line) { return line.name; }
std::string_view value_of(const HeaderLine& line) { return line.value; }
std::string_view name_of(const std::pair<std::string, std::string>& line) { return line.first; }
std::string_view value_of(const std::pair<std::string, std::string>& line) { return line.second; }

bool is_request(HeaderCopy copy) {
  return copy == HeaderCopy::request || copy == HeaderCopy::upgrade_request || copy == HeaderCopy::channel_request;
}

bool is_upgrade(HeaderCopy copy) { return copy == HeaderCopy::upgrade_request || copy == HeaderCopy::upgrade_answer; }

bool is_control(unsigned char c) { return c != '\t' && (c < 0x20 || c == 0x7F); }

}  // namespace

// Eight bytes at a time: a Cookie or User-Agent value runs to a hundred bytes and more. A word
// with a byte below 0x20 or a DEL is looked at byte by byte (a tab is let through there).
bool has_control_characters(std::string_view value) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  const char* p = value.data();
  const std::size_t size = value.size();
  auto any_control = [](const char* from, std::size_t count) {
    return std::any_of(from, from + count, [](char c) { return is_control(static_cast<unsigned char>(c)); });
  };
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + at, 8);
    std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
    std::uint64_t del = word ^ (ONES * 0x7F);
    del = (del - ONES) & ~del & HIGHS;
    if ((below_space | del) != 0 && any_control(p + at, 8)) return true;
  }
  return any_control(p + at, size - at);
}

namespace {

// Whether a line's value may go on in this copy: nothing that could split a head upstream, and
// only visible text where the proxy writes the head itself or a channel carries it as JSON.
bool value_fits(HeaderCopy copy, std::string_view value) {
  switch (copy) {
    case HeaderCopy::request:
      return !has_control_characters(value);
    case HeaderCopy::upgrade_request:
    case HeaderCopy::channel_request:
      return is_visible_ascii(value);
    default:
      return true;
  }
}

// The names a message's Connection lines list: a few inline, any number sorted aside.
class ConnectionNames {
 public:
  template <typename Lines>
  explicit ConnectionNames(const Lines& lines) {
    for (const auto& line : lines) {
      if (!same_name(name_of(line), "connection")) continue;
      std::string_view list = value_of(line);
      while (!list.empty()) {
        auto comma = list.find(',');
        if (auto token = trim_blanks(list.substr(0, comma)); !token.empty()) add(token);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    }
    std::sort(more_.begin(), more_.end(), lower_less);
  }

  bool lists(std::string_view name) const {
    if (more_.empty())
      return std::any_of(few_.begin(), few_.begin() + few_count_, [&](auto t) { return same_name(t, name); });
    auto found = std::lower_bound(more_.begin(), more_.end(), name, lower_less);
    return found != more_.end() && same_name(*found, name);
  }

 private:
  void add(std::string_view token) {
    if (more_.empty() && few_count_ < few_.size()) {
      few_[few_count_++] = token;
      return;
    }
    if (more_.empty()) more_.assign(few_.begin(), few_.end());
    more_.push_back(token);
  }

  std::array<std::string_view, 8> few_{};
  std::size_t few_count_ = 0;
  std::vector<std::string_view> more_;
};

// How the copy writes the lines of one name, or none when it drops them all (their values
// aside): one of combine, combine_cookie, each_line and replace.
std::optional<HeaderRule> copied_as(HeaderCopy copy, std::string_view name, const ConnectionNames& listed) {
  HeaderPolicy policy = header_policy(name);
  if (copy == HeaderCopy::as_given) {
    if (policy.rule == combine_cookie || policy.rule == each_line || policy.rule == replace) return policy.rule;
    return policy.rule == proxy_own ? replace : combine;
  }
  if (copy == HeaderCopy::channel_request && !policy.to_channel) return std::nullopt;
  bool upgrade_keeps = is_upgrade(copy) && (same_name(name, "connection") || same_name(name, "upgrade"));
  HeaderRule rule = policy.rule;
  switch (rule) {
    case hop_by_hop:
      if (!upgrade_keeps) return std::nullopt;
      rule = combine;
      break;
    case framing:
      return std::nullopt;
    case proxy_own:
      if (is_request(copy)) return std::nullopt;
      rule = replace;
      break;
    case combine_cookie:
      // A hand-built request carries the page's cookie merged with the stored session's.
      if (copy == HeaderCopy::upgrade_request || copy == HeaderCopy::channel_request) return std::nullopt;
      break;
    default:
      break;
  }
  if (!upgrade_keeps && listed.lists(name)) return std::nullopt;
  return rule;
}

// Writes one field of joined values: `add` for the first piece, `append` for the others.
struct Field {
  HeaderSink& sink;
  std::string_view name;
  std::string_view separator;
  bool strip_key_cookies = false;
  bool started = false;

  void put(std::string_view value) {
    if (strip_key_cookies) return put_cookie(value);
    put_piece(value);
  }

  void put_piece(std::string_view value) {
    if (started) {
      sink.append(separator, value);
    } else {
      sink.add(name, value);
      started = true;
    }
  }

  // A Cookie line's pairs, but the proxies' own key cookies: those never leave this machine.
  void put_cookie(std::string_view value) {
    if (value.find(KEY_COOKIE_PREFIX) == std::string_view::npos) {
      if (auto whole = trim_blanks(value); !whole.empty()) put_piece(whole);
      return;
    }
    while (!value.empty()) {
      auto end = value.find(';');
      auto pair = trim_blanks(value.substr(0, end));
      value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
      if (!pair.empty() && !pair.starts_with(KEY_COOKIE_PREFIX)) put_piece(pair);
    }
  }
};

Field field_for(HeaderSink& sink, std::string_view name, HeaderRule rule, HeaderCopy copy) {
  bool cookie = rule == combine_cookie;
  return Field{sink, name, cookie ? "; " : ", ", cookie && copy == HeaderCopy::request};
}

// Up to this many lines a message is copied by looking along it for the other lines of each
// name, with nothing allocated; a longer one is sorted by name first, so that a head of
// thousands of lines still costs n log n.
constexpr std::size_t SCANNED_LINES = 64;

template <typename Lines>
void copy_scanning(const Lines& lines, HeaderCopy copy, const ConnectionNames& listed, HeaderSink& sink) {
  static_assert(SCANNED_LINES <= 64);
  const std::size_t count = std::size(lines);
  std::uint64_t taken = 0;  // lines already written into a field, or replaced by a later one
  for (std::size_t i = 0; i < count; ++i) {
    if ((taken >> i) & 1) continue;
    std::string_view name = name_of(lines[i]);
    if (!value_fits(copy, value_of(lines[i]))) continue;
    auto rule = copied_as(copy, name, listed);
    if (!rule) continue;
    if (*rule == each_line) {
      sink.add(name, value_of(lines[i]));
      continue;
    }
    // The other lines of this field, after this one.
    std::uint64_t others = 0;
    for (std::size_t j = i + 1; j < count; ++j) {
      if (same_name(name_of(lines[j]), name) && value_fits(copy, value_of(lines[j]))) others |= std::uint64_t{1} << j;
    }
    if (*rule == replace) {
      // The last line writes the field when the loop comes to it; the ones between are gone.
      if (others == 0) {
        sink.add(name, value_of(lines[i]));
      } else {
        taken |= others & ~(std::uint64_t{1} << (63 - std::countl_zero(others)));
      }
      continue;
    }
    Field field = field_for(sink, name, *rule, copy);
    field.put(value_of(lines[i]));
    for (std::size_t j = i + 1; j < count; ++j) {
      if ((others >> j) & 1) field.put(value_of(lines[j]));
    }
    taken |= others;
  }
}

template <typename Lines>
void copy_sorting(const Lines& lines, HeaderCopy copy, const ConnectionNames& listed, HeaderSink& sink) {
  const std::size_t count = std::size(lines);
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lower_less(name_of(lines[a]), name_of(lines[b])); });
  // Per line: whether a field starts there, and the field's next line.
  std::vector<std::size_t> next(count, NONE);
  std::vector<HeaderRule> starts(count, hop_by_hop);  // hop_by_hop: no field starts here
  for (std::size_t start = 0; start < count;) {
    std::string_view name = name_of(lines[order[start]]);
    std::size_t end = start + 1;
    while (end < count && same_name(name_of(lines[order[end]]), name)) ++end;
    if (auto rule = copied_as(copy, name, listed)) {
      std::size_t previous = NONE;
      for (std::size_t k = start; k < end; ++k) {
        std::size_t i = order[k];
        if (!value_fits(copy, value_of(lines[i]))) continue;
        if (*rule == each_line) {
          starts[i] = each_line;
        } else if (*rule != replace) {
          if (previous == NONE) {
            starts[i] = *rule;
          } else {
            next[previous] = i;
          }
        }
        previous = i;
      }
      if (*rule == replace && previous != NONE) starts[previous] = replace;
    }
    start = end;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (starts[i] == hop_by_hop) continue;
    Field field = field_for(sink, name_of(lines[i]), starts[i], copy);
    for (std::size_t j = i; j != NONE; j = next[j]) field.put(value_of(lines[j]));
  }
}

template <typename Lines>
void copy_lines(const Lines& lines, HeaderCopy copy, HeaderSink& sink) {
  ConnectionNames listed(lines);
  if (std::size(lines) <= SCANNED_LINES) {
    copy_scanning(lines, copy, listed, sink);
  } else {
    copy_sorting(lines, copy, listed, sink);
  }
}

template <typename Lines>
bool copies_line(const Lines& lines, HeaderCopy copy, std::string_view name) {
  bool fits = std::any_of(std::begin(lines), std::end(lines), [&](const auto& line) {
    return same_name(name_of(line), name) && value_fits(copy, value_of(line));
  });
  return fits && copied_as(copy, name, ConnectionNames(lines));
}

// Collects the fields into text, for a single value.
class TextSink final : public HeaderSink {
 public:
  void add(std::string_view, std::string_view value) override { text.assign(value); }
  void append(std::string_view separator, std::string_view value) override { text.append(separator).append(value); }
  std::string text;
};

class MapSink final : public HeaderSink {
 public:
  void add(std::string_view name, std::string_view value) override {
    last_ = &(map[std::string(name)] = std::string(value));
  }
  void append(std::string_view separator, std::string_view value) override { last_->append(separator).append(value); }
  std::map<std::string, std::string> map;

 private:
  std::string* last_ = nullptr;
};

}  // namespace

void copy_headers(std::span<const HeaderLine> lines, HeaderCopy copy, HeaderSink& sink) {
  copy_lines(lines, copy, sink);
}

void copy_headers(const HeaderList& lines, HeaderCopy copy, HeaderSink& sink) { copy_lines(lines, copy, sink); }

namespace {

// Passes the fields on and notes which lines they came from.
class RecordingSink final : public HeaderSink {
 public:
  RecordingSink(HeaderSink& out, std::span<const HeaderLine> lines, std::vector<AnswerCopy::Step>& steps)
      : out_(out), lines_(lines), steps_(steps) {}

  void add(std::string_view name, std::string_view value) override {
    record(name, value, 0);
    out_.add(name, value);
  }
  void append(std::string_view separator, std::string_view value) override {
    record({}, value, separator == "; " ? 2 : 1);
    out_.append(separator, value);
  }
  bool complete() const { return complete_; }

 private:
  // The copy hands on the lines' own text: a view is found among the lines by where it points.
  void record(std::string_view name, std::string_view value, std::uint8_t kind) {
    auto line_of = [&](std::string_view text, bool of_name) -> std::optional<std::uint8_t> {
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        std::string_view line = of_name ? lines_[i].name : lines_[i].value;
        if (line.data() == text.data() && line.size() == text.size()) return static_cast<std::uint8_t>(i);
      }
      return std::nullopt;
    };
    auto value_line = line_of(value, false);
    auto name_line = kind == 0 ? line_of(name, true) : value_line;
    if (!value_line || !name_line) {
      complete_ = false;
      return;
    }
    steps_.push_back({*name_line, *value_line, kind});
  }

  HeaderSink& out_;
  std::span<const HeaderLine> lines_;
  std::vector<AnswerCopy::Step>& steps_;
  bool complete_ = true;
};

}  // namespace

namespace {

template <typename Word>
Word load(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether two texts are the same bytes: a few word loads for a header name, not a call.
bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (size >= 8) {
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      if (load<std::uint64_t>(x + at) != load<std::uint64_t>(y + at)) return false;
    }
    return load<std::uint64_t>(x + size - 8) == load<std::uint64_t>(y + size - 8);
  }
  if (size >= 4) {
    return load<std::uint32_t>(x) == load<std::uint32_t>(y) &&
           load<std::uint32_t>(x + size - 4) == load<std::uint32_t>(y + size - 4);
  }
  return std::equal(x, x + size, y);
}

}  // namespace

bool AnswerCopy::same_names(std::span<const HeaderLine> lines) const {
  if (!known_ || lines.size() != names_.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!same_bytes(names_[i], lines[i].name)) return false;
  }
  // The names being the same, so are the places of the Connection lines.
  for (std::size_t i = 0; i < connection_lines_.size(); ++i) {
    if (!same_bytes(connection_values_[i], lines[connection_lines_[i]].value)) return false;
  }
  return true;
}

void AnswerCopy::copy(std::span<const HeaderLine> lines, HeaderSink& sink) {
  if (same_names(lines)) {
    for (const Step& step : steps_) {
      if (step.kind == 0) {
        sink.add(lines[step.name_line].name, lines[step.value_line].value);
      } else {
        sink.append(step.kind == 2 ? "; " : ", ", lines[step.value_line].value);
      }
    }
    return;
  }
  known_ = false;
  steps_.clear();
  if (lines.size() > SCANNED_LINES) return copy_lines(lines, HeaderCopy::answer, sink);
  RecordingSink recording(sink, lines, steps_);
  copy_lines(lines, HeaderCopy::answer, recording);
  if (!recording.complete()) return;
  names_.resize(lines.size());
  connection_lines_.clear();
  connection_values_.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    names_[i] = lines[i].name;
    if (same_name(lines[i].name, "connection")) {
      connection_lines_.push_back(static_cast<std::uint8_t>(i));
      connection_values_.emplace_back(lines[i].value);
    }
  }
  known_ = true;
}

bool copies_header(std::span<const HeaderLine> lines, HeaderCopy copy, std::string_view name) {
  return copies_line(lines, copy, name);
}

std::optional<std::string> page_cookie(std::span<const HeaderLine> lines) {
  TextSink sink;
  Field field{sink, "cookie", "; ", true};
  for (const auto& line : lines) {
    if (same_name(line.name, "cookie") && is_visible_ascii(line.value)) field.put(line.value);
  }
  if (!field.started) return std::nullopt;
  return std::move(sink.text);
}

std::map<std::string, std::string> one_value_per_name(const HeaderList& lines) {
  MapSink sink;
  copy_lines(lines, HeaderCopy::as_given, sink);
  return std::move(sink.map);
}

void HeaderListSink::add(std::string_view name, std::string_view value) {
  list_.emplace_back(names_ == HeaderNames::lower_case ? ascii_lower(name) : std::string(name), std::string(value));
}

void HeaderListSink::append(std::string_view separator, std::string_view value) {
  list_.back().second.append(separator).append(value);
}

// The line in one step: a head's few dozen lines each cost one growth check, not four.
void HeadSink::add(std::string_view name, std::string_view value) {
  const std::size_t start = head_.size();
  head_.resize(start + name.size() + value.size() + 4);
  char* at = head_.data() + start;
  if (names_ == HeaderNames::lower_case) {
    at = std::transform(name.begin(), name.end(), at, lower);
  } else {
    at = std::copy(name.begin(), name.end(), at);
  }
  *at++ = ':';
  *at++ = ' ';
  at = std::copy(value.begin(), value.end(), at);
  *at++ = '\r';
  *at = '\n';
}

void HeadSink::append(std::string_view separator, std::string_view value) {
  // Before the line's end.
  head_.insert(head_.size() - 2, separator);
  head_.insert(head_.size() - 2, value);
}

}  // namespace quillmore::shell_core

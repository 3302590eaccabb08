#pragma once
// What becomes of each header when the proxies copy a message to its next hop: the page's
// request upstream (over HTTP, as a WebSocket upgrade, or into a channel stream's headers) and
// the upstream's answer back to the page. One table says, per name, whether a header is dropped,
// whether its repeated lines are one field (joined, as RFC 9110 5.3 allows for lists, Cookie with
// "; "), or whether its last line replaces the others; each copy then applies it to a message.
//
// The copies write through a sink, field by field, so that a writer may put them straight into
// a head it is building (a buffer kept per connection) or into a header list.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmore::shell_core {

// The local proxies' key cookies are named this and a port ("quillmore_proxy_{port}"); no copy
// of a request ever takes one upstream.
inline constexpr std::string_view KEY_COOKIE_PREFIX = "quillmore_proxy_";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HeaderRule : std::uint8_t {
  // A list (and any name the table does not know): repeated lines are one field, joined with ", ".
  combine,
  // Cookie: repeated lines are one field, joined with "; ".
  combine_cookie,
  // Set-Cookie: every line is a field of its own, never joined.
  each_line,
  // One value: the last line replaces the ones before it.
  replace,
  // This connection's alone, as is every name a Connection header lists: never copied, but an
  // upgrade keeps its Connection and Upgrade.
  hop_by_hop,
  // The body's framing (Content-Length, Transfer-Encoding): each hop writes its own.
  framing,
  // What the proxy writes itself on a request (Host, Expect, the desktop token); on an answer a
  // single value like any other.
  proxy_own,
};

struct HeaderPolicy {
  HeaderRule rule = HeaderRule::combine;
  // One of the headers a channel stream is opened with.
  bool to_channel = false;
};

// The table's entry for `name`, in any case.
HeaderPolicy header_policy(std::string_view name);

// The copies the proxies make of a message's headers.
enum class HeaderCopy : std::uint8_t {
  // The page's request, upstream over HTTP: values without control characters but tab, the
  // proxies' own key cookies left out of Cookie.
  request,
  // The page's upgrade, upstream by the transport route: Connection and Upgrade kept, values of
  // visible text only; Cookie is left to the caller, who merges in the stored session.
  upgrade_request,
  // The page's upgrade, into a channel stream's headers: only the names for channels, values of
  // visible text only; Cookie is left to the caller.
  channel_request,
  // The upstream's answer, to the page.
  answer,
  // The upstream's 101, to the page: Connection and Upgrade kept.
  upgrade_answer,
  // Nothing dropped: only repeated names joined, for a list that becomes one value per name.
  as_given,
};

// Whether a value holds a control character other than tab (DEL too): such a value could split
// a head, and no copy of a request takes it upstream.
bool has_control_characters(std::string_view value);

// One header line of a message, as it came.
struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

// Where a copy writes: each field starts with `add`, and a list's later lines go on with
// `append` before the next field starts.
class HeaderSink {
 public:
  virtual void add(std::string_view name, std::string_view value) = 0;
  virtual void append(std::string_view separator, std::string_view value) = 0;

 protected:
  ~HeaderSink() = default;
};

// The fields of `lines` for the next hop, in the order of their first lines (a replaced one at
// its last), each named as that line names it. A short head (the usual kind) costs no
// allocation; a long one is sorted by name, so that thousands of lines cost n log n.
void copy_headers(std::span<const HeaderLine> lines, HeaderCopy copy, HeaderSink& sink);
void copy_headers(const HeaderList& lines, HeaderCopy copy, HeaderSink& sink);

// The copy of answers (HeaderCopy::answer) that remembers what it did: an answer whose names
// and Connection values are those of the one before (the same server's answers, as a rule) is
// copied by writing the same lines again, without the table. Kept per connection.
class AnswerCopy {
 public:
  void copy(std::span<const HeaderLine> lines, HeaderSink& sink);

  // One thing the copy wrote: the lines it took the name and the value from.
  struct Step {
    std::uint8_t name_line;
    std::uint8_t value_line;
    // 0: a field starts; 1: a list goes on after ", "; 2: a Cookie after "; ".
    std::uint8_t kind;
  };

 private:
  bool same_names(std::span<const HeaderLine> lines) const;

  std::vector<std::string> names_;
  std::vector<std::uint8_t> connection_lines_;
  std::vector<std::string> connection_values_;
  std::vector<Step> steps_;
  bool known_ = false;
};

// Whether a line named `name` (in any case) survives the copy.
bool copies_header(std::span<const HeaderLine> lines, HeaderCopy copy, std::string_view name);

// The page's Cookie lines of visible text, joined with "; ", without the proxies' own key
// cookies: what a hand-built request upstream carries of them. None when nothing is left.
std::optional<std::string> page_cookie(std::span<const HeaderLine> lines);

// One value per name (the first line's spelling of it), repeated names joined as the table says.
std::map<std::string, std::string> one_value_per_name(const HeaderList& lines);

// How a sink writes the names it is given.
enum class HeaderNames : std::uint8_t { lower_case, as_given };

// Fields into a header list.
class HeaderListSink final : public HeaderSink {
 public:
  HeaderListSink(HeaderList& list, HeaderNames names) : list_(list), names_(names) {}
  void add(std::string_view name, std::string_view value) override;
  void append(std::string_view separator, std::string_view value) override;

 private:
  HeaderList& list_;
  HeaderNames names_;
};

// Fields as "name: value\r\n" lines at the end of a head being written.
class HeadSink : public HeaderSink {
 public:
  HeadSink(std::string& head, HeaderNames names) : head_(head), names_(names) {}
  void add(std::string_view name, std::string_view value) override;
  void append(std::string_view separator, std::string_view value) override;

 private:
  std::string& head_;
  HeaderNames names_;
};

}  // namespace quillmore::shell_core

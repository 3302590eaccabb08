#pragma once
// The HTTP/1.1 messages of the client, apart from any connection: where a URL sends a request,
// the request head as it goes out, the answer head and body as they come in, and the text of
// a failed request.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell-core/base/text.hpp"
#include "shell-core/http/client.hpp"
#include "shell-core/http/header_policy.hpp"

namespace quillmore::shell_core {

// An answer head larger than this is refused.
inline constexpr std::uint32_t HEADER_LIMIT = 256 * 1024;

// RFC 9110 token characters (methods and header names).
bool is_token(std::string_view text);
// No line breaks or NUL: a header value that cannot split the head.
bool is_field_value(std::string_view text);

// Where one request goes, taken apart once per hop.
struct Target {
  bool https = false;
  std::string host;  // for resolving: decoded, IPv6 without brackets
  std::uint16_t port = 0;
  std::string authority;  // the Host header: host and port as the URL writes them
  std::string target;     // path and query
  std::string pool_key;   // scheme, host and port
};

// Why a URL that parsed still names no server to connect to; none when it does.
std::optional<std::string> authority_problem(const boost::urls::url_view& url);
// An http or https URL taken apart; the text of what is wrong with any other.
std::expected<Target, std::string> parse_target(std::string_view url);
// `location` taken relative to `base`; none when either does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);
// The Cookie header of one hop: every pair from the jar, then the caller's own pairs whose
// names the jar does not have.
std::string merge_cookies(const std::string& jar_pairs, const HeaderList& headers);

// What a request carries: bytes at hand, or a stream.
struct RequestBody {
  std::string_view bytes;
  const std::function<boost::asio::awaitable<std::expected<std::size_t, std::string>>(std::span<char>)>* source =
      nullptr;
  std::optional<std::uint64_t> length;  // of the stream; none sends it in chunks

  bool streamed() const { return source != nullptr && *source; }
};

// The request head: exactly the caller's headers, the Host of the URL, the jar's cookie of
// this hop (when it has one) in place of the caller's, and the body's length.
void write_head(std::string& out, std::string_view method, const Target& target, const HeaderList& headers,
                std::string_view cookie, const RequestBody& body);

// A URL as error messages name it: without its query and fragment, which may carry secrets
// (a proxy's key, say) into the lines that callers write.
std::string_view url_for_errors(std::string_view url);

// "error sending request for url ({url}): {detail}", the URL as url_for_errors gives it.
HttpError send_error(std::string_view url, std::string_view detail, bool connect = false, bool timeout = false);

// The answer parser: the head goes into `lines` (names lower-cased, order and repeats kept),
// whose views point into one string of the parser's own, the body straight into the caller's
// buffer.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ResponseParser(bool head_only);
  ~ResponseParser() override;
  // The views in `lines` point into this parser.
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // A vector of lines no longer needed, whose room a later parser on this thread takes.
  static void give_back_lines(std::vector<HeaderLine> spent);

  unsigned status = 0;
  std::vector<HeaderLine> lines;
  std::span<char> out;
  std::size_t written = 0;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::system::error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    add_field(name, value);
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& error) override {
    return take(body, error);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& error) override {
    return take(body, error);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  // The names and values of `lines`, one after another.
  std::string fields_;

  void add_field(std::string_view name, std::string_view value);

  std::size_t take(boost::beast::string_view body, boost::system::error_code& error) {
    std::size_t size = std::min(body.size(), out.size() - written);
    if (size == 0 && !body.empty()) {
      error = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::memcpy(out.data() + written, body.data(), size);
    written += size;
    return size;
  }
};

}  // namespace quillmore::shell_core

// The companion's standard streams: the announce on its output, the output's lines, and its
// standard error, kept in companion.log and in a tail that errors quote.

#include "standard_streams.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "platform/paths.hpp"
#include "shell-core/base/text.hpp"
#include "view/companion/process.hpp"
#include "view/file_log.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {

namespace {

std::expected<Announce, std::string> announce_from(std::string_view line) {
  auto value = parse_strict_json(line);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("expected a JSON object"));
  Announce announce{};
  auto host = value->find("host");
  if (host == value->end()) return std::unexpected(std::string("missing member \"host\""));
  if (!host->is_string()) return std::unexpected(std::string("\"host\": expected text"));
  announce.host = host->get<std::string>();
  auto port = value->find("port");
  if (port == value->end()) return std::unexpected(std::string("missing member \"port\""));
  if (!port->is_number_integer() ||
      (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                  : port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535)) {
    return std::unexpected(fmt::format("\"port\": expected an integer 0..65535, found {}", port->dump()));
  }
  announce.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  auto token = value->find("token");
  if (token == value->end()) return std::unexpected(std::string("missing member \"token\""));
  if (!token->is_string()) return std::unexpected(std::string("\"token\": expected text"));
  announce.token = token->get<std::string>();
  return announce;
}

}  // namespace

std::expected<Announce, std::string> parse_announce(std::string_view line) {
  auto announce = announce_from(line);
  if (!announce)
    return std::unexpected(
        fmt::format("bad companion announce line {}: {}", shell_core::quoted(line), announce.error()));
  return announce;
}

namespace asio = boost::asio;

CompanionOutput::CompanionOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompanionOutput::CompanionOutput(CompanionOutput&&) noexcept = default;
CompanionOutput& CompanionOutput::operator=(CompanionOutput&&) noexcept = default;
CompanionOutput::~CompanionOutput() = default;

namespace {

// Reads one line from `stream` into `buffer`: the line without "\n" or "\r\n"; none at the
// end of the stream (a last line without a line feed still counts as a line).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line(
    asio::posix::stream_descriptor& stream, std::string& buffer, bool& ended) {
  std::size_t end = buffer.find('\n');
  if (end == std::string::npos && !ended) {
    boost::system::error_code error;
    // A line may be long, but not endless: 8 MiB without a line feed is a read error.
    co_await asio::async_read_until(stream, asio::dynamic_string_buffer(buffer, 8192 * 1024), '\n',
                                    asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof) {
      ended = true;
    } else if (error) {
      co_return std::unexpected(error.message());
    }
    end = buffer.find('\n');
  }
  if (end == std::string::npos) {
    if (buffer.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::exchange(buffer, {}));
  }
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  if (line.ends_with('\r')) line.pop_back();
  co_return std::optional<std::string>(std::move(line));
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, std::string>> CompanionOutput::read_line() {
  co_return co_await next_line(impl_->stream, impl_->buffer, impl_->ended);
}

void append_stderr_tail(std::string& tail, std::string_view line) {
  tail += line;
  tail += '\n';
  if (tail.size() <= STDERR_TAIL_BYTES) return;
  std::size_t start = tail.size() - STDERR_TAIL_BYTES;
  // Never begin inside a multi-byte character: skip its continuation bytes.
  while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
  tail.erase(0, start);
}

std::string decorate(std::string error, std::string_view tail) {
  auto trimmed = shell_core::trim_white_space(tail);
  if (trimmed.empty()) return error;
  return fmt::format("{} — companion said: {}", error, trimmed);
}

void companion_log(std::string_view line) {
  auto dir = log_dir();
  if (!dir) return;
  if (!platform::create_private_dirs(*dir)) return;
  int fd = open_log_file(*dir / "companion.log");
  if (fd < 0) return;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string text = fmt::format("[{}] {}\n", seconds, line);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

std::string tail_text(StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.text;
}

asio::awaitable<void> read_stderr(asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> tail) {
  std::string buffer;
  bool ended = false;
  while (true) {
    auto line = co_await next_line(stream, buffer, ended);
    if (!line || !*line) break;
    companion_log(**line);
    std::lock_guard lock(tail->mutex);
    append_stderr_tail(tail->text, **line);
  }
  companion_log("companion stderr closed — the process has exited");
  {
    std::lock_guard lock(tail->mutex);
    tail->closed = true;
  }
  tail->closed_changed.notify_all();
}

}  // namespace quillmore::view

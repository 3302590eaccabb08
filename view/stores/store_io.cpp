#include "view/stores/store_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/paths.hpp"
#include "shell-core/base/file_descriptor.hpp"
#include "shell-core/base/log.hpp"

namespace quillmore::view {
namespace log = shell_core::log;

namespace {

constexpr std::string_view TARGET = "quillmore_view::store_io";

class DuplicateMember : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using shell_core::FileDescriptor;

// The whole text of the store, or none when it cannot be read whole. Only text read whole
// can be judged damaged: a folder in the store's place or a read failing part-way is not.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // Not blocking: a named pipe in the store's place would wait for a writer at open.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

bool is_utf8(std::string_view text) {
  auto bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t code;
    char32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::filesystem::path store_path(std::string_view file_name) {
  auto dir = platform::app_data_dir();
  if (!dir) log::panic("failed to resolve app data dir");
  return *dir / file_name;
}

std::filesystem::path quarantine_path(const std::filesystem::path& store) {
  return std::filesystem::path(store).replace_extension("json.corrupt");
}

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
  // One set of member names per object being read, innermost last.
  std::vector<std::set<std::string>> open_objects;
  auto check = [&open_objects](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      open_objects.pop_back();
    } else if (event == Event::key) {
      const auto& name = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(name).second) throw DuplicateMember("duplicate member \"" + name + "\"");
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, check);
  } catch (const std::exception& failure) {
    return std::unexpected(failure.what());
  }
}

namespace detail {

bool read_store(const std::filesystem::path& path, const std::function<void(const nlohmann::json&)>& decode) {
  auto text = read_text(path);
  if (!text) return false;
  std::string problem;
  if (auto json = parse_strict_json(*text)) {
    try {
      decode(*json);
      return true;
    } catch (const std::exception& failure) {
      problem = failure.what();
    }
  } else {
    problem = json.error();
  }
  auto aside = quarantine_path(path);
  log::error(TARGET, "store {} is unreadable ({}) — setting it aside as {} and starting fresh", path.string(), problem,
             aside.string());
  std::error_code ignored;
  std::filesystem::rename(path, aside, ignored);
  return false;
}

}  // namespace detail

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto temporary = std::filesystem::path(path).replace_extension(fmt::format("tmp-{}", ::getpid()));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("write {}: {}", temporary.string(), os_error(errno)));
  // Whatever fails from here (a full disk, a quota), the partial temporary file goes: nothing
  // else would ever remove it.
  auto failed = [fd, &temporary](std::string_view what) {
    auto message = fmt::format("{} {}: {}", what, temporary.string(), os_error(errno));
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(std::move(message));
  };

  // A temporary file left by an earlier run keeps its old mode; these files hold keys.
  if (::fchmod(fd, 0600) != 0) return failed("write");
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return failed("write");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return failed("sync");
  ::close(fd);

  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(fmt::format("rename {} → {}: {}", temporary.string(), path.string(), error.message()));
  }
  return {};
}

}  // namespace quillmore::view

#include "view/file_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "shell-core/base/base64.hpp"
#include "shell-core/base/runtime.hpp"
#include "shell-core/base/text.hpp"

namespace quillmore::view {

namespace {

std::string to_upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // An existing file is emptied first; a new one gets mode 0666 less the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Read before close(), which may overwrite errno.
      std::string message = std::system_category().message(errno);
      ::close(fd);
      return std::unexpected(message);
    }
    // write() may take only part of the data; the next round goes on from this offset.
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so success is not claimed before it.
  if (::close(fd) != 0) return std::unexpected(std::system_category().message(errno));
  return {};
}

// The dialog's answer, awaited without holding a thread: the dialog's callback posts it back
// to the awaiting task's executor, whichever thread the dialog answers on.
boost::asio::awaitable<platform::SaveDialogAnswer> ask(const SaveDialog& dialog,
                                                       const platform::SaveDialogOptions& options) {
  // Both references point into the frame of save(), which stays alive because it awaits this call.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(platform::SaveDialogAnswer)>(
      [&dialog, &options](auto handler) {
        // Must be read before the handler is moved from below.
        auto executor = boost::asio::get_associated_executor(handler);
        // The handler is move-only and the dialog's callback a copyable std::function.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        dialog(options, [held, executor](platform::SaveDialogAnswer answer) {
          // A completion handler can be invoked only once, so the dialog must answer exactly once.
          boost::asio::post(executor, [held, answer = std::move(answer)]() mutable { (*held)(std::move(answer)); });
        });
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<std::expected<SaveResult, std::string>> save(SaveDialog dialog,
                                                                    std::optional<std::filesystem::path> downloads,
                                                                    SaveRequest request) {
  // Measured on the encoded text, so an oversized request is refused before anything is decoded.
  if (request.data_base64.size() > MAX_BASE64_CHARS) {
    co_return std::unexpected(fmt::format("File too large: max {} MB per save", MAX_SAVE_MB));
  }
  std::string name = sanitize_filename(request.name);
  auto bytes = shell_core::base64_decode(request.data_base64);
  if (!bytes) co_return std::unexpected(fmt::format("Bad base64 payload: {}", bytes.error()));
  // Swapping releases the encoded text's memory, which clear() need not do; the dialog may stay
  // open for long.
  std::string().swap(request.data_base64);
  auto extension = file_extension(name);

  platform::SaveDialogOptions options{.file_name = name, .filters = {}, .directory = std::move(downloads)};
  if (extension) options.filters.push_back({.name = to_upper_ascii(*extension), .extensions = {*extension}});

  platform::SaveDialogAnswer answer = co_await ask(dialog, options);
  // Two layers: an error means the dialog failed, an empty optional that the user cancelled.
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return SaveResult{.status = "cancelled", .path = std::nullopt};

  std::filesystem::path path = **answer;
  // A typed name without an extension gets the suggested one: for "report.PDF", "/tmp/notes"
  // becomes "/tmp/notes.pdf", while "/tmp/notes.txt" stays.
  if (extension && !file_extension(path.filename().string())) path += "." + *extension;
  if (auto written = write_file(path, *bytes); !written) co_return std::unexpected(written.error());
  co_return SaveResult{.status = "saved", .path = shell_core::lossy_utf8(path.string())};
}

}  // namespace

// The path member is present even without a path, as null.
void to_json(nlohmann::json& json, const SaveResult& result) {
  json = nlohmann::json{{"status", result.status}, {"path", nullptr}};
  if (result.path) json["path"] = *result.path;
}

std::string sanitize_filename(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (char c : name) replaced += (c == '/' || c == ':' || c == '\\' || c == '\0') ? '_' : c;
  // White space and dots are trimmed in turn until neither is left at the ends: ". ." would
  // otherwise leave a name of one blank, which the dialog shows as no name at all.
  std::string_view trimmed = replaced;
  // Starting one above the size forces a first round; ". a. ." shrinks from 6 characters to 4 ("
  // a. "), then to 1 ("a"), and the next round changes nothing and ends the loop.
  for (std::size_t before = trimmed.size() + 1; trimmed.size() != before;) {
    before = trimmed.size();
    trimmed = shell_core::trim_white_space(trimmed);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) return "download";
  return std::string(trimmed);
}

// Gives the last extension in lower case without its dot: "archive.tar.GZ" yields "gz", while
// ".bashrc" and "name." yield none.
std::optional<std::string> file_extension(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A name's leading dot marks a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  // Bytes that are not valid UTF-8 would be altered by the conversion; such an extension counts as
  // none.
  if (shell_core::lossy_utf8(extension) != extension) return std::nullopt;
  return shell_core::ascii_lower(extension);
}

void save_file_with(SaveDialog dialog, std::optional<std::filesystem::path> downloads, SaveRequest request,
                    SaveDone done) {
  shell_core::spawn(
      shell_core::Runtime::global().executor(),
      [dialog = std::move(dialog), downloads = std::move(downloads), request = std::move(request),
       done = std::move(done)]() mutable -> boost::asio::awaitable<void> {
        std::expected<SaveResult, std::string> result;
        try {
          result = co_await save(std::move(dialog), std::move(downloads), std::move(request));
        } catch (const std::exception& error) {
          // An exception becomes an ordinary error, so the caller still gets its answer.
          result = std::unexpected(std::string(error.what()));
        }
        // Outside the try block, so an exception from the callback cannot cause a second call; it
        // runs on the runtime's executor, not in the caller.
        done(std::move(result));
      },
      "quillmore_view::file_save", "save_file");
}

void save_file(platform::AppHandle app, SaveRequest request, SaveDone done) {
  auto downloads = app.download_dir();
  // The handle is captured by value because the dialog opens later, from the spawned task.
  SaveDialog dialog = [app](const platform::SaveDialogOptions& options, platform::SaveDialogDone answer) mutable {
    app.state<platform::Dialogs>().save(app, options, std::move(answer));
  };
  save_file_with(std::move(dialog), std::move(downloads), std::move(request), std::move(done));
}

}  // namespace quillmore::view

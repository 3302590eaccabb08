/*
 * Reads files of one JSON value per line while another program may still be appending to them.
 * wait_for_record() rereads the whole file through records() on each try, until an entry matches
 * or time runs out.
 */
#include "support/record_file.hpp"

#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace quillmore::testing {

std::vector<nlohmann::json> records(const std::filesystem::path& file) {
  std::vector<nlohmann::json> entries;
  std::string text = read_file(file);
  std::size_t start = 0;
  // Only text closed by a newline counts: "1\n2" gives the single entry 1, and the 2 waits for a
  // later read.
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    entries.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
  }
  return entries;
}

std::optional<nlohmann::json> wait_for_record(const std::filesystem::path& file,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        for (const auto& entry : records(file)) {
          // Discarded values are no objects, so match never sees them.
          if (entry.is_object() && match(entry)) {
            found = entry;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

}  // namespace quillmore::testing

#include "view/stores/library_root.hpp"

#include <vector>

#include "platform/paths.hpp"

namespace quillmore::view {
namespace {

// The path's components without empty ones (a trailing slash) and without "." past the first.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_root() {
  auto root = platform::library_root();
  if (!root) return std::unexpected("no home dir");
  return *root;
}

bool is_default_root(const std::filesystem::path& path) {
  auto root = default_root();
  return root && components(*root) == components(path);
}

}  // namespace quillmore::view

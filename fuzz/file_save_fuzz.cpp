// The save command's arguments as a page sends them: the proposed name made safe and the
// base64 content decoded. No input crashes; a sanitized name is never empty, holds no path
// separator and neither starts nor ends with a dot, and decoded content is the base64 it came
// from.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell-core/base/base64.hpp"
#include "view/file_save.hpp"

namespace {

using namespace quillmore;

void check_name(std::string_view proposed) {
  std::string name = view::sanitize_filename(proposed);
  if (name.empty() || name == "." || name == "..") std::abort();
  if (name.find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos) std::abort();
  if (name.front() == '.' || name.back() == '.') std::abort();
  if (auto extension = view::file_extension(name)) {
    if (extension->empty() || extension->find('.') != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_name(text);

  auto args = nlohmann::json::parse(text, nullptr, false);
  if (!args.is_object()) return 0;
  auto name = args.find("name");
  auto content = args.find("dataBase64");
  if (name == args.end() || !name->is_string() || content == args.end() || !content->is_string()) return 0;
  check_name(name->get_ref<const std::string&>());
  const auto& base64 = content->get_ref<const std::string&>();
  if (auto bytes = shell_core::base64_decode(base64)) {
    if (shell_core::base64_encode(*bytes) != base64) std::abort();
  }
  return 0;
}

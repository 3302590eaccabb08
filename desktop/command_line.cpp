#include "desktop/command_line.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <string_view>

#include "desktop/app.hpp"
#include "platform/paths.hpp"
#include "view/identity/identity.hpp"

namespace quillmore::desktop {
namespace {

// A folder as this environment resolves it, or how it is found when it cannot be resolved
// (no home folder, or an identity root that names no usable folder).
std::string shown(const std::optional<std::filesystem::path>& folder, std::string_view otherwise) {
  return folder ? folder->string() : std::string(otherwise);
}

}  // namespace

std::string version_text() { return fmt::format("{} {}\n", PROGRAM_NAME, VERSION); }

std::string help_text() {
  auto identity = view::identity::instances_root();
  return fmt::format(
      "{program} {version}: the {product} desktop shell.\n"
      "A window showing the {product} running on this computer, which hands you over to\n"
      "remote Manager servers. Started again, it brings its window forward.\n"
      "\n"
      "Usage: {program} [--help | --version]\n"
      "  -h, --help     print this text and exit\n"
      "  -V, --version  print the program's name and version and exit\n"
      "\n"
      "Files:\n"
      "  log              {log}/desktop.log (companion.log beside it)\n"
      "  application data {data} (trusted_servers.json, known_managers.json)\n"
      "  machine identity {identity} (manager-cert.pem, manager-key.pem)\n"
      "  web engine       {web_data} (what pages store), {web_cache} (its cache)\n"
      "  remote sessions  the Secret Service (GNOME Keyring, KWallet), service app.quillmore.client\n",
      fmt::arg("program", PROGRAM_NAME), fmt::arg("version", VERSION), fmt::arg("product", PRODUCT_NAME),
      fmt::arg("log", shown(platform::log_dir(), "$XDG_STATE_HOME/Quillmore")),
      fmt::arg("data", shown(platform::app_data_dir(), "$XDG_CONFIG_HOME/app.quillmore.manager.desktop")),
      fmt::arg("identity", shown(identity ? std::optional(*identity) : std::nullopt, "$XDG_DATA_HOME/Quillmore")),
      fmt::arg("web_data", shown(platform::web_data_dir(), "$XDG_DATA_HOME/app.quillmore.manager.desktop")),
      fmt::arg("web_cache", shown(platform::web_cache_dir(), "$XDG_CACHE_HOME/app.quillmore.manager.desktop")));
}

std::optional<std::string> command_line_answer(std::span<const char* const> arguments) {
  for (const char* argument : arguments) {
    std::string_view given(argument);
    if (given == "--") break;
    if (given == "--help" || given == "-h") return help_text();
    if (given == "--version" || given == "-V") return version_text();
  }
  return std::nullopt;
}

}  // namespace quillmore::desktop

#pragma once
// The view plugin "quillmore-view": its setup step brings up, in a fixed order, everything
// that commands expect to find registered before the first one arrives; its event hook
// stops the companion when the application exits.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell.hpp"
#include "view/companion/manifest.hpp"

namespace quillmore::view {

inline constexpr std::string_view PLUGIN_NAME = "quillmore-view";

// The application name for the log file: the identifier's last dot-separated component.
std::string app_name(std::string_view identifier);

// Parses the compiled-in manifest text; text that is not a valid manifest aborts with
// "invalid compiled-in companion.json".
platform::Plugin init_with_companion(std::string_view text);
platform::Plugin init_inner(std::optional<Manifest> manifest);

}  // namespace quillmore::view

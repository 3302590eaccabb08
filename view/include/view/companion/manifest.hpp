#pragma once
// The companion: the executable that serves the whole user interface. The compiled-in
// manifest says which executable to look for and how to call it; this module reads it and
// finds the executable.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_shell.hpp"

namespace quillmore::view {

// Which executable to look for and how to call it. Unknown members are ignored.
struct Manifest {
  std::string name;
  std::optional<std::string> command;  // tried before the list
  std::vector<std::string> commands;   // tried in order
  std::vector<std::string> args;

  // "command" (when present) followed by "commands": the order in which they are tried.
  std::vector<std::string> candidates() const;

  bool operator==(const Manifest&) const = default;
};

std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& value);
// Members in the order "name", "command" (null when absent), "commands", "args".
nlohmann::ordered_json manifest_json(const Manifest& manifest);

// The companion manifest as the commands see it: none when the build carries none.
struct RegisteredManifest {
  std::optional<Manifest> manifest;
};

// A copy of the manifest registered at start-up; none when none is registered.
std::optional<Manifest> load_manifest(const platform::AppHandle& app);
// The command's answer: the manifest as a JSON object, or null.
nlohmann::ordered_json companion_info(const platform::AppHandle& app);

// The executable a manifest command names, or none:
// - "~/rest" becomes "{home}/rest" (HOME, else USERPROFILE); "${VAR}rest" becomes the
//   variable's value followed by the rest; without the home, the variable or the closing
//   brace the command names nothing;
// - an absolute path names itself; a relative path of two or more components is looked up
//   in the resource directory only (never the working directory); a bare name is looked up
//   in the directories of PATH, in order.
// Only existing regular files count.
std::optional<std::filesystem::path> resolve_command(const platform::AppHandle& app, std::string_view command);
std::optional<std::filesystem::path> resolve_command(const std::optional<std::filesystem::path>& resource_dir,
                                                     std::string_view command);

// Where resolve_candidates looks, in its order, each place once, as a user reads it: the folder
// of an absolute candidate (one below the home as "~/…"), the folder in the resource directory
// of a relative one, and "PATH" for a bare name. Candidates that name nothing here (an unset
// variable, no home) are left out.
std::vector<std::string> places_looked(const std::optional<std::filesystem::path>& resource_dir,
                                       const Manifest& manifest);

// The first of the manifest's candidates that resolves.
std::optional<std::filesystem::path> resolve_candidates(const platform::AppHandle& app, const Manifest& manifest);
std::optional<std::filesystem::path> resolve_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                        const Manifest& manifest);

}  // namespace quillmore::view

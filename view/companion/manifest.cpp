#include "view/companion/manifest.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "shell-core/base/text.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {

namespace {

// An environment variable as text, invalid UTF-8 replaced; none when unset.
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return shell_core::lossy_utf8(value);
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// The command with "~/" and "${VAR}" expanded; none when that is impossible.
std::optional<std::string> expand(std::string_view command) {
  if (command.size() < 2) return std::string(command);
  if (command.starts_with("~/")) {
    auto home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (!home) return std::nullopt;
    return fmt::format("{}/{}", *home, command.substr(2));
  }
  if (command.starts_with("${")) {
    auto close = command.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    auto value = env_text(std::string(command.substr(2, close - 2)));
    if (!value) return std::nullopt;
    return fmt::format("{}{}", *value, command.substr(close + 1));
  }
  return std::string(command);
}

std::expected<std::vector<std::string>, std::string> text_array(const nlohmann::json& value, const char* member) {
  auto it = value.find(member);
  if (it == value.end()) return std::vector<std::string>{};
  if (!it->is_array()) return std::unexpected(fmt::format("\"{}\": expected an array of text", member));
  std::vector<std::string> texts;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(fmt::format("\"{}\": expected an array of text", member));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

std::vector<std::string> Manifest::candidates() const {
  std::vector<std::string> all;
  if (command) all.push_back(*command);
  all.insert(all.end(), commands.begin(), commands.end());
  return all;
}

std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  Manifest manifest;
  auto name = value.find("name");
  if (name == value.end()) return std::unexpected(std::string("missing member \"name\""));
  if (!name->is_string()) return std::unexpected(std::string("\"name\": expected text"));
  manifest.name = name->get<std::string>();
  if (auto command = value.find("command"); command != value.end() && !command->is_null()) {
    if (!command->is_string()) return std::unexpected(std::string("\"command\": expected text or null"));
    manifest.command = command->get<std::string>();
  }
  auto commands = text_array(value, "commands");
  if (!commands) return std::unexpected(commands.error());
  manifest.commands = std::move(*commands);
  auto args = text_array(value, "args");
  if (!args) return std::unexpected(args.error());
  manifest.args = std::move(*args);
  return manifest;
}

nlohmann::ordered_json manifest_json(const Manifest& manifest) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["name"] = manifest.name;
  value["command"] = manifest.command ? nlohmann::ordered_json(*manifest.command) : nlohmann::ordered_json(nullptr);
  value["commands"] = manifest.commands;
  value["args"] = manifest.args;
  return value;
}

std::optional<Manifest> load_manifest(const platform::AppHandle& app) {
  auto registered = app.try_state<RegisteredManifest>();
  if (!registered) return std::nullopt;
  return registered->manifest;
}

nlohmann::ordered_json companion_info(const platform::AppHandle& app) {
  auto manifest = load_manifest(app);
  return manifest ? manifest_json(*manifest) : nlohmann::ordered_json(nullptr);
}

std::optional<std::filesystem::path> resolve_command(const std::optional<std::filesystem::path>& resource_dir,
                                                     std::string_view command) {
  auto expanded = expand(command);
  if (!expanded) return std::nullopt;
  std::filesystem::path path(*expanded);
  if (path.is_absolute()) {
    if (names_regular_file(path)) return path;
    return std::nullopt;
  }
  if (std::distance(path.begin(), path.end()) >= 2) {
    if (!resource_dir) return std::nullopt;
    auto joined = *resource_dir / path;
    if (names_regular_file(joined)) return joined;
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  auto search = env_text("PATH");
  if (!search) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    auto colon = rest.find(':');
    std::filesystem::path dir(rest.substr(0, colon));
    auto candidate = dir / path;
    if (names_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> resolve_command(const platform::AppHandle& app, std::string_view command) {
  return resolve_command(app.resource_dir(), command);
}

std::vector<std::string> places_looked(const std::optional<std::filesystem::path>& resource_dir,
                                       const Manifest& manifest) {
  std::vector<std::string> places;
  auto once = [&places](std::string place) {
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(std::move(place));
  };
  auto folder_of = [](const std::filesystem::path& file) { return file.lexically_normal().parent_path().string(); };
  for (const auto& command : manifest.candidates()) {
    auto expanded = expand(command);
    if (!expanded) continue;
    std::filesystem::path path(*expanded);
    if (path.is_absolute()) {
      // A folder below the home reads as the user writes it.
      once(folder_of(command.size() >= 2 && command.starts_with("~/") ? command : *expanded));
    } else if (std::distance(path.begin(), path.end()) >= 2) {
      if (resource_dir) once(folder_of(*resource_dir / path));
    } else if (!path.empty()) {
      once("PATH");
    }
  }
  return places;
}

std::optional<std::filesystem::path> resolve_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                        const Manifest& manifest) {
  for (const auto& command : manifest.candidates()) {
    if (auto path = resolve_command(resource_dir, command)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_candidates(const platform::AppHandle& app, const Manifest& manifest) {
  return resolve_candidates(app.resource_dir(), manifest);
}

}  // namespace quillmore::view

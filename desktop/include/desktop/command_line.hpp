#pragma once
// The program's own command line: --version (-V) and --help (-h) are answered on standard output
// before anything needs a display or a session bus. Every other argument goes to the application
// as before, which ignores it.

#include <optional>
#include <span>
#include <string>

namespace quillmore::desktop {

// The installed program's name, as the package, the launcher entry and the manual page call it.
inline constexpr const char* PROGRAM_NAME = "quillmore-manager-desktop";

// "quillmore-manager-desktop {VERSION}\n".
std::string version_text();

// What the program is, how it is started, and where its log and files are, with the folders
// the current environment gives (the XDG variables, HOME, QUILLMORE_INSTANCES_ROOT).
std::string help_text();

// The text to print instead of starting, when an argument asks for one: the first of --help (-h)
// and --version (-V) wins; "--" ends the options. `arguments` is argv without the program's own
// name.
std::optional<std::string> command_line_answer(std::span<const char* const> arguments);

}  // namespace quillmore::desktop

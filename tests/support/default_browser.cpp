#include "support/default_browser.hpp"

#include <fmt/core.h>

#include <sstream>

#include "support/temp_home.hpp"

namespace quillmore::testing {

DefaultBrowser::DefaultBrowser(const std::filesystem::path& home) : record_(home / "default-browser-opened.txt") {
  auto program = home / "default-browser";
  write_file(program, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", record_.string()));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  write_file(home / ".local/share/applications/quillmore-test-browser.desktop",
             fmt::format("[Desktop Entry]\nType=Application\nName=Test browser\nExec={} %u\n"
                         "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
                         program.string()));
  write_file(home / ".config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=quillmore-test-browser.desktop\n"
             "x-scheme-handler/https=quillmore-test-browser.desktop\n");
}

std::vector<std::string> DefaultBrowser::opened() const {
  std::istringstream lines(read_file(record_));
  std::vector<std::string> addresses;
  for (std::string line; std::getline(lines, line);) addresses.push_back(line);
  return addresses;
}

}  // namespace quillmore::testing

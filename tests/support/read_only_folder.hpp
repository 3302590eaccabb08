#pragma once
// A folder that turns read-only under a running program, for the calling thread alone, by the
// first means the machine offers: a read-only bind mount over it in a mount namespace of the
// thread's own, or (as root without that) the file-system identity of a throw-away user to
// whom the folder belongs not. Files opened before stay writable, as they do for a program
// whose folder is remounted read-only.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quillmore::testing {

class ThrowawayUser;

class ReadOnlyFolder {
 public:
  // Call on the thread that uses the folder; the mount namespace stays that thread's own.
  explicit ReadOnlyFolder(std::filesystem::path dir);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Empty when the folder can be made read-only here; otherwise why it cannot.
  const std::string& unavailable() const { return unavailable_; }
  // Answer whether it worked; the reason is in unavailable() when it did not.
  bool make_read_only();
  bool make_writable();

 private:
  std::filesystem::path dir_;
  std::string unavailable_;
  bool own_namespace_ = false;
  std::unique_ptr<ThrowawayUser> user_;
  bool read_only_ = false;
};

}  // namespace quillmore::testing

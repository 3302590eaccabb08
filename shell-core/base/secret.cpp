#include "shell-core/base/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace quillmore::shell_core {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

// Grown to their whole buffer first (which moves nothing), so that every byte wiped is one in use.
void wipe(std::string& text) {
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
  bytes.resize(bytes.capacity());
  wipe(bytes.data(), bytes.size());
  bytes.clear();
}

void append_wiping(std::string& text, std::string_view more) {
  if (text.size() + more.size() > text.capacity()) {
    std::string larger;
    larger.reserve(std::max(2 * text.capacity(), text.size() + more.size()));
    larger.append(text);
    wipe(text);
    text.swap(larger);
  }
  text.append(more);
}

}  // namespace quillmore::shell_core

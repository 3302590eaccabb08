#pragma once
// OpenSSL objects in owning pointers: `OpenSslPtr<EVP_PKEY, EVP_PKEY_free>` frees its key with
// EVP_PKEY_free when it goes.

#include <memory>

namespace quillmore::shell_core {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};

template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace quillmore::shell_core

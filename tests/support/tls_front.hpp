#pragma once
// A TLS-terminating front on 127.0.0.1 with an ephemeral port, run on a thread of its own, as a
// load balancer or a company's gateway stands before a server: it ends each client's TLS
// session under a certificate of its own, opens a TLS session of its own to 127.0.0.1 at the
// target port (checking nothing and presenting no client certificate) and copies the bytes
// both ways.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/certs.hpp"

namespace quillmore::testing {

class TlsFront {
 public:
  TlsFront(const TestCert& cert, std::uint16_t target_port);
  ~TlsFront();

  std::uint16_t port() const;
  // Client connections whose handshake completed.
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmore::testing

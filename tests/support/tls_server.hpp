#pragma once
// A real TLS server on 127.0.0.1 with an ephemeral port, run on a thread of its own. It
// completes the handshake, writes "ok\n" and closes, and remembers what the last client
// offered and presented.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/certs.hpp"

namespace quillmore::testing {

class LoopbackTlsServer {
 public:
  struct Options {
    // Ask every client for a certificate (any certificate is taken).
    bool request_client_cert = false;
    // Speak TLS 1.2 at most.
    bool tls12_only = false;
  };

  explicit LoopbackTlsServer(const TestCert& cert, Options options);
  explicit LoopbackTlsServer(const TestCert& cert) : LoopbackTlsServer(cert, Options{}) {}
  ~LoopbackTlsServer();

  std::uint16_t port() const;
  // Fingerprint of the certificate the last client presented; empty for none.
  std::string client_fingerprint() const;
  // The signature_algorithms list of the last ClientHello, in order.
  std::vector<std::uint16_t> offered_signature_schemes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmore::testing

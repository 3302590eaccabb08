#pragma once
// A TLS-terminating front on 127.0.0.1 with an ephemeral port, run on a thread of its own, as a
// load balancer or a company's gateway stands before a server: it ends each client's TLS
// session under a certificate of its own, opens a TLS session of its own to 127.0.0.1 at the
// target port (checking nothing and presenting no client certificate) and copies the bytes
// both ways. Given options, it is a proxy that looks into TLS, or TLS before a plain service.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/certs.hpp"

namespace quillmore::testing {

struct TlsFrontOptions {
  // It stands where a client's settings name an HTTP proxy, and looks into TLS as some company
  // proxies do: each client first asks it for a tunnel with CONNECT, in plain text; it answers
  // 200 and then ends the client's TLS under its own certificate, relaying to the host and port
  // the client asked for (the target port is not used).
  bool speak_connect = false;
  // The target is spoken to in plain TCP: TLS in front of a plain service (a proxy reached over
  // TLS, say).
  bool plain_target = false;
};

class TlsFront {
 public:
  TlsFront(const TestCert& cert, std::uint16_t target_port, TlsFrontOptions options = {});
  ~TlsFront();

  std::uint16_t port() const;
  // Client connections whose handshake completed.
  std::size_t connections() const;
  // The CONNECT requests it answered, as "host:port".
  std::vector<std::string> tunnels() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmore::testing

#pragma once
// A TLS server on 127.0.0.1 with an ephemeral port that plays a script on each connection, one
// connection at a time, on a thread of its own: it reads a request head, then the script says
// what to write and may go on reading and writing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/certs.hpp"

namespace quillmore::testing {

class ScriptedTlsServer {
 public:
  // One accepted connection after its handshake and request head.
  class Session {
   public:
    struct Impl;
    explicit Session(Impl& impl) : impl_(impl) {}
    // The request head as received, without its blank line.
    const std::string& head() const;
    void write(std::string_view bytes);
    // The next bytes from the client; empty once it has stopped sending or gone.
    std::string read_some();
    // Whether the client closed its sending half cleanly (or the connection) before `limit` ms.
    bool client_ended(int limit_ms);

   private:
    Impl& impl_;
  };
  using Script = std::function<void(Session&)>;

  ScriptedTlsServer(const TestCert& cert, Script script);
  ~ScriptedTlsServer();

  std::uint16_t port() const;
  // The request heads of every connection so far.
  std::vector<std::string> heads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmore::testing

#pragma once
// The certificate probe: which certificate a server address presents, whoever signed it. The
// routing state asks it whether a TLS front stands between the desktop and a trusted server.

#include <expected>
#include <string>
#include <string_view>

namespace quillmore::view {

// Host and port that the certificate probe dials for an address: the text before the first
// colon and the one after it ("443" without a colon); a bracketed IPv6 host loses its
// brackets and keeps its own colons.
struct ProbeEndpoint {
  std::string host;
  std::string port;

  bool operator==(const ProbeEndpoint&) const = default;
};
ProbeEndpoint probe_endpoint(std::string_view address);

// The certificate an address presents: its fingerprint, and whether it was met through the
// system's proxy (which may have put a certificate of its own in place of the server's).
struct PresentedCertificate {
  std::string fingerprint;
  bool through_proxy = false;
};

// The certificate that `address` presents, any certificate accepted, reached as the system's
// proxy settings say. Blocks: name resolution, then up to 5 seconds to connect (the proxy's
// look-up and its CONNECT answer included), then up to 5 seconds per blocked read or write. The
// connection is made on the runtime, so this is never called on one of its workers.
std::expected<PresentedCertificate, std::string> fetch_cert_fingerprint_sync(std::string_view address);

}  // namespace quillmore::view

// How a backend connection is secured, apart from the client so that settings can hold it
// without the client's headers.
#pragma once

#include <string>

namespace backend {

// How the backend connection is secured; all empty: plain-text HTTP/2.
struct ChannelSecurity {
  // PEM roots the backend's certificate is verified against; set, the connection uses TLS.
  std::string RootCertificates;
  // A client certificate chain and its key, both PEM, for a backend that asks for one.
  std::string CertificateChain;
  std::string PrivateKey;
  // The name the backend's certificate must carry, when it is not the address's host.
  std::string ServerName;

  bool UsesTLS() const { return !RootCertificates.empty(); }
};

}  // namespace backend

// TLS streams over a platform socket, with OpenSSL. The handshake runs on the
// first Read or Write and shares that transfer's deadline, so a handshake
// failure or time-out is the error of that first transfer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "platform/socket.h"
#include "protocol/stream.h"

namespace revozad::protocol {

// A certificate (with any intermediate certificates after it) and its private
// key. Cheap to copy; immutable.
class KeyPair {
 public:
  KeyPair() = default;

  // Reads PEM text: the certificate chain, leaf first, and the key (PKCS#8 or
  // the traditional forms). The key must belong to the leaf.
  static Result<KeyPair> FromPEM(std::string_view certPEM, std::string_view keyPEM);
  // The same from two files.
  static Result<KeyPair> Load(const std::string& certFile, const std::string& keyFile);

  bool empty() const { return impl_ == nullptr; }

  struct Impl;
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The client end over a connected socket. It presents `cert` as its only
// certificate and accepts the server only when its chain verifies against
// `trustAnchorsPEM` (the system's trust store when empty) and names
// `serverName`, a host name or an IP address. A server that does not ask for
// the client certificate is refused as well.
Result<std::shared_ptr<Stream>> TLSClient(std::unique_ptr<platform::Socket> socket,
                                          std::string_view serverName, const KeyPair& cert,
                                          std::string_view trustAnchorsPEM);

struct TLSServerOptions {
  // The anchors for client certificates.
  std::string clientCAsPEM;
  // When false the server asks for no client certificate.
  bool requireClientCert = true;
};

// The server end over an accepted socket.
Result<std::shared_ptr<Stream>> TLSServer(std::unique_ptr<platform::Socket> socket,
                                          const KeyPair& cert, const TLSServerOptions& options);

}  // namespace revozad::protocol

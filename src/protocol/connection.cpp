/*
 * Connects to the backup server in two layers. TLSClientConnect dials TCP within the connect
 * time-out and hands the socket to TLSClient, with the dialled ip as the name to verify.
 * TimedEstablishConnection wraps that stream in a TrackedConnection and, when a token is given,
 * sends one AUTH request, keeping the connection only on an OK answer. A failure at either layer
 * is returned as the error, and a connection already built is closed before that error returns.
 */
#include "protocol/connection.h"

#include "log/log.h"
#include "platform/socket.h"

namespace revozad::protocol {

Result<std::shared_ptr<Stream>> TLSClientConnect(const std::string& ip, const std::string& port,
                                                 const KeyPair& cert,
                                                 const ConnectOptions& options) {
  // The certificate is checked before dialling, so an empty key pair fails without opening a
  // socket.
  if (cert.empty()) return Unexpected(Error::New("tls: no client certificate"));
  auto socket = platform::Dial(ip, port, options.timing.connectTimeout);
  if (!socket) return Unexpected(socket.error());
  return TLSClient(std::move(*socket), ip, cert, options.trustAnchorsPEM);
}

Result<std::unique_ptr<TrackedConnection>> TimedEstablishConnection(const std::string& ServerIP,
                                                                    const std::string& ServerPort,
                                                                    const KeyPair& cert,
                                                                    const std::string& AuthToken,
                                                                    const ConnectOptions& options) {
  auto stream = TLSClientConnect(ServerIP, ServerPort, cert, options);
  if (!stream) return Unexpected(stream.error());
  auto conn = NewTrackedConn(std::move(*stream), options.timing);
  // With no token the connection returns untouched, and the TLS handshake then runs with the
  // caller's first transfer.
  if (AuthToken.empty()) return conn;

  Request auth;
  auth.set_msgtype(Request::AUTH);
  auth.set_authtoken(AuthToken);
  auto response = conn->SendRequest(auth);
  if (!response) {
    // The error wraps transport failures only; it never holds the token.
    log::Technical("Error sending auth token: {}", response.error());
    // Closing before returning releases the socket, since the caller receives only the error.
    conn->Close();
    return Unexpected(response.error());
  }
  if (response->responsetype() != Response::OK) {
    conn->Close();
    return Unexpected(ErrorAuth);
  }
  return conn;
}

}  // namespace revozad::protocol

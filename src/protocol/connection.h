// Opening the connection to the backup server: TLS with a client certificate,
// the server checked against the trust anchors and the dialled name, then the
// optional token check with an AUTH request.
#pragma once

#include <memory>
#include <string>

#include "errors/errors.h"
#include "protocol/stream.h"
#include "protocol/tls.h"
#include "protocol/tracked_conn.h"

namespace revozad::protocol {

struct ConnectOptions {
  // PEM certificates the backup server's chain must lead to; empty means the
  // system's trust store.
  std::string trustAnchorsPEM;
  // The connect time-out and everything the connection then does.
  Timing timing;
};

// Opens TCP to ip:port (giving up after the connect time-out) and wraps it in
// a TLS client that presents `cert` and verifies the server against the
// anchors and `ip`. The handshake runs with the first transfer.
Result<std::shared_ptr<Stream>> TLSClientConnect(const std::string& ip, const std::string& port,
                                                 const KeyPair& cert,
                                                 const ConnectOptions& options = {});

// TLSClientConnect, wrapped in a TrackedConnection. With a token, an AUTH
// request proves it: a failed exchange is logged and returned, an answer other
// than OK gives ErrorAuth; either way the connection is closed first. Without
// a token nothing is exchanged.
Result<std::unique_ptr<TrackedConnection>> TimedEstablishConnection(
    const std::string& ServerIP, const std::string& ServerPort, const KeyPair& cert,
    const std::string& AuthToken, const ConnectOptions& options = {});

}  // namespace revozad::protocol

// Starting the back tunnel from the logged-in user's files: the client
// certificate and key and the installation configuration, which names the
// backup server and holds the token. Until they can all be read (before the
// first login the user folder is unknown), the attempt is repeated.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "deamons/backtunnel/backtunnel.h"

namespace revozad::backtunnel {

// The user configuration folder as it is at the moment of asking; empty while
// nobody has logged in. Called from the set-up thread, so it must be safe to
// call while the folder changes.
using UserFolder = std::function<std::string()>;

// Starts the set-up task on a thread of the returned tunnel and returns at
// once. Each attempt reads "cert.pem" and "key.pem" from the user folder (the
// working folder while it is empty), loads them as a key pair and loads the
// installation configuration "Files.conf" from there; the first failure is
// logged and the attempt is repeated after the set-up retry wait. Once all
// succeed, the same thread runs the tunnel with the configuration's server
// address and token for as long as the tunnel object lives; the set-up never
// runs again. The control server keeps the result for the life of the
// process; tests end everything with Stop.
std::unique_ptr<Tunnel> setupTunnel(UserFolder userFolder, Options options);

}  // namespace revozad::backtunnel

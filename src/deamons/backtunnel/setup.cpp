/*
 * Builds a tunnel whose own thread keeps trying to gather its start parameters from the user
 * folder and, once it has them all, runs the tunnel on that same thread. attemptSetup reads the
 * certificate, the key and the configuration in that order and stops at the first failure.
 * setupTunnel loops over it and pauses in the tunnel's Wait between tries, so the folder function
 * is asked afresh on every round.
 */
#include "deamons/backtunnel/setup.h"

#include <optional>
#include <utility>

#include "conf/config.h"
#include "log/log.h"
#include "platform/files.h"
#include "protocol/tls.h"

namespace revozad::backtunnel {

namespace {

// Everything RunTunnel needs, gathered so that an attempt yields either all four values or none.
struct TunnelParams {
  std::string serverIP;
  std::string serverPort;
  std::string authToken;
  protocol::KeyPair cert;
};

// A file of the user folder; a bare name (the working folder) while the
// folder is not known.
std::string InFolder(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Each failure is logged with its reason and gives nullopt, so the caller only has to retry; after
// the first failure the remaining files are not read.
std::optional<TunnelParams> attemptSetup(const std::string& folder) {
  auto certPEM = platform::ReadWholeFile(InFolder(folder, "cert.pem"));
  if (!certPEM) {
    log::Errorf("Could not read cert file: {}", certPEM.error());
    return std::nullopt;
  }
  auto keyPEM = platform::ReadWholeFile(InFolder(folder, "key.pem"));
  if (!keyPEM) {
    log::Errorf("Could not read key file: {}", keyPEM.error());
    return std::nullopt;
  }
  auto cert = protocol::KeyPair::FromPEM(*certPEM, *keyPEM);
  if (!cert) {
    log::Errorf("Could not parse tls certificates: {}", cert.error());
    return std::nullopt;
  }
  auto config = conf::LoadConfig(InFolder(folder, "Files.conf"));
  if (!config) {
    log::Errorf("Could not load config: {}", config.error());
    return std::nullopt;
  }
  return TunnelParams{config->ServerIP, config->ServerPort, config->AuthToken, std::move(*cert)};
}

}  // namespace

std::unique_ptr<Tunnel> setupTunnel(UserFolder userFolder, Options options) {
  auto tunnel = std::make_unique<Tunnel>(std::move(options));
  // The lambda captures a raw pointer because the unique_ptr itself is handed back to the caller.
  Tunnel* t = tunnel.get();
  t->Go([t, userFolder = std::move(userFolder)] {
    for (;;) {
      // An empty UserFolder function counts as an empty folder, so the files are then looked for
      // in the working folder.
      if (auto params = attemptSetup(userFolder ? userFolder() : std::string())) {
        // The parameters stay fixed from here on: a later login elsewhere
        // does not move the tunnel.
        t->RunTunnel(params->serverIP, params->serverPort, params->authToken, params->cert);
        return;
      }
      // A false answer from Wait ends the thread without ever running the tunnel.
      if (!t->Wait(t->options().timing.setupRetry)) return;
    }
  });
  return tunnel;
}

}  // namespace revozad::backtunnel

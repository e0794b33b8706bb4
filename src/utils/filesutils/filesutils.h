// The agent's account calls: logging a user in (which yields the user's
// installation configuration), creating a repository on the backup server,
// and marking a repository for a full rescan on the account server.
#pragma once

#include <string>

#include "conf/config.h"
#include "errors/errors.h"
#include "utils/filesutils/https.h"

namespace revozad::filesutils {

struct LoginResult {
  conf::Config Config;
  std::string CertPEM;  // the login client identity, stored by the caller as the
  std::string KeyPEM;   // user's "cert.pem" and "key.pem"
};

// Logs `login` in at the login server serverIP:serverPort, presenting the
// installation's login client identity and verifying the server against the
// installation's server trust anchors.
Result<LoginResult> Login(const std::string& login, const std::string& password,
                          const std::string& serverIP, const std::string& serverPort);

// Creates a repository named `repoName` on the backup server of `config`,
// authenticating with the user's "cert.pem"/"key.pem" from `installPath` and
// the token. Returns the repository identifier the server assigned.
Result<std::string> NewRepository(const std::string& repoName, const std::string& installPath,
                                  const conf::Config& config);

// Tells the account server that repository `repoId` finished a clean scan.
Error MarkFullScan(const std::string& repoId, const conf::Config& config);

}  // namespace revozad::filesutils

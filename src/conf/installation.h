// The installation settings: what this installation needs to reach its
// servers and that must not be built into the program (the login client
// identity, the trust anchors, the watchdog's account host). They are read
// from "installation.json" in the working folder, which is the executable's.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::conf {

inline constexpr std::string_view kInstallationFile = "installation.json";

struct Installation {
  // Paths, already resolved against the settings file's folder.
  std::string LoginClientCert;      // "login_client_cert"
  std::string LoginClientKey;       // "login_client_key"
  std::string ServerTrustAnchors;   // "server_trust_anchors"; empty: the system store
  std::string AccountTrustAnchors;  // "account_trust_anchors"; empty: the system store
  std::string DefaultAccountHost;   // "default_account_host", a host name, not a path
};

// The file the settings are read from; "installation.json" (relative to the
// working folder) unless a test or tool points elsewhere.
void SetInstallationPath(std::string path);
std::string InstallationPath();

// Reads the settings file. Errors name the file.
Result<Installation> LoadInstallation();
Result<Installation> LoadInstallationFrom(const std::string& path);

// The PEM text of a trust-anchor bundle; empty text for an empty path (the
// system store). Errors name the file.
Result<std::string> ReadTrustAnchors(const std::string& path);

// The login client identity as PEM texts. Errors name the missing file.
struct Identity {
  std::string CertPEM;
  std::string KeyPEM;
};
Result<Identity> ReadLoginIdentity(const Installation& settings);

}  // namespace revozad::conf

// The server's own small PKI: an authority, the server certificate it signs
// for the loopback names, and the login client identity that agents present
// (and that LOGIN hands back). All as PEM text; keys in PKCS#8 form.
#pragma once

#include <string>
#include <vector>

#include "errors/errors.h"

namespace revozad::backupserver {

struct PKI {
  std::string caCert;      // anchor for client certificates, and for agents to trust the server
  std::string serverCert;  // for 127.0.0.1, ::1, localhost and any extra names
  std::string serverKey;
  std::string clientCert;  // the login client identity
  std::string clientKey;   // PKCS#8, RSA
};

// File names inside a PKI folder.
inline constexpr const char* kCAFile = "ca.pem";
inline constexpr const char* kServerCertFile = "server.pem";
inline constexpr const char* kServerKeyFile = "server-key.pem";
inline constexpr const char* kClientCertFile = "client.pem";
inline constexpr const char* kClientKeyFile = "client-key.pem";

// A fresh PKI valid for ten years. `extraNames` adds host names or IP
// addresses to the server certificate.
Result<PKI> GeneratePKI(const std::vector<std::string>& extraNames = {});

// Writes the five files into `dir` (created when missing); keys owner-only.
Error WritePKI(const PKI& pki, const std::string& dir);
Result<PKI> LoadPKI(const std::string& dir);

}  // namespace revozad::backupserver

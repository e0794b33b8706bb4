// A throw-away PKI made at test time: certificate authorities and the
// certificates they issue, as PEM text. Keys are EC P-256 in PKCS#8 form.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace revozad::testutil {

struct Credentials {
  std::string certPEM;
  std::string keyPEM;  // PKCS#8, unencrypted
};

struct CertProfile {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool client = false;  // extended key usage clientAuth instead of serverAuth
  // The validity window relative to now.
  std::chrono::seconds notBefore = std::chrono::hours(-1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

class TestCA {
 public:
  // A self-signed authority.
  static Result<TestCA> Create(const std::string& commonName);

  const std::string& CertPEM() const;
  // A leaf certificate signed by this authority.
  Result<Credentials> Issue(const CertProfile& profile) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The usual set for connection tests.
struct TestPKI {
  std::string caPEM;
  Credentials server;           // by the CA, for 127.0.0.1, ::1 and localhost
  Credentials client;           // by the CA, for client authentication
  std::string foreignCaPEM;     // an unrelated authority
  Credentials foreignServer;    // by the foreign CA, same names as `server`
  Credentials foreignClient;    // by the foreign CA, for client authentication
  Credentials wrongNameServer;  // by the CA, for "other.invalid" only
  Credentials expiredServer;    // by the CA, same names, validity over yesterday
};

Result<TestPKI> MakeTestPKI();

}  // namespace revozad::testutil

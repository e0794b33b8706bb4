/*
 * Builds a throw-away certificate authority and the leaf certificates it signs with OpenSSL,
 * handing both back as PEM text. TestCA::Create makes a P-256 key and a self-signed CA certificate
 * and keeps them in a shared Impl. Issue makes a fresh key per leaf, builds the certificate with
 * MakeCert, adds extensions with AddExtension, signs it with the CA key and exports certificate
 * and key. Extensions need the public key already set, and signing comes last because any later
 * change would void the signature. MakeTestPKI issues the fixed set that connection tests use,
 * from two unrelated authorities.
 */
#include "testutil/pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace revozad::testutil {

// Owns the CA's OpenSSL key and certificate and frees both, so an early return from Create after
// the key is made still releases it. Copies are deleted and TestCA holds it through a shared_ptr,
// so copies of a TestCA sign with the same key.
struct TestCA::Impl {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Drains the whole OpenSSL error queue into one message, joining reasons with "; ", so stale
// errors cannot turn up in the next failure; with an empty queue the text ends after the colon.
Error Failed(std::string_view what) {
  std::string reasons;
  while (unsigned long e = ERR_get_error()) {
    if (!reasons.empty()) reasons += "; ";
    const char* r = ERR_reason_error_string(e);
    reasons += r != nullptr ? r : "unknown";
  }
  return Error::Format("test pki: {}: {}", what, reasons);
}

Result<std::string> CertToPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return Unexpected(Failed("certificate PEM"));
  char* data = nullptr;
  // The pointer and length refer to the BIO's own buffer, so the bytes are copied into the string
  // before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> KeyToPKCS8(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // PEM_write_bio_PrivateKey writes the PKCS#8 "PRIVATE KEY" form.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Unexpected(Failed("key PEM"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Error AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject both go into the context: "hash" for the subject key identifier reads the
  // subject's public key, and "keyid:always" for the authority key identifier reads the issuer's
  // subject key identifier and fails if there is none.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Failed(fmt::format("extension {}", value));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : Failed("add extension");
}

// An unsigned certificate for `key`, issued by `issuer` (itself when null).
Result<CertPtr> MakeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                         std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) return Unexpected(Failed("new certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit of the first byte keeps the 64-bit serial from reading as negative in
  // DER.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Each bound is now plus the given seconds, so a negative notBefore backdates the certificate
  // and a negative notAfter makes it already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfter.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("revozad tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

Error Sign(X509* cert, EVP_PKEY* key) {
  return X509_sign(cert, key, EVP_sha256()) > 0 ? Error() : Failed("sign");
}

}  // namespace

Result<TestCA> TestCA::Create(const std::string& commonName) {
  auto impl = std::make_shared<Impl>();
  impl->key = EVP_EC_gen("P-256");
  if (impl->key == nullptr) return Unexpected(Failed("CA key"));
  auto cert = MakeCert(impl->key, commonName, nullptr, std::chrono::hours(-24),
                       std::chrono::hours(24 * 30));
  if (!cert) return Unexpected(cert.error());
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (Error err = AddExtension(cert->get(), cert->get(), nid, value)) return Unexpected(err);
  }
  if (Error err = Sign(cert->get(), impl->key)) return Unexpected(err);
  auto pem = CertToPEM(cert->get());
  if (!pem) return Unexpected(pem.error());
  impl->pem = std::move(*pem);
  // The certificate moves into Impl only after every step succeeded; until then the CertPtr frees
  // it on each early return.
  impl->cert = cert->release();
  TestCA ca;
  ca.impl_ = std::move(impl);
  return ca;
}

const std::string& TestCA::CertPEM() const { return impl_->pem; }

Result<Credentials> TestCA::Issue(const CertProfile& profile) const {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return Unexpected(Failed("key"));
  auto cert = MakeCert(key.get(), profile.commonName, impl_->cert, profile.notBefore, profile.notAfter);
  if (!cert) return Unexpected(cert.error());

  std::string san;
  for (const auto& dns : profile.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : profile.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  // A leaf is not a CA, may only sign, and gets exactly one extended key usage chosen by
  // profile.client; the authority key identifier links it to the subject key identifier that
  // Create put on the CA.
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, profile.client ? "clientAuth" : "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    if (Error err = AddExtension(cert->get(), impl_->cert, nid, value)) return Unexpected(err);
  }
  if (Error err = Sign(cert->get(), impl_->key)) return Unexpected(err);

  Credentials out;
  auto certPEM = CertToPEM(cert->get());
  if (!certPEM) return Unexpected(certPEM.error());
  auto keyPEM = KeyToPKCS8(key.get());
  if (!keyPEM) return Unexpected(keyPEM.error());
  out.certPEM = std::move(*certPEM);
  out.keyPEM = std::move(*keyPEM);
  return out;
}

// The foreign CA issues from the same profiles, so a test can swap in a certificate that differs
// only in who signed it.
Result<TestPKI> MakeTestPKI() {
  auto ca = TestCA::Create("revozad test CA");
  if (!ca) return Unexpected(ca.error());
  auto foreign = TestCA::Create("revozad foreign CA");
  if (!foreign) return Unexpected(foreign.error());

  CertProfile server;
  server.commonName = "localhost";
  server.dnsNames = {"localhost"};
  server.ipAddresses = {"127.0.0.1", "::1"};
  CertProfile client;
  client.commonName = "revozad test client";
  client.client = true;
  CertProfile wrongName;
  wrongName.commonName = "other.invalid";
  wrongName.dnsNames = {"other.invalid"};
  // Copies the server profile so the expired certificate carries the same names, with a window
  // that ended a day ago.
  CertProfile expired = server;
  expired.notBefore = std::chrono::hours(-48);
  expired.notAfter = std::chrono::hours(-24);

  TestPKI pki;
  pki.caPEM = ca->CertPEM();
  pki.foreignCaPEM = foreign->CertPEM();
  // Each job points at locals of this function that outlive the loop; &*ca reaches the TestCA
  // inside the Result.
  struct Job {
    const TestCA* ca;
    const CertProfile* profile;
    Credentials* out;
  };
  for (const Job& job :
       {Job{&*ca, &server, &pki.server}, Job{&*ca, &client, &pki.client},
        Job{&*foreign, &server, &pki.foreignServer}, Job{&*foreign, &client, &pki.foreignClient},
        Job{&*ca, &wrongName, &pki.wrongNameServer}, Job{&*ca, &expired, &pki.expiredServer}}) {
    auto creds = job.ca->Issue(*job.profile);
    if (!creds) return Unexpected(creds.error());
    *job.out = std::move(*creds);
  }
  return pki;
}

}  // namespace revozad::testutil

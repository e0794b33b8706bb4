/*
 * Builds and stores a small OpenSSL PKI. A self-signed P-256 authority signs a P-256 server
 * certificate for the loopback names plus any extra names, and an RSA-2048 client certificate.
 * MakeCert assembles each certificate, using AddExt for its extensions and OpenSSLError to turn
 * the OpenSSL error queue into an Error. GeneratePKI must make the authority first, because the
 * other two certificates take its certificate and key as issuer; the ToPEM overloads then turn all
 * five objects into text. WritePKI and LoadPKI move that text to and from five files whose names
 * come from pki.h.
 */
#include "pki.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/files.h"

namespace revozad::backupserver {

namespace {

// Ten years counted as 365-day years: 10 * 365 * 24 * 3600 = 315,360,000 seconds.
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

// The overloads let each unique_ptr alias below release its object through the matching OpenSSL
// free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free>;

// Takes the earliest queued error code, or "unknown error" when the queue is empty. It then clears
// the queue so stale entries cannot be reported with a later failure.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::Format("pki: {}: {}", what, buf);
}

bool IsIPAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

Error AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting both issuer and subject lets values such as "hash" and "keyid:always" be worked out
  // from the right certificates. The extension is added last (index -1), and the local object is
  // freed when the function returns.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSSLError("extension " + value);
  return {};
}

// Each field holds OpenSSL's X509v3 configuration text; MakeCert skips any field that is empty.
struct Extensions {
  std::string basic;
  std::string keyUsage;
  std::string extKeyUsage;  // empty for none
  std::string altNames;     // empty for none
};

// A certificate for `key` named `cn`, signed by `issuerKey` (self-signed when
// `issuer` is null).
Result<CertPtr> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                         const Extensions& ext) {
  CertPtr cert(X509_new());
  if (!cert) return Unexpected(OpenSSLError("new certificate"));
  // The value 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 127 random bits with no top bit forced, so the serial is positive and below 2^127.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Unexpected(OpenSSLError("serial"));
  }
  // notBefore is one hour in the past, so a peer whose clock is up to an hour behind still accepts
  // the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("revozad reference server"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a self-signed certificate the signer is the certificate itself, so the authority's issuer
  // name equals its own subject.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (X509_set_pubkey(cert.get(), key) != 1) return Unexpected(OpenSSLError("public key"));

  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, ext.basic}, std::pair{NID_key_usage, ext.keyUsage},
        std::pair{NID_ext_key_usage, ext.extKeyUsage},
        std::pair{NID_subject_alt_name, ext.altNames},
        std::pair{NID_subject_key_identifier, std::string("hash")}}) {
    // A subject key identifier ("hash") goes on every certificate; the other four are added only
    // when given.
    if (value.empty()) continue;
    if (Error err = AddExt(cert.get(), signer, nid, value)) return Unexpected(err);
  }
  if (issuer != nullptr) {
    // "keyid:always" needs the issuer's subject key identifier, which the authority got from the
    // loop above when it was made.
    if (Error err = AddExt(cert.get(), issuer, NID_authority_key_identifier, "keyid:always")) {
      return Unexpected(err);
    }
  }
  // X509_sign returns the signature size, or 0 on failure. The authority signs itself with its own
  // key, passed in as issuerKey.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return Unexpected(OpenSSLError("sign"));
  return cert;
}

Result<std::string> ToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Unexpected(OpenSSLError("PEM"));
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into a string before bio frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// PKCS#8 ("BEGIN PRIVATE KEY"), unencrypted.
Result<std::string> ToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Unexpected(OpenSSLError("PEM key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<PKI> GeneratePKI(const std::vector<std::string>& extraNames) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  // The login identity is an RSA key, the form agents are installed with.
  KeyPtr clientKey(EVP_RSA_gen(2048));
  // All three keys are checked together; OpenSSLError reports whichever failure was queued first.
  if (!caKey || !serverKey || !clientKey) return Unexpected(OpenSSLError("key generation"));

  auto ca = MakeCert(caKey.get(), "revozad reference CA", nullptr, caKey.get(),
                     {"critical,CA:TRUE,pathlen:0", "critical,keyCertSign,cRLSign", "", ""});
  if (!ca) return Unexpected(ca.error());

  std::string alt = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& name : extraNames) alt += (IsIPAddress(name) ? ",IP:" : ",DNS:") + name;
  auto server = MakeCert(
      serverKey.get(), "revozad reference server", ca->get(), caKey.get(),
      {"critical,CA:FALSE", "critical,digitalSignature,keyEncipherment", "serverAuth", alt});
  if (!server) return Unexpected(server.error());
  auto client = MakeCert(
      clientKey.get(), "revozad login client", ca->get(), caKey.get(),
      {"critical,CA:FALSE", "critical,digitalSignature,keyEncipherment", "clientAuth", ""});
  if (!client) return Unexpected(client.error());

  PKI pki;
  // All five ToPEM calls run while the list is built; the first failure in list order is returned.
  for (auto [out, pem] :
       {std::pair{&pki.caCert, ToPEM(ca->get())}, std::pair{&pki.serverCert, ToPEM(server->get())},
        std::pair{&pki.serverKey, ToPEM(serverKey.get())},
        std::pair{&pki.clientCert, ToPEM(client->get())},
        std::pair{&pki.clientKey, ToPEM(clientKey.get())}}) {
    if (!pem) return Unexpected(pem.error());
    *out = std::move(*pem);
  }
  return pki;
}

Error WritePKI(const PKI& pki, const std::string& dir) {
  std::error_code ec;
  // create_directories reports no error when the folder already exists, so writing into an
  // existing folder works.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::FromCode(ec, "create " + dir);
  struct Item {
    const char* name;
    const std::string* text;
    bool secret;
  };
  for (const Item& item :
       {Item{kCAFile, &pki.caCert, false}, Item{kServerCertFile, &pki.serverCert, false},
        Item{kServerKeyFile, &pki.serverKey, true}, Item{kClientCertFile, &pki.clientCert, false},
        Item{kClientKeyFile, &pki.clientKey, true}}) {
    std::string path = dir + "/" + item.name;
    // Only the two key files are opened with owner-only permissions.
    auto file = platform::OpenWritable(path, {.owner_only = item.secret});
    if (!file) return file.error();
    Error err = (*file)->Write(*item.text);
    // The file is closed even after a failed write; a close error is reported only when the write
    // itself succeeded.
    if (Error closeErr = (*file)->Close(); !err) err = closeErr;
    if (err) return err;
  }
  return {};
}

Result<PKI> LoadPKI(const std::string& dir) {
  PKI pki;
  for (auto [name, out] :
       {std::pair{kCAFile, &pki.caCert}, std::pair{kServerCertFile, &pki.serverCert},
        std::pair{kServerKeyFile, &pki.serverKey}, std::pair{kClientCertFile, &pki.clientCert},
        std::pair{kClientKeyFile, &pki.clientKey}}) {
    // Reading stops at the first file that cannot be read. The text is not parsed here; Start
    // parses the server certificate and key later.
    auto text = platform::ReadWholeFile(dir + "/" + name);
    if (!text) return Unexpected(text.error());
    *out = std::move(*text);
  }
  return pki;
}

}  // namespace revozad::backupserver

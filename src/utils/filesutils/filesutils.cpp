/*
 * Carries out the agent's account calls. Login reads the installation settings and login identity,
 * opens TLS to the address the user gave, sends one LOGIN request and returns the reply's
 * configuration with the installation's own identity. NewRepository loads the user's key pair from
 * the install folder, connects with the token and sends CREATE_REPOSITORY. MarkFullScan posts JSON
 * to the account server over HTTPS. Each wire connection is closed before its reply is checked.
 */
#include "utils/filesutils/filesutils.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "conf/installation.h"
#include "log/log.h"
#include "platform/files.h"
#include "protocol/connection.h"
#include "protocol/messages.h"
#include "protocol/tls.h"
#include "protocol/tracked_conn.h"
#include "utils/fakedir/fakedir.h"

namespace revozad::filesutils {

namespace {

const Error errNoSSLInformation = Error::New("No SSL information send");

// Verification for both the login and the backup server uses the installation's server trust
// anchors; the other connect options keep their defaults.
Result<protocol::ConnectOptions> serverConnectOptions(const conf::Installation& settings) {
  auto anchors = conf::ReadTrustAnchors(settings.ServerTrustAnchors);
  if (!anchors) return Unexpected(anchors.error());
  protocol::ConnectOptions options;
  options.trustAnchorsPEM = std::move(*anchors);
  return options;
}

}  // namespace

Result<LoginResult> Login(const std::string& login, const std::string& password,
                          const std::string& serverIP, const std::string& serverPort) {
  log::Technical("Logging into {}:{}", serverIP, serverPort);

  auto settings = conf::LoadInstallation();
  if (!settings) return Unexpected(settings.error());
  auto identity = conf::ReadLoginIdentity(*settings);
  if (!identity) return Unexpected(identity.error());
  auto pair = protocol::KeyPair::FromPEM(identity->CertPEM, identity->KeyPEM);
  if (!pair) {
    // This failure is also printed to standard output and flushed before returning.
    std::fputs(fmt::format("Could not parse tls certificates: {}\n", pair.error()).c_str(), stdout);
    std::fflush(stdout);
    return Unexpected(pair.error());
  }
  // The login server is whatever the user typed: it is verified like the
  // backup server, against the installation's trust anchors.
  auto options = serverConnectOptions(*settings);
  if (!options) return Unexpected(options.error());

  auto stream = protocol::TLSClientConnect(serverIP, serverPort, *pair, *options);
  if (!stream) {
    return Unexpected(Error::Wrap("Could not establish a connection to {}:{} because: {}", serverIP,
                                  serverPort, stream.error()));
  }
  auto conn = protocol::NewTrackedConn(*stream, options->timing);

  Request req;
  req.set_msgtype(Request::LOGIN);
  req.mutable_logininformation()->set_login(login);
  req.mutable_logininformation()->set_password(password);
  auto res = conn->SendRequest(req);
  // Closed before the reply is inspected, so every later return leaves nothing open.
  conn->Close();
  if (!res) return Unexpected(Error::Wrap("Error while negotiating request: {}", res.error()));
  if (res->responsetype() != Response::OK) {
    // The response type goes out as its number; the tests expect LOGIN_ERROR to give "Login error
    // code 1".
    return Unexpected(Error::Format("Login error code {}", static_cast<int>(res->responsetype())));
  }
  auto config = conf::FromJSON(res->configuration());
  if (!config) return Unexpected(config.error());
  // Both fields must be present, yet their contents are not used: the identity returned is the one
  // read from the installation.
  if (!res->has_certstring() || !res->has_keystring()) return Unexpected(errNoSSLInformation);

  return LoginResult{std::move(*config), std::move(identity->CertPEM), std::move(identity->KeyPEM)};
}

Result<std::string> NewRepository(const std::string& repoName, const std::string& installPath,
                                  const conf::Config& config) {
  // The certificate and key are read before any network step, so a missing file fails with a
  // not-exist error without dialling.
  auto cert = platform::ReadWholeFile(fakedir::Join({installPath, "cert.pem"}));
  if (!cert) {
    log::Errorf("Could not read cert file: {}", cert.error());
    return Unexpected(cert.error());
  }
  auto key = platform::ReadWholeFile(fakedir::Join({installPath, "key.pem"}));
  if (!key) {
    log::Errorf("Could not read key file: {}", key.error());
    return Unexpected(key.error());
  }
  auto pair = protocol::KeyPair::FromPEM(*cert, *key);
  if (!pair) {
    log::Errorf("Could not parse tls certificates: {}", pair.error());
    return Unexpected(pair.error());
  }
  auto settings = conf::LoadInstallation();
  if (!settings) return Unexpected(settings.error());
  auto options = serverConnectOptions(*settings);
  if (!options) return Unexpected(options.error());

  // This connection also sends an AUTH request carrying the token before the CREATE_REPOSITORY
  // below, as the fake server in the tests records.
  auto conn = protocol::TimedEstablishConnection(config.ServerIP, config.ServerPort, *pair,
                                                 config.AuthToken, *options);
  if (!conn) {
    return Unexpected(Error::Wrap("Could not establish a connection to {}:{} because: {}",
                                  config.ServerIP, config.ServerPort, conn.error()));
  }
  Request req;
  req.set_msgtype(Request::CREATE_REPOSITORY);
  req.mutable_repository()->set_name(repoName);
  // The id is set explicitly to empty so the request carries the field, which the tests check with
  // has_id.
  req.mutable_repository()->set_id("");
  auto res = (*conn)->SendRequest(req);
  (*conn)->Close();
  if (!res) return Unexpected(Error::Wrap("Error while negotiating request: {}", res.error()));
  if (res->responsetype() != Response::OK) {
    return Unexpected(Error::Format("Error creating repository: {}", res->responsetype()));
  }
  return res->repository().id();
}

Error MarkFullScan(const std::string& repoId, const conf::Config& config) {
  std::string address = fmt::format("https://{}/api/last_backup", config.RestApiAddr);
  // Encoded as a JSON string: the same bytes for every ordinary identifier,
  // and a quote in one cannot break the document.
  std::string body = fmt::format(
      "{{\"repository\":{}}}",
      nlohmann::json(repoId).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto res = PostRequest(address, config.AuthToken, body);
  if (!res) return res.error();
  // Any status other than 200, other 2xx codes included, is reported as a failure.
  if (res->Status != 200) return Error::Format("Server error code: {}", res->Status);
  return {};
}

}  // namespace revozad::filesutils

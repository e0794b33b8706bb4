// The account server's HTTPS endpoints: every post is recorded (path, headers,
// body) and answered with a status that tests can set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace httplib {
class SSLServer;
}

namespace revozad::backupserver {

// The four endpoints agents post to.
inline constexpr const char* kAccountPaths[] = {"/api/support", "/api/last_backup", "/api/greylist",
                                                "/api/version"};

struct AccountPost {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The value of the first header named `name` (ignoring case), if any.
  const std::string* Header(std::string_view name) const;
};

class AccountServer {
 public:
  AccountServer();
  ~AccountServer();  // stops

  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  // Listens on host:port ("0" for any free port) with the certificate and
  // key given as PEM; returns once requests are being served.
  Error Start(const std::string& host, const std::string& port, const std::string& certPEM,
              const std::string& keyPEM);
  // Stops listening and joins the server's threads. Idempotent.
  void Stop();

  std::string Port() const;

  void SetStatus(int status);
  std::vector<AccountPost> Posts() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  int status_ = 200;                // guarded by mu_
  std::vector<AccountPost> posts_;  // guarded by mu_
};

}  // namespace revozad::backupserver

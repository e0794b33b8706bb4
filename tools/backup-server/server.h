// The reference backup server: the framed protocol over TLS with client
// certificates from its own authority, the login and repository requests,
// token authentication, block and file version storage, the keep-alive that
// steers agents, the back tunnel, and the account server's HTTPS endpoints on
// a second port. Tests start it in-process on an ephemeral loopback port; the
// program revozad-backup-server wraps it.
//
//   BackupServer server(options);
//   if (Error err = server.Start()) ...;
//   ... connect to 127.0.0.1:server.Port() ...
//   server.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account.h"
#include "conf/config.h"
#include "errors/errors.h"
#include "pki.h"
#include "platform/socket.h"
#include "protocol/messages.h"
#include "protocol/stream.h"
#include "protocol/tls.h"
#include "store.h"

namespace revozad::backupserver {

struct User {
  std::string login;
  std::string password;
  // Empty: the token stored for this login, or a new random one.
  std::string token;
};

// Reads users from JSON: [{"login": ..., "password": ..., "token": ...}, ...].
Result<std::vector<User>> ParseUsers(std::string_view json);

// The configuration template a server starts with when none is given.
conf::Config DefaultConfig();

// Answer an error to the nth request of a type (counted from when the rule
// was set).
struct ErrorFault {
  Request_RequestType type = Request_RequestType_KEEP_ALIVE;
  int nth = 1;
  Response_ResponseType answer = Response_ResponseType_SERVER_ERROR;
};

// Faults to inject. Counts run over all connections from the moment the
// faults are set; each cut and each error rule fires once.
struct Faults {
  // The connection that delivers the nth request frame is closed at once:
  // the request is neither handled nor answered.
  int cutAfterFrames = 0;
  // The nth answer is cut in its middle: its length and half its body are
  // written, then the connection is closed. The request was handled.
  int cutMidFrame = 0;
  // Every answer waits this long before it is written.
  std::chrono::milliseconds answerDelay{0};
  std::vector<ErrorFault> errors;
};

// Orders for a user's agent, delivered with the answer to the next
// KEEP_ALIVE from that user and then forgotten.
struct Orders {
  bool fullRescan = false;
  Response_SendLogsType sendLogs = Response_SendLogsType_NONE;
  // Send the configuration even when the agent's hash says it has it.
  bool pushConfig = false;
};

struct Options {
  std::string dataDir;
  PKI pki;
  std::vector<User> users;
  // The template of every user's configuration. Empty ServerIP/ServerPort
  // become this server's address, an empty RestApiAddr the account server's
  // "host:port" (with RestApiPort its port); AuthToken is the user's token.
  conf::Config config = DefaultConfig();
  // Answered to GET_THROTTLE; 0 means no limit.
  std::uint64_t maxBps = 0;

  std::string host = "127.0.0.1";
  std::string port = "0";
  // The address agents are told to use; empty means `host`.
  std::string publicHost;
  // The account endpoints; "" leaves them off.
  std::string accountPort = "0";

  // Deadline for each part of a frame once it has started.
  std::chrono::milliseconds ioDeadline{60000};
  // A connection without any frame for this long is closed.
  std::chrono::milliseconds idleTimeout{600000};
  // Agents drop a tunnel that stays silent for a minute, so idle tunnels get
  // a KEEP_ALIVE this often.
  std::chrono::milliseconds tunnelKeepAlive{20000};
  // How long a tunnel operation waits for the agent's answer.
  std::chrono::milliseconds tunnelTimeout{30000};
  // Entries kept in the request log.
  std::size_t requestLogLimit = 100000;

  Faults faults;
};

// One request as the server saw it. Secrets (token, password) are left out.
struct LoggedRequest {
  std::uint64_t connection = 0;
  std::string user;  // login once the connection is authenticated
  Request_RequestType type = Request_RequestType_NOTIFICATION;
  std::optional<Response_ResponseType> answer;  // none when cut before answering
  bool cut = false;                             // the connection was cut here
  std::string repoId;
  std::string path;
  std::string blockHash;
  bool blockExists = false;  // the BLOCK_EXISTS result
  std::string configHash;    // sent with KEEP_ALIVE
  bool configSent = false;   // the answer carried a configuration
  std::string reason;        // why a request was refused
};

class BackupServer {
 public:
  explicit BackupServer(Options options);
  ~BackupServer();  // Stop

  BackupServer(const BackupServer&) = delete;
  BackupServer& operator=(const BackupServer&) = delete;

  // Opens the store, listens on both ports and starts serving.
  Error Start();
  // Closes every connection and joins every thread. Idempotent.
  void Stop();

  std::string Port() const;
  std::string AccountPort() const;  // "" when the account endpoints are off

  // The configuration text a user's agent receives, and its MD5 (what the
  // agent sends back as configHash once it has applied it).
  Result<std::string> ConfigText(const std::string& login) const;
  Result<std::string> ConfigHash(const std::string& login) const;
  // The user's token (from the options or the store).
  Result<std::string> Token(const std::string& login) const;

  // Live settings.
  void SetConfig(conf::Config config);
  void SetThrottle(std::uint64_t maxBps);
  void SetFaults(Faults faults);
  void Order(const std::string& login, Orders orders);
  void SetAccountStatus(int status);

  // Observations.
  std::vector<LoggedRequest> Requests() const;
  std::vector<AccountPost> AccountPosts() const;
  std::size_t OpenConnections() const;
  // Connections whose TLS handshake failed (wrong or missing certificate).
  std::uint64_t FailedHandshakes() const;
  // Offered tunnels still open; of one user when `login` is not empty.
  std::size_t Tunnels(const std::string& login = "") const;

  // Sends `request` over the newest open tunnel (of `login`, or of anyone
  // when empty) and returns the agent's answer, waiting at most the tunnel
  // time-out. A late answer is dropped, never taken for a later request's.
  Result<Response> TunnelRequest(const Request& request, const std::string& login = "");
  // Sends one REVERSE_TUNNEL request with `httpRequest` over the newest open
  // tunnel (of `login`, or of anyone when empty) and returns the HTTP reply
  // the agent sent back.
  Result<std::string> ReverseTunnel(std::string_view httpRequest, const std::string& login = "");
  // Sends a KEEP_ALIVE over that tunnel and checks that OK comes back.
  Error TunnelKeepAlive(const std::string& login = "");

  // Direct access to what is stored.
  Result<std::vector<StoredFile>> Files(const std::string& repoId) const;
  Result<RestoreStats> Restore(const std::string& repoId, const std::string& outDir) const;

 private:
  struct Session;
  struct Tunnel;
  struct UserEntry {
    std::string password;
    std::string token;
  };

  void acceptLoop();
  void serve(std::shared_ptr<Session> session);
  Response handle(Session& session, const Request& request, LoggedRequest& entry);
  Response handleLogin(const Request& request, LoggedRequest& entry);
  Response handleKeepAlive(Session& session, const Request& request, LoggedRequest& entry);
  Response handleFile(Session& session, const Request& request, LoggedRequest& entry);
  void serveTunnel(Session& session);
  Result<Response> tunnelExchange(const std::string& login, const Request& request);
  std::shared_ptr<Tunnel> newestTunnel(const std::string& login) const;
  void record(LoggedRequest entry);
  Result<std::string> configTextLocked(const std::string& login) const;
  // Sleeps up to `d`; returns early (false) when the server stops.
  bool pause(std::chrono::milliseconds d);
  // The fault decisions for one frame or answer.
  bool takeCut();
  bool takeMidCut();
  std::optional<Response_ResponseType> takeError(Request_RequestType type);

  // Constant after construction (Start fills the users' tokens and ports).
  Options opts_;
  protocol::KeyPair serverCert_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<platform::Listener> listener_;
  std::unique_ptr<AccountServer> account_;
  std::string port_;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes pauses and tunnels on Stop or tunnel changes
  // Guarded by mu_.
  bool started_ = false;
  bool stopping_ = false;
  std::map<std::string, UserEntry> users_;
  conf::Config config_;
  std::uint64_t maxBps_ = 0;
  std::map<std::string, Orders> orders_;
  std::list<std::shared_ptr<Session>> sessions_;
  std::list<std::shared_ptr<Tunnel>> tunnels_;
  std::deque<LoggedRequest> requests_;
  std::uint64_t nextSession_ = 1;
  std::uint64_t failedHandshakes_ = 0;

  std::mutex faultMu_;
  // Guarded by faultMu_.
  Faults faults_;
  int framesSeen_ = 0;
  int answersSent_ = 0;
  std::map<int, int> typeCounts_;
};

}  // namespace revozad::backupserver

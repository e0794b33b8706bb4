// The agent's local REST API. The desktop interface calls it to log in,
// register, pause and resume repositories, browse folders and read status;
// the backup server reaches it through the back tunnel. The server owns the
// repository registry and the running engines, one per registered
// repository, which live for the rest of the process once started.
//
//   CRestServer server({.host = "127.0.0.1", .port = 56001, ...});
//   if (Error fatal = server.Run()) ...;  // returns when serving stops
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "deamons/gincrest/engine.h"
#include "deamons/gincrest/registry.h"
#include "errors/errors.h"
#include "utils/filesutils/filesutils.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace revozad::gincrest {

// The base configuration folder, relative to the working folder.
inline constexpr std::string_view kBaseFolder = ".Varnel";
// How long the stop endpoint waits after telling the companion to quit.
inline constexpr std::chrono::milliseconds kStopWait{1500};
// How long it tries to reach the companion.
inline constexpr std::chrono::milliseconds kCompanionDialTimeout{1000};
inline constexpr std::string_view kQuitMessage = "QUIT\n";
// Request bodies beyond this are refused; forms are small.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

struct Timing {
  std::chrono::milliseconds stopWait = kStopWait;
  std::chrono::milliseconds companionDialTimeout = kCompanionDialTimeout;
};

using LoginFn = std::function<Result<filesutils::LoginResult>(
    const std::string& login, const std::string& password, const std::string& serverIP,
    const std::string& serverPort)>;
using NewRepositoryFn = std::function<Result<std::string>(
    const std::string& repoName, const std::string& installPath, const conf::Config& config)>;
using RootsFn = std::function<std::optional<std::vector<std::string>>()>;

class CRestServer;

struct Options {
  // Where to listen; port 0 picks a free port (see Port()).
  std::string host;
  int port = 0;
  // The companion process told to quit by the stop endpoint.
  std::string companionHost;
  std::string companionPort;
  std::string baseFolder = std::string(kBaseFolder);
  Timing timing;
  // Empty members use the production parts: the backup engine, the account
  // calls, the file system layer's drive roots, and ending the process with
  // code 0.
  EngineFactory newEngine;
  LoginFn login;
  NewRepositoryFn newRepository;
  RootsFn roots;
  std::function<void()> exitProcess;
  // The back tunnel set-up, started once the registry is loaded; empty: none.
  std::function<void(CRestServer&)> startTunnel;
};

class CRestServer {
 public:
  explicit CRestServer(Options options);
  // Stops serving, then stops every engine and waits for its thread.
  ~CRestServer();
  CRestServer(const CRestServer&) = delete;
  CRestServer& operator=(const CRestServer&) = delete;

  // The server task: creates the base folder, loads the registry and starts
  // its repositories, starts the tunnel set-up and serves until Stop. A
  // failure to listen is logged and ends the task without an error; the
  // returned error is a fatal one ("Unrecoverable ..."), which should end
  // the process.
  Error Run();
  // Ends serving (tests); idempotent.
  void Stop();
  // The port listened on; 0 until listening.
  int Port() const { return port_.load(); }

  // ---- used by the endpoints; public for tests ----

  // Loads the registry and starts its repositories. An error is fatal.
  Error setup();
  Error startRepo(const std::string& id, const std::string& path, const std::string& status);
  Error pauseRepo(const std::string& id);
  Error resumeRepo(const std::string& id);
  FilesConfig& Registry() { return registry_; }
  // The running engine of a repository, or none.
  std::shared_ptr<EngineControl> Engine(const std::string& id) const;

 private:
  using Handler = void (CRestServer::*)(const httplib::Request&, httplib::Response&);

  void buildRouter();
  Result<conf::Config> loadUserConfig() const;

  // Endpoints.
  void login(const httplib::Request& req, httplib::Response& res);
  void key(const httplib::Request& req, httplib::Response& res);
  void add(const httplib::Request& req, httplib::Response& res);
  void pause(const httplib::Request& req, httplib::Response& res);
  void resume(const httplib::Request& req, httplib::Response& res);
  void setGreylist(const httplib::Request& req, httplib::Response& res);
  void getGreylist(const httplib::Request& req, httplib::Response& res);
  void uploaded(const httplib::Request& req, httplib::Response& res);
  void toUpload(const httplib::Request& req, httplib::Response& res);
  void status(const httplib::Request& req, httplib::Response& res);
  void logs(const httplib::Request& req, httplib::Response& res);
  void lastMods(const httplib::Request& req, httplib::Response& res);
  void migrateConfigDir(const httplib::Request& req, httplib::Response& res);
  void protectionHash(const httplib::Request& req, httplib::Response& res);
  void files(const httplib::Request& req, httplib::Response& res);
  void roots(const httplib::Request& req, httplib::Response& res);
  void serviceStop(const httplib::Request& req, httplib::Response& res);
  void whoIs(const httplib::Request& req, httplib::Response& res);
  void writeLogs(const httplib::Request& req, httplib::Response& res);

  // Steps 1 to 4 of both greylist endpoints: the engine when the password
  // matches and the repository runs, none after answering.
  std::shared_ptr<EngineControl> greylistAccess(const std::string& id, const std::string& cpass,
                                                httplib::Response& res);

  // Constant after construction.
  const Options opts_;
  std::unique_ptr<httplib::Server> http_;

  FilesConfig registry_;  // locks itself

  mutable std::mutex clientsLock_;
  std::map<std::string, std::shared_ptr<EngineControl>> clients_;  // guarded by clientsLock_
  std::vector<std::thread> engineThreads_;                         // guarded by clientsLock_

  std::atomic<int> port_{0};
  std::mutex runLock_;
  std::condition_variable runDone_;
  bool stopped_ = false;  // guarded by runLock_
  bool running_ = false;  // Run is active; guarded by runLock_
};

}  // namespace revozad::gincrest

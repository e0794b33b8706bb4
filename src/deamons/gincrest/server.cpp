/*
 * Runs the agent's local HTTP control server and the engines it starts for registered
 * repositories. Construction fills unset Options functions with defaults and registers the routes.
 * Run makes the base folder, calls setup to load the registry and start one engine thread per
 * repository, optionally starts the tunnel, then binds and serves until stopped. Stop may be
 * called from another thread and repeats the library's stop until Run has finished. The destructor
 * then stops every engine and joins its thread; clients_ and engineThreads_ are guarded by
 * clientsLock_, running_ and stopped_ by runLock_.
 */
#include "deamons/gincrest/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "deamons/gincrest/folders.h"
#include "deamons/gincrest/guard.h"
#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "platform/files.h"
#include "utils/crypt/crypt.h"
#include "utils/fakedir/fakedir.h"
#include "utils/fs/fs.h"

namespace revozad::gincrest {
namespace {

const Error errAlreadyRegistered = Error::New("Client was already registered");
const Error errNotRunning = Error::New("Client was not running");

constexpr const char* kConfigFileName = "Files.conf";

// Flushes every C stream, then ends the process with status 0 without running destructors or
// atexit handlers.
void exitNow() {
  std::fflush(nullptr);
  std::_Exit(0);
}

// Each unset function gets its default, so the rest of the server calls them without null checks.
Options withDefaults(Options o) {
  if (!o.newEngine) o.newEngine = NewSingleClientEngine;
  if (!o.login) o.login = filesutils::Login;
  if (!o.newRepository) o.newRepository = filesutils::NewRepository;
  if (!o.roots) o.roots = fs::GetRoots;
  if (!o.exitProcess) o.exitProcess = exitNow;
  return o;
}

void refuse(httplib::Response& res, std::string_view why) {
  res.status = 403;
  // `why` is placed inside the quotes as it is, so it must not contain quotes or backslashes.
  res.set_content(fmt::format("{{\"error\":\"{}\"}}", why), "application/json; charset=utf-8");
}

}  // namespace

CRestServer::CRestServer(Options options)
    : opts_(withDefaults(std::move(options))),
      http_(std::make_unique<httplib::Server>()),
      registry_(opts_.baseFolder) {
  buildRouter();
}

// Threads are taken and engines copied under clientsLock_, then stopped and joined after it is
// released, so the lock is not held while waiting for engine threads to end.
CRestServer::~CRestServer() {
  Stop();
  std::vector<std::thread> threads;
  std::map<std::string, std::shared_ptr<EngineControl>> engines;
  {
    std::lock_guard lock(clientsLock_);
    threads.swap(engineThreads_);
    engines = clients_;
  }
  for (auto& [id, engine] : engines) engine->Stop();
  for (std::thread& t : threads) t.join();
}

void CRestServer::buildRouter() {
  httplib::Server& s = *http_;
  s.set_payload_max_length(kMaxBodyBytes);

  // Requests that a web page made the browser send are refused before
  // anything else happens: a Host naming another machine (a rebound DNS
  // name) or an Origin of another site. The desktop interface and the
  // tunnel send neither.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Two or more Host headers are refused outright; a request with no Host header at all passes
    // this check.
    if (req.get_header_value_count("Host") > 1 ||
        (req.has_header("Host") && !IsLoopbackHost(req.get_header_value("Host")))) {
      refuse(res, "Request refused: the Host header does not name this machine");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.get_header_value_count("Origin") > 1 ||
        (req.has_header("Origin") && !IsLoopbackOrigin(req.get_header_value("Origin")))) {
      refuse(res, "Request refused: requests from web pages are not accepted");
      return httplib::Server::HandlerResponse::Handled;
    }
    // No route answers HEAD; the library would serve it as a GET.
    if (req.method == "HEAD") {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The not-found answer, and only it, carries the origin header.
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Only an empty 404 is rewritten; other statuses, and 404 bodies that a handler set, are
        // left as they are.
        if (res.status != 404 || !res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_content("404 page not found", "text/plain");
        res.set_header("Access-Control-Allow-Origin", "*");
        return httplib::Server::HandlerResponse::Handled;
      }));

  // A failure that escapes a handler answers 500 without a body; the server
  // goes on with the next request.
  s.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          // Rethrowing is the only way to read the message; an exception not derived from
          // std::exception keeps the generic text.
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log::Errorf("Recovered from a failure serving {} {}: {}", req.method, req.path, what);
        res.status = 500;
        // Clearing the body and headers keeps anything a handler had partly written out of the 500
        // answer.
        res.body.clear();
        res.headers.clear();
      });

  // One line per request on standard output, beside the agent's own log.
  // The query is left out: it can carry the selection password.
  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // fmt::localtime converts with the process's local time zone.
    const std::tm now = fmt::localtime(std::time(nullptr));
    fmt::print("[CREST] {:%Y/%m/%d - %H:%M:%S} | {:3} | {:>15} | {:<7} \"{}\"\n", now, res.status,
               req.remote_addr, req.method, req.path);
    std::fflush(stdout);
  });

  struct Route {
    const char* method;
    const char* path;
    Handler handler;
  };
  // Each handler is a pointer to a member function, bound to `this` by the lambda below; the table
  // is static, so it is built only once.
  static const Route kRoutes[] = {
      {"POST", "/user/login", &CRestServer::login},
      {"GET", "/user/key", &CRestServer::key},
      {"POST", "/repo/add", &CRestServer::add},
      {"POST", "/repo/pause", &CRestServer::pause},
      {"POST", "/repo/resume", &CRestServer::resume},
      {"POST", "/repo/greylist/set", &CRestServer::setGreylist},
      {"GET", "/repo/greylist/get", &CRestServer::getGreylist},
      {"GET", "/repo/uploaded", &CRestServer::uploaded},
      {"GET", "/repo/toupload", &CRestServer::toUpload},
      {"GET", "/status", &CRestServer::status},
      {"GET", "/logs", &CRestServer::logs},
      {"GET", "/lastmods", &CRestServer::lastMods},
      {"POST", "/migrate", &CRestServer::migrateConfigDir},
      {"GET", "/protectionhash", &CRestServer::protectionHash},
      {"GET", "/files", &CRestServer::files},
      {"GET", "/roots", &CRestServer::roots},
      {"POST", "/service/stop", &CRestServer::serviceStop},
      {"POST", "/ui/whois", &CRestServer::whoIs},
      {"POST", "/writelogs", &CRestServer::writeLogs},
  };
  for (const Route& r : kRoutes) {
    auto fn = [this, h = r.handler](const httplib::Request& req, httplib::Response& res) {
      (this->*h)(req, res);
    };
    // Any method other than GET is registered as POST.
    if (std::string_view(r.method) == "GET") {
      s.Get(r.path, fn);
    } else {
      s.Post(r.path, fn);
    }
  }
}

Error CRestServer::Run() {
  {
    std::lock_guard lock(runLock_);
    // When Stop came first, Run returns at once without serving.
    if (stopped_) return {};
    running_ = true;
  }
  // Done's destructor runs on every return path below, clearing running_ and waking any waiting
  // Stop.
  struct Done {
    CRestServer* self;
    ~Done() {
      {
        std::lock_guard lock(self->runLock_);
        self->running_ = false;
      }
      self->runDone_.notify_all();
    }
  } done{this};

  if (!pathExists(opts_.baseFolder).exists) {
    if (Error err = MakeFolder(opts_.baseFolder)) return Error::Wrap("Unrecoverable {}", err);
  }
  if (Error err = setup()) return err;
  if (opts_.startTunnel) opts_.startTunnel(*this);

  const std::string address = fmt::format("{}:{}", opts_.host, opts_.port);
  Error cause;
  int bound = -1;
  // Port 0 asks the library for any free port; the port actually bound is kept in port_.
  if (opts_.port == 0) {
    bound = http_->bind_to_any_port(opts_.host);
  } else if (http_->bind_to_port(opts_.host, opts_.port)) {
    bound = opts_.port;
  }
  if (bound < 0) {
    // errno is read as the failed bind left it.
    cause = Error::FromErrno(errno, fmt::format("listen tcp {}", address));
  } else {
    port_ = bound;
    // A normal stop also ends here and is logged the same way; Run returns no error in either
    // case.
    cause = http_->listen_after_bind() ? Error::New("the server was stopped")
                                       : Error::New("serving failed");
  }
  log::Errorf("Could not start CREST server at {}: {}", address, cause);
  log::Technical("CRest server is going down");
  return {};
}

void CRestServer::Stop() {
  std::unique_lock lock(runLock_);
  stopped_ = true;
  // The listener may not be accepting yet: stop until Run has returned.
  while (running_) {
    http_->stop();
    runDone_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

std::shared_ptr<EngineControl> CRestServer::Engine(const std::string& id) const {
  std::lock_guard lock(clientsLock_);
  auto it = clients_.find(id);
  // A shared pointer keeps the engine alive for the caller even after clients_ lets go of it.
  return it == clients_.end() ? nullptr : it->second;
}

Result<conf::Config> CRestServer::loadUserConfig() const {
  // The user's own "Files.conf" lies inside the user folder, beside the registry's file of the
  // same name in the base folder.
  return conf::LoadConfig(fakedir::Join({registry_.UserFolder(), kConfigFileName}));
}

Error CRestServer::setup() {
  log::SetCache(true);
  FilesConfigData data;
  const std::string file = registry_.RegistryFile();
  if (auto bytes = platform::ReadWholeFile(file); !bytes) {
    log::Technical("Using empty config. Unable to open stored one: {}", bytes.error());
  } else {
    // The hash is taken over the raw bytes before decoding, so a file that fails to decode still
    // publishes one.
    singleclient::ConfigHash.Set(crypt::MD5String(*bytes));
    if (auto decoded = DecodeFilesConfig(*bytes); !decoded) {
      log::Errorf("Using empty config. Error unmarshalling the stored one: {}", decoded.error());
    } else {
      data = std::move(*decoded);
    }
  }

  std::string userFolder;
  if (!data.Username.empty()) {
    if (Error bad = CheckUserName(data.Username)) {
      // A folder outside the base one would be used otherwise.
      log::Errorf("Ignoring the registered user {}: {}", data.Username, bad);
    } else {
      userFolder = fakedir::Join({opts_.baseFolder, data.Username});
      if (!pathExists(userFolder).exists) {
        if (Error err = MakeFolder(userFolder)) return Error::Wrap("Unrecoverable {}", err);
      }
    }
  }
  singleclient::configPath.Set(userFolder);
  // FirstStart is forced true whenever the marker is missing; otherwise the stored value stands.
  if (!pathExists(fakedir::Join({opts_.baseFolder, kInitMarker})).exists) data.FirstStart = true;
  // The registry must be reset before repositories start, because startRepo reads the user folder
  // from it.
  registry_.Reset(std::move(data), std::move(userFolder));

  for (const ConfigRepository& r : registry_.getRepositories()) {
    // A repository that fails to start is logged and skipped; setup still succeeds.
    if (Error err = startRepo(r.Id, r.Path, r.Status)) {
      log::Errorf("Failed starting repository: {}", err);
    }
  }
  return {};
}

Error CRestServer::startRepo(const std::string& id, const std::string& path,
                             const std::string& status) {
  // The configuration is loaded before clientsLock_ is taken; when loading fails no engine is
  // created.
  auto config = loadUserConfig();
  if (!config) return config.error();
  std::lock_guard lock(clientsLock_);
  // An id that is already running is refused, and the existing engine keeps its status.
  if (clients_.contains(id)) return errAlreadyRegistered;
  std::shared_ptr<EngineControl> engine =
      opts_.newEngine(id, path, registry_.UserFolder(), std::move(*config));
  engine->SetStatus(status);
  clients_[id] = engine;
  // The thread holds its own shared pointer to the engine and is joined only in the destructor.
  engineThreads_.emplace_back([engine] { engine->Run(); });
  return {};
}

Error CRestServer::pauseRepo(const std::string& id) {
  std::shared_ptr<EngineControl> engine = Engine(id);
  if (!engine) return errNotRunning;
  // Only the running engine's status changes; the status stored in the registry is left untouched
  // here.
  engine->SetStatus(std::string(singleclient::kStatusPaused));
  log::Technical("Pausing repository {}", id);
  return {};
}

Error CRestServer::resumeRepo(const std::string& id) {
  std::shared_ptr<EngineControl> engine = Engine(id);
  if (!engine) return errNotRunning;
  // The server's pause order outranks the user's resume.
  if (auto config = loadUserConfig(); config && !config->ServiceStatus.empty()) {
    log::Technical("Not resuming because of serviceStatus");
    return {};
  }
  engine->SetStatus(std::string(singleclient::kStatusIdle));
  log::Technical("Resuming repository {}", id);
  return {};
}

}  // namespace revozad::gincrest

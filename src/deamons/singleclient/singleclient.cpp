/*
 * Runs the engine that keeps one local folder backed up to a server. Run loads the certificate,
 * tree, journal and selection, connects, starts the timed tasks, then runs one step each time the
 * stepper thread passes a token through doStep. The stepper passes a token when a step was asked
 * for or the scan interval has passed, and not again until endScan. Requests take numbered turns
 * and are retried over fresh connections until they succeed or the engine stops. Stop wakes every
 * wait, closes the step channel and the connection, waits for Run and joins the spawned threads.
 */
#include "deamons/singleclient/singleclient.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "log/log.h"
#include "platform/memory.h"
#include "utils/vss/vss.h"

namespace revozad::singleclient {

// Each error is created once, so callers can test a returned error against it with Is, as the
// tests do with errClientPaused.
const Error errFileChanged = Error::New("File changed while sending the blocks");
const Error errFileExclusiveAccess = Error::New("File is under exclusive access");
const Error errServerError = Error::New("Server returned SERVER_ERROR to request");
const Error errEmptyFileName = Error::New("Empty file name");
const Error errClientPaused = Error::New("Client is now paused");
const Error errEngineStopped = Error::New("Engine stopped");

// Process-wide values shared by every engine: the configuration fingerprint, the folder
// StoreConfig writes to, and the lock that keeps two stores from overlapping.
SharedText ConfigHash;
SharedText configPath;
std::mutex configStoreLock;

namespace {

std::mutex crashHandlerLock;
CrashHandler crashHandler;  // guarded by crashHandlerLock

// The handler is copied under the lock and called only after the lock is released.
CrashHandler currentCrashHandler() {
  std::lock_guard lock(crashHandlerLock);
  return crashHandler;
}

// The dialer keeps its own copy of the connect options and turns the owned connection into a
// shared one; failures pass through unchanged.
Dialer DefaultDialer(const protocol::ConnectOptions& connect) {
  return [connect](const conf::Config& config, const protocol::KeyPair& cert)
             -> Result<std::shared_ptr<protocol::TrackedConnection>> {
    auto made = protocol::TimedEstablishConnection(config.ServerIP, config.ServerPort, cert,
                                                   config.AuthToken, connect);
    if (!made) return Unexpected(made.error());
    return std::shared_ptr<protocol::TrackedConnection>(std::move(*made));
  };
}

// Only hooks left empty are filled, so any hook set by the caller is kept.
Options WithDefaults(Options options) {
  if (!options.dial) options.dial = DefaultDialer(options.connect);
  if (!options.files.openWritable) options.files.openWritable = platform::OpenWritable;
  if (!options.files.replaceFile) options.files.replaceFile = platform::ReplaceFile;
  return options;
}

// Runs a function when the scope ends, however it ends.
template <typename F>
class AtExit {
 public:
  // Not copyable, so the function runs exactly once, from the one owner's destructor.
  explicit AtExit(F f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F f_;
};

}  // namespace

// The statuses that interrupt work; Idle and Working are not among them.
bool IsInterrupting(std::string_view status) {
  return status == kStatusPaused || status == kStatusConfigChanged ||
         status == kStatusGreyListChanged;
}

std::string NetworkStateText(NetworkState state) {
  switch (state) {
    case kNetConnected:
      return "Connected";
    case kNetReconnecting:
      return "Reconnecting";
    case kNetDisconnected:
      return "Disconnected";
    // Any value outside the three known states reads as Error.
    default:
      return "Error";
  }
}

std::string SharedText::Get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void SharedText::Set(std::string value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

Error StoreConfig(conf::Config& config) {
  std::lock_guard lock(configStoreLock);
  const std::string folder = configPath.Get();
  // Without the folder the record would land in the working folder, beside
  // the program, holding the user's token.
  if (folder.empty()) return Error::New("configuration folder not set");
  // The caller's config is changed to name Files.conf in that folder before it is stored.
  config.ConfigPath = fakedir::Join({folder, "Files.conf"});
  return conf::StoreConfig(config);
}

void SetCrashHandler(CrashHandler handler) {
  std::lock_guard lock(crashHandlerLock);
  crashHandler = std::move(handler);
}

// Zero means unset and takes the default. Any value, negative ones included, is then clamped to
// the allowed range, so anything below kMinScanInterval becomes kMinScanInterval.
std::int64_t EffectiveScanInterval(std::int64_t scanInterval) {
  if (scanInterval == 0) scanInterval = kDefaultScanInterval;
  return std::clamp(scanInterval, kMinScanInterval, kMaxScanInterval);
}

// Formats local time as hour:minute, day, three-letter month and year. The % 12 keeps the month
// index inside the table, and tm_year counts from 1900.
std::string FormatModDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:02}:{:02} {:02} {} {:04}", tm.tm_hour, tm.tm_min, tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900);
}

std::unique_ptr<SingleClient> New(std::string repoID, std::string repoPath, std::string installPath,
                                  conf::Config config, Options options) {
  return std::unique_ptr<SingleClient>(new SingleClient(std::move(repoID), std::move(repoPath),
                                                        std::move(installPath), std::move(config),
                                                        std::move(options)));
}

// treePath is built from installPath and repoID, and members are initialised in declaration order,
// so those two must stay declared before treePath. configHash copies the process-wide fingerprint
// as it stands now. lastScan starts at now, so an interval step waits one full interval.
SingleClient::SingleClient(std::string repoID_, std::string repoPath_, std::string installPath_,
                           conf::Config config_, Options options)
    : installPath(std::move(installPath_)),
      repoPath(std::move(repoPath_)),
      repoID(std::move(repoID_)),
      treePath(fakedir::Join({installPath, repoID + ".tree.gob"})),
      options_(WithDefaults(std::move(options))),
      fileHasher(murmur3::New128()),
      waitRandom(std::random_device{}()),
      configHash(ConfigHash.Get()),
      lastScan(std::chrono::steady_clock::now()) {
  // A packet size of zero means unset and takes the default.
  if (config_.NetworkPacketSize == 0) config_.NetworkPacketSize = kDefaultNetworkPacketSize;
  config = std::make_shared<conf::Config>(std::move(config_));
}

// Stop joins every spawned thread, so none outlives the engine.
SingleClient::~SingleClient() { Stop(); }

// The journal, the mods log and the blocks cache are named after the repository id in the install
// folder, like the tree.
std::string SingleClient::FilesLogPath() const {
  return fakedir::Join({installPath, repoID + ".flog"});
}
std::string SingleClient::ModsLogPath() const {
  return fakedir::Join({installPath, repoID + ".mods"});
}
std::string SingleClient::BlocksCachePath() const {
  return fakedir::Join({installPath, repoID + ".bcache"});
}

conf::Config SingleClient::GetConfig() const {
  // The copy is taken under configLock, so the caller never sees a change half made.
  std::lock_guard lock(configLock);
  return *config;
}

// ---- status ----

void SingleClient::SetStatus(const State& newStatus) {
  log::Technical("Setting status to {}", newStatus);
  std::lock_guard lock(statusLock);
  status = newStatus;
  // Any status other than Working clears toUpload, so the progress figure restarts from zero.
  if (newStatus != kStatusWorking) toUpload = 0;
}

State SingleClient::GetStatus() const {
  std::lock_guard lock(statusLock);
  return status;
}

// Changes the status only if it still equals from, checked and set under one lock. endScan relies
// on this so that a status set during the scan is not overwritten by Idle.
bool SingleClient::setStatusIf(std::string_view from, std::string_view to) {
  std::lock_guard lock(statusLock);
  if (status != from) return false;
  log::Technical("Setting status to {}", to);
  status = to;
  if (to != kStatusWorking) toUpload = 0;
  return true;
}

NetStatus SingleClient::GetNetStatus() const {
  // upSpeed stays 0 while there is no connection.
  NetStatus out{NetworkStateText(netStatus.load()), 0};
  if (auto c = currentConn()) out.upSpeed = c->UpSpeed();
  return out;
}

std::shared_ptr<protocol::TrackedConnection> SingleClient::currentConn() const {
  // Returns a shared copy, so a connection in use stays alive even if reconnect replaces it.
  std::lock_guard lock(connLock);
  return conn;
}

void SingleClient::setConn(std::shared_ptr<protocol::TrackedConnection> c) {
  std::lock_guard lock(connLock);
  conn = std::move(c);
}

// ---- running and stopping ----

void SingleClient::Run() {
  {
    // The stop check and running_ share one lock, so either Stop sees Run running and waits for
    // it, or Run sees the stop and returns.
    std::lock_guard lock(stopLock_);
    if (stopping()) return;
    running_ = true;
  }
  // Clears running_ and wakes Stop on every way out, early returns and exceptions included.
  AtExit finished([this] {
    {
      std::lock_guard lock(stopLock_);
      running_ = false;
    }
    stopWake_.notify_all();
  });

  try {
    log::Technical("VarnelVersion: {}", conf::KVersion);
    log::Technical("OSVersion: {} ({})", vss::GetVersion(), "x64");

    // Any failure to read or parse cert.pem and key.pem is logged and ends Run before anything has
    // started.
    Result<std::string> certPEM = platform::ReadWholeFile(fakedir::Join({installPath, "cert.pem"}));
    if (!certPEM) {
      log::Errorf("Could not read cert file: {}", certPEM.error());
      return;
    }
    Result<std::string> keyPEM = platform::ReadWholeFile(fakedir::Join({installPath, "key.pem"}));
    if (!keyPEM) {
      log::Errorf("Could not read key file: {}", keyPEM.error());
      return;
    }
    Result<protocol::KeyPair> pair = protocol::KeyPair::FromPEM(*certPEM, *keyPEM);
    if (!pair) {
      log::Errorf("Could not parse tls certificates: {}", pair.error());
      return;
    }
    {
      // Stored under networkLock, the lock reconnect holds while it dials with this pair.
      std::lock_guard lock(networkLock);
      tlsCert = std::move(*pair);
    }

    {
      std::lock_guard lock(treeLock);
      Result<std::unique_ptr<Tree>> loaded = LoadTree(treePath);
      // A load that gives an empty pointer or an error starts from a fresh tree rooted at
      // repoPath; only the error is logged.
      if (loaded && *loaded) {
        repoTree = std::move(*loaded);
      } else {
        if (!loaded) log::Technical("Starting from a new tree: {}", loaded.error());
        repoTree = std::make_unique<Tree>(repoPath);
      }
      loadFilesLog();
    }
    loadGreylist();
    loadModsLog();

    {
      std::lock_guard lock(networkLock);
      // Blocks until connected, or returns early if Stop comes during a wait.
      reconnect();
    }
    if (stopping()) return;

    startVersionReport();
    startSelectionReport();
    startKeepAlive();
    startDelayedStep();
    // The stepper is spawned last; until it runs, no step is handed to the loop.
    spawn([this] { stepper(); });

    // Take fails once Stop closes doStep, which ends the loop.
    while (doStep.Take()) {
      runStep();
      platform::ReleaseFreeMemory();
    }
  } catch (...) {
    // The crash handler gets a copy of the configuration, and then the exception propagates.
    if (CrashHandler handler = currentCrashHandler()) handler(GetConfig());
    throw;
  }
}

void SingleClient::Stop() {
  {
    std::lock_guard lock(stopLock_);
    // Set first, so every wait predicate and every spawn sees it before the wakes below.
    stopping_ = true;
  }
  stopWake_.notify_all();
  doStep.Close();
  { std::lock_guard lock(networkQueueLock); }
  // Taking networkQueueLock just before notifying means a waiter that checked its predicate before
  // the flag was set is already waiting when the wake arrives.
  networkQueue.notify_all();
  // Ends a transfer in progress; the request loop then sees the stop.
  if (auto c = currentConn()) c->Close();
  {
    std::unique_lock lock(stopLock_);
    // Waits for Run to leave; if Run never started, running_ is false and nothing waits.
    stopWake_.wait(lock, [this] { return !running_; });
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsLock_);
    // The threads are taken out under the lock and joined outside it, so a thread still calling
    // spawn is not blocked on threadsLock_ while being joined.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  // A reconnection may have finished after the first close.
  if (auto c = currentConn()) c->Close();
}

void SingleClient::spawn(std::function<void()> task) {
  std::lock_guard lock(threadsLock_);
  // Checked under threadsLock_, so no thread is added after Stop has taken the list.
  if (stopping()) return;
  threads_.emplace_back(std::move(task));
}

bool SingleClient::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(stopLock_);
  // True when the full time passed; false as soon as a stop is seen, so callers end their loops on
  // false.
  return !stopWake_.wait_for(lock, d, [this] { return stopping(); });
}

void SingleClient::startDelayedStep() {
  spawn([this] {
    // One step after delayedStepWait, unless the engine stops first.
    if (sleepFor(options_.timing.delayedStepWait)) pleaseDoStep();
  });
}

// ---- steps ----

void SingleClient::pleaseDoStep() {
  std::lock_guard lock(stepLock);
  // The stepper picks this request up at its next tick.
  gonnaDoStep = true;
}

void SingleClient::pleaseDoStepWithFunc(const std::function<void()>& f) {
  // f runs outside stepLock, and the request follows once f returns.
  f();
  pleaseDoStep();
}

void SingleClient::pleaseDoStepWithGuardedFunc(const std::function<void()>& f) {
  // f runs under stepLock, so the stepper cannot hand out a step between f and the request.
  std::lock_guard lock(stepLock);
  f();
  gonnaDoStep = true;
}

// Called by the stepper with stepLock held. A zero ScanInterval is written back as the default,
// and the interval is that many units of scanIntervalUnit. With the tests' one-hour unit the
// interval never passes within a test. No step is due while one is running.
bool SingleClient::stepDue(std::chrono::steady_clock::time_point now) {
  std::int64_t minutes;
  {
    std::lock_guard lock(configLock);
    if (config->ScanInterval == 0) config->ScanInterval = kDefaultScanInterval;
    minutes = config->ScanInterval;
  }
  const auto interval = EffectiveScanInterval(minutes) * options_.timing.scanIntervalUnit;
  if (doingStep) return false;
  return gonnaDoStep || lastScan + interval < now;
}

void SingleClient::stepper() {
  // Polls every stepTick until stopped.
  while (sleepFor(options_.timing.stepTick)) {
    std::lock_guard lock(stepLock);
    if (!stepDue(std::chrono::steady_clock::now())) continue;
    // doingStep holds back further steps until endScan, and the pending request is consumed here.
    doingStep = true;
    gonnaDoStep = false;
    // The lock stays held until the engine loop has taken the step.
    if (!doStep.Put(true)) return;
  }
}

void SingleClient::runStep() {
  // The tree lock is held for the whole step. stepThread_ names the step's thread while it runs
  // and is cleared on any exit.
  std::lock_guard lock(treeLock);
  stepThread_ = std::this_thread::get_id();
  AtExit leaving([this] { stepThread_ = std::thread::id(); });
  applyPendingRescan();
  // exchange consumes the request exactly once; the tree is invalidated and saved before the scan
  // reads it.
  if (invalidatePending_.exchange(false)) {
    if (repoTree) repoTree->invalidateTree();
    SaveTree(treePath, repoTree.get());
  }
  scan();
}

void SingleClient::endScan() {
  log::Technical("Quitting scan");
  {
    // Clearing doingStep lets the stepper hand out the next step, and resetting lastScan restarts
    // the interval.
    std::lock_guard lock(stepLock);
    doingStep = false;
    lastScan = std::chrono::steady_clock::now();
  }
  // Only Working turns to Idle; an interrupting status set during the scan stays.
  setStatusIf(kStatusWorking, kStatusIdle);
}

// ---- the connection ----

std::uint64_t SingleClient::getNetworkTurn() {
  std::lock_guard lock(networkTurnLock);
  // Numbers are handed out in call order, one per caller.
  return nextNetworkTurn++;
}

bool SingleClient::getNetworkLock() {
  // A ticket lock: callers are served in the order they drew numbers. For example, with turn 5
  // current, the holder of 7 waits for two releases. It returns false if a stop comes before its
  // turn.
  const std::uint64_t ticket = getNetworkTurn();
  std::unique_lock lock(networkQueueLock);
  networkQueue.wait(lock, [&] { return ticket == currentNetworkTurn || stopping(); });
  return ticket == currentNetworkTurn;
}

void SingleClient::releaseNetworkLock() {
  {
    std::lock_guard lock(networkQueueLock);
    // Advances the turn and wakes every waiter; only the holder of the next number goes on.
    ++currentNetworkTurn;
  }
  networkQueue.notify_all();
}

Result<Response> SingleClient::sendRequest(const Request& request) {
  // A request that cannot be encoded would fail on every connection: resending
  // it could never succeed.
  if (!request.IsInitialized()) {
    Error err = Error::Format("request {} lacks required fields: {}", request.msgtype(),
                              request.InitializationErrorString());
    log::Errorf("Error while sending request: {}", err);
    return Unexpected(err);
  }
  // A stop before this caller's turn gives errEngineStopped.
  if (!getNetworkLock()) return Unexpected(errEngineStopped);
  // Stays errEngineStopped unless a send succeeds before the stop.
  Result<Response> out = Unexpected(errEngineStopped);
  {
    std::lock_guard lock(networkLock);
    // The same request is retried on each new connection until it gets an answer or the engine
    // stops; a missing connection counts as a failed send.
    while (!stopping()) {
      std::shared_ptr<protocol::TrackedConnection> c = currentConn();
      Result<Response> response =
          c ? c->SendRequest(request) : Result<Response>(Unexpected(protocol::ErrorNilConnection));
      if (response) {
        out = std::move(response);
        break;
      }
      log::Errorf("Error while sending request: {}", response.error());
      // Marking Disconnected makes reconnect dial again instead of returning at once.
      netStatus = kNetDisconnected;
      reconnect();
    }
  }
  releaseNetworkLock();
  return out;
}

void SingleClient::reconnect() {
  // Called with networkLock held; loops until connected or stopped, and each dial, the first
  // included, comes after a wait. For example, with firstReconnectWait at 1 ms, failed dials wait
  // 1, 2, 4, 8 ms and so on, until the doubled wait passes longestDoubledWait.
  const Timing& timing = options_.timing;
  std::chrono::milliseconds wait = timing.firstReconnectWait;
  bool randomWaits = false;
  while (netStatus.load() != kNetConnected) {
    // Lets the caller observe each wait before it is slept.
    if (options_.onReconnectWait) options_.onReconnectWait(wait);
    if (!sleepFor(wait)) return;
    const conf::Config cfg = GetConfig();
    log::Technical("Connecting to server {}:{}", cfg.ServerIP, cfg.ServerPort);
    netStatus = kNetReconnecting;
    // The old connection is closed before a new one is dialled.
    if (auto old = currentConn()) old->Close();
    Result<std::shared_ptr<protocol::TrackedConnection>> made = options_.dial(cfg, tlsCert);
    // A dial that succeeds but returns no connection counts as a failure too.
    if (!made || *made == nullptr) {
      setConn(nullptr);
      netStatus = kNetDisconnected;
      // Doubling until the longest wait is passed; from then on every wait
      // is drawn anew, so no wait after that exceeds the random range.
      if (!randomWaits) {
        wait *= 2;
        randomWaits = wait > timing.longestDoubledWait;
      }
      if (randomWaits) {
        std::uniform_int_distribution<int> units(kRandomWaitMin, kRandomWaitMax);
        // Each later wait is randomWaitUnit times a whole number drawn between kRandomWaitMin and
        // kRandomWaitMax.
        wait = timing.randomWaitUnit * units(waitRandom);
      }
    } else {
      setConn(std::move(*made));
      netStatus = kNetConnected;
      log::Technical("Connected");
    }
  }
  // The current throttle is applied to whichever connection is now in place.
  if (auto c = currentConn()) c->SetMaxUpSpeed(throttling.load());
}

}  // namespace revozad::singleclient

// The backup engine: one SingleClient per repository. It connects to the
// backup server, keeps the repository's folder tree and small state files,
// and loops handing scan steps to itself. Every request any of its threads
// sends goes through sendRequest, one at a time in arrival order, and is
// resent after reconnecting until an answer comes.
//
//   auto engine = singleclient::New(repoID, repoPath, userFolder, config);
//   engine->SetStatus("Idle");
//   std::thread([&] { engine->Run(); });
//
// Production engines run for the life of the process; Stop exists so that
// tests can end one and join all its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "data/exclusions/exclusions.h"
#include "data/greylist/greylist.h"
#include "deamons/singleclient/rendezvous.h"
#include "deamons/singleclient/tree.h"
#include "errors/errors.h"
#include "platform/files.h"
#include "protocol/connection.h"
#include "protocol/messages.h"
#include "protocol/tls.h"
#include "protocol/tracked_conn.h"
#include "utils/fakedir/fakedir.h"
#include "utils/forgetfulCache/forgetfulcache.h"
#include "utils/hash/murmur3/murmur3.h"

namespace revozad::greylist {
struct GreyList;  // the selection, data/greylist
}  // namespace revozad::greylist

namespace revozad::singleclient {

// ---- status and network state ----

// The engine status: one of the texts below, or empty until the creator sets one.
using State = std::string;
inline constexpr std::string_view kStatusIdle = "Idle";
inline constexpr std::string_view kStatusWorking = "Working";
inline constexpr std::string_view kStatusPaused = "Paused";
inline constexpr std::string_view kStatusConfigChanged = "ConfigChanged";
inline constexpr std::string_view kStatusGreyListChanged = "GreyListChanged";

// "Paused", "ConfigChanged" and "GreyListChanged" stop a running scan.
bool IsInterrupting(std::string_view status);

using NetworkState = std::int64_t;
inline constexpr NetworkState kNetConnected = 1;
inline constexpr NetworkState kNetReconnecting = 2;
inline constexpr NetworkState kNetDisconnected = 3;

// "Connected", "Reconnecting", "Disconnected", or "Error" for any other value.
std::string NetworkStateText(NetworkState state);

struct NetStatus {
  std::string text;
  std::uint64_t upSpeed = 0;  // bytes per second as the connection measures it
};

// ---- error values, recognised by identity ----

extern const Error errFileChanged;          // "File changed while sending the blocks"
extern const Error errFileExclusiveAccess;  // "File is under exclusive access"
extern const Error errServerError;          // "Server returned SERVER_ERROR to request"
extern const Error errEmptyFileName;        // "Empty file name"
extern const Error errClientPaused;         // "Client is now paused"
// What sendRequest returns once the engine is stopping (never in production).
extern const Error errEngineStopped;

// ---- process-wide values of the package ----

// A text read and replaced by several threads.
class SharedText {
 public:
  std::string Get() const;
  void Set(std::string value);

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
};

// The configuration fingerprint that new engines start with.
extern SharedText ConfigHash;
// The user configuration folder, where the installation configuration lives.
extern SharedText configPath;
// Serialises StoreConfig across all engines and the control API.
extern std::mutex configStoreLock;

// Stores a received installation configuration as "Files.conf" in
// configPath, setting the record's ConfigPath. Refuses (without writing
// anywhere) while configPath is not set.
Error StoreConfig(conf::Config& config);

// Receives the engine's configuration when an unhandled fault escapes an
// engine's loop, before the fault ends the process. The log package's crash
// reporter is installed here at start-up; none is installed by default.
using CrashHandler = std::function<void(const conf::Config&)>;
void SetCrashHandler(CrashHandler handler);

// ---- waits and fixed values ----

inline constexpr std::chrono::milliseconds kStepTick = std::chrono::seconds(1);
// Reconnection waits: the first, doubled after each failure while it stays
// within the longest; beyond that a random whole number of units from
// kRandomWaitMin to kRandomWaitMax.
inline constexpr std::chrono::milliseconds kFirstReconnectWait = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kLongestDoubledWait = std::chrono::seconds(64);
inline constexpr std::chrono::milliseconds kRandomWaitUnit = std::chrono::seconds(1);
inline constexpr int kRandomWaitMin = 1;
inline constexpr int kRandomWaitMax = 60;
// ScanInterval counts minutes; 0 means kDefaultScanInterval, and the value
// in force is kept within [kMinScanInterval, kMaxScanInterval].
inline constexpr std::chrono::milliseconds kScanIntervalUnit = std::chrono::minutes(1);
inline constexpr std::int64_t kDefaultScanInterval = 240;
inline constexpr std::int64_t kMinScanInterval = 15;
inline constexpr std::int64_t kMaxScanInterval = 1440;
inline constexpr std::chrono::milliseconds kSelectionReportDelay = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds kSelectionReportPeriod = std::chrono::hours(24);
inline constexpr std::chrono::milliseconds kDelayedStepWait = std::chrono::hours(1);
// Keep-alive and version report: one KEEP_ALIVE per period; the version
// report waits kVersionReportFirstWait before its first attempt and twice as
// long before each further one, kVersionReportAttempts attempts at most.
inline constexpr std::chrono::milliseconds kKeepAlivePeriod = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kVersionReportFirstWait = std::chrono::seconds(1);
inline constexpr int kVersionReportAttempts = 5;

// The upload limit used when the configuration gives none.
inline constexpr std::int64_t kDefaultNetworkPacketSize = 20480;
inline constexpr std::uint64_t kBlocksCacheCapacity = forgetfulCache::kDefaultCapacity;
// Most recent uploads kept in the modifications log.
inline constexpr std::size_t kMaxModifications = 30;

// The scan interval in force for a configured ScanInterval (0 taken as the default).
std::int64_t EffectiveScanInterval(std::int64_t scanInterval);

// Every wait of the engine; production uses the constants, tests scale them down.
struct Timing {
  std::chrono::milliseconds stepTick = kStepTick;
  std::chrono::milliseconds firstReconnectWait = kFirstReconnectWait;
  std::chrono::milliseconds longestDoubledWait = kLongestDoubledWait;
  std::chrono::milliseconds randomWaitUnit = kRandomWaitUnit;
  std::chrono::milliseconds scanIntervalUnit = kScanIntervalUnit;
  std::chrono::milliseconds selectionReportDelay = kSelectionReportDelay;
  std::chrono::milliseconds selectionReportPeriod = kSelectionReportPeriod;
  std::chrono::milliseconds delayedStepWait = kDelayedStepWait;
  std::chrono::milliseconds keepAlivePeriod = kKeepAlivePeriod;
  std::chrono::milliseconds versionReportFirstWait = kVersionReportFirstWait;
};

// Opens a connection to the backup server named by the configuration.
using Dialer = std::function<Result<std::shared_ptr<protocol::TrackedConnection>>(
    const conf::Config& config, const protocol::KeyPair& cert)>;

// The file operations of the state files, so that tests can make a folder
// behave as read-only or full. Empty members use the platform's.
struct StateFileOps {
  std::function<Result<std::unique_ptr<platform::WritableFile>>(const std::string& path,
                                                                platform::OpenOptions options)>
      openWritable;
  std::function<Error(const std::string& path)> removeFile;
  // Moves `from` over `to` and makes the move durable (folder sync).
  std::function<Error(const std::string& from, const std::string& to)> replaceFile;
};

struct Options {
  Timing timing;
  // Trust anchors and connection timing of the default dialer.
  protocol::ConnectOptions connect;
  // Empty: TLS to ServerIP:ServerPort with the client certificate, then the
  // token check.
  Dialer dial;
  StateFileOps files;
  // Called inside each scan step before its end bookkeeping; tests hold a
  // step open or make it fail with it.
  std::function<void()> onScan;
  // Called with each reconnection wait before it is slept.
  std::function<void(std::chrono::milliseconds)> onReconnectWait;
  // False leaves the keep-alive task unstarted, for tests that count every
  // request on the connection.
  bool keepAlive = true;
};

// ---- state kept in files ----

// One recent upload, shown to the user.
struct FolderModification {
  std::string Path;  // full local path
  std::int64_t Size = 0;
  std::string Date;  // local time, "15:04 02 Jan 2006"
  bool operator==(const FolderModification&) const = default;
};

// The local time `t` as a modification date: two-digit hour and minute,
// day, English month abbreviation, year ("09:05 07 Mar 2017").
std::string FormatModDate(std::chrono::system_clock::time_point t);

// One file being uploaded now, as the control API shows it.
struct UploadDescriptor {
  std::string Path;            // full local path
  std::int64_t Uploaded = 0;   // bytes handed to the server or found there so far
  std::uint64_t Size = 0;      // the size the walk obtained
  bool operator==(const UploadDescriptor&) const = default;
};

// ---- the engine ----

class SingleClient;
struct StateFileLogs;

// Creates an engine; it does nothing until Run. Never fails.
std::unique_ptr<SingleClient> New(std::string repoID, std::string repoPath, std::string installPath,
                                  conf::Config config, Options options = {});

class SingleClient {
 public:
  ~SingleClient();  // Stop
  SingleClient(const SingleClient&) = delete;
  SingleClient& operator=(const SingleClient&) = delete;

  // The engine's main routine: certificate files, state files, the first
  // connection (blocking until it succeeds), the side tasks, then the step
  // loop. Returns only when the certificate files cannot be used, or after Stop.
  void Run();
  // Ends Run and every thread the engine started, and waits for them. Must
  // not be called from an engine thread. Idempotent.
  void Stop();

  void SetStatus(const State& status);
  State GetStatus() const;
  NetStatus GetNetStatus() const;
  std::int64_t GetToUpload() const { return toUpload.load(); }
  // A copy of the installation configuration in force.
  conf::Config GetConfig() const;

  // Paths of the state files.
  const std::string& TreePath() const { return treePath; }
  std::string FilesLogPath() const;
  std::string ModsLogPath() const;
  std::string BlocksCachePath() const;

  // ---- package-internal: the engine's own tasks use these ----

  // Request a scan step, served at the next tick of the step clock that
  // finds no step running.
  void pleaseDoStep();
  // Calls f, then requests a step.
  void pleaseDoStepWithFunc(const std::function<void()>& f);
  // Calls f and requests a step under the step lock: no step can be handed
  // out while f runs. f must not request steps itself.
  void pleaseDoStepWithGuardedFunc(const std::function<void()>& f);

  // Sends `request` and returns its response, reconnecting and resending it
  // whole until one comes. Fails only with errEngineStopped.
  Result<Response> sendRequest(const Request& request);

  // Writes the tree file; on success empties the files log. The caller owns
  // the tree: the engine loop, or an invalidation that found no step running.
  void SaveTree(const std::string& filePath, const Tree* tree);
  // Every node forgets its modification time and the tree is saved, so the
  // next walk uploads every file again. Done at once when no step is running;
  // otherwise carried over to the engine loop, before its next walk.
  void invalidateTree();
  void saveFilesLog();
  void loadFilesLog();
  void saveModsLog();
  void loadModsLog();
  void saveBlocksCache();

 private:
  friend std::unique_ptr<SingleClient> New(std::string, std::string, std::string, conf::Config,
                                           Options);
  friend struct TestPeer;

  SingleClient(std::string repoID, std::string repoPath, std::string installPath,
               conf::Config config, Options options);

  // Connects until connected, then applies the upload limit. The caller
  // holds networkLock.
  void reconnect();
  std::uint64_t getNetworkTurn();
  // False when the engine stopped before the turn came.
  bool getNetworkLock();
  void releaseNetworkLock();

  // The step clock, and its decision for one tick (stepLock held).
  void stepper();
  bool stepDue(std::chrono::steady_clock::time_point now);
  // One step: a pending invalidation, then the scan.
  void runStep();
  // The scan (scan.cpp): the journal, the walk, the state files, the
  // full-scan mark; always ends with endScan.
  void scan();
  // However a scan ends: "Quitting scan", step bookkeeping, Working -> Idle.
  void endScan();

  // Sets `to` when the status is `from`, as one change.
  bool setStatusIf(std::string_view from, std::string_view to);
  std::shared_ptr<protocol::TrackedConnection> currentConn() const;
  void setConn(std::shared_ptr<protocol::TrackedConnection> conn);

  // Starts a task of the engine; it is joined by Stop.
  void spawn(std::function<void()> task);
  // Sleeps `d`; false when the engine stops first.
  bool sleepFor(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }

  // Hooks of the tasks that arrive with their own changes: the selection
  // load at start, the version report, the selection report and the
  // keep-alive. Until then they start nothing.
  void loadGreylist();  // greylist.cpp
  void startVersionReport();  // keepalive.cpp
  void startSelectionReport();  // greylist.cpp
  void startKeepAlive();  // keepalive.cpp
  void startDelayedStep();

  // Writes a state file through its ".tmp" sibling, logging each failed
  // step with the file's own message; true when the new file is in place.
  bool writeStateFile(const std::string& path,
                      const std::function<Error(platform::WritableFile&)>& write, bool ownerOnly,
                      const StateFileLogs& logs);
  Result<std::unique_ptr<platform::WritableFile>> openWritable(const std::string& path,
                                                               bool ownerOnly);
  Error removeFile(const std::string& path);
  Error replaceFile(const std::string& from, const std::string& to);

  // Constant after construction.
  const std::string installPath;
  const std::string repoPath;
  const std::string repoID;
  const std::string treePath;
  const Options options_;

  // The installation configuration, replaced whole when the server pushes a
  // new one; the step clock and New write fallbacks into it.
  mutable std::mutex configLock;
  std::shared_ptr<conf::Config> config;  // guarded by configLock

  // Held by the engine loop for a whole step, and by an invalidation that
  // found no step running. Guards repoTree, pending and accuChanges.
  std::mutex treeLock;
  std::unique_ptr<Tree> repoTree;
  std::vector<std::string> pending;  // files log: paths sent since the last tree save
  std::int64_t accuChanges = 0;
  std::atomic<bool> invalidatePending_{false};
  // The engine loop's thread while it holds treeLock for a step.
  std::atomic<std::thread::id> stepThread_{};

  // Used by the engine loop only (the scan and uploads).
  std::unique_ptr<murmur3::Hash128> fileHasher;
  fakedir::Path dir;
  bool cleanScan = false;
  forgetfulCache::BasicFCache blocksCache{kBlocksCacheCapacity};

  mutable std::mutex statusLock;
  State status;  // guarded by statusLock
  std::atomic<std::int64_t> toUpload{0};

  // networkLock is held while a request or a reconnection runs; it guards
  // replacing conn and netStatus. Readers on other threads go through
  // connLock (conn) and the atomic (netStatus).
  std::mutex networkLock;
  mutable std::mutex connLock;
  std::shared_ptr<protocol::TrackedConnection> conn;  // guarded by connLock
  std::atomic<NetworkState> netStatus{kNetDisconnected};
  protocol::KeyPair tlsCert;  // set by Run before any connection
  std::mt19937 waitRandom;    // guarded by networkLock
  std::atomic<std::uint64_t> throttling{0};
  std::string configHash;  // used by the keep-alive task only

  std::mutex modsLock;
  std::deque<FolderModification> modCache;  // guarded by modsLock, newest first

  std::mutex saveTreeLock;  // serialises writes of the tree file

  std::mutex stepLock;
  // Guarded by stepLock.
  bool gonnaDoStep = false;
  bool doingStep = false;
  std::chrono::steady_clock::time_point lastScan;
  Rendezvous<bool> doStep;

  // The ticket lock: turns in arrival order.
  std::mutex networkTurnLock;
  std::uint64_t nextNetworkTurn = 0;  // guarded by networkTurnLock
  std::mutex networkQueueLock;
  std::condition_variable networkQueue;
  std::uint64_t currentNetworkTurn = 0;  // guarded by networkQueueLock

  // Stopping and the engine's threads.
  std::atomic<bool> stopping_{false};
  std::mutex stopLock_;
  std::condition_variable stopWake_;
  std::mutex threadsLock_;
  std::vector<std::thread> threads_;  // guarded by threadsLock_
  bool running_ = false;              // Run is active; guarded by stopLock_

  // ---- scan and upload (scan.cpp, upload.cpp) ----
 public:
  // True when an exclusion pattern in force matches the name's folded form
  // (accents dropped, lower case); a name that cannot be folded counts as
  // excluded. Any thread.
  bool isExcluded(std::string_view filename) const;

 private:
  friend struct ScanTestPeer;
  friend struct ScanBenchPeer;

  // Walks the folder of `tree` (below dir) against its selection node
  // `grey` (none: everything selected). errClientPaused, the listing error
  // of this folder, or no error.
  Error updateTree(Tree& tree, const greylist::GreyList* grey);
  // Removes a file or folder (with everything below it) at the server.
  Error treeDeleted(const std::string& filePath);
  Error sendFile(const std::string& filePath, std::int64_t size, bool useVss);
  Error sendFolder(const std::string& filePath);
  struct SentBlocks {
    std::vector<std::string> blocks;  // 64-digit block hashes in file order
    std::string fileHash;             // 32 digits
  };
  Result<SentBlocks> sendBlocks(const std::string& filePath, std::uint32_t blockSize, bool useVss);
  // `content` is lent to the request and comes back unchanged.
  Error sendBlock(std::string_view hash, std::string& content);
  // True (after "Returning on <status>") when the status stops the scan.
  bool returnOnInterrupt();
  // The path the server knows a file by: filePath without the repository
  // root and one separator.
  Result<std::string> relativePath(std::string_view filePath) const;

  // What the scan needs from the selection and progress code (greylist.cpp,
  // progress.cpp).
  // Puts a selection set since the last scan in force.
  void scanTakeSelection();
  // The selection in force for this scan; none when the user made none.
  const greylist::GreyList* scanSelection();
  // The stored selection has no children and does not select the root as a
  // whole (or there is none): a clean walk of it is not a full scan.
  bool storedSelectionEmpty();
  // Adds the estimate of the bytes this scan will upload to toUpload.
  void scanEstimate(const greylist::GreyList* grey);
  // The upload entry of one file: created, advanced after each block,
  // removed however sendFile ends.
  void uploadBegins(const std::string& filePath, std::int64_t size);
  void uploadAdvances(const std::string& filePath, std::int64_t uploaded);
  void uploadEnds(const std::string& filePath);

  // ---- keep-alive and server configuration (keepalive.cpp) ----
 public:
  using ExclusionList = std::vector<std::shared_ptr<const RE2>>;

  // Works out the upload limit for `cfg` (the organisation's limit, asked
  // with GET_THROTTLE, against the user's setting) and applies it to the
  // connection.
  void SetThrottling(const conf::Config& cfg);
  // The upload limit in force in bytes per second, 0 for none.
  std::uint64_t GetThrottling() const { return throttling.load(); }
  // The exclusion patterns in force. The list is replaced whole, never
  // changed in place, so a walk that holds it sees one consistent list.
  std::shared_ptr<const ExclusionList> getExclusions() const;

  // The keep-alive task: one checkConfig per period, forever.
  void keepAlive();
  // One KEEP_ALIVE exchange and its effects; true when the server asks for
  // the logs. `frist` is true in the task's first pass only.
  bool checkConfig(bool frist);
  // The version report task; ends after at most kVersionReportAttempts posts.
  void reportVersion();
  // Uploads the logs with the label "[AUTO]".
  void sendLogsLabel();

 private:
  friend struct KeepAliveTestPeer;

  // Stores and applies a configuration text the server pushed.
  void applyConfig(const std::string& text, bool frist);
  // Rebuilds the exclusion list from the first string of `patterns`.
  void parseExclusions(const std::optional<std::vector<std::string>>& patterns);
  // A full rescan's clearing, with stepLock held: done at once when no step
  // runs, otherwise left to the engine loop before its next walk.
  void clearForRescan();
  // Runs on the engine loop at the start of a step.
  void applyPendingRescan();

  mutable std::mutex exclusionsLock;
  std::shared_ptr<const ExclusionList> exclusions =
      std::make_shared<const ExclusionList>();  // guarded by exclusionsLock
  // A full rescan ordered while a step ran; the blocks cache belongs to that
  // step's walk until it ends.
  std::atomic<bool> rescanPending_{false};

  // ---- progress and selection (progress.cpp, greylist.cpp) ----
 public:
  // The files being uploaded now, in no fixed order; none while disconnected.
  std::vector<UploadDescriptor> GetUploads() const;
  // The most recent uploads, newest first, at most kMaxModifications.
  std::vector<FolderModification> GetLastMods();

  // A new selection from the user: stored, reported and put in force at the
  // start of the next scan (a running scan is interrupted). None is stored as
  // "no selection" and leaves the selection in force as it is.
  void SetGreylist(std::shared_ptr<const greylist::GreyList> list);
  // The selection stored in the greylist file, read anew; none when the file
  // is missing, damaged or holds null.
  std::unique_ptr<greylist::GreyList> GetGreylist();
  std::string GreylistPath() const;
  // Reports a selection and the bytes it selects to the account server.
  // Walks the disk: call it on a task of its own. None reports nothing.
  void sendGreyList(const greylist::GreyList* list);

 private:
  friend struct ProgressTestPeer;

  // Puts the selection of the last SetGreylist in force (engine loop).
  void updateGreylist();
  void saveGreylist(const std::string& data);

  // The estimate of the bytes a scan will upload (engine loop, with dir).
  void scanToUpload(const Tree* tree, const greylist::GreyList* grey);
  static std::int64_t getFolderSize(const std::string& mypath);
  static std::int64_t getFolderNoveltiesSize(const Tree* tree, const std::string& mypath);
  // The bytes `grey` selects below fk/name, exclusions left out.
  static std::int64_t getSize(const std::string& name, const greylist::GreyList* grey,
                              fakedir::Path& fk,
                              const std::function<bool(std::string_view)>& isExcluded);

  // The selection in force, and one waiting for the next scan. Both are
  // guarded by greylistLock; `greylist` is replaced only on the engine loop
  // (and by loadGreylist before any task starts), so the loop reads it bare.
  std::mutex greylistLock;
  std::shared_ptr<const greylist::GreyList> greylist;
  std::shared_ptr<const greylist::GreyList> nextGreylist;

  mutable std::mutex uploadsLock;
  std::map<std::string, UploadDescriptor> uploads;  // guarded by uploadsLock
};

}  // namespace revozad::singleclient

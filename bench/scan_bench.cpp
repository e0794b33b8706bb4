// The engine's walk on a warm page cache, against the reference backup server
// on loopback TLS:
//   BM_BareWalk         the floor: list each folder and stat each entry once.
//   BM_UnchangedRescan  the scan's estimate and tree walks over the same
//                       folder once it is backed up; nothing may be sent.
//   BM_FirstBackup      a first backup of files of mixed sizes whose blocks
//                       never repeat, with where its time goes.
// The server keeps its store on tmpfs when there is one: its durable writes
// are not the agent's cost. The first backup keeps the engine's own state
// files on disk, as an installed agent does.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup-server/server.h"
#include "data/greylist/greylist.h"
#include "deamons/singleclient/singleclient.h"
#include "platform/files.h"
#include "protocol/connection.h"
#include "testutil/pki.h"
#include "testutil/wait.h"
#include "utils/hash/murmur3/murmur3.h"

namespace revozad::singleclient {

// Runs the scan's walks on the calling thread while the engine loop is idle.
struct ScanBenchPeer {
  struct Outcome {
    Error err;
    bool changed = false;  // the walk changed the tree
    bool clean = false;
    std::int64_t toUpload = 0;
  };
  // What a scan does between settling its journal and saving its caches:
  // the upload estimate, the walk, and the tree save when anything changed.
  static Outcome Scan(SingleClient& c, const greylist::GreyList* grey) {
    // Holds the tree lock across both walks so the engine loop cannot touch the tree in between;
    // Chdir("") puts the folder cursor back at the repository root before each walk.
    std::lock_guard lock(c.treeLock);
    Outcome out;
    c.dir.Chdir("");
    // Zeroed so the estimate counts only this scan's uploads; its value is read back before the
    // walk starts.
    c.toUpload = 0;
    c.scanEstimate(grey);
    out.toUpload = c.toUpload.load();
    // Set before the walk and read after it, so clean reports whatever the walk left in cleanScan.
    c.cleanScan = true;
    c.dir.Chdir("");
    out.err = c.updateTree(*c.repoTree, grey);
    // The tree is saved only when accuChanges is nonzero, so a rescan that changes nothing writes
    // no tree file.
    out.changed = c.accuChanges != 0;
    if (out.changed) c.SaveTree(c.treePath, c.repoTree.get());
    out.clean = c.cleanScan;
    return out;
  }
};

}  // namespace revozad::singleclient

namespace {

namespace bs = revozad::backupserver;
namespace sc = revozad::singleclient;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using revozad::Error;

// Used by both the server and the engine, and by DataSet to count the blocks each file needs.
constexpr std::int64_t kBlockSize = 32 * 1024;
constexpr const char* kLogin = "bench";
constexpr const char* kToken = "tok-bench-scan";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A folder removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder(const fsys::path& base, const std::string& prefix) {
    // The random hex suffix keeps the folders of separate rigs and runs apart; removal errors at
    // the end are ignored.
    path_ = (base / (prefix + bs::RandomHex(6))).string();
    fsys::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fsys::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

fsys::path DiskBase() { return fsys::temp_directory_path(); }
fsys::path MemoryBase() {
  std::error_code ec;
  // Falls back to the temp folder when /dev/shm is absent, so MemoryBase then gives disk.
  return fsys::is_directory("/dev/shm", ec) ? fsys::path("/dev/shm") : DiskBase();
}

// Non-repeating bytes, fast enough that generating a GiB costs little.
class Bytes {
 public:
  explicit Bytes(std::uint64_t seed) : s_(seed) {}
  void Fill(char* out, std::size_t n) {
    // Steps 8 bytes at a time and copies only what is left on the last step: for n = 13 it copies
    // 8 bytes, then 5.
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out + i, &v, std::min<std::size_t>(8, n - i));
    }
  }

 private:
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t s_;
};

// Loops because write may take fewer bytes than asked; a zero or failed write stops it, and after
// a successful open the descriptor is closed on every path.
bool WriteWhole(const std::string& path, const char* data, std::size_t n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) {
      ok = false;
      break;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return ::close(fd) == 0 && ok;
}

// ---- the folder both walks run over ----

constexpr int kTopFolders = 10;
constexpr int kFoldersPerTop = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kContents = 1000;  // distinct small contents, so the server stores few blocks

struct WalkTree {
  TempFolder top{DiskBase(), "revozad-bench-scan-"};
  std::string root = top.path() + "/root";
  bool ok = false;

  WalkTree() {
    std::vector<std::string> contents;
    Bytes bytes(42);
    for (int i = 0; i < kContents; ++i) {
      // Sizes run from 100 up to at most 4,099 bytes; content 1, for example, is 137 bytes.
      std::string c(static_cast<std::size_t>(100 + (i * 37) % 4000), '\0');
      bytes.Fill(c.data(), c.size());
      contents.push_back(std::move(c));
    }
    int n = 0;
    // 10 areas of 100 folders of 100 files make 100,000 files; file n takes content n % 1000, so
    // each content appears 100 times.
    for (int t = 0; t < kTopFolders; ++t) {
      for (int f = 0; f < kFoldersPerTop; ++f) {
        const std::string folder = fmt::format("{}/area-{:02}/folder-{:03}", root, t, f);
        fsys::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i, ++n) {
          const std::string& c = contents[static_cast<std::size_t>(n % kContents)];
          // A failed write returns early with ok still false, which both walk benchmarks check.
          if (!WriteWhole(fmt::format("{}/file-{:03}.dat", folder, i), c.data(), c.size())) return;
        }
      }
    }
    ::sync();  // no write-back running under the measurements
    ok = true;
  }
};

const WalkTree& TheWalkTree() {
  // Built once per process and shared by the bare walk and the rescan, so both run over the same
  // files.
  static const WalkTree tree;
  return tree;
}

struct WalkCount {
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
};

// Takes `fd` (an open folder) and closes it.
bool BareWalk(int fd, WalkCount& n) {
  // fdopendir takes over fd on success, and closedir releases it; on failure fd is closed here,
  // which is why the caller must not close it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so links are counted and never followed; an entry
    // that fails to stat marks the walk failed, but the rest is still walked.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    // Folders count as entries too: from the walk tree's root that is 10 + 1,000 + 100,000 =
    // 101,010.
    ++n.entries;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0 || !BareWalk(sub, n)) ok = false;
    } else {
      n.bytes += st.st_size;
    }
  }
  ::closedir(d);
  return ok;
}

bool BareWalk(const std::string& root, WalkCount& n) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open returns false with no descriptor to close.
  return fd >= 0 && BareWalk(fd, n);
}

// ---- the reference server and an engine connected to it ----

const revozad::testutil::TestPKI* ThePKI() {
  static const auto pki = revozad::testutil::MakeTestPKI();
  // Made once; nullptr when the PKI could not be built, which start() reports as an error.
  return pki ? &*pki : nullptr;
}

// Time spent writing the engine's state files (open, write, sync, close, replace).
std::atomic<std::int64_t> stateFileNanos{0};

class Timed {
 public:
  Timed() : start_(Clock::now()) {}
  // Adds the time from construction to destruction, so a Timed at the top of a call covers the
  // whole wrapped call.
  ~Timed() {
    stateFileNanos +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
  }

 private:
  Clock::time_point start_;
};

class TimedFile : public revozad::platform::WritableFile {
 public:
  // Wraps the file the engine opened and forwards each call, adding that call's time to
  // stateFileNanos.
  explicit TimedFile(std::unique_ptr<revozad::platform::WritableFile> f) : f_(std::move(f)) {}
  Error Write(std::string_view data) override {
    Timed t;
    return f_->Write(data);
  }
  Error Sync() override {
    Timed t;
    return f_->Sync();
  }
  Error Close() override {
    Timed t;
    return f_->Close();
  }

 private:
  std::unique_ptr<revozad::platform::WritableFile> f_;
};

struct Rig {
  TempFolder serverDir;
  TempFolder install;
  std::string repoPath;
  std::unique_ptr<bs::BackupServer> server;
  std::string repoID;
  std::unique_ptr<sc::SingleClient> engine;
  std::thread runner;
  std::string error;  // empty when the rig is ready

  // serverDir and install already exist when start() runs; any failure comes back as a message
  // kept in error.
  Rig(std::string repo, const fsys::path& installBase)
      : serverDir(MemoryBase(), "revozad-bench-scan-server-"),
        install(installBase, "revozad-bench-scan-engine-"),
        repoPath(std::move(repo)) {
    error = start();
  }
  ~Rig() {
    // Stops the engine and joins its thread before stopping the server; member destruction then
    // removes both folders after all three are down.
    if (engine) engine->Stop();
    if (runner.joinable()) runner.join();
    if (server) server->Stop();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::unique_ptr<revozad::greylist::GreyList> All() const {
    // Each call builds a new GreyList over repoPath; the caller keeps it alive for the scans that
    // use it.
    return std::make_unique<revozad::greylist::GreyList>(repoPath, true);
  }

 private:
  std::string start() {
    const revozad::testutil::TestPKI* pki = ThePKI();
    if (pki == nullptr) return "no test PKI";
    bs::Options o;
    o.dataDir = serverDir.path();
    o.pki = {pki->caPEM, pki->server.certPEM, pki->server.keyPEM, pki->client.certPEM,
             pki->client.keyPEM};
    o.users = {{kLogin, "pw", kToken}};
    o.accountPort = "";
    // The server's block size matches the engine's; both are kBlockSize.
    o.config.BlockSize = kBlockSize;
    o.requestLogLimit = 10000000;  // every request stays countable
    server = std::make_unique<bs::BackupServer>(std::move(o));
    if (Error err = server->Start()) return fmt::format("server: {}", err);

    // A separate connection, closed right after, only creates the repository; the request carries
    // an empty id, and the id in the server's answer is the one given to the engine.
    revozad::protocol::ConnectOptions connect;
    connect.trustAnchorsPEM = pki->caPEM;
    auto pair = revozad::protocol::KeyPair::FromPEM(pki->client.certPEM, pki->client.keyPEM);
    if (!pair) return "client key pair";
    auto conn = revozad::protocol::TimedEstablishConnection("127.0.0.1", server->Port(), *pair,
                                                            kToken, connect);
    if (!conn) return fmt::format("connect: {}", conn.error());
    Request create;
    create.set_msgtype(Request::CREATE_REPOSITORY);
    create.mutable_repository()->set_name("bench");
    create.mutable_repository()->set_id("");
    auto made = (*conn)->SendRequest(create);
    (*conn)->Close();
    if (!made) return fmt::format("create repository: {}", made.error());
    repoID = made->repository().id();

    if (!WriteWhole(install.path() + "/cert.pem", pki->client.certPEM.data(),
                    pki->client.certPEM.size()) ||
        !WriteWhole(install.path() + "/key.pem", pki->client.keyPEM.data(),
                    pki->client.keyPEM.size())) {
      return "writing the engine's certificate";
    }
    revozad::conf::Config c;
    c.ServerIP = "127.0.0.1";
    c.ServerPort = server->Port();
    c.AuthToken = kToken;
    c.BlockSize = kBlockSize;
    sc::Options opts;
    opts.timing.stepTick = 10ms;
    opts.timing.firstReconnectWait = 1ms;
    // No step, report or keep-alive of its own while the bench drives it.
    opts.timing.scanIntervalUnit = std::chrono::hours(1);
    opts.timing.delayedStepWait = std::chrono::hours(1);
    opts.timing.keepAlivePeriod = std::chrono::hours(1);
    opts.timing.selectionReportDelay = std::chrono::hours(1);
    opts.timing.versionReportFirstWait = std::chrono::hours(1);
    opts.keepAlive = false;
    opts.connect = connect;  // production connection timing, pacing included
    // Files opened and replaced through opts.files are timed here, so stateFileNanos sums opening,
    // writing, syncing, closing and replacing.
    opts.files.openWritable = [](const std::string& path, revozad::platform::OpenOptions options)
        -> revozad::Result<std::unique_ptr<revozad::platform::WritableFile>> {
      Timed t;
      auto f = revozad::platform::OpenWritable(path, options);
      // An open error is passed back unchanged, with its time still counted.
      if (!f) return f;
      return std::make_unique<TimedFile>(std::move(*f));
    };
    opts.files.replaceFile = [](const std::string& from, const std::string& to) {
      Timed t;
      return revozad::platform::ReplaceFile(from, to);
    };
    engine = sc::New(repoID, repoPath, install.path(), c, opts);
    engine->SetStatus("Idle");
    runner = std::thread([this] { engine->Run(); });
    // The engine runs on its own thread; the rig counts as ready only once it reports Connected,
    // after waiting at most 30 s.
    if (!revozad::testutil::WaitFor([&] { return engine->GetNetStatus().text == "Connected"; },
                                    30s)) {
      return "engine did not connect";
    }
    return "";
  }
};

// ---- 1. the floor ----

void BM_BareWalk(benchmark::State& state) {
  const WalkTree& tree = TheWalkTree();
  if (!tree.ok) {
    state.SkipWithError("could not build the folder");
    return;
  }
  WalkCount n;
  for (auto _ : state) {
    // Counts restart on each pass, so after the loop n holds a single walk's totals for the
    // counters.
    n = {};
    if (!BareWalk(tree.root, n)) {
      state.SkipWithError("walk failed");
      return;
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["entries"] = static_cast<double>(n.entries);
  state.SetItemsProcessed(state.iterations() * n.entries);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->MinTime(3);

// ---- 2. an unchanged rescan ----

struct RescanRig {
  // State files on tmpfs too: the first backup of 100,000 files would
  // otherwise spend many minutes in fsync, and a rescan that finds nothing
  // writes none.
  Rig rig{TheWalkTree().root, MemoryBase()};
  // Declared after rig, so the grey list is made from the rig already built.
  std::unique_ptr<revozad::greylist::GreyList> grey = rig.All();
  double firstBackupSeconds = 0;
  std::string error;

  RescanRig() {
    error = rig.error;
    if (!error.empty()) return;
    const auto start = Clock::now();
    // The first scan of an empty repository is the first backup; it runs once, when the rescan
    // benchmark first asks for the rig, outside the timed loop.
    auto first = sc::ScanBenchPeer::Scan(*rig.engine, grey.get());
    firstBackupSeconds = Seconds(Clock::now() - start);
    if (first.err) error = fmt::format("first backup: {}", first.err);
    if (error.empty() && !first.clean) error = "first backup was not clean";
  }
};

RescanRig& TheRescanRig() {
  static RescanRig rig;
  return rig;
}

void BM_UnchangedRescan(benchmark::State& state) {
  const WalkTree& tree = TheWalkTree();
  if (!tree.ok) {
    state.SkipWithError("could not build the folder");
    return;
  }
  RescanRig& r = TheRescanRig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  // The floor measured here too, on the same warm cache, for the ratio.
  WalkCount n;
  // Starts high so that the first of the five walks sets it; the minimum of the five is taken as
  // the floor.
  double bare = 1e9;
  for (int i = 0; i < 5; ++i) {
    n = {};
    const auto t0 = Clock::now();
    BareWalk(tree.root, n);
    bare = std::min(bare, Seconds(Clock::now() - t0));
  }

  // The server log size is taken before and after: any request during the rescans ends the run
  // with an error, so the requests counter can only show 0.
  const std::size_t before = r.rig.server->Requests().size();
  sc::ScanBenchPeer::Outcome last;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    last = sc::ScanBenchPeer::Scan(*r.rig.engine, r.grey.get());
    // A rescan that errs, changes the tree, ends unclean or plans any upload is not the unchanged
    // case being measured, so the run stops.
    if (last.err || last.changed || !last.clean || last.toUpload != 0) {
      state.SkipWithError(fmt::format("rescan saw changes: err={} changed={} clean={} toUpload={}",
                                      last.err, last.changed, last.clean, last.toUpload)
                              .c_str());
      return;
    }
  }
  // Measured with its own clock over the whole loop, so x_bare_walk compares one rescan with the
  // best bare walk in the same units: 2.0 would mean twice the floor.
  const double perRescan = Seconds(Clock::now() - t0) / static_cast<double>(state.iterations());
  const std::size_t after = r.rig.server->Requests().size();
  if (after != before) {
    state.SkipWithError(fmt::format("the rescan sent {} requests", after - before).c_str());
    return;
  }
  state.counters["entries"] = static_cast<double>(n.entries);
  state.counters["requests"] = static_cast<double>(after - before);
  state.counters["bare_walk_ms"] = bare * 1e3;
  state.counters["x_bare_walk"] = perRescan / bare;
  state.counters["first_backup_s"] = r.firstBackupSeconds;
  state.SetItemsProcessed(state.iterations() * n.entries);
}
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->MinTime(3);

// ---- 3. a first backup ----

struct DataSet {
  TempFolder top{DiskBase(), "revozad-bench-backup-"};
  std::string root = top.path() + "/root";
  // Each file's path and size, in the order written.
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::int64_t bytes = 0;
  std::int64_t blocks = 0;
  std::int64_t folders = 0;
  bool ok = false;
  double hashSeconds = -1;  // measured once, on first need

  explicit DataSet(std::int64_t total) {
    // A quarter in two large files, a third in files of 1-4 MiB, the rest
    // in files of 4-64 KiB, a hundred to a folder.
    std::mt19937_64 pick(7);
    // One byte stream for all files, never restarted, so no two blocks share content; buf is
    // refilled for each MiB written.
    Bytes content(1);
    std::vector<char> buf(1 << 20);
    auto add = [&](const std::string& folder, std::int64_t size) {
      fsys::create_directories(folder);
      // Files are numbered across the whole set, so names stay unique whatever folder a file lands
      // in.
      const std::string path = fmt::format("{}/file-{:06}.bin", folder, files.size());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      for (std::int64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 20));
        content.Fill(buf.data(), n);
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
          ::close(fd);
          return false;
        }
        left -= static_cast<std::int64_t>(n);
      }
      // A file whose write or close fails is left out of files and out of the totals.
      if (::close(fd) != 0) return false;
      files.emplace_back(path, size);
      bytes += size;
      // Rounded up: a 40,000-byte file needs 2 blocks of 32 KiB, and a 4,096-byte file needs 1.
      blocks += (size + kBlockSize - 1) / kBlockSize;
      return true;
    };
    auto fill = [&](std::int64_t upTo, std::int64_t lo, std::int64_t hi, const std::string& dir,
                    int perFolder) {
      std::uniform_int_distribution<std::int64_t> size(lo, hi);
      // Each size is cut to what is left below upTo, so the total ends exactly on it; with
      // perFolder set, the index i starts a new folder every perFolder files.
      for (int i = 0; bytes < upTo; ++i) {
        const std::string folder = perFolder > 0
                                       ? fmt::format("{}/{}/{:04}", root, dir, i / perFolder)
                                       : fmt::format("{}/{}", root, dir);
        if (!add(folder, std::min(size(pick), upTo - bytes))) return false;
      }
      return true;
    };
    // For 64 MiB: two files of 8 MiB fill the first 16 MiB, medium files fill up to byte
    // 39,146,837, and small files fill the rest.
    if (!fill(total / 4, total / 8, total / 8, "large", 0)) return;
    if (!fill(total / 4 + total / 3, 1 << 20, 4 << 20, "medium", 0)) return;
    if (!fill(total, 4 << 10, 64 << 10, "small", 100)) return;
    // Every folder below the root is sent as a version of its own.
    for (const auto& e : fsys::recursive_directory_iterator(root)) folders += e.is_directory();
    ::sync();
    ok = true;
  }

  // What the engine's hashing of these bytes costs: the file hash and one
  // block hash per block, over bytes already in memory.
  double HashSeconds() {
    // -1 marks not yet measured; the result is cached, so later calls return it at once.
    if (hashSeconds >= 0) return hashSeconds;
    auto hasher = revozad::murmur3::New128();
    // Each read takes up to 32 blocks; a full read splits into whole blocks at the file's own
    // block offsets, and only the file's last block can be short.
    std::vector<char> buf(32 * kBlockSize);
    Clock::duration spent{};
    for (const auto& [path, size] : files) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // A file that cannot be opened makes the measure 0, and that 0 is cached.
      if (fd < 0) return hashSeconds = 0;
      hasher->Reset();
      for (;;) {
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got <= 0) break;
        // Only the hashing is timed, not the reads.
        const auto t0 = Clock::now();
        for (ssize_t at = 0; at < got; at += kBlockSize) {
          const std::string_view block(
              buf.data() + at, static_cast<std::size_t>(std::min<ssize_t>(kBlockSize, got - at)));
          hasher->Write(block);
          benchmark::DoNotOptimize(revozad::murmur3::BlockHash(block));
        }
        spent += Clock::now() - t0;
      }
      benchmark::DoNotOptimize(hasher->SumStr());
      ::close(fd);
    }
    return hashSeconds = Seconds(spent);
  }
};

DataSet& TheDataSet(std::int64_t mib) {
  // One data set per size in MiB, written on first use and kept for the rest of the run.
  static std::map<std::int64_t, std::unique_ptr<DataSet>> sets;
  auto& s = sets[mib];
  if (!s) s = std::make_unique<DataSet>(mib << 20);
  return *s;
}

void BM_FirstBackup(benchmark::State& state) {
  DataSet& data = TheDataSet(state.range(0));
  if (!data.ok) {
    state.SkipWithError("could not write the data set");
    return;
  }
  double walkSeconds = 0;
  double stateSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets a fresh server and engine with their state files on disk, built while
    // timing is paused, so only the scan itself is measured.
    auto rig = std::make_unique<Rig>(data.root, DiskBase());
    if (!rig->error.empty()) {
      state.SkipWithError(rig->error.c_str());
      return;
    }
    auto grey = rig->All();
    // Reset after the rig is built, so stateFileNanos holds only this iteration's backup and not
    // the rig's setup.
    stateFileNanos = 0;
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto out = sc::ScanBenchPeer::Scan(*rig->engine, grey.get());
    walkSeconds += Seconds(Clock::now() - t0);

    state.PauseTiming();
    stateSeconds += static_cast<double>(stateFileNanos.load()) / 1e9;
    if (out.err || !out.clean) {
      state.SkipWithError(fmt::format("backup failed: {}", out.err).c_str());
      return;
    }
    std::int64_t sentBlocks = 0;
    std::int64_t sentVersions = 0;
    for (const bs::LoggedRequest& r : rig->server->Requests()) {
      // Only requests the server answered OK count; each stored block is one SEND_BLOCK, and each
      // file and each folder below the root is one SEND_FILE.
      const bool ok = r.answer && *r.answer == Response::OK;
      sentBlocks += ok && r.type == Request::SEND_BLOCK;
      sentVersions += ok && r.type == Request::SEND_FILE;
    }
    const auto files = static_cast<std::int64_t>(data.files.size());
    // The backup must store exactly what DataSet wrote, or its time would not be that of a full
    // first backup.
    if (sentBlocks != data.blocks || sentVersions != files + data.folders) {
      state.SkipWithError(fmt::format("server stored {} blocks and {} versions, want {} and {}",
                                      sentBlocks, sentVersions, data.blocks, files + data.folders)
                              .c_str());
      return;
    }
    // Torn down while timing is paused, so stopping the engine and server and removing the folders
    // stay out of the time.
    rig.reset();
    state.ResumeTiming();
  }
  const auto iters = static_cast<double>(state.iterations());
  const double hash = data.HashSeconds();
  state.SetBytesProcessed(state.iterations() * data.bytes);
  state.counters["files"] = static_cast<double>(data.files.size());
  state.counters["blocks"] = static_cast<double>(data.blocks);
  state.counters["walk_s"] = walkSeconds / iters;
  state.counters["hash_s"] = hash;
  state.counters["state_files_s"] = stateSeconds / iters;
  // hash_share compares the hashing cost with one backup's walk time; walkSeconds and stateSeconds
  // are both sums over iterations, so their ratio is already per backup.
  state.counters["hash_share"] = hash / (walkSeconds / iters);
  state.counters["state_files_share"] = stateSeconds / walkSeconds;
}
// One backup for each size, 64 MiB and 1 GiB, timed on the wall clock.
BENCHMARK(BM_FirstBackup)
    ->ArgName("MiB")
    ->Arg(64)
    ->Arg(1024)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

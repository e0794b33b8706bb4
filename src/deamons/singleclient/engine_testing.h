// Test helpers for the engine: a temporary folder, the test PKI, the log
// cache, and access to the engine's internal state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "testutil/pki.h"

namespace revozad::singleclient {

// Reaches into an engine for the tests.
struct TestPeer {
  // Each accessor that takes a lock takes the one the engine uses for that field, so a test reads
  // a consistent value while the engine's threads run.
  static std::uint64_t NextTurn(SingleClient& c) {
    std::lock_guard lock(c.networkTurnLock);
    return c.nextNetworkTurn;
  }
  // reconnect is called with networkLock held, the same way SetThrottling calls it.
  static void Reconnect(SingleClient& c) {
    std::lock_guard lock(c.networkLock);
    c.reconnect();
  }
  // stepDue runs under stepLock with a time the test chooses, so the step clock can be probed
  // without waiting.
  static bool StepDue(SingleClient& c, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(c.stepLock);
    return c.stepDue(now);
  }
  static void SetLastScan(SingleClient& c, std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(c.stepLock);
    c.lastScan = t;
  }
  static std::chrono::steady_clock::time_point LastScan(SingleClient& c) {
    std::lock_guard lock(c.stepLock);
    return c.lastScan;
  }
  static void SetDoingStep(SingleClient& c, bool v) {
    std::lock_guard lock(c.stepLock);
    c.doingStep = v;
  }
  static bool GonnaDoStep(SingleClient& c) {
    std::lock_guard lock(c.stepLock);
    return c.gonnaDoStep;
  }
  static bool DoingStep(SingleClient& c) {
    std::lock_guard lock(c.stepLock);
    return c.doingStep;
  }
  // Hands out the lock itself, so a test can hold it to keep step hand-out blocked while it checks
  // other state.
  static std::mutex& StepLock(SingleClient& c) { return c.stepLock; }
  // Takes no lock; the value is written directly.
  static void SetToUpload(SingleClient& c, std::int64_t v) { c.toUpload = v; }
  // Reads configHash without a lock and returns a copy.
  static std::string ConfigHashOf(SingleClient& c) { return c.configHash; }
  // Writes through the shared config under configLock; config must already be set, since it is
  // dereferenced.
  static void SetScanInterval(SingleClient& c, std::int64_t v) {
    std::lock_guard lock(c.configLock);
    c.config->ScanInterval = v;
  }
  // State guarded by treeLock; tests use it while no step runs.
  static std::unique_ptr<Tree>& RepoTree(SingleClient& c) { return c.repoTree; }
  static std::vector<std::string>& Pending(SingleClient& c) { return c.pending; }
  static std::int64_t& AccuChanges(SingleClient& c) { return c.accuChanges; }
  static std::deque<FolderModification>& ModCache(SingleClient& c) { return c.modCache; }
  static forgetfulCache::BasicFCache& BlocksCache(SingleClient& c) { return c.blocksCache; }
};

namespace testing {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  // The name joins two random_device draws; create_directories throws if the folder cannot be
  // made.
  TempDir() {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() /
             ("revozad-engine-" + std::to_string(rd()) + "-" + std::to_string(rd())))
                .string();
    std::filesystem::create_directories(path_);
  }
  // Removal errors are ignored, so the destructor never throws.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Joins with "/" on every platform and appends the name as given.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A missing or unreadable file gives an empty string, since the stream reads nothing.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any existing file is truncated; write errors are not reported.
inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The test PKI, made once per test program.
inline const testutil::TestPKI& PKI() {
  // Made once on first use. If MakeTestPKI fails the lambda throws, the static stays
  // uninitialised, and the next call tries again.
  static const testutil::TestPKI pki = [] {
    auto made = testutil::MakeTestPKI();
    if (!made) throw std::runtime_error(made.error().Message());
    return *made;
  }();
  return pki;
}

// The log starts empty and caches its lines for every test.
class LogCapture : public ::testing::Test {
 protected:
  // The log is reset before the cache is turned on, so each test sees only its own lines.
  void SetUp() override {
    log::testing::Reset();
    log::SetCache(true);
  }
  void TearDown() override { log::testing::Reset(); }

  // Cached lines whose message contains `fragment`.
  static std::vector<std::string> Lines(std::string_view fragment) {
    // With no cache the list is empty; matching is a plain substring search over each whole cached
    // line.
    std::vector<std::string> out;
    auto cache = log::GetCache();
    if (!cache) return out;
    for (const std::string& line : *cache) {
      if (line.find(fragment) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static bool Logged(std::string_view fragment) { return !Lines(fragment).empty(); }
};

}  // namespace testing
}  // namespace revozad::singleclient

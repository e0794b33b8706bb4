// The server's steering through keep-alive answers, the upload limit and the
// version report, against the reference backup server with the keep-alive
// period scaled down.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "backup-server/server.h"
#include "conf/installation.h"
#include "deamons/singleclient/engine_testing.h"
#include "deamons/singleclient/frame_server_testing.h"
#include "deamons/singleclient/on_exit.h"
#include "deamons/singleclient/singleclient.h"
#include "testutil/wait.h"
#include "utils/crypt/crypt.h"
#include "utils/vss/vss.h"

namespace revozad::singleclient {

// Gives the tests direct access to three engine members: the current connection, exclusion
// parsing, and the pending-step flag.
struct KeepAliveTestPeer {
  static std::shared_ptr<protocol::TrackedConnection> Conn(SingleClient& c) {
    return c.currentConn();
  }
  static void ParseExclusions(SingleClient& c,
                              const std::optional<std::vector<std::string>>& patterns) {
    c.parseExclusions(patterns);
  }
  static void ClearStepRequest(SingleClient& c) {
    // The flag is cleared under stepLock, the lock that guards it, so each case starts with no
    // step pending and a later true value can only come from that case.
    std::lock_guard lock(c.stepLock);
    c.gonnaDoStep = false;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::PKI;
using testing::TempDir;
using testing::WriteFile;
using testutil::WaitFor;
using Peer = KeepAliveTestPeer;

// The same token is given to the reference server's user and to the engine's config. The tests
// check that it arrives in Varnel_key headers, survives a pushed record and never appears in the
// log.
constexpr const char* kToken = "tok-alice-0123";
// The keep-alive period is cut to 5ms, so waiting for a handful of further keep-alives takes tens
// of milliseconds.
constexpr std::chrono::milliseconds kPeriod = 5ms;

// Each test gets a temporary directory holding the client certificate, key and CA, plus an
// installation file whose trust anchors point at that CA. The global config path and config hash
// are pointed at this directory and reset in TearDown.
class KeepAlive : public testing::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    WriteFile(dir_ / "cert.pem", PKI().client.certPEM);
    WriteFile(dir_ / "key.pem", PKI().client.keyPEM);
    WriteFile(dir_ / "ca.pem", PKI().caPEM);
    WriteFile(dir_ / "installation.json",
              nlohmann::json{{"account_trust_anchors", dir_ / "ca.pem"}}.dump());
    conf::SetInstallationPath(dir_ / "installation.json");
    configPath.Set(dir_.path());
    // The applied hash starts empty, so no hash left over from an earlier test is reported.
    ConfigHash.Set("");
  }

  void TearDown() override {
    // The engine thread is stopped before the globals it reads are reset.
    StopAll();
    conf::SetInstallationPath(std::string(conf::kInstallationFile));
    configPath.Set("");
    ConfigHash.Set("");
    LogCapture::TearDown();
  }

  // The engine is stopped and its thread joined before the servers it talks to stop. StopAll runs
  // again from TearDown after an OnExit stopper has run it; the null and joinable checks guard
  // each step.
  void StopAll() {
    if (engine_) engine_->Stop();
    if (runner_.joinable()) runner_.join();
    if (reference_) reference_->Stop();
    if (frames_) frames_->Stop();
  }

  // Keep-alive scaled down; the step clock, the delayed step and the version
  // report pushed out of reach unless a test asks for them.
  static Options Fast() {
    Options o;
    // Hour-long ticks keep steps, scans, the delayed step and the version report from firing
    // unless a test shortens them. The reconnect waits run from 1ms up to 64ms, so a dropped
    // connection comes back quickly.
    o.timing.stepTick = std::chrono::hours(1);
    o.timing.firstReconnectWait = 1ms;
    o.timing.longestDoubledWait = 64ms;
    o.timing.randomWaitUnit = 1ms;
    o.timing.scanIntervalUnit = std::chrono::hours(1);
    o.timing.delayedStepWait = std::chrono::hours(1);
    o.timing.keepAlivePeriod = kPeriod;
    o.timing.versionReportFirstWait = std::chrono::hours(1);
    o.connect.trustAnchorsPEM = PKI().caPEM;
    o.connect.timing.connectTimeout = 5s;
    o.connect.timing.ioDeadline = 10s;
    o.connect.timing.budgetTick = 2ms;
    o.connect.timing.budgetWait = 1ms;
    return o;
  }

  // Starts the reference server with the single user alice, who holds kToken. templ is the record
  // the server pushes to her. Start returns an error on failure, so success is a false result.
  void StartReference(conf::Config templ = backupserver::DefaultConfig()) {
    backupserver::Options o;
    o.dataDir = dir_ / "server";
    o.pki = backupserver::PKI{PKI().caPEM, PKI().server.certPEM, PKI().server.keyPEM,
                              PKI().client.certPEM, PKI().client.keyPEM};
    o.users = {{"alice", "pw-a", kToken}};
    o.config = std::move(templ);
    reference_ = std::make_unique<backupserver::BackupServer>(std::move(o));
    ASSERT_FALSE(reference_->Start());
  }

  // Only the address, port and token are set. The rest of the record comes from the first
  // keep-alive answer.
  conf::Config EngineConfig(std::string port) const {
    conf::Config c;
    c.ServerIP = "127.0.0.1";
    c.ServerPort = std::move(port);
    c.AuthToken = kToken;
    return c;
  }

  void StartEngine(const State& status, Options options = Fast()) {
    StartEngine(status, EngineConfig(reference_->Port()), std::move(options));
  }
  void StartEngine(const State& status, conf::Config config, Options options) {
    // The repo id "repo1" reappears in the selection report and in the support message checked
    // below.
    engine_ = New("repo1", dir_ / "repo", dir_.path(), std::move(config), std::move(options));
    engine_->SetStatus(status);
    // Run blocks, so it gets its own thread; StopAll joins it.
    runner_ = std::thread([this] { engine_->Run(); });
  }

  // The hash of the record the server pushes to alice. If it cannot be read, the test fails and an
  // empty string is returned.
  std::string ServerHash() {
    auto hash = reference_->ConfigHash("alice");
    EXPECT_TRUE(hash) << hash.error();
    return hash ? *hash : "";
  }

  std::vector<backupserver::LoggedRequest> KeepAlives() {
    std::vector<backupserver::LoggedRequest> out;
    for (auto& r : reference_->Requests()) {
      if (r.type == Request::KEEP_ALIVE) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits for a KEEP_ALIVE carrying `hash`: the configuration with that
  // hash has been applied in full by then.
  bool WaitApplied(const std::string& hash) {
    return WaitFor([&] {
      for (const auto& r : KeepAlives()) {
        if (r.configHash == hash) return true;
      }
      return false;
    });
  }
  // Waits for `n` more KEEP_ALIVE requests.
  bool WaitMoreKeepAlives(std::size_t n) {
    // The baseline is counted before waiting, so only requests sent after the call count. At a 5ms
    // period, four more take about 20ms.
    const std::size_t seen = KeepAlives().size();
    return WaitFor([&] { return KeepAlives().size() >= seen + n; });
  }

  std::vector<backupserver::AccountPost> Posts(std::string_view path) {
    std::vector<backupserver::AccountPost> out;
    for (auto& p : reference_->AccountPosts()) {
      if (p.path == path) out.push_back(std::move(p));
    }
    return out;
  }

  // Empties the log cache, so that each upload carries only fresh lines.
  static void ClearLog() {
    log::SetCache(false);
    log::SetCache(true);
  }

  // Index of the first cached line containing `fragment` at or after `from`.
  static std::size_t Find(std::string_view fragment, std::size_t from = 0) {
    // Returns npos when the cache is off or nothing matches at or after `from`. Chained calls from
    // the previous index plus one check that lines appear in order.
    auto cache = log::GetCache();
    for (std::size_t i = from; cache && i < cache->size(); ++i) {
      if ((*cache)[i].find(fragment) != std::string::npos) return i;
    }
    return std::string::npos;
  }

  TempDir dir_;
  std::unique_ptr<backupserver::BackupServer> reference_;
  std::unique_ptr<testing::FrameServer> frames_;
  std::unique_ptr<SingleClient> engine_;
  std::thread runner_;
};

TEST_F(KeepAlive, FirstPassAppliesConfigWithoutStepAndQuietAnswersChangeNothing) {
  StartReference();
  StartEngine("Idle");
  // The hash of the reference's default record, as pushed in the first answer.
  const std::string hash = ServerHash();
  ASSERT_TRUE(WaitApplied(hash));

  EXPECT_EQ(engine_->GetStatus(), "Idle");
  EXPECT_FALSE(TestPeer::GonnaDoStep(*engine_));
  EXPECT_EQ(ConfigHash.Get(), hash);
  // The pushed record is in force and stored, with the engine's own token.
  EXPECT_EQ(engine_->GetConfig().ScanInterval, 15);
  EXPECT_FALSE(engine_->GetConfig().RestApiAddr.empty());
  auto stored = conf::LoadConfig(dir_ / "Files.conf");
  ASSERT_TRUE(stored) << stored.error();
  // The stored file keeps the engine's own kToken, not a token from the pushed record.
  EXPECT_EQ(stored->AuthToken, kToken);
  EXPECT_EQ(stored->ScanInterval, 15);

  std::size_t at = Find("Got new config");
  const std::vector<std::string> order = {
      "New config received: " + hash, "Setting status to ConfigChanged",
      "Parsing exclusions",           "No exclusions",
      "Parsing service status",       "Setting status to Idle"};
  // The ASSERT on npos must come before the next search: npos + 1 wraps to 0, which would restart
  // the search from the top and hide an order break.
  for (const std::string& next : order) {
    ASSERT_NE(at, std::string::npos);
    at = Find(next, at + 1);
    EXPECT_NE(at, std::string::npos) << next;
  }

  // Answers without anything: the same hash goes back, nothing moves.
  ASSERT_TRUE(WaitMoreKeepAlives(4));
  // Answers that did carry a record are skipped. Every other keep-alive must echo the applied
  // hash.
  for (const auto& r : KeepAlives()) {
    if (!r.configSent) {
      EXPECT_EQ(r.configHash, hash);
    }
  }
  // Exactly one record was applied over the whole run.
  EXPECT_EQ(Lines("Got new config").size(), 1u);
  EXPECT_EQ(engine_->GetStatus(), "Idle");
  EXPECT_FALSE(TestPeer::GonnaDoStep(*engine_));
}

TEST_F(KeepAlive, StoredSelectionIsReportedOnceAtStart) {
  StartReference();
  // A selection for repo id repo1 is stored before the engine starts, so it can only be reported
  // from storage.
  WriteFile(dir_ / "repo1.glist",
            nlohmann::json{{"name", dir_ / "repo"}, {"scanfolder", true}}.dump());
  conf::Config config = EngineConfig(reference_->Port());
  // The account API address points at the reference, so the report POST lands where Posts() can
  // see it.
  config.RestApiAddr = "127.0.0.1:" + reference_->AccountPort();
  Options o = Fast();
  o.timing.selectionReportDelay = std::chrono::hours(1);  // only the keep-alive reports
  StartEngine("Idle", config, o);
  ASSERT_TRUE(WaitFor([&] { return !Posts("/api/greylist").empty(); }));
  // After three more keep-alives there is still a single post, so the report is not repeated.
  ASSERT_TRUE(WaitMoreKeepAlives(3));
  const auto posts = Posts("/api/greylist");
  ASSERT_EQ(posts.size(), 1u);
  const auto report = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(report["repoid"], "repo1");
  EXPECT_EQ(report["greylist"]["name"], dir_ / "repo");
}

TEST_F(KeepAlive, LaterConfigInterruptsAndRequestsAStep) {
  StartReference();
  StartEngine("Idle");
  ASSERT_TRUE(WaitApplied(ServerHash()));
  ASSERT_FALSE(TestPeer::GonnaDoStep(*engine_));

  struct Case {
    State before;
    State after;
  };
  // An Idle or Working engine moves to ConfigChanged. GreyListChanged is kept as it is. Every case
  // must request a step.
  const Case cases[] = {
      {"Idle", "ConfigChanged"},
      {"Working", "ConfigChanged"},
      {"GreyListChanged", "GreyListChanged"},
  };
  // The interval goes 21, 22, 23 across the cases, so each pushed record differs from the last one
  // and carries a new hash.
  std::int64_t interval = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    engine_->SetStatus(c.before);
    // The request is cleared so the expectation below shows that this record asked for a step.
    Peer::ClearStepRequest(*engine_);
    conf::Config next = backupserver::DefaultConfig();
    next.ScanInterval = ++interval;
    reference_->SetConfig(next);
    // After SetConfig, ServerHash gives the new record's hash, so the wait ends only when the new
    // record is applied.
    ASSERT_TRUE(WaitApplied(ServerHash()));
    EXPECT_EQ(engine_->GetStatus(), c.after);
    EXPECT_TRUE(TestPeer::GonnaDoStep(*engine_));
    EXPECT_EQ(engine_->GetConfig().ScanInterval, interval);
  }
}

TEST_F(KeepAlive, ServiceStatusPausesAndEmptyOneReleases) {
  conf::Config hold = backupserver::DefaultConfig();
  // A record with service status "hold" must leave the engine Paused.
  hold.ServiceStatus = "hold";
  StartReference(hold);
  StartEngine("Idle");
  ASSERT_TRUE(WaitApplied(ServerHash()));
  EXPECT_EQ(engine_->GetStatus(), "Paused");
  EXPECT_TRUE(Logged("Central wants us to hold"));

  // Without a new configuration the service status is not looked at.
  ASSERT_TRUE(WaitMoreKeepAlives(3));
  EXPECT_EQ(engine_->GetStatus(), "Paused");

  // Going back to the default record, with an empty service status, changes the hash. That makes
  // the engine read the status again and release the pause.
  reference_->SetConfig(backupserver::DefaultConfig());
  ASSERT_TRUE(WaitApplied(ServerHash()));
  EXPECT_EQ(engine_->GetStatus(), "ConfigChanged");
  EXPECT_TRUE(Logged("Central wants us to go go go!"));
  EXPECT_TRUE(TestPeer::GonnaDoStep(*engine_));
}

TEST_F(KeepAlive, LogRequestsUploadWithAutoLabel) {
  StartReference();
  StartEngine("Idle");
  ASSERT_TRUE(WaitApplied(ServerHash()));

  std::size_t uploads = 0;
  // Each of the three send types must lead to its own upload, labelled [AUTO].
  for (auto type : {Response::SEND, Response::SEND_AND_UTICKET, Response::SEND_AND_ATICKET}) {
    SCOPED_TRACE(protocol::String(type));
    ClearLog();
    reference_->Order("alice", {.sendLogs = type});
    ++uploads;
    // uploads is cumulative, so each wait sees exactly one new post for its order.
    ASSERT_TRUE(WaitFor([&] { return Posts("/api/support").size() == uploads; }));
    const auto post = Posts("/api/support").back();
    auto body = nlohmann::json::parse(post.body);
    EXPECT_EQ(body["label"], "[AUTO]");
    // The message opens with the repo id given to New, then the OS line.
    EXPECT_TRUE(body["msg"].get<std::string>().starts_with("USERNAME: repo1\nOS: (x64)\n"));
    ASSERT_NE(post.Header("Varnel_key"), nullptr);
    EXPECT_EQ(*post.Header("Varnel_key"), kToken);
  }

  // The account API now answers 500. The attempt still reaches it, so it is counted, but the
  // engine logs the failure.
  reference_->SetAccountStatus(500);
  ClearLog();
  reference_->Order("alice", {.sendLogs = Response::SEND});
  EXPECT_TRUE(WaitFor([&] { return Logged("Could not send logs: Server error code: 500"); }));
  // The order is delivered once.
  ASSERT_TRUE(WaitMoreKeepAlives(3));
  // Exactly one more post: the failed order is neither re-delivered nor retried.
  EXPECT_EQ(Posts("/api/support").size(), uploads + 1);
}

TEST_F(KeepAlive, ThrottlingTakesTheSmallerLimitAndCapsTheConnection) {
  StartReference();
  StartEngine("Idle");
  ASSERT_TRUE(WaitApplied(ServerHash()));

  struct Case {
    std::uint64_t org;
    bool orgAnswerOK;
    bool userOn;
    std::int64_t user;
    std::uint64_t want;
    bool orgApplied;
  };
  // Each case lists the org limit, whether the org request succeeds, whether user throttling is
  // on, the user value, the expected limit and whether the org limit is logged as applied. For
  // example, org 50000 with user 20480 gives 20480 and skips the org limit. Org 10000 with user
  // 20480 gives 10000 and applies it. A failed org request with user throttling off gives 0. A
  // user value of 3 is raised to 10.
  const Case cases[] = {
      {50000, true, true, 20480, 20480, false},
      {50000, true, false, 20480, 50000, true},
      {0, true, false, 0, 0, false},
      {0, true, true, 20480, 20480, false},
      {10000, true, true, 20480, 10000, true},
      {50000, false, true, 20480, 20480, false},
      {50000, false, false, 20480, 0, false},
      {0, true, true, 0, 0, false},
      {0, true, true, 3, 10, false},  // below the smallest limit a transfer can move at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.org << " " << c.orgAnswerOK << " " << c.userOn << " " << c.user);
    reference_->SetThrottle(c.org);
    if (!c.orgAnswerOK) {
      // Makes the org-limit request answer SERVER_ERROR.
      reference_->SetFaults({.errors = {{Request::GET_THROTTLE, 1, Response::SERVER_ERROR}}});
    }
    // A baseline count, so the case checks only its own "Applying org throttling" line.
    const std::size_t applied = Lines("Applying org throttling").size();
    conf::Config cfg;
    cfg.Throttling = c.userOn;
    cfg.NetworkPacketSize = c.user;
    // Results are checked as soon as the call returns, so SetThrottling settles the limit, and the
    // cap on the live connection, before it returns.
    engine_->SetThrottling(cfg);
    EXPECT_EQ(engine_->GetThrottling(), c.want);
    auto conn = Peer::Conn(*engine_);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->MaxUpSpeed(), c.want);
    EXPECT_EQ(Lines("Applying org throttling").size(), applied + (c.orgApplied ? 1 : 0));
    EXPECT_TRUE(Logged(fmt::format("Setting user throttling to {}", c.want)));
    // Faults are cleared so the next case's org request succeeds.
    reference_->SetFaults({});
  }

  // A new connection gets the limit in force.
  conf::Config cfg;
  cfg.Throttling = true;
  cfg.NetworkPacketSize = 4096;
  engine_->SetThrottling(cfg);
  auto before = Peer::Conn(*engine_);
  // Cuts the current connection after a frame, so the engine reconnects with a new connection
  // object.
  reference_->SetFaults({.cutAfterFrames = 1});
  ASSERT_TRUE(WaitFor([&] {
    auto now = Peer::Conn(*engine_);
    // Waits for a connection that differs from the old one and is reported as Connected, then
    // checks that it inherits 4096.
    return now && now != before && engine_->GetNetStatus().text == "Connected";
  }));
  EXPECT_EQ(Peer::Conn(*engine_)->MaxUpSpeed(), 4096u);
}

TEST_F(KeepAlive, ExclusionsComeFromTheFirstStringOnly) {
  // The failing case logs a very long pattern: into a file, not the test output.
  ASSERT_FALSE(log::OpenFile(dir_ / "test.log"));
  conf::Config pushed = backupserver::DefaultConfig();
  // Two strings are pushed. The first holds two patterns separated by a newline; the second is
  // ignored, so only two patterns result.
  pushed.Exclusions = std::vector<std::string>{"*.tmp\n~$*", "*.doc"};
  StartReference(pushed);
  StartEngine("Idle");
  ASSERT_TRUE(WaitApplied(ServerHash()));
  ASSERT_EQ(engine_->getExclusions()->size(), 2u);

  using Patterns = std::optional<std::vector<std::string>>;
  struct Case {
    Patterns patterns;
    std::vector<std::string> matched;
    std::vector<std::string> unmatched;
    std::size_t count;
    bool fails = false;  // a piece does not compile
  };
  // Too large for the compiler's memory budget once translated.
  std::string huge;
  // 100000 repetitions give a 200000-character piece.
  for (int i = 0; i < 100000; ++i) huge += "*a";
  // Traced results: no list, an empty list, an empty string and a first line that is empty all
  // give no patterns; with "\n*.tmp" even the later *.tmp is dropped. "*.tmp" matches ".tmp" but
  // not "a.tmpx", and "~$*" does not match "x~$a", so matches cover the whole name. "[" and
  // "a?b(c)" match only themselves: "?" is literal. One failing piece empties the whole list.
  const Case cases[] = {
      {std::nullopt, {}, {}, 0},
      {std::vector<std::string>{}, {}, {}, 0},
      {std::vector<std::string>{""}, {}, {}, 0},
      {std::vector<std::string>{"\n*.tmp"}, {}, {}, 0},
      {std::vector<std::string>{"*.tmp\n~$*", "*.doc"},
       {"a.tmp", ".tmp", "~$report.docx"},
       {"a.doc", "a.tmpx", "x~$a"},
       2},
      {std::vector<std::string>{"["}, {"["}, {"a", ""}, 1},
      {std::vector<std::string>{"a?b(c)"}, {"a?b(c)"}, {"ab(c)", "axbc"}, 1},
      {std::vector<std::string>{"*.tmp\n" + huge + "\n*.doc"}, {}, {"a.tmp", "a.doc"}, 0, true},
  };
  for (const Case& c : cases) {
    // Start from a list in force, so that replacing it shows.
    Peer::ParseExclusions(*engine_, std::vector<std::string>{"*.x\n*.y\n*.z"});
    ASSERT_EQ(engine_->getExclusions()->size(), 3u);
    const std::size_t none = Lines("No exclusions").size();
    const std::size_t errors = Lines("Could not compile regexp for exclusions < ").size();
    Peer::ParseExclusions(*engine_, c.patterns);
    auto list = engine_->getExclusions();
    ASSERT_EQ(list->size(), c.count);
    // "No exclusions" is logged only when the list ends empty without a compile failure.
    EXPECT_EQ(Lines("No exclusions").size(), none + (c.count == 0 && !c.fails ? 1 : 0));
    EXPECT_EQ(Lines("Could not compile regexp for exclusions < ").size(),
              errors + (c.fails ? 1 : 0));
    // A name counts as excluded when any compiled pattern matches it.
    auto matches = [&](const std::string& name) {
      for (const auto& re : *list) {
        if (exclusions::Matches(*re, name)) return true;
      }
      return false;
    };
    for (const auto& name : c.matched) EXPECT_TRUE(matches(name)) << name;
    for (const auto& name : c.unmatched) EXPECT_FALSE(matches(name)) << name;
  }
}

TEST_F(KeepAlive, FullRescanEmptiesTheBlocksCacheAndInvalidatesTheTree) {
  StartReference();
  StartEngine("Idle");
  ASSERT_TRUE(WaitApplied(ServerHash()));

  // No step runs (the step clock is out of reach): the test may use the tree.
  auto& tree = TestPeer::RepoTree(*engine_);
  ASSERT_NE(tree, nullptr);
  // A fixed non-zero time, so that resetting it to zero can be seen.
  const auto t = Timestamp::FromSysTime(std::chrono::sys_days{std::chrono::year{2020} / 1 / 2});
  tree->Modification = t;
  // Two children, so the invalidation is checked both through SubTreesRoot and through Next.
  tree->SubTreesRoot = std::make_unique<Tree>("a.txt", t);
  tree->SubTreesRoot->Next = std::make_unique<Tree>("b.txt", t);
  // Two entries, so the empty cache afterwards shows that it was cleared.
  TestPeer::BlocksCache(*engine_).Add(std::string(64, 'a'));
  TestPeer::BlocksCache(*engine_).Add(std::string(64, 'b'));

  reference_->Order("alice", {.fullRescan = true});
  ASSERT_TRUE(WaitFor([&] { return Logged("Tree completly invalidated"); }));
  EXPECT_TRUE(Logged("Forcing full tree rescan"));
  EXPECT_TRUE(TestPeer::GonnaDoStep(*engine_));
  // The cache must be empty both in memory and in its stored file.
  EXPECT_EQ(TestPeer::BlocksCache(*engine_).Len(), 0u);
  forgetfulCache::BasicFCache stored;
  ASSERT_FALSE(stored.Load(engine_->BlocksCachePath()));
  EXPECT_EQ(stored.Len(), 0u);
  // The stored tree keeps its nodes, while every modification time, at the root and at both
  // children, is zeroed.
  auto saved = LoadTree(engine_->TreePath());
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_NE(saved->get(), nullptr);
  ASSERT_NE((*saved)->SubTreesRoot, nullptr);
  ASSERT_NE((*saved)->SubTreesRoot->Next, nullptr);
  EXPECT_TRUE((*saved)->Modification.IsZero());
  EXPECT_TRUE((*saved)->SubTreesRoot->Modification.IsZero());
  EXPECT_TRUE((*saved)->SubTreesRoot->Next->Modification.IsZero());
}

TEST_F(KeepAlive, FullRescanDuringAStepWaitsForTheStepToEnd) {
  StartReference();
  // The step clock runs; a step is held open at a gate.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> scans{0};
  Options o = Fast();
  // The step clock now ticks every 2ms, so requested steps actually run.
  o.timing.stepTick = 2ms;
  // The hook counts scans and blocks each one until release is set, holding the step open.
  o.onScan = [&] {
    ++scans;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  // Stops the engine before the locals its scan hook uses go.
  OnExit stopper([this] { StopAll(); });
  StartEngine("Idle", o);
  auto open = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  // Locals are destroyed in reverse order of declaration, so opener runs before stopper. The hook
  // is released first, and the join in StopAll does not wait on a blocked scan.
  OnExit opener(open);
  ASSERT_TRUE(WaitApplied(ServerHash()));
  // The applied record leaves the status at ConfigChanged; setting Idle lets the requested step
  // start.
  engine_->SetStatus("Idle");

  engine_->pleaseDoStep();
  ASSERT_TRUE(WaitFor([&] { return scans.load() == 1; }));
  // The walk of the running step owns the cache until it ends.
  TestPeer::BlocksCache(*engine_).Add(std::string(64, 'c'));
  reference_->Order("alice", {.fullRescan = true});
  ASSERT_TRUE(WaitFor([&] { return Logged("Tree completly invalidated"); }));
  // The entry added during the held step survives the full-rescan order, so clearing is deferred
  // while the walk holds the cache.
  EXPECT_EQ(TestPeer::BlocksCache(*engine_).Len(), 1u);

  // Releases the held scan. Calling open again at exit only sets the flag again.
  open();
  // The next step clears it before its walk.
  ASSERT_TRUE(WaitFor([&] { return scans.load() == 2 && Lines("Quitting scan").size() >= 2; }));
  forgetfulCache::BasicFCache stored;
  ASSERT_FALSE(stored.Load(engine_->BlocksCachePath()));
  EXPECT_EQ(stored.Len(), 0u);
}

TEST_F(KeepAlive, BadOrUnstorableConfigIsIgnoredAndTheTokenNeverTakenOver) {
  std::mutex mu;
  std::string pushed;  // guarded by mu
  testing::FrameServer::Options fo;
  fo.certPEM = PKI().server.certPEM;
  fo.keyPEM = PKI().server.keyPEM;
  fo.clientCAsPEM = PKI().caPEM;
  // The handler answers OK to every request and adds the current pushed text to each keep-alive
  // answer. It reads pushed under mu because the test body changes it while the engine runs.
  frames_ = std::make_unique<testing::FrameServer>(fo, [&](const Request& request) {
    Response r;
    r.set_responsetype(Response::OK);
    if (request.msgtype() == Request::KEEP_ALIVE) {
      std::lock_guard lock(mu);
      if (!pushed.empty()) r.set_configuration(pushed);
    }
    return r;
  });
  ASSERT_FALSE(frames_->Start());
  // Stops the engine and the server before the locals their handlers use go.
  OnExit stopper([this] { StopAll(); });
  conf::Config good = EngineConfig(frames_->Port());
  // The pushed record carries another token and ScanInterval 99. This shows which fields are taken
  // over and which are not.
  good.AuthToken = "tok-pushed";
  good.ScanInterval = 99;
  const std::string goodText = *good.ToJSON();

  auto setPushed = [&](std::string text) {
    std::lock_guard lock(mu);
    pushed = std::move(text);
  };
  // Gives "none" when no keep-alive has been seen, otherwise the hash sent in the latest one.
  auto lastHash = [&] {
    std::string hash = "none";
    for (const std::string& frame : frames_->Frames()) {
      Request r;
      if (r.ParseFromString(frame) && r.msgtype() == Request::KEEP_ALIVE) hash = r.confighash();
    }
    return hash;
  };
  auto keepAlives = [&] {
    std::size_t n = 0;
    for (const std::string& frame : frames_->Frames()) {
      Request r;
      if (r.ParseFromString(frame) && r.msgtype() == Request::KEEP_ALIVE) ++n;
    }
    return n;
  };
  auto waitMore = [&](std::size_t more) {
    const std::size_t seen = keepAlives();
    return WaitFor([&] { return keepAlives() >= seen + more; });
  };

  // The first record is not valid JSON, so it is rejected.
  setPushed("{not json");
  StartEngine("Idle", EngineConfig(frames_->Port()), Fast());
  ASSERT_TRUE(waitMore(3));
  // With the config path cleared, storing fails and the valid record must not be applied either.
  configPath.Set("");  // storing now fails
  setPushed(goodText);
  ASSERT_TRUE(waitMore(3));
  // Each answer carrying a record is logged on receipt, even when that record is rejected.
  EXPECT_GE(Lines("Got new config").size(), 5u);
  EXPECT_FALSE(Logged("New config received"));
  // The reported hash stays the empty one set in SetUp: nothing was applied.
  EXPECT_EQ(lastHash(), "");
  EXPECT_EQ(engine_->GetStatus(), "Idle");
  EXPECT_NE(engine_->GetConfig().ScanInterval, 99);

  // With storage back, the next answer's record is stored and applied.
  configPath.Set(dir_.path());
  ASSERT_TRUE(WaitFor([&] { return Logged("New config received"); }));
  ASSERT_TRUE(waitMore(2));
  // The reported hash is the MD5 of the pushed text exactly as sent.
  EXPECT_EQ(lastHash(), crypt::MD5String(goodText));
  EXPECT_EQ(engine_->GetConfig().ScanInterval, 99);
  // The record said tok-pushed, but the token stays kToken both in memory and in the stored file.
  EXPECT_EQ(engine_->GetConfig().AuthToken, kToken);
  auto stored = conf::LoadConfig(dir_ / "Files.conf");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->AuthToken, kToken);
}

class VersionReport : public KeepAlive {};

TEST_F(VersionReport, PostsOnceWithoutLoggingTheToken) {
  conf::Config templ = backupserver::DefaultConfig();
  StartReference(templ);
  // Address and port apart, as the report joins them.
  templ.RestApiAddr = "127.0.0.1";
  // The account port arrives as a string and is converted for the numeric field.
  templ.RestApiPort = std::stoll(reference_->AccountPort());
  reference_->SetConfig(templ);
  conf::Config cfg = EngineConfig(reference_->Port());
  cfg.RestApiAddr = templ.RestApiAddr;
  cfg.RestApiPort = templ.RestApiPort;
  Options o = Fast();
  // A 1ms first wait makes the report go out right after start.
  o.timing.versionReportFirstWait = 1ms;
  StartEngine("Idle", cfg, o);

  ASSERT_TRUE(WaitFor([&] { return Logged("Reporting version"); }));
  auto posts = Posts("/api/version");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            fmt::format(R"({{"version":"1.5.6", "OSVersion":"{} x64"}})", vss::GetVersion()));
  ASSERT_NE(posts[0].Header("Varnel_key"), nullptr);
  EXPECT_EQ(*posts[0].Header("Varnel_key"), kToken);
  ASSERT_NE(posts[0].Header("Application-Type"), nullptr);
  EXPECT_EQ(*posts[0].Header("Application-Type"), "application/json");
  // "<nil>" after the colon marks a report that succeeded.
  EXPECT_TRUE(Logged("Reporting version 1.5.6: <nil>"));
  EXPECT_FALSE(Logged("Error sending version"));
  // The token travels in the header but is never written to the log.
  EXPECT_FALSE(Logged(kToken));
}

TEST_F(VersionReport, GivesUpAfterFiveAttempts) {
  conf::Config templ = backupserver::DefaultConfig();
  templ.RestApiAddr = "127.0.0.1";
  templ.RestApiPort = 1;  // nothing listens there
  StartReference(templ);
  conf::Config cfg = EngineConfig(reference_->Port());
  cfg.RestApiAddr = templ.RestApiAddr;
  cfg.RestApiPort = templ.RestApiPort;
  Options o = Fast();
  constexpr auto kUnit = 5ms;
  // The first wait is one unit of 5ms.
  o.timing.versionReportFirstWait = kUnit;
  const auto started = std::chrono::steady_clock::now();
  StartEngine("Idle", cfg, o);

  ASSERT_TRUE(WaitFor([&] { return Logged("Reporting version 1.5.6: "); }));
  // The bound of 31 units equals 1+2+4+8+16, as for five waits that start at one unit and double
  // each time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 31 * kUnit);
  EXPECT_EQ(Lines("Error sending version: ").size(), 5u);
  // Every one of the five attempts logs the same POST to port 1.
  EXPECT_EQ(Lines("Version request: POST https://127.0.0.1:1/api/version").size(), 5u);
  EXPECT_FALSE(Logged("Reporting version 1.5.6: <nil>"));
  EXPECT_FALSE(Logged(kToken));
}

}  // namespace
}  // namespace revozad::singleclient

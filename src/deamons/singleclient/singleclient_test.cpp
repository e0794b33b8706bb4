// The engine's lifecycle, steps and connection, against a TLS server on
// loopback with the engine's waits scaled down.
#include "deamons/singleclient/singleclient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <random>
#include <stdexcept>

#include "backup-server/server.h"
#include "deamons/singleclient/engine_testing.h"
#include "deamons/singleclient/frame_server_testing.h"
#include "deamons/singleclient/on_exit.h"
#include "testutil/wait.h"

namespace revozad::singleclient {
namespace {

using namespace std::chrono_literals;
using testing::FrameServer;
using testing::PKI;
using testing::TempDir;
using testing::WriteFile;
using testutil::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A gate a server handler or a scan waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Response Answer(const Request& request) {
  Response r;
  r.set_responsetype(Response::OK);
  r.set_echo(request.has_block() ? request.block().hash() : request.freemsg());
  return r;
}

Request Echo(const std::string& text) {
  Request r;
  r.set_msgtype(Request::ECHO);
  r.set_freemsg(text);
  return r;
}

// Scans that wait at a gate each, counted.
struct ScanScript {
  std::mutex mu;
  int started = 0;
  Gate gates[3];
  std::function<void(int)> onStart;

  // onStart runs under the lock, so what it records is complete once
  // Started() counts its scan.
  void operator()() {
    int n;
    {
      std::lock_guard lock(mu);
      n = started;
      if (onStart) onStart(n);
      ++started;
    }
    if (n < 3) gates[n].Wait();
  }
  void OpenAll() {
    for (Gate& g : gates) g.Open();
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

class Engine : public testing::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    WriteFile(dir_ / "cert.pem", PKI().client.certPEM);
    WriteFile(dir_ / "key.pem", PKI().client.keyPEM);
  }

  void TearDown() override {
    scans_.OpenAll();
    StopEngine();
    if (server_) server_->Stop();
    if (reference_) reference_->Stop();
    LogCapture::TearDown();
  }

  void StartServer(FrameServer::Options options = {}, FrameServer::Handler handler = Answer) {
    options.certPEM = PKI().server.certPEM;
    options.keyPEM = PKI().server.keyPEM;
    options.clientCAsPEM = PKI().caPEM;
    server_ = std::make_unique<FrameServer>(options, handler);
    ASSERT_FALSE(server_->Start());
  }

  // Waits scaled down; spontaneous steps pushed out of every test's reach.
  static Options Fast() {
    Options o;
    o.keepAlive = false;  // these tests count every request
    o.timing.versionReportFirstWait = std::chrono::hours(1);
    o.timing.stepTick = 2ms;
    o.timing.firstReconnectWait = 1ms;
    o.timing.longestDoubledWait = 64ms;
    o.timing.randomWaitUnit = 1ms;
    o.timing.scanIntervalUnit = std::chrono::hours(1);
    o.timing.delayedStepWait = std::chrono::hours(1);
    o.connect.trustAnchorsPEM = PKI().caPEM;
    o.connect.timing.connectTimeout = 5s;
    o.connect.timing.ioDeadline = 10s;
    o.connect.timing.budgetTick = 2ms;
    o.connect.timing.budgetWait = 1ms;
    return o;
  }

  conf::Config Config() const {
    conf::Config c;
    c.ServerIP = "127.0.0.1";
    c.ServerPort = server_ ? server_->Port() : "1";
    return c;
  }

  void StartEngine(conf::Config config, Options options) {
    engine_ = New("repo1", dir_ / "repo", dir_.path(), std::move(config), std::move(options));
    runner_ = std::thread([this] { engine_->Run(); });
  }

  void StopEngine() {
    if (engine_) engine_->Stop();
    if (runner_.joinable()) runner_.join();
  }

  bool Connected() { return engine_->GetNetStatus().text == "Connected"; }

  // The reference backup server, with one user whose token is kToken.
  static constexpr const char* kToken = "tok-alice-0123";
  void StartReference() {
    backupserver::Options o;
    o.dataDir = dir_ / "server";
    o.pki = backupserver::PKI{PKI().caPEM, PKI().server.certPEM, PKI().server.keyPEM,
                              PKI().client.certPEM, PKI().client.keyPEM};
    o.users = {{"alice", "pw-a", kToken}};
    reference_ = std::make_unique<backupserver::BackupServer>(std::move(o));
    ASSERT_FALSE(reference_->Start());
  }
  conf::Config ReferenceConfig() const {
    conf::Config c;
    c.ServerIP = "127.0.0.1";
    c.ServerPort = reference_->Port();
    c.AuthToken = kToken;
    return c;
  }

  TempDir dir_;
  ScanScript scans_;
  std::unique_ptr<backupserver::BackupServer> reference_;
  std::unique_ptr<FrameServer> server_;
  std::unique_ptr<SingleClient> engine_;
  std::thread runner_;
};

TEST_F(Engine, NewEngineIsDisconnectedWithoutStatus) {
  ConfigHash.Set("0123abcd");
  for (std::int64_t packet : {0, 999}) {
    conf::Config config;
    config.NetworkPacketSize = packet;
    auto engine = New("r", "/repo", dir_.path(), config);
    EXPECT_EQ(engine->GetNetStatus().text, "Disconnected");
    EXPECT_EQ(engine->GetNetStatus().upSpeed, 0u);
    EXPECT_EQ(engine->GetStatus(), "");
    EXPECT_EQ(engine->GetToUpload(), 0);
    EXPECT_EQ(engine->GetConfig().NetworkPacketSize, packet == 0 ? 20480 : packet);
    EXPECT_EQ(engine->TreePath(), dir_ / "r.tree.gob");
    EXPECT_EQ(TestPeer::ConfigHashOf(*engine), "0123abcd");
  }
  ConfigHash.Set("");
  EXPECT_EQ(NetworkStateText(7), "Error");
}

TEST_F(Engine, SetStatusKeepsToUploadOnlyForWorking) {
  auto engine = New("r", "/repo", dir_.path(), conf::Config{});
  for (const char* status : {"Working", "Idle", "Paused", "ConfigChanged", "GreyListChanged", ""}) {
    TestPeer::SetToUpload(*engine, 60);
    engine->SetStatus(status);
    EXPECT_EQ(engine->GetStatus(), status);
    EXPECT_EQ(engine->GetToUpload(), std::string_view(status) == "Working" ? 60 : 0) << status;
    EXPECT_TRUE(Logged(std::string("Setting status to ") + status));
  }
}

TEST_F(Engine, UnusableCertificateFilesStopTheEngineBeforeConnecting) {
  struct Case {
    const char* missing;
    const char* garbage;
    const char* message;
  };
  const Case cases[] = {
      {"cert.pem", nullptr, "Could not read cert file: "},
      {"key.pem", nullptr, "Could not read key file: "},
      {nullptr, "key.pem", "Could not parse tls certificates: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    WriteFile(dir / "cert.pem", PKI().client.certPEM);
    WriteFile(dir / "key.pem", PKI().client.keyPEM);
    if (c.missing) std::filesystem::remove(dir / c.missing);
    if (c.garbage) WriteFile(dir / c.garbage, "-----BEGIN PRIVATE KEY-----\nnonsense\n");
    int dials = 0;
    Options o = Fast();
    o.dial = [&](const conf::Config&,
                 const protocol::KeyPair&) -> Result<std::shared_ptr<protocol::TrackedConnection>> {
      ++dials;
      return Unexpected(Error::New("no"));
    };
    auto engine = New("r", "/repo", dir.path(), conf::Config{}, o);
    engine->Run();  // returns
    EXPECT_EQ(Lines(c.message).size(), 1u);
    EXPECT_EQ(dials, 0);
    EXPECT_EQ(engine->GetNetStatus().text, "Disconnected");
    EXPECT_TRUE(Logged("VarnelVersion: 1.5.6"));
  }
}

TEST_F(Engine, BackOffWhileTheServerRefuses) {
  StartReference();
  // A port nobody listens on.
  std::string deadPort;
  {
    auto l = platform::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l);
    deadPort = (*l)->Port();
    (*l)->Close();
  }
  constexpr int kRefusals = 12;
  std::mutex mu;
  std::vector<milliseconds> waits;
  std::vector<std::string> statusInWait, statusInAttempt;
  std::vector<Clock::time_point> attempts;

  Options o = Fast();
  o.onReconnectWait = [&](milliseconds w) {
    std::lock_guard lock(mu);
    waits.push_back(w);
    statusInWait.push_back(engine_->GetNetStatus().text);
  };
  const protocol::ConnectOptions connect = o.connect;
  o.dial =
      [&](const conf::Config& c,
          const protocol::KeyPair& cert) -> Result<std::shared_ptr<protocol::TrackedConnection>> {
    std::size_t n;
    {
      std::lock_guard lock(mu);
      attempts.push_back(Clock::now());
      statusInAttempt.push_back(engine_->GetNetStatus().text);
      n = attempts.size();
    }
    const std::string port = n <= kRefusals ? deadPort : c.ServerPort;
    auto made = protocol::TimedEstablishConnection(c.ServerIP, port, cert, c.AuthToken, connect);
    if (!made) return Unexpected(made.error());
    return std::shared_ptr<protocol::TrackedConnection>(std::move(*made));
  };
  StartEngine(ReferenceConfig(), o);

  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  std::lock_guard lock(mu);
  ASSERT_EQ(attempts.size(), kRefusals + 1u);
  ASSERT_EQ(waits.size(), kRefusals + 1u);
  const std::vector<milliseconds> doubling = {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms};
  EXPECT_EQ(std::vector<milliseconds>(waits.begin(), waits.begin() + 7), doubling);
  for (std::size_t i = 7; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], 1ms);
    EXPECT_LE(waits[i], 60ms);
  }
  for (std::size_t i = 1; i < attempts.size(); ++i)
    EXPECT_GE(attempts[i] - attempts[i - 1], waits[i]);
  for (const auto& s : statusInWait) EXPECT_EQ(s, "Disconnected");
  for (const auto& s : statusInAttempt) EXPECT_EQ(s, "Reconnecting");
  EXPECT_EQ(Lines("Connecting to server 127.0.0.1:" + reference_->Port()).size(), kRefusals + 1u);
  // The line follows the state change.
  EXPECT_TRUE(WaitFor([&] { return Lines(";Connected").size() == 1; }));
}

TEST_F(Engine, ThreadsAreServedInTicketOrder) {
  Gate releaseA;
  std::atomic<bool> aArrived{false};
  StartServer({}, [&](const Request& r) {
    if (r.freemsg() == "A") {
      aArrived = true;
      releaseA.Wait();
    }
    return Answer(r);
  });
  StartEngine(Config(), Fast());
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));

  auto ask = [this](const char* text) {
    return std::async(std::launch::async,
                      [this, text] { return engine_->sendRequest(Echo(text)); });
  };
  auto a = ask("A");
  ASSERT_TRUE(WaitFor([&] { return aArrived.load(); }));
  auto b = ask("B");
  ASSERT_TRUE(WaitFor([&] { return TestPeer::NextTurn(*engine_) == 2; }));
  auto c = ask("C");
  ASSERT_TRUE(WaitFor([&] { return TestPeer::NextTurn(*engine_) == 3; }));

  // B and C wait while A's request runs.
  EXPECT_EQ(b.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(c.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(server_->Frames().size(), 1u);
  releaseA.Open();

  for (auto [future, text] : {std::pair{&a, "A"}, {&b, "B"}, {&c, "C"}}) {
    auto response = future->get();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->echo(), text);
  }
  std::vector<std::string> order;
  for (const std::string& frame : server_->Frames()) {
    Request r;
    ASSERT_FALSE(protocol::Unmarshal(frame, &r));
    order.push_back(r.freemsg());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
}

class CutConnection : public Engine, public ::testing::WithParamInterface<bool> {};

TEST_P(CutConnection, RequestIsResentWholeAfterReconnecting) {
  const bool cutAnswer = GetParam();
  FrameServer::Options options;
  (cutAnswer ? options.cutAnswerFrame : options.cutRequestFrame) = 1;
  StartServer(options);
  StartEngine(Config(), Fast());
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));

  // Several chunks of the connection, so the cut lands inside the frame's body.
  std::string content(300000, '\0');
  std::mt19937 rng(7);
  for (char& ch : content) ch = static_cast<char>(rng());
  Request request;
  request.set_msgtype(Request::SEND_BLOCK);
  request.mutable_block()->set_hash("block-1");
  request.mutable_block()->set_content(content);
  request.mutable_block()->set_length(static_cast<std::uint32_t>(content.size()));

  auto response = engine_->sendRequest(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->echo(), "block-1");
  EXPECT_EQ(server_->Cuts(), 1);
  EXPECT_EQ(server_->Connections(), 2);
  const std::string whole = *protocol::Marshal(request);
  const std::vector<std::string> frames = server_->Frames();
  ASSERT_EQ(frames.size(), cutAnswer ? 2u : 1u);
  for (const std::string& f : frames) EXPECT_TRUE(f == whole);
  EXPECT_EQ(Lines("Error while sending request: ").size(), 1u);
  EXPECT_TRUE(Connected());
}

INSTANTIATE_TEST_SUITE_P(MidFrame, CutConnection, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Answer" : "Request"; });

TEST_F(Engine, ReferenceServerCutsAnAnswerAndTheBlockIsResent) {
  StartReference();
  StartEngine(ReferenceConfig(), Fast());
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  backupserver::Faults faults;
  faults.cutMidFrame = 1;
  reference_->SetFaults(faults);

  const std::string content(200000, 'q');
  const auto hash = murmur3::BlockHash(content);
  Request send;
  send.set_msgtype(Request::SEND_BLOCK);
  send.mutable_block()->set_hash(std::string(hash.data(), hash.size()));
  send.mutable_block()->set_content(content);
  send.mutable_block()->set_length(static_cast<std::uint32_t>(content.size()));
  auto sent = engine_->sendRequest(send);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->responsetype(), Response::OK);

  Request exists;
  exists.set_msgtype(Request::BLOCK_EXISTS);
  exists.mutable_block()->set_hash(send.block().hash());
  auto found = engine_->sendRequest(exists);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->result());

  std::vector<bool> cuts;
  int auths = 0;
  for (const auto& r : reference_->Requests()) {
    if (r.type == Request::SEND_BLOCK) cuts.push_back(r.cut);
    auths += r.type == Request::AUTH;
  }
  EXPECT_EQ(cuts, (std::vector<bool>{true, false}));
  EXPECT_EQ(auths, 2);  // the token is proven again on the new connection
  EXPECT_EQ(Lines("Error while sending request: ").size(), 1u);
}

TEST_F(Engine, MalformedRequestIsRefusedInsteadOfResentForever) {
  StartServer();
  StartEngine(Config(), Fast());
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  Request request;
  request.set_msgtype(Request::SEND_FILE);
  request.mutable_fileversion()->set_path("a.txt");  // the other required fields missing
  EXPECT_FALSE(engine_->sendRequest(request));
  EXPECT_TRUE(server_->Frames().empty());
  // The ticket was not kept: the next request goes through.
  auto ok = engine_->sendRequest(Echo("after"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->echo(), "after");
}

TEST(StepClock, ScanIntervalBounds) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 240}, {5, 15}, {14, 15}, {15, 15}, {1440, 1440}, {1441, 1440}, {2000, 1440}};
  for (auto [configured, used] : cases) EXPECT_EQ(EffectiveScanInterval(configured), used);
}

TEST(StepClock, StepIsDueOnlyStrictlyAfterTheInterval) {
  TempDir dir;
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 240}, {5, 15}, {2000, 1440}, {15, 15}, {1440, 1440}};
  for (auto [configured, used] : cases) {
    SCOPED_TRACE(configured);
    conf::Config config;
    config.ScanInterval = configured;
    auto engine = New("r", "/repo", dir.path(), config);
    const auto interval = std::chrono::minutes(used);
    const auto now = Clock::now();
    TestPeer::SetLastScan(*engine, now - interval + 1s);
    EXPECT_FALSE(TestPeer::StepDue(*engine, now));
    TestPeer::SetLastScan(*engine, now - interval);
    EXPECT_FALSE(TestPeer::StepDue(*engine, now));
    TestPeer::SetLastScan(*engine, now - interval - 1ms);
    EXPECT_TRUE(TestPeer::StepDue(*engine, now));
    // 0 is written back into the shared record as the default.
    EXPECT_EQ(engine->GetConfig().ScanInterval, configured == 0 ? 240 : configured);
  }
  // A request is served at once, but never while a step runs.
  auto engine = New("r", "/repo", dir.path(), conf::Config{});
  EXPECT_FALSE(TestPeer::StepDue(*engine, Clock::now()));
  engine->pleaseDoStep();
  EXPECT_TRUE(TestPeer::StepDue(*engine, Clock::now()));
  TestPeer::SetDoingStep(*engine, true);
  EXPECT_FALSE(TestPeer::StepDue(*engine, Clock::now()));
}

TEST(StepClock, GuardedFunctionRunsUnderTheStepLock) {
  TempDir dir;
  auto engine = New("r", "/repo", dir.path(), conf::Config{});
  auto lockFree = [&] {
    return std::async(std::launch::async,
                      [&] {
                        std::unique_lock lock(TestPeer::StepLock(*engine), std::try_to_lock);
                        return lock.owns_lock();
                      })
        .get();
  };
  bool freeInGuarded = true, freeInPlain = false;
  engine->pleaseDoStepWithGuardedFunc([&] { freeInGuarded = lockFree(); });
  EXPECT_FALSE(freeInGuarded);
  EXPECT_TRUE(TestPeer::GonnaDoStep(*engine));
  auto other = New("r", "/repo", dir.path(), conf::Config{});
  engine = std::move(other);
  engine->pleaseDoStepWithFunc([&] { freeInPlain = lockFree(); });
  EXPECT_TRUE(freeInPlain);
  EXPECT_TRUE(TestPeer::GonnaDoStep(*engine));
}

TEST_F(Engine, StepRequestedDuringAScanRunsRightAfterIt) {
  StartServer();
  std::vector<std::string> statusAtStart;
  scans_.onStart = [&](int n) {
    statusAtStart.push_back(engine_->GetStatus());
    if (n == 0) {
      engine_->SetStatus("Working");
      TestPeer::SetToUpload(*engine_, 60);
    } else {
      engine_->SetStatus("Paused");
    }
  };
  Options o = Fast();
  o.onScan = [&] { scans_(); };
  o.timing.delayedStepWait = 20ms;  // the one-shot request after start brings the first scan
  StartEngine(Config(), o);
  OnExit stop([&] {
    scans_.OpenAll();
    StopEngine();
  });
  engine_->SetStatus("Idle");

  ASSERT_TRUE(WaitFor([&] { return scans_.Started() == 1; }));
  engine_->pleaseDoStep();
  EXPECT_TRUE(TestPeer::GonnaDoStep(*engine_));
  EXPECT_TRUE(TestPeer::DoingStep(*engine_));
  EXPECT_EQ(engine_->GetToUpload(), 60);
  scans_.gates[0].Open();

  // The interval is an hour: only the request can start the second scan.
  ASSERT_TRUE(WaitFor([&] { return scans_.Started() == 2; }));
  EXPECT_EQ(statusAtStart[1], "Idle");  // the end of a scan turns Working into Idle
  EXPECT_EQ(engine_->GetToUpload(), 0);
  const auto lastScan = TestPeer::LastScan(*engine_);
  scans_.gates[1].Open();
  ASSERT_TRUE(WaitFor([&] { return !TestPeer::DoingStep(*engine_); }));
  EXPECT_GT(TestPeer::LastScan(*engine_), lastScan);
  EXPECT_EQ(engine_->GetStatus(), "Paused");  // other statuses stay
  // The paused scan also says "Quitting scan on pause" before its end line.
  EXPECT_EQ(Lines("Quitting scan").size() - Lines("Quitting scan on pause").size(), 2u);
  EXPECT_EQ(Lines("Quitting scan on pause").size(), 1u);
}

TEST_F(Engine, InvalidationDuringAStepWaitsForTheNextStep) {
  {
    auto root = std::make_unique<Tree>(dir_ / "repo", Timestamp{5, 0, true});
    root->SubTreesRoot = std::make_unique<Tree>("a.txt", Timestamp{6, 0, true});
    auto f = platform::OpenWritable(dir_ / "repo1.tree.gob", {});
    ASSERT_TRUE(f);
    ASSERT_FALSE(EncodeTree(*root, **f));
    ASSERT_FALSE((*f)->Close());
  }
  StartServer();
  std::vector<bool> zeroOnDisk;
  bool doneInStep = false;
  scans_.onStart = [&](int n) {
    auto loaded = LoadTree(engine_->TreePath());
    zeroOnDisk.push_back(loaded && (*loaded)->SubTreesRoot->Modification.IsZero() &&
                         TestPeer::RepoTree(*engine_)->SubTreesRoot->Modification.IsZero());
    if (n == 1) {
      // Asked by the step itself: done at once.
      TestPeer::RepoTree(*engine_)->SubTreesRoot->Modification = Timestamp{9, 0, true};
      engine_->invalidateTree();
      doneInStep = TestPeer::RepoTree(*engine_)->SubTreesRoot->Modification.IsZero();
    }
  };
  Options o = Fast();
  o.onScan = [&] { scans_(); };
  StartEngine(Config(), o);
  OnExit stop([&] {
    scans_.OpenAll();
    StopEngine();
  });
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  engine_->pleaseDoStep();
  ASSERT_TRUE(WaitFor([&] { return scans_.Started() == 1; }));

  engine_->invalidateTree();  // returns at once: the walk owns the tree
  auto onDisk = LoadTree(engine_->TreePath());
  ASSERT_TRUE(onDisk);
  EXPECT_FALSE((*onDisk)->SubTreesRoot->Modification.IsZero());
  scans_.gates[0].Open();

  ASSERT_TRUE(WaitFor([&] { return !TestPeer::DoingStep(*engine_); }));
  engine_->pleaseDoStep();
  ASSERT_TRUE(WaitFor([&] { return scans_.Started() == 2; }));
  EXPECT_EQ(zeroOnDisk, (std::vector<bool>{false, true}));
  EXPECT_TRUE(doneInStep);
}

TEST_F(Engine, DamagedStateFilesAtStartGiveANewTreeAndEmptyLists) {
  WriteFile(dir_ / "repo1.tree.gob", "\x82\xa4garbage");
  WriteFile(dir_ / "repo1.flog", "[\"/a\",");
  WriteFile(dir_ / "repo1.mods", "\x00\x01");
  StartServer();
  std::string rootName;
  bool emptyLists = false;
  scans_.onStart = [&](int) {
    rootName = TestPeer::RepoTree(*engine_)->Name;
    emptyLists = TestPeer::Pending(*engine_).empty() && TestPeer::ModCache(*engine_).empty() &&
                 TestPeer::RepoTree(*engine_)->SubTreesRoot == nullptr;
  };
  Options o = Fast();
  o.onScan = [&] { scans_(); };
  o.timing.delayedStepWait = 1ms;
  StartEngine(Config(), o);
  OnExit stop([&] {
    scans_.OpenAll();
    StopEngine();
  });
  ASSERT_TRUE(WaitFor([&] { return scans_.Started() == 1; }));
  EXPECT_EQ(rootName, dir_ / "repo");
  EXPECT_TRUE(emptyLists);
  EXPECT_TRUE(Logged("Starting from a new tree: not a tree file"));
  EXPECT_TRUE(Logged("Could not unmarshal files log: "));
  EXPECT_TRUE(Logged("Could not unmarshal mods log: "));
}

using EngineDeathTest = Engine;

TEST_F(EngineDeathTest, FaultInTheLoopReachesTheCrashHandlerFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetCrashHandler([](const conf::Config& c) {
          std::fprintf(stderr, "crash handler got %s\n", c.ServerIP.c_str());
          std::fflush(stderr);
        });
        StartServer();
        Options o = Fast();
        o.timing.delayedStepWait = 1ms;
        o.onScan = [] { throw std::runtime_error("scan blew up"); };
        StartEngine(Config(), o);
        runner_.join();  // the fault ends the process first
      },
      "crash handler got 127\\.0\\.0\\.1");
}

}  // namespace
}  // namespace revozad::singleclient

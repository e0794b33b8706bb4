/*
 * Exercises the service host through fakes. FakeManager plays the dispatcher: it runs Execute,
 * feeds it controls and records each status report with its arrival time. LoopBody and
 * PostedService stand in for the daemon body and its service. Each DaemonBodyTest gets its own
 * temporary folder for the folder change and the watchdog's registry file, and a local httplib
 * server receives the shutdown request. Log lines come from the log cache, which LoggedTest resets
 * and enables per test, so comparing line positions checks call order. Delays are shortened so
 * they can be measured without slowing the suite.
 */
#include "standalone/filesd/operation/operation.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "log/log_testing.h"
#include "testutil/wait.h"

namespace revozad::operation {
namespace {

namespace stdfs = std::filesystem;
using platform::ChangeRequest;
using platform::ServiceStatus;
using std::chrono::milliseconds;
using testutil::WaitFor;
using Clock = std::chrono::steady_clock;

// The log lines written since the test began, oldest first.
std::vector<std::string> logLines() {
  // No cache yields an empty list.
  auto lines = log::GetCache();
  return lines ? *lines : std::vector<std::string>{};
}

// The position of the first line holding `text`, or -1.
int lineOf(std::string_view text) {
  // Missing text gives -1, which orders before every found line in the comparisons below.
  const auto lines = logLines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

class LoggedTest : public ::testing::Test {
 protected:
  // Resetting first and then enabling the cache keeps one test's log lines out of the next.
  void SetUp() override {
    log::testing::Reset();
    log::SetCache(true);
  }
  void TearDown() override { log::testing::Reset(); }
};

TEST(CommandLineTest, FirstArgumentChoosesTheMode) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  // Shows that only the second element counts, that matching is case-sensitive ("Debug") and that
  // extra arguments are ignored.
  const Case cases[] = {
      {{"revozad"}, Mode::kService},        {{"revozad", "start"}, Mode::kService},
      {{"revozad", "debug"}, Mode::kDebug}, {{"revozad", "Debug"}, Mode::kNone},
      {{"revozad", "stop"}, Mode::kNone},   {{"revozad", "debug", "start"}, Mode::kDebug},
  };
  // The last argument labels a failing case.
  for (const Case& c : cases) EXPECT_EQ(ParseCommandLine(c.args), c.mode) << c.args.back();
}

// ---- service mode through a scripted dispatcher ----

// Plays the service manager: runs Execute on a thread, sends controls and
// keeps every status report with the time it came.
class FakeManager {
 public:
  struct Report {
    ServiceStatus status;
    Clock::time_point at;
  };

  // With fail set, the dispatcher returns that error without calling Execute, like a process the
  // manager did not start.
  Dispatcher Dispatch(Error fail = {}) {
    return [this, fail](std::string_view name, platform::ServiceHandler& handler,
                        const platform::StatusReported&) -> Error {
      if (fail) return fail;
      this->name = std::string(name);
      // Drains the status channel while Execute runs and stamps each report, so WaitReports and
      // the gap check see reports as they arrive.
      std::thread reader([&] {
        while (auto s = changes.Pop()) {
          std::lock_guard lock(mu);
          reports.push_back({*s, Clock::now()});
        }
      });
      // Execute runs on the dispatcher's thread, as in the real service; its result is kept for
      // the assertions.
      result = handler.Execute({std::string(name)}, requests, changes);
      // Closing ends the reader's Pop loop so the join returns.
      changes.Close();
      reader.join();
      return {};
    };
  }

  std::vector<Report> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  // Passes on WaitFor's result, which the tests assert on before going further.
  bool WaitReports(std::size_t n) {
    return WaitFor([&] { return Reports().size() >= n; });
  }

  // Room for the three controls a test pushes back to back.
  platform::Channel<ChangeRequest> requests{4};
  platform::Channel<ServiceStatus> changes{1};
  std::string name;
  // A value Execute never returns, so a test can tell whether Execute assigned it.
  std::pair<bool, std::uint32_t> result{false, 99};
  std::mutex mu;
  std::vector<Report> reports;
};

// A body that only runs the operation loop and keeps what each operation gave.
struct LoopBody {
  // Mirrors daemonBody's operation loop and records each operation's name and stop flag. ran is
  // atomic because the body runs on the service thread.
  DaemonBody Body() {
    return [this](ServiceWithChannel& s) {
      ran = true;
      while (auto op = s.readingChannel().Pop()) {
        auto [name, stop] = s.handleOperation(*op);
        std::lock_guard lock(mu);
        handled.emplace_back(name, stop);
        if (stop) return;
      }
    };
  }
  std::vector<std::pair<std::string, bool>> Handled() {
    std::lock_guard lock(mu);
    return handled;
  }
  std::atomic<bool> ran{false};
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> handled;
};

class ServiceModeTest : public LoggedTest {
 protected:
  // The reports Execute and handleOperation produce; 6000 is kStopWaitHint.
  const ServiceStatus startPending{platform::SERVICE_START_PENDING, 0, 0, 0};
  const ServiceStatus running{platform::SERVICE_RUNNING, 5, 0, 0};
  const ServiceStatus stopPending{platform::SERVICE_STOP_PENDING, 5, 0, 6000};
};

TEST_F(ServiceModeTest, ControlsReachTheBodyAndAreAnsweredWithReports) {
  FakeManager manager;
  LoopBody body;
  Timing timing;
  timing.interrogateGap = milliseconds(40);
  std::thread service([&] { startService(body.Body(), manager.Dispatch(), timing); });

  // Two reports mean Execute has created the operations channel and the forwarding thread, so the
  // controls below reach the body.
  ASSERT_TRUE(manager.WaitReports(2));
  // Pause and continue are never accepted: no report.
  manager.requests.Push({platform::SERVICE_CONTROL_PAUSE, running});
  manager.requests.Push({platform::SERVICE_CONTROL_CONTINUE, running});
  manager.requests.Push({platform::SERVICE_CONTROL_INTERROGATE, running});
  // Waiting for the two interrogate echoes before sending stop fixes the order of the reports
  // checked below.
  ASSERT_TRUE(manager.WaitReports(4));
  manager.requests.Push({platform::SERVICE_CONTROL_STOP, running});
  service.join();

  EXPECT_EQ(manager.name, "Revozad");
  EXPECT_EQ(manager.result, (std::pair<bool, std::uint32_t>{true, 0}));
  EXPECT_EQ(
      body.Handled(),
      (std::vector<std::pair<std::string, bool>>{
          {"default", false}, {"default", false}, {"interrogate", false}, {"shutdown", true}}));
  const auto reports = manager.Reports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0].status, startPending);
  EXPECT_EQ(reports[1].status, running);
  EXPECT_EQ(reports[2].status, running);  // interrogate: the same status twice,
  EXPECT_EQ(reports[3].status, running);
  // Measured on the reader's arrival stamps, so the interrogate sleep shows up here.
  EXPECT_GE(reports[3].at - reports[2].at, timing.interrogateGap);  // the gap apart
  EXPECT_EQ(reports[4].status, stopPending);
  EXPECT_NE(lineOf("Service stop requested"), -1);
  EXPECT_LT(lineOf("Service stop requested"), lineOf("Service finished properly"));
}

TEST_F(ServiceModeTest, ShutdownStopsLikeStop) {
  FakeManager manager;
  LoopBody body;
  std::thread service([&] { startService(body.Body(), manager.Dispatch()); });
  ASSERT_TRUE(manager.WaitReports(2));
  manager.requests.Push({platform::SERVICE_CONTROL_SHUTDOWN, running});
  service.join();
  EXPECT_EQ(body.Handled(), (std::vector<std::pair<std::string, bool>>{{"shutdown", true}}));
  EXPECT_EQ(manager.Reports().back().status, stopPending);
}

// The opener fails: Execute reports start pending and running, returns code 1 and never runs the
// body, yet the dispatcher itself returns no error.
TEST_F(ServiceModeTest, AnEventSourceThatCannotBeOpenedStopsWithCodeOne) {
  FakeManager manager;
  LoopBody body;
  myservice service(body.Body(), Timing{}, [](std::string_view) {
    return Result<std::unique_ptr<platform::EventSource>>(Unexpected(Error::New("no source")));
  });
  // An Error converts to false when there is no error.
  ASSERT_FALSE(manager.Dispatch()("Revozad", service, nullptr));
  EXPECT_EQ(manager.result, (std::pair<bool, std::uint32_t>{false, 1}));
  EXPECT_FALSE(body.ran);
  EXPECT_EQ(manager.Reports().size(), 2u);  // start pending, running
}

// A dispatcher failure is logged, and Run still logs its closing line, but not "finished
// properly".
TEST_F(ServiceModeTest, AFailingDispatcherIsLoggedAndRunReturns) {
  FakeManager manager;
  LoopBody body;
  operation::Run(/*debug=*/false, body.Body(),
                 manager.Dispatch(Error::New("not started by the manager")));
  EXPECT_FALSE(body.ran);
  const int failed = lineOf("Error running service not started by the manager");
  ASSERT_NE(failed, -1);
  EXPECT_LT(failed, lineOf("Service must have finished"));
  EXPECT_EQ(lineOf("Service finished properly"), -1);
}

// Run calls the body on the caller's thread. DebugDaemon answers every operation, even stop, with
// an empty name and no stop; this body returns by itself, so Run returns.
TEST_F(ServiceModeTest, DebugModeRunsTheBodyOnThisThreadWithNothingPosted) {
  std::thread::id ranOn;
  std::pair<std::string, bool> answer{"x", true};
  operation::Run(/*debug=*/true, [&](ServiceWithChannel& s) {
    ranOn = std::this_thread::get_id();
    answer = s.handleOperation({platform::SERVICE_CONTROL_STOP, {}});
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(answer, (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(lineOf("Service must have finished"), -1);
}

// The requests are closed before wrap runs, so it forwards the three queued ones in order and
// returns. Eight slots let every push complete without a reader.
TEST(WrapTest, ForwardsInOrderUntilTheRequestsEnd) {
  platform::Channel<Operation> ops(8);
  platform::Channel<ChangeRequest> requests(8);
  for (std::uint32_t c : {4u, 1u, 5u}) requests.Push({c, {}});
  requests.Close();
  wrap(ops, requests);  // returns: the requests are closed
  for (std::uint32_t c : {4u, 1u, 5u}) EXPECT_EQ(ops.Pop()->Cmd, c);
}

// ---- the daemon body ----

// A service whose operations the test posts; "1" stops.
class PostedService : public ServiceWithChannel {
 public:
  platform::Channel<Operation>& readingChannel() override { return ch; }
  std::pair<std::string, bool> handleOperation(const Operation& op) override {
    return {"op", op.Cmd == platform::SERVICE_CONTROL_STOP};
  }
  platform::Channel<Operation> ch{1};
};

class DaemonBodyTest : public LoggedTest {
 protected:
  // The folder name carries the process id and the test name so runs do not collide. It is made
  // canonical because daemonBody compares its absolute current path against it.
  void SetUp() override {
    LoggedTest::SetUp();
    old_ = stdfs::current_path();
    dir_ = stdfs::temp_directory_path() /
           ("operation_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    dir_ = stdfs::canonical(dir_);
  }
  void TearDown() override {
    // daemonBody changes the current folder, so it is restored before the folder is removed.
    stdfs::current_path(old_);
    stdfs::remove_all(dir_);
    LoggedTest::TearDown();
  }
  stdfs::path old_, dir_;
};

TEST_F(DaemonBodyTest, StartsInOrderWithTheDelayThenServesOperations) {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> events;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    events.emplace_back(std::move(what), Clock::now());
  };
  // Allocated so it can be destroyed at a chosen point: after the body has returned, which stops
  // and joins the tasks before the checks.
  Tasks* tasks = new Tasks;
  DaemonParts parts;
  parts.programPath = (dir_ / "revozad").string();
  parts.timing.startDelay = milliseconds(80);
  parts.serverAddress = "127.0.0.1:56001";
  parts.tasks = tasks;
  // Records the current folder at the moment the log is opened, proving the folder change came
  // first. The returned error checks that start-up goes on.
  parts.openLog = [&](const std::string& name) {
    record("log " + name + " in " + stdfs::current_path().string());
    return Error::New("disk full");
  };
  parts.updater = [&](std::stop_token) { record("updater"); };
  parts.server = [&](std::stop_token) { record("server"); };
  parts.watchdog = [&](std::stop_token) { record("watchdog"); };

  PostedService service;
  std::thread body([&] { daemonBody(service, parts); });
  // Four events: the log, the updater, the server and the watchdog.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return events.size() == 4;
  }));
  // Interrogate does not stop the loop; stop ends it, so the join below returns.
  service.ch.Push({platform::SERVICE_CONTROL_INTERROGATE, {}});
  service.ch.Push({platform::SERVICE_CONTROL_STOP, {}});
  body.join();
  delete tasks;  // joins the tasks

  EXPECT_EQ(stdfs::current_path(), dir_);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "log revozad.log in " + dir_.string());
  EXPECT_EQ(events[1].first, "updater");
  // The server and the watchdog start in either order, after the delay.
  EXPECT_GE(std::min(events[2].second, events[3].second) - events[0].second,
            parts.timing.startDelay);
  const int dirLine = lineOf("Dir = " + dir_.string());
  EXPECT_LT(lineOf("Starting daemon"), dirLine);
  EXPECT_LT(dirLine, lineOf("Error redirecting log: disk full"));
  EXPECT_LT(lineOf("Error redirecting log"), lineOf("Starting CREST Server on 127.0.0.1:56001"));
  EXPECT_LT(lineOf("Starting CREST Server"), lineOf("Monitoring resource usage"));
}

// The program's folder does not exist, so the folder change fails: neither the log nor the updater
// runs, and no operation is needed for the body to return.
TEST_F(DaemonBodyTest, AFolderThatCannotBeEnteredEndsTheBodyAtOnce) {
  Tasks tasks;
  DaemonParts parts;
  parts.programPath = (dir_ / "gone" / "revozad").string();
  parts.tasks = &tasks;
  bool started = false;
  parts.openLog = [&](const std::string&) {
    started = true;
    return Error();
  };
  parts.updater = [&](std::stop_token) { started = true; };
  PostedService service;
  daemonBody(service, parts);  // returns without any operation
  EXPECT_FALSE(started);
  // The message holds the folder, ": " and the system's error text.
  EXPECT_NE(lineOf("Could not chdir to " + (dir_ / "gone").string() + ": "), -1);
}

// A bare program name resolves to the current folder. The stop is queued in the single slot
// beforehand, so the loop ends at its first pop.
TEST_F(DaemonBodyTest, AProgramPathWithoutFolderMeansTheCurrentOne) {
  stdfs::current_path(dir_);
  Tasks tasks;
  DaemonParts parts;
  parts.programPath = "revozad";
  parts.timing.startDelay = milliseconds(0);
  parts.tasks = &tasks;
  parts.openLog = [](const std::string&) { return Error(); };
  PostedService service;
  service.ch.Push({platform::SERVICE_CONTROL_STOP, {}});
  daemonBody(service, parts);
  // The newline after the folder shows that no trailing slash was logged.
  EXPECT_NE(lineOf("Dir = " + dir_.string() + "\n"), -1);
}

// ---- the memory watchdog ----

TEST(MemoryTest, TheLimitIsInWholeMiB) {
  // The boundary lies in whole MiB: 400 MiB plus 1048575 bytes still counts as 400.
  constexpr std::uint64_t MiB = 1048576;
  EXPECT_TRUE(memoryTooHigh(401 * MiB));
  EXPECT_FALSE(memoryTooHigh(400 * MiB + MiB - 1));
  EXPECT_FALSE(memoryTooHigh(0));
}

class WatchdogTest : public DaemonBodyTest {
 protected:
  struct Sent {
    std::string login, host, label;
  };

  // Fakes for every part: heap reads count samples, the clock moves only when clockHours changes,
  // and uploads are recorded and then fail.
  WatchdogParts Parts() {
    WatchdogParts p;
    p.registryFile = (dir_ / "Files.conf").string();
    p.accountHost = "accounts.example:443";
    p.heapBytes = [this] {
      ++samples;
      return heap.load();
    };
    p.now = [this] { return Clock::time_point(std::chrono::hours(clockHours.load())); };
    p.sendLogs = [this](const std::string& login, const conf::Config& c, const std::string& label) {
      std::lock_guard lock(mu);
      sent.push_back({login, c.RestApiAddr, label});
      return Error::New("unreachable");
    };
    return p;
  }
  // Waits until the watchdog has looked at the heap `n` more times.
  bool WaitSamples(int n) {
    // Counts from the present sample count, so earlier samples do not satisfy the wait.
    const int target = samples.load() + n;
    return WaitFor([&] { return samples.load() >= target; });
  }
  std::size_t SentCount() {
    std::lock_guard lock(mu);
    return sent.size();
  }

  std::atomic<std::uint64_t> heap{401ull * 1048576};
  std::atomic<int> clockHours{1000};
  std::atomic<int> samples{0};
  std::mutex mu;
  std::vector<Sent> sent;
  Timing timing = [] {
    Timing t;
    // A 1 ms period lets samples pile up quickly.
    t.watchdogPeriod = milliseconds(1);
    return t;
  }();
};

TEST_F(WatchdogTest, ReportsHighMemoryOncePerDayForTheRegisteredUser) {
  // The registry gives the watchdog its user name, read once when the task starts.
  std::ofstream(dir_ / "Files.conf") << R"({"username":"alice"})";
  std::jthread task([&](std::stop_token stop) { monitorResources(stop, timing, Parts()); });
  // With 401 MiB in use, the first sample reports at once because no earlier report exists.
  ASSERT_TRUE(WaitFor([&] { return SentCount() == 1; }));
  // More periods within the day: nothing more.
  ASSERT_TRUE(WaitSamples(5));
  EXPECT_EQ(SentCount(), 1u);
  // Hour 1024 is exactly 24 hours after the report at hour 1000; the gap must be exceeded, so
  // nothing is sent.
  clockHours += 24;  // exactly a day later is not more than a day
  ASSERT_TRUE(WaitSamples(5));
  EXPECT_EQ(SentCount(), 1u);
  // Hour 1025 is 25 hours after the report, so the next sample reports.
  clockHours += 1;
  ASSERT_TRUE(WaitFor([&] { return SentCount() == 2; }));
  task.request_stop();
  task.join();

  std::lock_guard lock(mu);
  EXPECT_EQ(sent[0].login, "alice");
  EXPECT_EQ(sent[0].host, "accounts.example:443");
  EXPECT_EQ(sent[0].label, "[MEMORY]");
  EXPECT_NE(lineOf("Memory consumption is too high: 401 MBytes"), -1);
}

TEST_F(WatchdogTest, LowMemoryIsNotReportedAndAMissingRegistryMeansNoUser) {
  // 400 whole MiB by integer division, which is not above the limit.
  heap = 400ull * 1048576 + 1048575;
  std::jthread task([&](std::stop_token stop) { monitorResources(stop, timing, Parts()); });
  ASSERT_TRUE(WaitSamples(5));
  EXPECT_EQ(SentCount(), 0u);
  heap = 500ull * 1048576;
  ASSERT_TRUE(WaitFor([&] { return SentCount() == 1; }));
  task.request_stop();
  task.join();
  // No registry file was written, so the login is empty; the task has been joined, so no lock is
  // needed to read.
  EXPECT_EQ(sent[0].login, "");
}

// A default stop token can never be stopped; the call returns only because the broken registry
// ends the task before its loop.
TEST_F(WatchdogTest, AnUndecodableRegistryEndsTheTask) {
  std::ofstream(dir_ / "Files.conf") << "{broken";
  monitorResources(std::stop_token{}, timing, Parts());  // returns by itself
  EXPECT_EQ(SentCount(), 0u);
  EXPECT_NE(lineOf("Could not read main config: "), -1);
}

// ---- the shutdown request ----

using ShutdownRequestTest = LoggedTest;

TEST_F(ShutdownRequestTest, PostsTheStopAndWaits) {
  httplib::Server server;
  std::mutex mu;
  std::string body, type;
  server.Post("/service/stop", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    body = req.body;
    type = req.get_header_value("Content-Type");
    res.set_content("{}", "application/json");
  });
  // The system picks a free port on the loopback address.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  Timing timing;
  timing.shutdownWait = milliseconds(30);
  const auto start = Clock::now();
  ShutdownRequest("127.0.0.1", port, timing);
  // The wait comes after the answer, so the call takes at least the configured wait.
  EXPECT_GE(Clock::now() - start, timing.shutdownWait);
  server.stop();
  serving.join();
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(type, "application/json");
  EXPECT_NE(lineOf("Shutting down"), -1);

  // Nobody listening: ignored, the wait still happens.
  const auto again = Clock::now();
  // The server has stopped, so the connection fails; the failure is ignored and the wait still
  // happens.
  ShutdownRequest("127.0.0.1", port, timing);
  EXPECT_GE(Clock::now() - again, timing.shutdownWait);
}

}  // namespace
}  // namespace revozad::operation

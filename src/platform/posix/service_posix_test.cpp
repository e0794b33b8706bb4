/*
 * Tests the POSIX service dispatcher by sending real signals to the test process. A recording
 * handler plays the service main, and a collector gathers the reported statuses in order. Each
 * stop signal must produce one interrogate request and one stop request, end in a stopped status
 * with the handler's exit code, and restore the earlier signal handling. The tests also cover the
 * bounded Channel, the refusal outside the service manager, and RunAndWait's exit codes.
 */
#include "platform/posix/service_posix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/service.h"
#include "testutil/wait.h"

namespace revozad::platform {
namespace {

using testutil::WaitFor;

TEST(ChannelTest, BoundedQueueClosesForBothSides) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Push(1));
  EXPECT_FALSE(ch.TryPush(2));                             // full
  // The channel holds one item, so this Push waits until the main thread's Pop makes room.
  std::thread producer([&] { EXPECT_TRUE(ch.Push(3)); });  // waits for room
  EXPECT_EQ(ch.Pop(), 1);
  EXPECT_EQ(ch.Pop(), 3);
  producer.join();
  ch.Close();
  // After Close, Push fails and Pop returns nullopt once the queue is empty.
  EXPECT_FALSE(ch.Push(4));
  EXPECT_EQ(ch.Pop(), std::nullopt);
}

// A service main that reports like the agent does and keeps every control
// it receives until a stop arrives.
class RecordingService : public ServiceHandler {
 public:
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                         Channel<ChangeRequest>& r,
                                         Channel<ServiceStatus>& changes) override {
    {
      std::lock_guard lock(mu);
      this->args = args;
    }
    changes.Push({SERVICE_START_PENDING, 0, 0, 0});
    changes.Push({SERVICE_RUNNING, 5, 0, 0});
    while (std::optional<ChangeRequest> req = r.Pop()) {
      std::lock_guard lock(mu);
      received.push_back(*req);
      // Returning from Execute lets the dispatcher's control loop end.
      if (req->Cmd == SERVICE_CONTROL_STOP) break;
    }
    // 7 is the exit code that the final stopped status must carry.
    return {true, 7};
  }

  std::mutex mu;
  std::vector<std::string> args;
  std::vector<ChangeRequest> received;
};

class Reports {
 public:
  void Add(const ServiceStatus& s) {
    std::lock_guard lock(mu_);
    all_.push_back(s);
  }
  std::vector<ServiceStatus> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceStatus> all_;
};

class ServeServiceTest : public ::testing::TestWithParam<int> {};

TEST_P(ServeServiceTest, SignalsBecomeControlsAndStatusesAreReported) {
  const int stopSignal = GetParam();
  RecordingService service;
  Reports reports;
  Error served;
  std::thread dispatcher([&] {
    served =
        posix::ServeService("Revozad", service, [&](const ServiceStatus& s) { reports.Add(s); });
  });
  // Two reports mean both statuses have passed through the status thread, so RUNNING is the
  // current status before any signal is sent.
  ASSERT_TRUE(WaitFor([&] { return reports.All().size() == 2; }));

  // Waiting for this interrogate request to arrive before sending the stop fixes the order of
  // received.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(service.mu);
    return service.received.size() == 1;
  }));
  ASSERT_EQ(::kill(::getpid(), stopSignal), 0);
  dispatcher.join();
  EXPECT_FALSE(served) << served;

  const ServiceStatus running{SERVICE_RUNNING, 5, 0, 0};
  EXPECT_EQ(service.args, std::vector<std::string>{"Revozad"});
  ASSERT_EQ(service.received.size(), 2u);
  // Each request carries the status in force when its signal was handled.
  EXPECT_EQ(service.received[0], (ChangeRequest{SERVICE_CONTROL_INTERROGATE, running}));
  EXPECT_EQ(service.received[1], (ChangeRequest{SERVICE_CONTROL_STOP, running}));

  ServiceStatus stopped{SERVICE_STOPPED, 0, 0, 0};
  stopped.ExitCode = 7;
  EXPECT_EQ(reports.All(),
            (std::vector<ServiceStatus>{{SERVICE_START_PENDING, 0, 0, 0}, running, stopped}));

  // The process's own handling of the signal is back.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(stopSignal, nullptr, &now), 0);
  // ServeService puts back the handlers it found, which here are the defaults.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ServeServiceTest, ::testing::Values(SIGTERM, SIGINT));

TEST(ServiceDispatcherTest, RefusesAProcessNotStartedByTheServiceManager) {
  // Under a service manager the dispatcher would start, so the refusal could not be observed.
  if (posix::StartedByServiceManager()) GTEST_SKIP() << "this test runs under the service manager";
  RecordingService service;
  Error err = RunServiceDispatcher("Revozad", service, nullptr);
  EXPECT_TRUE(err);
  EXPECT_TRUE(service.args.empty());  // Execute never ran
}

TEST(RunAndWaitTest, ReturnsTheExitStatusOrTheStartFailure) {
  // The child's output goes to /dev/null; only its exit status of 3 comes back.
  auto status = RunAndWait("/bin/sh", {"-c", "echo noise; echo more >&2; exit 3"});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 3);

  // A program that cannot be started gives an error, not an exit status.
  auto missing = RunAndWait("/nonexistent/interpreter", {});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace revozad::platform

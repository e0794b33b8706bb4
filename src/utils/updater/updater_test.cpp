#include "utils/updater/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "testutil/wait.h"

namespace revozad::updater {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(UpdaterFnTest, FirstRunAfterTheDelayThenOnePeriodAfterEachEnd) {
  const Timing timing{milliseconds(60), milliseconds(40)};
  struct Run {
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Run> runs;
  const auto begin = Clock::now();
  std::jthread task([&](std::stop_token stop) {
    updaterFn(stop, timing, [&] {
      Run r{Clock::now(), {}};
      std::this_thread::sleep_for(milliseconds(25));  // the script takes its time
      r.end = Clock::now();
      std::lock_guard lock(mu);
      runs.push_back(r);
      return Error::New("script failed");  // ignored: the runs go on
    });
  });
  ASSERT_TRUE(testutil::WaitFor([&] {
    std::lock_guard lock(mu);
    return runs.size() >= 3;
  }));
  task.request_stop();
  task.join();

  std::lock_guard lock(mu);
  EXPECT_GE(runs[0].start - begin, timing.firstRunDelay);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GE(runs[i].start - runs[i - 1].end, timing.runPeriod) << "run " << i;
  }
}

TEST(UpdaterFnTest, StopDuringTheFirstWaitRunsNothing) {
  int calls = 0;
  std::jthread task([&](std::stop_token stop) {
    updaterFn(stop, Timing{std::chrono::hours(1), std::chrono::hours(1)}, [&] {
      ++calls;
      return Error();
    });
  });
  task.request_stop();
  task.join();  // returns although the wait was an hour
  EXPECT_EQ(calls, 0);
}

// Runs the real script from the working folder, which the test moves into a
// temporary folder for the duration.
class RunUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("updater_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

TEST_F(RunUpdaterTest, RunsTheScriptOfTheWorkingFolderAndWaitsForIt) {
  std::ofstream(dir_ / "update_win.sh") << "sleep 0.1\necho ran > marker\nexit 5\n";
  EXPECT_FALSE(RunUpdater());  // its exit status is not a failure
  // Waited for: the marker is there as soon as RunUpdater returns.
  std::ifstream marker(dir_ / "marker");
  std::string text;
  marker >> text;
  EXPECT_EQ(text, "ran");
}

TEST_F(RunUpdaterTest, AMissingScriptIsNoFailureToStart) { EXPECT_FALSE(RunUpdater()); }

}  // namespace
}  // namespace revozad::updater

/*
 * Tests the POSIX file and process helpers against the real system. A fixture gives each run its
 * own temporary folder, and the file tests write, append, truncate and read back, then check the
 * permission bits and how errno is mapped. The process tests look for a named worker thread in
 * StackDump and for heap figures in HeapProfile.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "testutil/wait.h"

namespace revozad::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent test processes from sharing or removing
    // each other's files.
    dir_ = fs::temp_directory_path() / ("platform_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PlatformFiles, TruncateAppendAndOwnerOnly) {
  std::string path = (dir_ / "f.txt").string();
  {
    auto f = OpenWritable(path, {.owner_only = true});
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_FALSE((*f)->Write("hello "));
    ASSERT_FALSE((*f)->Close());
    // The file is already closed, so Write fails with EBADF and returns a truthy Error.
    EXPECT_TRUE((*f)->Write("late"));  // closed files refuse writes
  }
  {
    // Append keeps "hello " and adds "world" after it.
    auto f = OpenWritable(path, {.append = true, .sync_writes = true});
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE((*f)->Write("world"));
  }
  EXPECT_EQ(*ReadWholeFile(path), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode was set when the first open created the file, and later opens leave it as it is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Empty options mean truncate, so opening the file alone empties it.
  auto again = OpenWritable(path, {});
  ASSERT_TRUE(again.has_value());
  (void)(*again)->Close();
  EXPECT_EQ(*ReadWholeFile(path), "");
  EXPECT_FALSE(SyncDir(dir_.string()));
}

TEST_F(PlatformFiles, ErrorsKeepTheSystemCode) {
  auto missing = ReadWholeFile((dir_ / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  auto bad = OpenWritable((dir_ / "no/such/dir/f").string(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().IsNotExist());
}

TEST(PlatformProcess, StackDumpNamesThreadsAndCallerStack) {
  std::jthread worker([](std::stop_token st) {
    pthread_setname_np(pthread_self(), "dump-worker");
    while (!st.stop_requested()) std::this_thread::yield();
  });
  // Give the worker a moment to name itself; the dump reads names from /proc.
  ASSERT_TRUE(testutil::WaitFor(
      [] { return StackDump(1 << 20).find("dump-worker") != std::string::npos; }));
  std::string dump = StackDump(1 << 20);
  EXPECT_NE(dump.find("[dump-worker]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(caller):\n  #0 "), std::string::npos) << dump;
  // StackDump cuts its text at the limit, so a limit of 10 gives exactly 10 bytes.
  EXPECT_EQ(StackDump(10).size(), 10u);
}

TEST(PlatformProcess, HeapFigures) {
  EXPECT_NE(HeapProfile().find("in_use="), std::string::npos);
  EXPECT_FALSE(OsVersion().empty());
}

}  // namespace
}  // namespace revozad::platform

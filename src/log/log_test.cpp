/*
 * Tests the process-wide log through its public functions: line format and levels, the bounded
 * cache, opening and deleting oversized files, refusing a second open, output on failure, the
 * periodic reopen, Close, traces and concurrent writers. The LogTest fixture resets the global log
 * before and after each test and gives it a fresh folder. Most tests open a file there, turn the
 * cache on, and then check the entries with Parse against the cache, the file or captured standard
 * output.
 */
#include "log/log.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "log/log_testing.h"
#include "platform/files.h"

namespace revozad::log {
namespace {

namespace fs = std::filesystem;

// The five fields of one entry, kept as text. The message is everything after the fourth ';', so
// it may itself hold ';' or line breaks.
struct Fields {
  std::string code, time, file, line, message;
};

// Checks character by character, where 'd' in shape accepts any digit. For example, "2024-03-01"
// matches "dddd-dd-dd", but "2024-3-01" already fails on its length.
bool Matches(std::string_view text, std::string_view shape) {  // 'd' stands for a digit
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                              : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Splits one entry into its fields; nullopt unless it has the shape
// "<digit>;YYYY-MM-DD HH:MM:SS;<file>;<number>;<message>\n".
std::optional<Fields> Parse(std::string_view entry) {
  // Every entry ends with the newline that Print adds, so a line without one is rejected; the
  // concurrent test appends it again for this reason.
  if (!entry.ends_with('\n')) return std::nullopt;
  entry.remove_suffix(1);
  std::string parts[4];
  // Only the first four ';' split fields, so a message such as "errorf 1;x" stays whole.
  for (std::string& part : parts) {
    auto semi = entry.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    part = entry.substr(0, semi);
    entry.remove_prefix(semi + 1);
  }
  Fields f{parts[0], parts[1], parts[2], parts[3], std::string(entry)};
  bool numeric = !f.line.empty() && std::all_of(f.line.begin(), f.line.end(),
                                                [](unsigned char c) { return std::isdigit(c); });
  // The level code must be a single digit, the time must have exactly the fixed shape and the line
  // number must be all digits. The file field is not checked here.
  if (!Matches(f.code, "d") || !Matches(f.time, "dddd-dd-dd dd:dd:dd") || !numeric) {
    return std::nullopt;
  }
  return f;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset first, because an earlier test may have left a file open, inited set or the cache on,
    // and then OpenFile would return ErrAlreadyInitialized.
    revozad::log::testing::Reset();
    // Every line is a synchronous write; tmpfs keeps ten thousand of them fast.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The test name plus a random number keeps the folders of different tests and repeated runs
    // apart.
    dir_ = base / fmt::format("log_test_{}_{}",
                              ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                              std::random_device{}());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Reset closes the log file before its folder is removed and puts standard output back for the
    // next test.
    revozad::log::testing::Reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // Opens a log file in the test folder so that bulk lines stay off the console.
  std::string OpenLog(std::string_view name = "test.log") {
    std::string path = Path(name);
    Error err = OpenFile(path);
    // EXPECT rather than ASSERT, because this helper returns a value. A failed open is reported
    // and the test goes on.
    EXPECT_FALSE(err) << err;
    return path;
  }

  static std::string Read(const std::string& path) {
    auto text = platform::ReadWholeFile(path);
    // A failed read becomes a marker string, so the comparison that follows fails and shows the
    // error text.
    return text ? *text : "<unreadable: " + text.error().String() + ">";
  }

  static void WriteLines(int n, std::string_view tag = "line") {
    for (int i = 1; i <= n; ++i) Info("{} {}", tag, i);
  }

  // Standard output produced by `body`. Only writes belong in `body`: a
  // failure message printed while capturing would be swallowed.
  template <typename F>
  static std::string CaptureStdout(F body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
  }

  // Caching must be on here. If it is off, a failure is recorded and an empty vector is returned.
  static std::vector<std::string> Cache() {
    auto cache = GetCache();
    EXPECT_TRUE(cache.has_value());
    return cache.value_or(std::vector<std::string>{});
  }

  fs::path dir_;
};

// Pins the time zone so that local time and UTC differ.
class ScopedTimeZone {
 public:
  // Saves any earlier TZ and calls tzset so that local time uses the new zone at once. The
  // destructor restores or unsets TZ in the same way.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(LogTest, ModeEnablesAllFiveLevels) {
  // Bits 1, 2, 4, 8 and 32 sum to 0x2F, and adding the unused 64 gives 0x6F. The value 16 is not
  // set, and IsSet(16 | 1) is false because every requested bit must be set.
  EXPECT_EQ(GetLogMode(), 0x6Fu);
  EXPECT_TRUE(IsSet(3));
  EXPECT_TRUE(IsSet(kErrorfBit | kDebugBit | kWarningBit | kInfoBit | kTechnicalBit));
  EXPECT_FALSE(IsSet(16));
  EXPECT_FALSE(IsSet(16 | 1));
}

TEST_F(LogTest, EachLevelWritesOneFormattedLine) {
  struct Case {
    const char* code;
    const char* message;
    int (*write)();  // writes the line; returns the source line of that call
  };
  // Each lambda uses a comma expression: it logs first and then returns __LINE__ from the same
  // source line, which the logged position must equal.
  const Case cases[] = {
      {"9", "errorf 1;x", [] { return Errorf("{} {};x", "errorf", 1), __LINE__; }},
      {"1", "debug 2;x", [] { return Debug("{} {};x", "debug", 2), __LINE__; }},
      {"7", "warning 3;x", [] { return Warning("{} {};x", "warning", 3), __LINE__; }},
      {"5", "info 4;x", [] { return Info("{} {};x", "info", 4), __LINE__; }},
      {"3", "technical 5;x", [] { return Technical("{} {};x", "technical", 5), __LINE__; }},
  };
  // With the POSIX zone "UTC-5", local time is UTC plus five hours, so localNow computes the
  // expected time from gmtime without using the code under test.
  ScopedTimeZone tz("UTC-5");  // five hours east of UTC, no daylight saving
  auto localNow = [] {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(std::time(nullptr) + 5 * 3600));
  };
  std::string path = OpenLog();
  SetCache(true);

  std::string expectedFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The before and after times bracket the write. Fixed-width time strings compare lexically in
    // time order, so a write that crosses a second boundary still passes.
    std::string before = localNow();
    int line = c.write();
    std::string after = localNow();

    auto cache = Cache();
    ASSERT_FALSE(cache.empty());
    auto f = Parse(cache.back());
    ASSERT_TRUE(f) << cache.back();
    EXPECT_EQ(f->code, c.code);
    EXPECT_GE(f->time, before);
    EXPECT_LE(f->time, after);
    // sourcePath cuts everything up to the last "/src/", which leaves the path from the source
    // root.
    EXPECT_EQ(f->file, "log/log_test.cpp");
    EXPECT_EQ(f->line, std::to_string(line));
    EXPECT_EQ(f->message, c.message);
    expectedFile += cache.back();
  }
  EXPECT_EQ(Cache().size(), std::size(cases));
  // The file must hold exactly the cached lines in order, which shows that the file and the cache
  // receive the same text.
  EXPECT_EQ(Read(path), expectedFile);
}

TEST_F(LogTest, MultiLineMessageIsOneEntryAndOneWrite) {
  std::string path = OpenLog();
  SetCache(true);
  // Both line breaks and the ';' stay inside one message. The entry ends with the message's own
  // newline followed by the one Print adds.
  Warning("first\nsecond;{}\n", "third");
  auto cache = Cache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache[0].ends_with(";first\nsecond;third\n\n")) << cache[0];
  EXPECT_EQ(Read(path), cache[0]);
}

TEST_F(LogTest, CacheKeepsTheNewestLinesInOrder) {
  OpenLog();
  SetCache(true);
  WriteLines(static_cast<int>(kCacheLines) + 1);
  auto cache = Cache();
  ASSERT_EQ(cache.size(), kCacheLines);
  for (std::size_t i = 0; i < cache.size(); ++i) {
    ASSERT_TRUE(cache[i].ends_with(fmt::format(";line {}\n", i + 2))) << i << ": " << cache[i];
  }
}

TEST_F(LogTest, SetCacheSwitchesCachingOnAndOff) {
  OpenLog();
  EXPECT_FALSE(GetCache().has_value());  // off at start
  Info("before caching");
  SetCache(true);
  EXPECT_EQ(Cache().size(), 0u);
  Info("kept");
  // SetCache(true) creates a cache only when none exists, so the line already cached survives.
  SetCache(true);  // a second switch-on keeps what is there
  auto cache = Cache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache[0].ends_with(";kept\n"));

  SetCache(false);
  Info("not cached");
  EXPECT_FALSE(GetCache().has_value());
  SetCache(true);
  EXPECT_EQ(Cache().size(), 0u);  // switching off dropped the old lines
}

TEST_F(LogTest, OpenDeletesOnlyOversizedLogFiles) {
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> size;  // none: no file before the open
    bool kept;
  };
  // A file of exactly kMaxLogFileSize is kept because only strictly larger files are deleted.
  // Names not ending in ".log", including "over.log.old", are never deleted. The missing file is
  // created by the open.
  const Case cases[] = {
      {"exact.log", kMaxLogFileSize, true},    {"over.log", kMaxLogFileSize + 1, false},
      {"over.txt", 2 * kMaxLogFileSize, true}, {"over.log.old", kMaxLogFileSize + 1, true},
      {"new.log", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own first OpenFile, which is possible only after a reset.
    revozad::log::testing::Reset();
    std::string path = Path(c.name);
    if (c.size) {
      // Writing one byte creates the file, and the resize then gives it the size for this case.
      std::ofstream(path).put('x');
      fs::resize_file(path, *c.size);
    }
    ASSERT_FALSE(OpenFile(path));
    SetCache(true);
    Info("opened");
    std::uintmax_t line = Cache().at(0).size();
    // A kept file grows by exactly one entry. A deleted or new file holds only that entry, and
    // kept is false for the case without a size, so *c.size is never read there.
    EXPECT_EQ(fs::file_size(path), (c.kept ? *c.size : 0) + line);
    if (!c.size) {
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(LogTest, SecondOpenIsRefusedAndKeepsTheOutput) {
  std::string first = OpenLog("first.log");
  Error err = OpenFile(Path("second.log"));
  EXPECT_TRUE(err.Is(ErrAlreadyInitialized()));
  EXPECT_EQ(err.Message(), "Log already initialized");
  Info("still here");
  // The refused open must not even create the second file.
  EXPECT_FALSE(fs::exists(Path("second.log")));
  EXPECT_TRUE(Read(first).ends_with(";still here\n"));
}

TEST_F(LogTest, FailedOpenKeepsStandardOutputAndCache) {
  SetCache(true);
  Error err;
  std::string out = CaptureStdout([&] {
    // The folder does not exist, so the open fails with a not-exist code and standard output stays
    // the output.
    err = OpenFile(Path("missing/folder/x.log"));
    Info("after failure");
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsNotExist()) << err;
  // No line break after the error: the next line follows it directly.
  auto cache = Cache();
  ASSERT_EQ(cache.size(), 1u);
  // "Error opening: ..." is printed without a newline, so the captured output is the error text
  // followed directly by the cached entry.
  EXPECT_EQ(out, "Error opening: " + err.String() + cache[0]);
  // A failed open still leaves the log initialised, so any later open is refused.
  EXPECT_TRUE(OpenFile(Path("x.log")).Is(ErrAlreadyInitialized()));
}

// Lines counted while only standard output was ever open never cause a
// reopen, not even after a failed OpenFile: there is no file to go back to.
TEST_F(LogTest, NoReopenWithoutAnOpenFile) {
  for (bool failedOpen : {false, true}) {
    SCOPED_TRACE(failedOpen);
    revozad::log::testing::Reset();
    std::string out = CaptureStdout([&] {
      if (failedOpen) (void)OpenFile(Path("missing/x.log"));
      // The line counter passes kReopenLines, but logFile is empty, so no reopen runs and at most
      // the single failure message appears.
      WriteLines(static_cast<int>(kReopenLines) + 1);
    });
    std::size_t lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_EQ(lines, static_cast<std::size_t>(kReopenLines) + 1);
    // find and rfind both return 0 when the open failed, meaning the message appears exactly once,
    // at the very start. Both return npos otherwise.
    EXPECT_EQ(out.find("Error opening"), failedOpen ? 0 : std::string::npos);
    EXPECT_EQ(out.rfind("Error opening"), failedOpen ? 0 : std::string::npos);
    EXPECT_TRUE(out.ends_with(fmt::format(";line {}\n", kReopenLines + 1)));
    if (!failedOpen) {
      // Still uninitialized: the first OpenFile works and counts from zero, so
      // the next line causes no reopen (which would delete this oversized file).
      std::string path = OpenLog();
      // A file over the limit would be deleted by a reopen. The next line still reaching it shows
      // that the counter restarted at zero on the open.
      fs::resize_file(path, kMaxLogFileSize + 1);
      Info("to file");
      EXPECT_TRUE(Read(path).ends_with(";to file\n"));
    }
  }
}

TEST_F(LogTest, ReopenAfterPeriodDeletesOversizedFile) {
  std::string path = OpenLog();
  std::ifstream old(path);  // sees the first file even after it is deleted
  fs::resize_file(path, kMaxLogFileSize + 1);

  // kReopenLines - 1 lines leave the counter one short of the period.
  WriteLines(static_cast<int>(kReopenLines) - 1);
  EXPECT_GT(fs::file_size(path), kMaxLogFileSize) << "reopened too early";

  Info("last before reopen");
  // The reopen runs after the kReopenLines-th line is written. That line lands in the old file,
  // then removeIfTooLarge deletes the file and a new empty one is opened.
  EXPECT_EQ(fs::file_size(path), 0u) << "not reopened after the period";
  std::stringstream oldStream;
  oldStream << old.rdbuf();
  std::string oldText = oldStream.str();
  // The whole period went to the first file, the last line included.
  EXPECT_EQ(std::count(oldText.begin(), oldText.end(), '\n'), kReopenLines);
  EXPECT_TRUE(oldText.ends_with(";last before reopen\n"));

  Info("first after reopen");
  std::string text = Read(path);
  // The new file holds a single entry, so Parse accepts the whole file.
  auto f = Parse(text);
  ASSERT_TRUE(f) << text;
  EXPECT_EQ(f->message, "first after reopen");
}

TEST_F(LogTest, FailedReopenCachesUntilTheNextPeriod) {
  fs::create_directories(Path("sub"));
  // The log lives in a subfolder, so removing that folder makes the periodic reopen fail.
  std::string path = OpenLog("sub/x.log");
  SetCache(true);
  WriteLines(static_cast<int>(kReopenLines) - 1);
  fs::remove_all(Path("sub"));

  std::string out = CaptureStdout([] {
    // The reopen after this line fails and prints its message to standard output. The closed file
    // stays the output, so the next line reaches only the cache.
    Info("triggers reopen");
    Info("cache only");
  });
  EXPECT_TRUE(out.starts_with("Error opening: ")) << out;
  EXPECT_EQ(out.find('\n'), std::string::npos) << "lines leaked to standard output";
  EXPECT_TRUE(Cache().back().ends_with(";cache only\n"));
  // inited stays set after the failed reopen, so OpenFile is still refused.
  EXPECT_TRUE(OpenFile(path).Is(ErrAlreadyInitialized()));

  fs::create_directories(Path("sub"));
  WriteLines(static_cast<int>(kReopenLines) - 2, "dropped");  // "cache only" + these + 1
  EXPECT_FALSE(fs::exists(path));
  Info("last of period");  // the retry follows it
  // The retry found the folder again and created an empty file. Nothing is written to it until the
  // next line.
  EXPECT_EQ(fs::file_size(path), 0u);
  Info("back in file");
  EXPECT_TRUE(Read(path).ends_with(";back in file\n"));
}

TEST_F(LogTest, AfterCloseLinesReachOnlyTheCache) {
  std::string path = OpenLog();
  SetCache(true);
  Info("before close");
  Close();
  Info("after close");
  EXPECT_TRUE(Cache().back().ends_with(";after close\n"));
  // Not even the periodic reopen brings the file back.
  WriteLines(static_cast<int>(kReopenLines) + 1);
  std::string text = Read(path);
  EXPECT_TRUE(text.ends_with(";before close\n")) << text;
  // Exactly one entry, the one written before Close. Close sets closed, which the reopen condition
  // checks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(LogTest, TracesLogTheirSizeAndText) {
  OpenLog();
  SetCache(true);
  StackTrace();
  MemTrace();
  auto cache = Cache();
  // Each trace logs two Debug lines, first the size and then the text, so there are four entries
  // in that order.
  ASSERT_EQ(cache.size(), 4u);
  struct Case {
    const std::string& count;
    const std::string& text;
    const char* countPrefix;
    const char* textPrefix;
  };
  const Case cases[] = {
      {cache[0], cache[1], "Obtained a stacktrace of size ", "Stack trace:\n"},
      {cache[2], cache[3], "Obtained a memtrace of size ", "Mem trace:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textPrefix);
    auto f = Parse(c.count);
    ASSERT_TRUE(f) << c.count;
    EXPECT_EQ(f->code, "1");
    // The trace lines are logged from inside log.cpp, so their position names that file.
    EXPECT_EQ(f->file, "log/log.cpp");
    const std::string& message = f->message;
    ASSERT_TRUE(message.starts_with(c.countPrefix)) << message;
    std::size_t size = std::stoul(message.substr(std::strlen(c.countPrefix)));
    EXPECT_GT(size, 0u);
    auto at = c.text.find(c.textPrefix);
    ASSERT_NE(at, std::string::npos) << c.text;
    // The text entry is the prefix, the dump and the newline added by Print. Subtracting the
    // prefix and that newline leaves exactly the size logged before it.
    EXPECT_EQ(c.text.size() - at - std::strlen(c.textPrefix) - 1, size);  // 1: the final "\n"
  }
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::string path = OpenLog();
  SetCache(true);
  {
    // The jthreads join when the vector leaves this block, so all writing has finished before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) Technical("thread {} line {}", t, i);
      });
    }
  }
  std::istringstream file(Read(path));
  std::string line;
  // Lines from different threads may interleave, but each thread's indices must appear as 0, 1, 2
  // and so on.
  std::vector<int> next(kThreads, 0);  // each thread's lines keep their order
  int count = 0;
  while (std::getline(file, line)) {
    // getline drops the newline that Parse requires, so it is appended again.
    auto f = Parse(line += '\n');
    ASSERT_TRUE(f) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(f->message.c_str(), "thread %d line %d", &t, &i), 2) << f->message;
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    EXPECT_EQ(i, next[t]++);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
  // 1200 lines overflow the cache, which keeps only its newest kCacheLines entries.
  EXPECT_EQ(Cache().size(), kCacheLines);
}

}  // namespace
}  // namespace revozad::log

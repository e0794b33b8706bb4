/*
 * Tests the file layer on a POSIX host: path rewriting in both styles, opening and reading to
 * ErrEOF, Stat and ReadDir on files, folders, links and pipes, drive roots from a mount table, and
 * volume snapshots. Snapshots are tested both through the built-in POSIX snapshot service and
 * through vss::fake::FakeVssApi, which records calls and can be told to fail a given method. The
 * FsTest fixture gives each test a fresh folder and turns on the log cache, so tests can compare
 * the exact lines the layer logs. logLines reduces each cached line to its level code and message.
 */
#include "utils/fs/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/log_testing.h"
#include "platform/posix/snapshot_store.h"
#include "platform/utf16.h"
#include "utils/vss/vss_fake.h"

namespace revozad::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr vss::Timing kFastTiming{std::chrono::milliseconds(30), std::chrono::milliseconds(1)};
// The device path FakeVssApi reports unless devicePath is set, as the Windows-style snapshot cases
// show.
const std::string kDevice7 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";

void writeFile(const stdfs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Reads in 4096-byte pieces until Read fails, and requires that failure to be ErrEOF rather than a
// real error.
std::string readAll(File& file) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = file.Read(buffer);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF())) << n.error();
      return out;
    }
    out.append(buffer, *n);
  }
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::testing::Reset();
    log::SetCache(true);
    // The folder name holds the process id and the test name, and any folder left by an earlier
    // run is removed first.
    dir_ = stdfs::temp_directory_path() /
           ("fs_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    stdfs::remove_all(dir_);
    log::testing::Reset();
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Cached log lines as "<level code>;<message>".
  static std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const auto& line : log::GetCache().value_or(std::vector<std::string>{})) {
      std::size_t pos = 0;
      // The message is whatever follows the fourth ';' after the first character. A line with
      // fewer separators is kept whole.
      for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = line.find(';', pos + 1);
      std::string message = pos == std::string::npos ? line : line.substr(pos + 1);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(line.substr(0, 1) + ";" + message);
    }
    return out;
  }

  stdfs::path dir_;
};

TEST(FsPaths, MappedName) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"C:/Users/a/f.txt", "\\\\?\\C:\\Users\\a\\f.txt"},
      {"\\\\server\\share/a/f.txt", "\\\\server\\share\\a\\f.txt"},
      {"\\\\?\\C:\\Users\\a", "\\\\?\\C:\\Users\\a"},
      {"a", "\\\\?\\a"},
      {"\\", "\\\\?\\\\"},  // one byte: too short for the network test
      {"//server/share", "\\\\?\\\\\\server\\share"},
      {"C:/a/../b//c/.", "\\\\?\\C:\\a\\..\\b\\\\c\\."},  // nothing else normalised
      {"", "\\\\?\\"},
  };
  // Only the separators and the added prefix change: "." and ".." stay as written.
  for (const auto& c : cases) EXPECT_EQ(getMappedName(c.in), c.out) << c.in;
}

TEST(FsPaths, VolumeAndSnapshotPath) {
  struct Case {
    std::string path;
    PathStyle style;
    std::string volume, rest, prefix, inSnapshot;
  };
  // A Windows path without a volume gets "\" as its volume, and its rest still lands under the
  // device path. "C:" has an empty rest, so its snapshot path is the prefix unchanged. The network
  // case shows ".", "..", "/" and the doubled separator cleaned away.
  const std::vector<Case> cases = {
      {"C:/Users/a/f.txt", PathStyle::kWindows, "C:\\", "Users/a/f.txt", kDevice7,
       kDevice7 + "\\Users\\a\\f.txt"},
      {"c:\\x", PathStyle::kWindows, "c:\\", "x", kDevice7, kDevice7 + "\\x"},
      {"C:", PathStyle::kWindows, "C:\\", "", kDevice7, kDevice7},
      {"\\\\server\\share\\a", PathStyle::kWindows, "\\\\server\\share\\", "a", kDevice7,
       kDevice7 + "\\a"},
      {"\\\\server\\share/a/../b/./c//f.txt", PathStyle::kWindows, "\\\\server\\share\\",
       "a/../b/./c//f.txt", kDevice7, kDevice7 + "\\b\\c\\f.txt"},
      {"Users/a/f.txt", PathStyle::kWindows, "\\", "Users/a/f.txt", kDevice7,
       kDevice7 + "\\Users\\a\\f.txt"},
      {"/home/u/f.txt", PathStyle::kPosix, "/", "home/u/f.txt", "/tmp/revozad-vss-1",
       "/tmp/revozad-vss-1/home/u/f.txt"},
      {"/", PathStyle::kPosix, "/", "", "/tmp/revozad-vss-1", "/tmp/revozad-vss-1"},
      {"rel/f.txt", PathStyle::kPosix, "", "rel/f.txt", "/tmp/s", "/tmp/s/rel/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    VolumeSplit split = splitVolume(c.path, c.style);
    EXPECT_EQ(split.volume, c.volume);
    EXPECT_EQ(split.rest, c.rest);
    EXPECT_EQ(snapshotPath(c.prefix, split.rest, c.style), c.inSnapshot);
  }
}

TEST_F(FsTest, OpenReadsUntilEndOfFile) {
  writeFile(path("f.txt"), "hello");
  auto file = Open(path("f.txt"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ((*file)->Name(), path("f.txt"));
  EXPECT_EQ(readAll(**file), "hello");
  EXPECT_FALSE((*file)->Close());
  // A second Close also succeeds, and a Read after Close fails.
  EXPECT_FALSE((*file)->Close());
  char c;
  EXPECT_FALSE((*file)->Read(std::span<char>(&c, 1)).has_value());
  // A successful open logs nothing.
  EXPECT_THAT(logLines(), IsEmpty());

  // A folder opens; reading it fails with something other than the end.
  auto folder = Open(dir_.string());
  ASSERT_TRUE(folder.has_value()) << folder.error();
  auto n = (*folder)->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(n.has_value());
  EXPECT_FALSE(n.error().Is(ErrEOF()));
}

TEST_F(FsTest, OpenFailureKeepsTheSystemError) {
  auto missing = Open(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error();
  // The open failure is logged at level code 3 with the caller's path and the error's message.
  EXPECT_THAT(logLines(), ElementsAre("3;Error opening file " + path("missing") +
                                      " for reading: " + missing.error().Message()));

  auto empty = Open("");
  ASSERT_FALSE(empty.has_value());
  // An empty path is reported as not-exist through the empty-name check.
  EXPECT_TRUE(empty.error().IsNotExist());

  if (::geteuid() != 0) {  // root reads anything
    writeFile(path("secret"), "x");
    stdfs::permissions(path("secret"), stdfs::perms::none);
    auto denied = Open(path("secret"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().IsPermission()) << denied.error();
  }

  // A pipe with no writer does not hang the open.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(Open(path("pipe")).has_value());
}

TEST_F(FsTest, StatReportsTheEntryItself) {
  writeFile(path("f.txt"), "12345");
  stdfs::create_directory(path("sub"));
  stdfs::create_directory_symlink(path("sub"), path("link"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

  auto file = Stat(path("f.txt"));
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->name, "f.txt");
  EXPECT_EQ(file->size, 5);
  EXPECT_TRUE(file->IsRegular());
  EXPECT_FALSE(file->isDir);
  struct stat st {};
  ASSERT_EQ(::stat(path("f.txt").c_str(), &st), 0);
  // modTime carries the nanoseconds of the stat modification time.
  EXPECT_EQ(file->modTime.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));

  struct Case {
    std::string name;
    bool isDir;
    std::uint32_t mode;
  };
  // "sub/" checks that the trailing separator is dropped from the name. The link is reported as a
  // link, not a folder, because Stat does not follow it.
  for (const auto& c : std::vector<Case>{{"sub/", true, platform::kModeDir},
                                         {"link", false, platform::kModeSymlink},
                                         {"pipe", false, platform::kModeNamedPipe}}) {
    auto s = Stat(path(c.name));
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
    EXPECT_EQ(s->name, c.name.substr(0, c.name.find('/')));
    EXPECT_EQ(s->isDir, c.isDir) << c.name;
    EXPECT_EQ(s->mode, c.mode) << c.name;
    EXPECT_FALSE(s->IsRegular());
  }

  auto missing = Stat(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(FsTest, ReadDirSortsByBytes) {
  for (const char* name : {"b", "B", "a", "\xc3\xa9", "_z"}) writeFile(path(name), name);
  stdfs::create_directory(path("dir"));
  stdfs::create_directory(path("empty"));
  stdfs::create_symlink(path("nowhere"), path("dangling"));

  auto entries = ReadDir(dir_.string());
  ASSERT_TRUE(entries.has_value()) << entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Byte order puts "B" before "_z" before lowercase, and the two-byte name last because its first
  // byte is above every ASCII byte. The dangling link lands at index 4 and the folder "dir" at
  // index 5.
  EXPECT_THAT(names, ElementsAre("B", "_z", "a", "b", "dangling", "dir", "empty", "\xc3\xa9"));
  EXPECT_TRUE((*entries)[4].IsSymlink());
  EXPECT_TRUE((*entries)[5].isDir);
  EXPECT_EQ((*entries)[0].size, 1);

  auto empty = ReadDir(path("empty"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_THAT(*empty, IsEmpty());

  auto missing = ReadDir(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  auto notFolder = ReadDir(path("a"));
  // Listing a regular file as a folder fails.
  EXPECT_FALSE(notFolder.has_value());
}

TEST(FsRoots, LocalDisksOnly) {
  auto roots = GetRoots();
  ASSERT_TRUE(roots.has_value());
  for (const auto& root : *roots) EXPECT_TRUE(stdfs::is_directory(root)) << root;
  EXPECT_TRUE(std::is_sorted(roots->begin(), roots->end()));

  const std::string mountInfo =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "28 27 8:17 / /media/usb rw shared:5 - vfat /dev/sdb1 rw\n"
      "29 27 0:45 / /mnt/nfs rw - nfs4 server:/export rw\n"
      "30 27 0:46 / /tmp rw - tmpfs tmpfs rw\n"
      "31 27 0:47 /home /home\\040dir rw master:1 - btrfs /dev/sda2 rw\n"
      "32 27 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
      "33 27 0:48 / /merged rw - overlay overlay rw\n"
      "34 27 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "35 27 0:49 / /mnt/cifs rw - cifs //srv/share rw\n"
      "garbage line\n";
  // The predicate rejects /dev/sdb1. Only "/" and "/home dir" remain, so "\040" is read as a
  // space, the repeated "/" mount appears once, and the other file systems and the malformed line
  // are left out.
  auto kept = platform::posix::LocalDiskRoots(
      mountInfo, [](const platform::posix::Mount& m) { return m.source != "/dev/sdb1"; });
  EXPECT_THAT(kept, ElementsAre("/", "/home dir"));
}

// The snapshot service stand-in, end to end: the file read through a
// snapshot keeps the content it had when it was opened there.
TEST_F(FsTest, SnapshotKeepsContentWhileOriginalChanges) {
  const std::string original(2500000, 'A');  // more than one copy buffer
  writeFile(path("f.bin"), original);

  VssFile snap = OpenVss(path("f.bin"));
  ASSERT_FALSE(snap.err) << snap.err;
  ASSERT_TRUE(snap.file && snap.components);
  ASSERT_TRUE(snap.snapshotPath.ends_with(path("f.bin"))) << snap.snapshotPath;
  // The device part is the snapshot path minus the file's own absolute path.
  std::string device = snap.snapshotPath.substr(0, snap.snapshotPath.size() - path("f.bin").size());
  EXPECT_TRUE(stdfs::is_directory(device));

  writeFile(path("f.bin"), "rewritten");
  auto direct = Open(path("f.bin"));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(readAll(**direct), "rewritten");
  // The snapshot still gives the original bytes after the rewrite.
  EXPECT_EQ(readAll(*snap.file), original);

  EXPECT_FALSE(snap.file->Close());
  EXPECT_FALSE(CloseVss(*snap.components, snap.props));
  // CloseVss removes the snapshot's device folder.
  EXPECT_FALSE(stdfs::exists(device)) << device;
  auto lines = logLines();
  // On POSIX the volume split off an absolute path is "/".
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3;Discovering /"), lines.end());
  EXPECT_EQ(lines.back(), "3;Closing VSS");
}

TEST_F(FsTest, FailedSnapshotOpenLeavesNothingBehind) {
  for (int round = 0; round < 2; ++round) {  // the failure does not block the next snapshot
    VssFile snap = OpenVss(path("missing"));
    ASSERT_TRUE(snap.err);
    EXPECT_TRUE(snap.err.IsNotExist()) << snap.err;
    EXPECT_FALSE(snap.file || snap.components);
    ASSERT_TRUE(snap.snapshotPath.ends_with(path("missing")));
    // The device folder of the failed attempt is gone, so nothing is left to close.
    std::string device =
        snap.snapshotPath.substr(0, snap.snapshotPath.size() - path("missing").size());
    EXPECT_FALSE(stdfs::exists(device)) << device;
  }

  // A relative POSIX path has an empty volume, so discovery fails, and the message shows the empty
  // name between two spaces.
  VssFile relative = OpenVss("relative/f.txt");
  EXPECT_EQ(relative.err.Message(),
            "Could not check if volume  is supported: pwszVolumeName does not correspond to an "
            "existing volume or remote file share.");
  // Errorf lines carry level code 9 in the cache.
  EXPECT_EQ(logLines().back(), "9;Could not discover " + relative.err.Message());
}

TEST_F(FsTest, SnapshotThroughTheServiceInterface) {
  // Windows paths: the volume asked for and the path opened in the snapshot.
  vss::fake::FakeVssApi api;
  VssFile snap = OpenVss("C:/Users/a/f.txt", {&api, kFastTiming}, PathStyle::kWindows);
  EXPECT_EQ(snap.snapshotPath, kDevice7 + "\\Users\\a\\f.txt");
  EXPECT_TRUE(snap.err.IsNotExist()) << snap.err;  // no such file here
  EXPECT_NE(std::find(api.calls.begin(), api.calls.end(), "AddToSnapshotSet(C:\\)"),
            api.calls.end());
  auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3;Discovering C:\\"), lines.end());
  EXPECT_EQ(lines.back(),
            "3;Error opening file " + snap.snapshotPath + " for reading: " + snap.err.Message());
  // OpenVss has released what it made even though the open failed.
  EXPECT_TRUE(api.Clean());

  // A snapshot handed over and given back.
  api = vss::fake::FakeVssApi();
  api.devicePath = platform::Utf8ToUtf16(path("device"));
  stdfs::create_directories(path("device/x"));
  writeFile(path("device/x/f.txt"), "in snapshot");
  snap = OpenVss("/x/f.txt", {&api, kFastTiming}, PathStyle::kPosix);
  ASSERT_FALSE(snap.err) << snap.err;
  EXPECT_EQ(readAll(*snap.file), "in snapshot");
  // One components object stays alive while the caller holds it. CloseVss ends with
  // CoUninitialize, and the object is freed only when the caller resets its pointer.
  EXPECT_EQ(api.liveComponents, 1);
  EXPECT_FALSE(CloseVss(*snap.components, snap.props));
  EXPECT_EQ(api.calls.back(), "CoUninitialize");
  snap.components.reset();
  EXPECT_TRUE(api.Clean());
}

TEST_F(FsTest, SnapshotStepFailuresAreLoggedAndReleased) {
  struct Case {
    std::string method;
    std::string line;  // the error-level line before the error text
  };
  // Each case fails one step. Both the returned error and the last log line name that step, and
  // snapshotPath stays empty because the failure comes before the path is built.
  for (const auto& c : std::vector<Case>{{"CoInitialize", "Could not initialize "},
                                         {"StartSnapshotSet", "Could not discover "},
                                         {"DoSnapshotSet", "Could not pre-backup "},
                                         {"GetSnapshotProperties", "Could not get properties "}}) {
    SCOPED_TRACE(c.method);
    vss::fake::FakeVssApi api;
    api.Answer(c.method, platform::kEUnexpected);
    VssFile snap = OpenVss("C:/f.txt", {&api, kFastTiming}, PathStyle::kWindows);
    ASSERT_TRUE(snap.err);
    EXPECT_THAT(snap.err.Message(), ::testing::EndsWith("Unexpected error."));
    EXPECT_EQ(logLines().back(), "9;" + c.line + snap.err.Message());
    EXPECT_TRUE(snap.snapshotPath.empty());
    EXPECT_TRUE(api.Clean());
  }

  // Closing stops at the first failing step; the object still goes with its owner.
  vss::fake::FakeVssApi api;
  api.devicePath = platform::Utf8ToUtf16(dir_.string());
  writeFile(path("f.txt"), "x");
  VssFile snap = OpenVss("/f.txt", {&api, kFastTiming}, PathStyle::kPosix);
  ASSERT_FALSE(snap.err) << snap.err;
  // A failing BackupComplete makes CloseBackup fail, so Terminate is never reached. The object
  // stays alive until its owner resets it.
  api.Answer("BackupComplete", platform::kEUnexpected);
  Error err = CloseVss(*snap.components, snap.props);
  EXPECT_EQ(err.Message(), "Could not mark backup complete: Unexpected error.");
  EXPECT_EQ(logLines().back(), "9;Could not CloseBackup " + err.Message());
  EXPECT_EQ(api.liveComponents, 1);
  snap.components.reset();
  EXPECT_TRUE(api.Clean());
}

TEST_F(FsTest, PlainCopyIsRetriedWhileTheSourceChanges) {
  writeFile(path("src"), "first");
  int passes = 0;
  // The callback rewrites the source only on its first call. The expected second pass then copies
  // the new content. If the callback is never called, the file system cloned the file instead.
  Error err = platform::posix::CopyPointInTime(path("src"), path("copy"), [&] {
    if (++passes == 1) writeFile(path("src"), "second version");
  });
  ASSERT_FALSE(err) << err;
  std::ifstream in(path("copy"), std::ios::binary);
  std::string copied((std::istreambuf_iterator<char>(in)), {});
  if (passes == 0) {
    EXPECT_EQ(copied, "first");  // cloned: the file system gave a consistent copy at once
    GTEST_SKIP() << "reflink clones here; the plain copy path is not taken";
  }
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(copied, "second version");

  std::string grow = "x";
  // The source grows on every pass and never holds still. The copy gives up with
  // device_or_resource_busy and leaves no destination file.
  err = platform::posix::CopyPointInTime(path("src"), path("copy2"), [&] {
    grow += "x";
    writeFile(path("src"), grow);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), std::errc::device_or_resource_busy);
  EXPECT_FALSE(stdfs::exists(path("copy2")));
}

}  // namespace
}  // namespace revozad::fs

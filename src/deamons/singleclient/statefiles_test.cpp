// The engine's state files, on an engine that is not running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "deamons/singleclient/engine_testing.h"
#include "deamons/singleclient/singleclient.h"

namespace revozad::singleclient {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Builds a timestamp `nanos` nanoseconds after the epoch, with zone offset 0 and the last field
// set to true. SmallTree gives each node a different one.
Timestamp At(std::int64_t nanos) { return Timestamp{nanos, 0, true}; }

// A root, a folder and two files (one in the folder).
std::unique_ptr<Tree> SmallTree(const std::string& rootName) {
  // The shape is: the root's first child is a.txt, whose Next sibling is the folder sub, whose
  // only child is b.txt. Tests reach b.txt through SubTreesRoot->Next->SubTreesRoot.
  auto root = std::make_unique<Tree>(rootName, At(1));
  auto folder = std::make_unique<Tree>("sub", At(2));
  folder->SubTreesRoot = std::make_unique<Tree>("b.txt", At(3));
  auto file = std::make_unique<Tree>("a.txt", At(4));
  file->Next = std::move(folder);
  root->SubTreesRoot = std::move(file);
  return root;
}

// Which step of a state file's write fails, and how.
enum class Fail { kNone, kOpen, kWrite, kSync, kClose, kRemove, kRename };

// Wraps a real writable file and makes the step chosen by fail_ report an error; every other step
// goes through to inner_ unchanged.
class FaultyFile : public platform::WritableFile {
 public:
  FaultyFile(std::unique_ptr<platform::WritableFile> inner, Fail fail)
      : inner_(std::move(inner)), fail_(fail) {}
  Error Write(std::string_view data) override {
    // A full disk: part of the data goes out, then the write fails.
    if (fail_ == Fail::kWrite) {
      (void)inner_->Write(data.substr(0, data.size() / 2));
      return Error::FromErrno(ENOSPC, "write");
    }
    return inner_->Write(data);
  }
  Error Sync() override {
    if (fail_ == Fail::kSync) return Error::FromErrno(EIO, "sync");
    return inner_->Sync();
  }
  Error Close() override {
    // The inner file is always closed first, so its descriptor is released even in the kClose
    // case, which then reports EIO.
    Error err = inner_->Close();
    if (fail_ == Fail::kClose) return Error::FromErrno(EIO, "close");
    return err;
  }

 private:
  std::unique_ptr<platform::WritableFile> inner_;
  Fail fail_;
};

// File operations whose chosen step fails, for files whose name ends with
// `suffix` (so that one state file can fail while the others work).
struct Faults {
  // Both fields are read on every call made through FaultyOps, so changing them through FailStep
  // takes effect on the engine's next save without rebuilding the engine.
  Fail fail = Fail::kNone;
  std::string suffix;
  bool Applies(const std::string& path) const {
    // A plain suffix match. An empty suffix matches every path, as after FailStep(Fail::kNone,
    // "").
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
};

// Builds the engine's file operations over the real platform calls. Each lambda holds the shared
// Faults, so one state file can fail while the others are written normally.
StateFileOps FaultyOps(std::shared_ptr<Faults> faults) {
  StateFileOps ops;
  ops.openWritable =
      [faults](const std::string& path,
               platform::OpenOptions o) -> Result<std::unique_ptr<platform::WritableFile>> {
    if (!faults->Applies(path)) {
      return platform::OpenWritable(path, o);
    }
    // A read-only folder.
    if (faults->fail == Fail::kOpen) return Unexpected(Error::FromErrno(EROFS, "open " + path));
    auto f = platform::OpenWritable(path, o);
    if (!f) return f;
    return std::unique_ptr<platform::WritableFile>(
        std::make_unique<FaultyFile>(std::move(*f), faults->fail));
  };
  ops.removeFile = [faults](const std::string& path) -> Error {
    // remove is called with the final name, such as repo1.mods, so the match is tried on path +
    // ".tmp". A suffix of ".mods.tmp" then makes only the mods file's delete fail.
    if (faults->fail == Fail::kRemove && faults->Applies(path + ".tmp")) {
      return Error::FromErrno(EACCES, "remove " + path);
    }
    std::error_code ec;
    // A file that does not exist counts as a failed delete (ENOENT). That is why the first tree
    // save, which finds no old file, logs a failed delete.
    if (!std::filesystem::remove(path, ec)) return Error::FromErrno(ENOENT, "remove " + path);
    return {};
  };
  ops.replaceFile = [faults](const std::string& from, const std::string& to) -> Error {
    // A rename is matched on its temporary source name, not on its destination.
    if (faults->fail == Fail::kRename && faults->Applies(from)) {
      return Error::FromErrno(EACCES, "rename " + from);
    }
    return platform::ReplaceFile(from, to);
  };
  return ops;
}

// Each test gets a fresh engine named repo1. Its state files (repo1.tree.gob, repo1.flog,
// repo1.mods, repo1.bcache) live in a temporary folder and go through FaultyOps.
class StateFiles : public testing::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    faults_ = std::make_shared<Faults>();
    Options options;
    options.files = FaultyOps(faults_);
    engine_ = New("repo1", "/data/repo", dir_.path(), conf::Config{}, options);
  }

  // Chooses which step fails and for which file suffix. It stays in effect for every later save
  // until it is changed again.
  void FailStep(Fail fail, std::string suffix) {
    faults_->fail = fail;
    faults_->suffix = std::move(suffix);
  }

  SingleClient& engine() { return *engine_; }
  std::string Path(std::string_view name) { return dir_ / name; }

  TempDir dir_;
  std::shared_ptr<Faults> faults_;
  std::unique_ptr<SingleClient> engine_;
};

// Saving the tree also writes the files log. The journal is emptied and AccuChanges set to 0, so
// the written log holds the empty list "[]".
TEST_F(StateFiles, FirstTreeSaveLogsTheMissingOldFileAndEmptiesTheJournal) {
  EXPECT_EQ(engine().TreePath(), dir_ / "repo1.tree.gob");
  TestPeer::RepoTree(engine()) = SmallTree("/data/repo");
  TestPeer::Pending(engine()) = {"/data/repo/a.txt", "/data/repo/sub"};
  TestPeer::AccuChanges(engine()) = 12;

  engine().SaveTree(engine().TreePath(), TestPeer::RepoTree(engine()).get());

  EXPECT_TRUE(Logged("No se pudo eliminar el estado del respaldo antiguo: "));
  auto loaded = LoadTree(engine().TreePath());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->SubTreesRoot->Next->SubTreesRoot->Name, "b.txt");
  EXPECT_EQ(TestPeer::AccuChanges(engine()), 0);
  EXPECT_TRUE(TestPeer::Pending(engine()).empty());
  EXPECT_EQ(ReadFile(Path("repo1.flog")), "[]");
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(Exists(engine().TreePath() + ".tmp"));

  // A second save finds the old file and logs nothing.
  log::testing::Reset();
  log::SetCache(true);
  engine().SaveTree(engine().TreePath(), TestPeer::RepoTree(engine()).get());
  EXPECT_FALSE(Logged("No se pudo"));
}

TEST_F(StateFiles, FailedTreeSaveKeepsTheStateAndTheOldFile) {
  TestPeer::RepoTree(engine()) = SmallTree("/data/repo");
  engine().SaveTree(engine().TreePath(), TestPeer::RepoTree(engine()).get());
  const std::string before = ReadFile(engine().TreePath());
  // Changes the in-memory tree, so any save that succeeds would show up in the file.
  TestPeer::RepoTree(engine())->SubTreesRoot->Name = "changed.txt";

  struct Case {
    Fail fail;
    const char* message;
    bool oldFileKept;
  };
  const Case cases[] = {
      {Fail::kOpen, "No se pudo guardar el estado del respaldo: open ", true},
      {Fail::kWrite, "No se pudo guardar el estado del respaldo: write", true},
      {Fail::kSync, "No se pudo sincronizar el estado del respaldo: sync", true},
      {Fail::kClose, "No se pudo cerrar el estado del respaldo: close", true},
      // The old file was deleted before the rename failed: the new tree is
      // only in the ".tmp" file, and the next save tries again.
      {Fail::kRename, "No se reemplazar el estado del respaldo antiguo por el nuevo: rename",
       false},
  };
  // Each case restores the old file, the journal and the counter, then makes only the tree's
  // temporary file fail at one step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log::testing::Reset();
    log::SetCache(true);
    WriteFile(engine().TreePath(), before);
    TestPeer::Pending(engine()) = {"/data/repo/changed.txt"};
    TestPeer::AccuChanges(engine()) = 3;
    FailStep(c.fail, ".tree.gob.tmp");

    engine().SaveTree(engine().TreePath(), TestPeer::RepoTree(engine()).get());

    // Each failure logs exactly one line. The journal and the counter are kept, so the same
    // changes are written again on the next save.
    EXPECT_EQ(Lines(c.message).size(), 1u);
    EXPECT_EQ(TestPeer::AccuChanges(engine()), 3);
    EXPECT_EQ(TestPeer::Pending(engine()), std::vector<std::string>{"/data/repo/changed.txt"});
    if (c.oldFileKept) {
      EXPECT_EQ(ReadFile(engine().TreePath()), before);
      EXPECT_FALSE(Exists(engine().TreePath() + ".tmp"));  // a partial file is not left behind
    } else {
      // Here the old file was deleted before the rename failed.
      EXPECT_FALSE(Exists(engine().TreePath()));
      EXPECT_TRUE(Exists(engine().TreePath() + ".tmp"));
    }
  }
  // The next occasion succeeds and writes the changed tree.
  FailStep(Fail::kNone, "");
  // Once the failure is cleared, the save resets the counter and the file holds the renamed node.
  engine().SaveTree(engine().TreePath(), TestPeer::RepoTree(engine()).get());
  EXPECT_EQ(TestPeer::AccuChanges(engine()), 0);
  EXPECT_EQ((*LoadTree(engine().TreePath()))->SubTreesRoot->Name, "changed.txt");
}

// Paths with non-ASCII bytes, an empty string and embedded quotes exercise the files log's
// escaping. The file must be readable and writable only by its owner, mode 0600.
TEST_F(StateFiles, FilesLogRoundTripsOwnerOnly) {
  const std::vector<std::string> paths = {"/data/repo/a.txt", "/data/repo/\xc3\xa9t\xc3\xa9", "",
                                          "/data/repo/sub/\"quoted\""};
  TestPeer::Pending(engine()) = paths;
  engine().saveFilesLog();
  struct stat st {};
  ASSERT_EQ(::stat(Path("repo1.flog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TestPeer::Pending(engine()).clear();
  engine().loadFilesLog();
  EXPECT_EQ(TestPeer::Pending(engine()), paths);
  EXPECT_FALSE(Logged("files log"));
}

// A missing file and each damaged content leave the journal empty, not holding "stale", and log
// one line naming the reason: a failed read or a failed unmarshal.
TEST_F(StateFiles, DamagedFilesLogGivesAnEmptyJournal) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Could not read files log: ", std::nullopt},  // no file
      {"Could not unmarshal files log: ", "[\"/a\", \"/b"},
      {"Could not unmarshal files log: ", ""},
      {"Could not unmarshal files log: ", "\x93\x01\xff garbage"},
      {"Could not unmarshal files log: ", "{\"a\": 1}"},
      {"Could not unmarshal files log: ", "[1, 2]"},
  };
  for (const auto& [message, content] : cases) {
    SCOPED_TRACE(content.value_or("(missing)"));
    log::testing::Reset();
    log::SetCache(true);
    std::filesystem::remove(Path("repo1.flog"));
    if (content) WriteFile(Path("repo1.flog"), *content);
    TestPeer::Pending(engine()) = {"stale"};
    engine().loadFilesLog();
    EXPECT_TRUE(TestPeer::Pending(engine()).empty());
    EXPECT_EQ(Lines(message).size(), 1u);
  }
}

// SaveTree writes the tree and the files log, and saveModsLog writes the mods log. Renaming each
// file to its .tmp name reproduces what is left after the crash. The loaders read only the final
// names, so all three start empty.
TEST_F(StateFiles, CrashBetweenDeleteAndRenameStartsEmpty) {
  // What each writer leaves when the process dies after deleting the old
  // file: only the ".tmp" sibling.
  TestPeer::Pending(engine()) = {"/data/repo/x"};
  TestPeer::ModCache(engine()) = {{"/data/repo/x", 1, "09:05 07 Mar 2017"}};
  TestPeer::RepoTree(engine()) = SmallTree("/data/repo");
  engine().SaveTree(engine().TreePath(), TestPeer::RepoTree(engine()).get());
  engine().saveModsLog();
  for (const char* name : {"repo1.tree.gob", "repo1.flog", "repo1.mods"}) {
    std::filesystem::rename(Path(name), Path(std::string(name) + ".tmp"));
  }

  EXPECT_FALSE(LoadTree(engine().TreePath()));
  engine().loadFilesLog();
  engine().loadModsLog();
  EXPECT_TRUE(TestPeer::Pending(engine()).empty());
  EXPECT_TRUE(TestPeer::ModCache(engine()).empty());
  EXPECT_TRUE(Logged("Could not read files log: "));
  EXPECT_TRUE(Logged("Could not read mods log: "));
}

// Thirty entries load back in order. The first 60 bytes fix the JSON key order as path, size,
// date.
TEST_F(StateFiles, ModsLogKeepsThirtyInOrder) {
  std::deque<FolderModification> mods;
  for (int i = 0; i < 30; ++i) {
    mods.push_back({"/data/repo/f" + std::to_string(i), i * 1000,
                    "09:0" + std::to_string(i % 10) + " 07 Mar 2017"});
  }
  TestPeer::ModCache(engine()) = mods;
  engine().saveModsLog();
  EXPECT_EQ(ReadFile(Path("repo1.mods")).substr(0, 60),
            R"([{"path":"/data/repo/f0","size":0,"date":"09:00 07 Mar 2017")");
  TestPeer::ModCache(engine()).clear();
  engine().loadModsLog();
  EXPECT_EQ(TestPeer::ModCache(engine()), mods);

  // A stale, longer ".mods.tmp" leaves nothing behind the new content.
  WriteFile(Path("repo1.mods.tmp"), std::string(10000, 'x'));
  TestPeer::ModCache(engine()) = {{"/data/repo/only", 7, "10:00 01 Jan 2020"}};
  engine().saveModsLog();
  EXPECT_EQ(ReadFile(Path("repo1.mods")),
            R"([{"path":"/data/repo/only","size":7,"date":"10:00 01 Jan 2020"}])");

  // Keys in another case and unknown keys are accepted, as the reader of
  // earlier versions did.
  WriteFile(Path("repo1.mods"), R"([{"PATH":"/p","Size":3,"x":1}, null])");
  // A null list entry loads as an entry with every field empty, and missing keys keep their
  // defaults.
  engine().loadModsLog();
  EXPECT_EQ(TestPeer::ModCache(engine()),
            (std::deque<FolderModification>{{"/p", 3, ""}, {"", 0, ""}}));
}

// Wrong value types (a number for path, a fraction for size), a map instead of a list, a truncated
// list and an empty file are each rejected as a whole, with one log line.
TEST_F(StateFiles, DamagedModsLogIsLoggedAndEmpty) {
  for (const char* content :
       {"", "[{\"path\": 5}]", "[{\"size\": 1.5}]", "{}", "[{\"path\":\"/a\"}"}) {
    SCOPED_TRACE(content);
    log::testing::Reset();
    log::SetCache(true);
    WriteFile(Path("repo1.mods"), content);
    TestPeer::ModCache(engine()) = {{"stale", 1, ""}};
    engine().loadModsLog();
    EXPECT_TRUE(TestPeer::ModCache(engine()).empty());
    EXPECT_EQ(Lines("Could not unmarshal mods log: ").size(), 1u);
  }
}

TEST_F(StateFiles, FailedModsLogWritesAreLoggedAndKeepTheOldFile) {
  TestPeer::ModCache(engine()) = {{"/old", 1, "d"}};
  engine().saveModsLog();
  const std::string before = ReadFile(Path("repo1.mods"));
  TestPeer::ModCache(engine()) = {{"/new", 2, "d"}};
  const std::pair<Fail, const char*> cases[] = {
      {Fail::kOpen, "Could not open modslog file for writing: "},
      {Fail::kWrite, "Could not write to modslog file: "},
      {Fail::kSync, "No se pudo sincronizar el modslog: "},
      {Fail::kClose, "No se pudo cerrar el estado del modslog: "},
  };
  for (const auto& [fail, message] : cases) {
    SCOPED_TRACE(message);
    log::testing::Reset();
    log::SetCache(true);
    // Only the mods log's temporary file fails; the old repo1.mods must stay as it was.
    FailStep(fail, ".mods.tmp");
    engine().saveModsLog();
    EXPECT_EQ(Lines(message).size(), 1u);
    EXPECT_EQ(ReadFile(Path("repo1.mods")), before);
    EXPECT_EQ(TestPeer::ModCache(engine()).size(), 1u);  // memory keeps the new state
  }
  // A failed delete of the old file is logged; the rename still replaces it.
  log::testing::Reset();
  log::SetCache(true);
  // This makes the delete of repo1.mods fail, matched through its .tmp name.
  FailStep(Fail::kRemove, ".mods.tmp");
  engine().saveModsLog();
  EXPECT_EQ(Lines("No se pudo eliminar el estado del modslog: ").size(), 1u);
  EXPECT_NE(ReadFile(Path("repo1.mods")).find("/new"), std::string::npos);
}

// Open and write failures of the files log produce no log line, while sync, close and rename
// failures each produce exactly one.
TEST_F(StateFiles, FilesLogFailuresAreLoggedAsTheFileSays) {
  TestPeer::Pending(engine()) = {"/a"};
  const std::pair<Fail, const char*> cases[] = {
      {Fail::kOpen, nullptr},  // no log line
      {Fail::kWrite, nullptr},
      {Fail::kSync, "No se pudo sincronizar el flog: "},
      {Fail::kClose, "No se pudo cerrar el flog: "},
      {Fail::kRename, "No se pudo actualizar el flog: "},
  };
  for (const auto& [fail, message] : cases) {
    log::testing::Reset();
    log::SetCache(true);
    FailStep(fail, ".flog.tmp");
    engine().saveFilesLog();
    auto cache = log::GetCache();
    if (message == nullptr) {
      EXPECT_TRUE(cache->empty()) << cache->front();
    } else {
      EXPECT_EQ(Lines(message).size(), 1u) << message;
    }
  }
}

// A stale 5000-byte temporary file does not survive. The cache is stored as a count line followed
// by one entry per line, with aa written before bb even though bb was added first.
TEST_F(StateFiles, BlocksCacheIsStoredThroughItsTmpFile) {
  WriteFile(Path("repo1.bcache.tmp"), std::string(5000, 'z'));
  engine().saveBlocksCache();
  EXPECT_EQ(ReadFile(Path("repo1.bcache")), "0\n");
  EXPECT_FALSE(Exists(Path("repo1.bcache.tmp")));

  TestPeer::BlocksCache(engine()).Add("bb");
  TestPeer::BlocksCache(engine()).Add("aa");
  engine().saveBlocksCache();
  EXPECT_EQ(ReadFile(Path("repo1.bcache")), "2\naa\nbb\n");
}

// invalidateTree writes the tree file itself. Reloading that file shows every node, the root
// included, with a zero time and with its name kept.
TEST_F(StateFiles, InvalidateTreeZeroesEveryNodeAndWritesTheFile) {
  TestPeer::RepoTree(engine()) = SmallTree("/data/repo");
  engine().invalidateTree();
  auto loaded = LoadTree(engine().TreePath());
  ASSERT_TRUE(loaded) << loaded.error();
  const Tree& root = **loaded;
  const Tree* a = root.SubTreesRoot.get();
  const Tree* sub = a->Next.get();
  const Tree* b = sub->SubTreesRoot.get();
  for (const Tree* n : {&root, a, sub, b}) EXPECT_TRUE(n->Modification.IsZero()) << n->Name;
  EXPECT_EQ(b->Name, "b.txt");
}

// With no configuration folder set, StoreConfig's result is true and no Files.conf appears in the
// working folder. With a folder set, the result is false, Files.conf is written there, and its
// path is recorded in config.ConfigPath.
TEST(Package, StoreConfigWritesIntoTheConfigurationFolder) {
  TempDir dir;
  conf::Config config;
  config.ServerIP = "10.0.0.9";

  configPath.Set("");
  EXPECT_TRUE(singleclient::StoreConfig(config));
  EXPECT_FALSE(Exists("Files.conf"));

  configPath.Set(dir.path());
  ASSERT_FALSE(singleclient::StoreConfig(config));
  EXPECT_EQ(config.ConfigPath, dir / "Files.conf");
  auto loaded = conf::LoadConfig(dir / "Files.conf");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->ServerIP, "10.0.0.9");
  // configPath is shared across tests, so it is cleared again before this test ends.
  configPath.Set("");
}

// tm_mon counts from 0 (2 is March) and tm_year from 1900. With tm_isdst set to -1, mktime decides
// daylight time itself, so converting local time and back gives 09:05 again.
TEST(Package, ModificationDateFormat) {
  std::tm tm{};
  tm.tm_year = 2017 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FormatModDate(t), "09:05 07 Mar 2017");
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  EXPECT_EQ(FormatModDate(std::chrono::system_clock::from_time_t(std::mktime(&tm))),
            "23:59 31 Dec 2017");
}

}  // namespace
}  // namespace revozad::singleclient

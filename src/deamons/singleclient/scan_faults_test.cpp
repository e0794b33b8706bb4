// The walk when things go wrong under it or at the server: files that change,
// vanish or cannot be read while the walk runs, refused blocks and versions,
// deselected entries, the periodic tree writes, and the server's steering
// (exclusions and a full rescan) reaching the next scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "deamons/singleclient/scan_fixture_testing.h"
#include "platform/files.h"

namespace revozad::singleclient {
namespace {

using namespace std::chrono_literals;
using testing::Scan;
using testing::WriteFile;
using testutil::WaitFor;
namespace fsys = std::filesystem;

std::vector<std::string> Names(const Tree& folder) {
  std::vector<std::string> out;
  for (const Tree* t = folder.SubTreesRoot.get(); t != nullptr; t = t->Next.get()) {
    out.push_back(t->Name);
  }
  return out;
}

const Tree* Child(const Tree& folder, std::string_view name) {
  for (const Tree* t = folder.SubTreesRoot.get(); t != nullptr; t = t->Next.get()) {
    if (t->Name == name) return t;
  }
  return nullptr;
}

// Bytes that differ from block to block, so that no block is found twice.
std::string Pattern(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + i / 97 + seed);
  return out;
}

bool Root() { return ::geteuid() == 0; }

class ScanFaults : public Scan {
 protected:
  const Tree& InMemory() { return *TestPeer::RepoTree(*engine_); }
  std::unique_ptr<Tree> Saved() {
    auto t = LoadTree(engine_->TreePath());
    return t && *t ? std::move(*t) : std::make_unique<Tree>("");
  }
  bool HasFileRequest(const std::string& describe) {
    for (const auto& r : server_->Requests()) {
      if (testing::Describe(r) == describe) return true;
    }
    return false;
  }
};

// false: a new file; true: a known file whose time changed.
class ChangedWhileRead : public ScanFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangedWhileRead, IsSentAgainThroughASnapshot) {
  Start(1024);
  auto grey = All();
  if (GetParam()) {
    Touch("big.bin", "old", 100);
    ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
    FileRequests();
  }
  WriteFile(at("big.bin"), Pattern(64 * 1024, 1));
  const std::string changed = Pattern(40 * 1024 + 7, 2);

  // Slow answers keep the direct read going for a while; once two blocks
  // are in, the file is replaced whole by a new one with another time.
  backupserver::Faults slow;
  slow.answerDelay = 2ms;
  server_->SetFaults(slow);
  std::thread changer([&] {
    ASSERT_TRUE(WaitFor([&] { return Count(Request::SEND_BLOCK) >= 2; }));
    WriteFile(at("next.tmp"), changed);
    fsys::last_write_time(at("next.tmp"), fsys::file_time_type::clock::now() - 1h);
    fsys::rename(at("next.tmp"), at("big.bin"));
  });
  Error err = ScanTestPeer::Walk(*engine_, grey.get());
  changer.join();
  ASSERT_FALSE(err) << err;

  EXPECT_EQ(Lines(fmt::format("Error while sending blocks: {}", errFileChanged)).size(), 1u);
  EXPECT_EQ(Lines("Using VSS for file " + at("big.bin")).size(), 1u);
  EXPECT_EQ(FileRequests(),
            (std::vector<std::string>{"PRESEND_FILE big.bin", "PRESEND_FILE big.bin",
                                      "SEND_FILE big.bin"}));
  EXPECT_TRUE(ScanTestPeer::CleanScan(*engine_));
  // The version holds the snapshot's content with its own size.
  // Compared bytes are not printed: they would flood the output.
  EXPECT_TRUE(Restored() == (std::map<std::string, std::string>{{"big.bin", changed}}));
  auto files = server_->Files(repoID_);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].size, changed.size());
  EXPECT_EQ(Names(InMemory()), (std::vector<std::string>{"big.bin"}));
}

INSTANTIATE_TEST_SUITE_P(NewOrKnown, ChangedWhileRead, ::testing::Bool());

// An entry that changes between the listing and its upload. The walk is held
// on a slow first file; the change happens once that file is announced.
struct Mishap {
  const char* name;
  bool needsNonRoot;
  std::function<void(const std::string& path)> spoil;
  // Any of these lines, naming the path, shows the failure.
  std::vector<std::string> logs;
  std::function<void(const std::string& path)> repair;
};

class ChangedUnderTheWalk : public ScanFaults, public ::testing::WithParamInterface<Mishap> {};

TEST_P(ChangedUnderTheWalk, NothingUnacceptedEntersTheTreeAndTheNextScanSendsIt) {
  const Mishap& m = GetParam();
  if (m.needsNonRoot && Root()) GTEST_SKIP() << "permissions do not bind root";
  Start(1024);
  WriteFile(at("a.bin"), Pattern(16 * 1024, 3));
  WriteFile(at("t.txt"), "target");
  auto grey = All();

  backupserver::Faults slow;
  slow.answerDelay = 3ms;
  server_->SetFaults(slow);
  std::thread spoiler([&] {
    ASSERT_TRUE(WaitFor([&] { return Count(Request::PRESEND_FILE) >= 1; }));
    m.spoil(at("t.txt"));
  });
  Error err = ScanTestPeer::Walk(*engine_, grey.get());
  spoiler.join();
  server_->SetFaults({});
  ASSERT_FALSE(err) << err;

  bool logged = false;
  for (const std::string& line : m.logs) logged = logged || Logged(line + " " + at("t.txt"));
  EXPECT_TRUE(logged);
  EXPECT_FALSE(ScanTestPeer::CleanScan(*engine_));
  EXPECT_FALSE(HasFileRequest("SEND_FILE t.txt"));
  EXPECT_EQ(Names(InMemory()), (std::vector<std::string>{"a.bin"}));
  EXPECT_EQ(Names(*Saved()), (std::vector<std::string>{"a.bin"}));
  EXPECT_EQ(Restored().count("t.txt"), 0u);

  m.repair(at("t.txt"));
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  EXPECT_TRUE(ScanTestPeer::CleanScan(*engine_));
  EXPECT_EQ(Restored(), OnDisk());
  EXPECT_EQ(Names(*Saved()), (std::vector<std::string>{"a.bin", "t.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Mishaps, ChangedUnderTheWalk,
    ::testing::Values(Mishap{"Vanishes",
                             false,
                             [](const std::string& p) { fsys::remove(p); },
                             {"Could not read file", "Tainted scan sendfile-stat for"},
                             [](const std::string& p) { WriteFile(p, "back again"); }},
                      Mishap{"CannotBeOpened",
                             true,
                             [](const std::string& p) { ::chmod(p.c_str(), 0); },
                             {"Error sending file"},
                             [](const std::string& p) { ::chmod(p.c_str(), 0644); }},
                      Mishap{"BecomesAFolder",
                             false,
                             [](const std::string& p) {
                               fsys::remove(p);
                               fsys::create_directory(p);
                               WriteFile(p + "/inner.txt", "inside");
                             },
                             {"Error sending file"},
                             [](const std::string&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanFaults, UnlistableFoldersKeepWhatTheyHoldAndAreWalkedLater) {
  if (Root()) GTEST_SKIP() << "permissions do not bind root";
  Start(1024);
  fsys::create_directories(at("known"));
  WriteFile(at("known/x.txt"), "x");
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  FileRequests();

  WriteFile(at("known/y.txt"), "y");
  fsys::create_directories(at("new"));
  WriteFile(at("new/z.txt"), "z");
  ::chmod(at("known").c_str(), 0);
  ::chmod(at("new").c_str(), 0);
  Error err = ScanTestPeer::Walk(*engine_, grey.get());
  ::chmod(at("known").c_str(), 0755);
  ::chmod(at("new").c_str(), 0755);
  ASSERT_FALSE(err) << err;

  EXPECT_TRUE(Logged("Could not read " + at("known") + ": "));
  EXPECT_TRUE(Logged("Could not read " + at("new") + ": "));
  EXPECT_FALSE(ScanTestPeer::CleanScan(*engine_));
  // Nothing is removed for a folder that could not be looked into.
  EXPECT_EQ(FileRequests(), (std::vector<std::string>{"SEND_FILE new"}));
  ASSERT_NE(Child(InMemory(), "known"), nullptr);
  EXPECT_EQ(Names(*Child(InMemory(), "known")), (std::vector<std::string>{"x.txt"}));
  ASSERT_NE(Child(InMemory(), "new"), nullptr);
  EXPECT_TRUE(Names(*Child(InMemory(), "new")).empty());

  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  EXPECT_EQ(FileRequests(),
            (std::vector<std::string>{"PRESEND_FILE known/y.txt", "SEND_FILE known/y.txt",
                                      "PRESEND_FILE new/z.txt", "SEND_FILE new/z.txt"}));
  EXPECT_TRUE(ScanTestPeer::CleanScan(*engine_));
  EXPECT_EQ(Restored(), OnDisk());
}

class RefusedByServer : public ScanFaults,
                        public ::testing::WithParamInterface<Request_RequestType> {};

TEST_P(RefusedByServer, TwiceRefusedUploadsStayOutOfTheTreeAndGoAtTheNextScan) {
  Start(4);
  Touch("k.txt", "known, first", 100);
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  FileRequests();
  const Timestamp before = Child(InMemory(), "k.txt")->Modification;

  Touch("k.txt", "known, second", 50);
  WriteFile(at("n.txt"), "new file");
  // Each file: the direct attempt and the one through a snapshot.
  backupserver::Faults refuse;
  for (int nth = 1; nth <= 4; ++nth) refuse.errors.push_back({GetParam(), nth});
  server_->SetFaults(refuse);
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  server_->SetFaults({});

  EXPECT_EQ(Lines("Error sending file " + at("k.txt") + " : ").size(), 1u);
  EXPECT_EQ(Lines("Error sending file " + at("n.txt") + " : ").size(), 1u);
  EXPECT_FALSE(ScanTestPeer::CleanScan(*engine_));
  EXPECT_EQ(Names(InMemory()), (std::vector<std::string>{"k.txt"}));
  EXPECT_TRUE(Child(InMemory(), "k.txt")->Modification.SameInstant(before));
  EXPECT_EQ(Restored(), (std::map<std::string, std::string>{{"k.txt", "known, first"}}));

  FileRequests();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  EXPECT_EQ(FileRequests(), (std::vector<std::string>{"PRESEND_FILE k.txt", "SEND_FILE k.txt",
                                                      "PRESEND_FILE n.txt", "SEND_FILE n.txt"}));
  EXPECT_TRUE(ScanTestPeer::CleanScan(*engine_));
  EXPECT_EQ(Restored(), OnDisk());
  EXPECT_EQ(Names(*Saved()), (std::vector<std::string>{"k.txt", "n.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusedByServer,
                         ::testing::Values(Request::PRESEND_FILE, Request::SEND_BLOCK,
                                           Request::SEND_FILE),
                         [](const auto& info) { return Request_RequestType_Name(info.param); });

// Each write of the tree file: the version uploads the server had accepted
// by then, and the top-level names the written tree holds.
struct TreeWrite {
  int versionsAccepted;
  std::vector<std::string> names;
  bool operator==(const TreeWrite&) const = default;
};

void PrintTo(const TreeWrite& w, std::ostream* os) {
  *os << w.versionsAccepted << " [" << fmt::format("{}", fmt::join(w.names, ",")) << "]";
}

class TreeWrites : public ScanFaults {
 protected:
  void StartWatching(std::int64_t blockSize) {
    Start(blockSize, [this](Options& o) {
      o.files.replaceFile = [this](const std::string& from, const std::string& to) {
        Error err = platform::ReplaceFile(from, to);
        if (!err && engine_ && to == engine_->TreePath()) {
          auto tree = LoadTree(to);
          std::lock_guard lock(mu_);
          writes_.push_back({Count(Request::SEND_FILE),
                             tree && *tree ? Names(**tree) : std::vector<std::string>{}});
        }
        return err;
      };
    });
  }
  std::vector<TreeWrite> Writes() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

  std::mutex mu_;
  std::vector<TreeWrite> writes_;  // guarded by mu_
};

TEST_F(TreeWrites, AfterTenChangesWithinAWalk) {
  StartWatching(1024);
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    all.push_back(fmt::format("f{:02}", i));
    WriteFile(at(all.back()), all.back());
  }
  Writes();
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  const std::vector<std::string> ten(all.begin(), all.begin() + 10);
  EXPECT_EQ(Writes(), (std::vector<TreeWrite>{{10, ten}, {12, all}}));
}

// A file of exactly 50 MiB causes no write of its own; one byte more does,
// right after its version was accepted and before the walk links it in.
struct BigFile {
  std::uintmax_t size;
  std::vector<TreeWrite> want;
};

class TreeWritesAfterBigFile : public TreeWrites, public ::testing::WithParamInterface<BigFile> {};

TEST_P(TreeWritesAfterBigFile, OnlyAboveFiftyMebibytes) {
  StartWatching(1 << 20);
  WriteFile(at("a.txt"), "a");
  WriteFile(at("big.bin"), "");
  fsys::resize_file(at("big.bin"), GetParam().size);  // sparse: quick to write and read
  WriteFile(at("c.txt"), "c");
  Writes();
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  EXPECT_EQ(Writes(), GetParam().want);
  EXPECT_EQ(server_->Files(repoID_)->size(), 3u);
}

const std::vector<std::string> kAllThree{"a.txt", "big.bin", "c.txt"};
INSTANTIATE_TEST_SUITE_P(Sizes, TreeWritesAfterBigFile,
                         ::testing::Values(BigFile{52428800, {{3, kAllThree}}},
                                           BigFile{52428801, {{2, {"a.txt"}}, {3, kAllThree}}}));

TEST_F(ScanFaults, DeselectedEntriesLeaveServerAndTree) {
  Start(1024);
  for (const char* f : {"keep.txt", "drop.txt", "dropdir/x.txt", "part/in.txt", "part/out.txt"}) {
    fsys::create_directories(fsys::path(at(f)).parent_path());
    WriteFile(at(f), f);
  }
  auto all = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, all.get()));
  FileRequests();

  // The root stays selected; drop.txt, dropdir and part/out.txt are not.
  auto grey = All();
  grey->SubTreesRoot = std::make_unique<greylist::GreyList>("drop.txt", false);
  auto& dropdir = grey->SubTreesRoot->Next;
  dropdir = std::make_unique<greylist::GreyList>("dropdir", false);
  dropdir->Next = std::make_unique<greylist::GreyList>("part", true);
  dropdir->Next->SubTreesRoot = std::make_unique<greylist::GreyList>("out.txt", false);

  // The first removal is refused: that entry stays, to go at the next walk.
  backupserver::Faults refuse;
  refuse.errors.push_back({Request::REMOVE_FILE, 1});
  server_->SetFaults(refuse);
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  // The server does not log the path of a request it refused unread.
  auto got = FileRequests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Lines("Deleting branch " + at("drop.txt")).size(), 1u);
  EXPECT_EQ(got[1], "REMOVE_FILE dropdir");
  EXPECT_EQ(got[2], "REMOVE_FILE part/out.txt");
  EXPECT_EQ(Lines("Error deleting branch at server: ").size(), 1u);
  EXPECT_EQ(Names(InMemory()), (std::vector<std::string>{"drop.txt", "keep.txt", "part"}));

  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  EXPECT_EQ(FileRequests(), (std::vector<std::string>{"REMOVE_FILE drop.txt"}));
  auto saved = Saved();
  EXPECT_EQ(Names(*saved), (std::vector<std::string>{"keep.txt", "part"}));
  ASSERT_NE(Child(*saved, "part"), nullptr);
  EXPECT_EQ(Names(*Child(*saved, "part")), (std::vector<std::string>{"in.txt"}));
  EXPECT_EQ(Restored(), (std::map<std::string, std::string>{{"keep.txt", "keep.txt"},
                                                            {"part/in.txt", "part/in.txt"}}));
}

TEST_F(ScanFaults, ServerSteeringReachesTheNextScan) {
  // The keep-alive and the step clock run; scans come when asked for.
  Start(4, [](Options& o) {
    o.timing.keepAlivePeriod = 5ms;
    o.timing.stepTick = 2ms;
  });
  WriteFile(at("a.txt"), "0123456789");
  WriteFile(at("b.tmp"), "temporary");
  fsys::create_directories(at("sub"));
  WriteFile(at("sub/c.txt"), "hello");
  // The tree file as written at the end of a scan, once `done` holds for it.
  auto waitTree = [&](const std::function<bool(const Tree&)>& done) {
    return WaitFor([&] {
      auto t = LoadTree(engine_->TreePath());
      return t && *t && done(**t);
    });
  };
  engine_->SetGreylist(All());
  ASSERT_TRUE(waitTree([](const Tree& t) {
    const Tree* sub = Child(t, "sub");
    return Names(t).size() == 3 && sub && Child(*sub, "c.txt");
  }));
  EXPECT_EQ(Restored(), OnDisk());
  FileRequests();

  conf::Config pushed = backupserver::DefaultConfig();
  pushed.BlockSize = 4;
  pushed.Exclusions = std::vector<std::string>{"*.tmp"};
  server_->SetConfig(pushed);
  ASSERT_TRUE(waitTree([](const Tree& t) { return !Child(t, "b.tmp"); }));
  EXPECT_EQ(FileRequests(), (std::vector<std::string>{"REMOVE_FILE b.tmp"}));
  EXPECT_EQ(Lines("Delete-Excluding '" + at("b.tmp") + "'").size(), 1u);
  EXPECT_EQ(Restored(),
            (std::map<std::string, std::string>{{"a.txt", "0123456789"}, {"sub/c.txt", "hello"}}));

  // Every version again; each block is asked for, none sent.
  const std::size_t from = server_->Requests().size();
  server_->Order("alice", {.fullRescan = true});
  ASSERT_TRUE(WaitFor([&] { return Logged("Tree completly invalidated"); }));
  // The invalidation may wait for a running step, so the tree file tells
  // nothing yet: the rescan's end shows as its blocks cache, emptied by the
  // order and written again with every block once the walk is over.
  ASSERT_TRUE(WaitFor([&] {
    forgetfulCache::BasicFCache stored;
    return Count(Request::SEND_FILE, from) >= 2 && !stored.Load(engine_->BlocksCachePath()) &&
           stored.Len() == 5;
  }));
  EXPECT_EQ(FileRequests(),
            (std::vector<std::string>{"PRESEND_FILE a.txt", "SEND_FILE a.txt",
                                      "PRESEND_FILE sub/c.txt", "SEND_FILE sub/c.txt"}));
  EXPECT_EQ(Count(Request::BLOCK_EXISTS, from), 5);  // 3 + 2 blocks
  EXPECT_EQ(Count(Request::SEND_BLOCK, from), 0);
  EXPECT_EQ(Restored(),
            (std::map<std::string, std::string>{{"a.txt", "0123456789"}, {"sub/c.txt", "hello"}}));
}

}  // namespace
}  // namespace revozad::singleclient

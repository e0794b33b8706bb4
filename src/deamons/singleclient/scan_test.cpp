// The walk and the uploads against the reference backup server: what is
// sent, in which order, and what a restore gives back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "backup-server/server.h"
#include "data/greylist/greylist.h"
#include "deamons/singleclient/engine_testing.h"
#include "deamons/singleclient/names.h"
#include "deamons/singleclient/scan_fixture_testing.h"
#include "deamons/singleclient/singleclient.h"
#include "protocol/connection.h"
#include "testutil/wait.h"

namespace revozad::singleclient {

namespace {

using namespace std::chrono_literals;
using testing::PKI;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testutil::WaitFor;
namespace fsys = std::filesystem;

using testing::Scan;

// DeTilder lowers case and brings inputs to one form: the first two inputs differ byte for byte
// yet both give "ebano.txt", while the third keeps its multi-byte sequence and only its capital is
// lowered.
TEST(Names, ExclusionFolding) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"\xC3\x89"
                             "BANO.TXT",
                             "ebano.txt"},
                        Case{"E\xCC\x81"
                             "bano.Txt",
                             "ebano.txt"},
                        Case{"Stra\xC3\x9F"
                             "e",
                             "stra\xC3\x9F"
                             "e"},
                        Case{"README", "readme"}}) {
    auto got = DeTilder(c.in);
    // Failure comes back as a Result error, so each valid case is checked before its value is
    // read, and the input is printed if it fails.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An input holding a byte sequence DeTilder rejects yields an error, not a folded name.
  EXPECT_FALSE(DeTilder("bad\xFF"));
}

// Block size 4 with a 10-byte and a 5-byte file. The walk goes in listing order: each file is
// announced with PRESEND_FILE, its blocks are sent, and SEND_FILE closes it, while a folder is
// sent before its content. The restore must then match the disk, the scan must count as clean and
// the saved tree must mirror the walk.
TEST_F(Scan, FirstScanInListingOrderThenRestore) {
  Start(4);
  WriteFile(at("a.txt"), "0123456789");  // two and a half blocks
  fsys::create_directories(at("sub"));
  WriteFile(at("sub/b.txt"), "hello");
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));

  // The folder gets a single SEND_FILE with no PRESEND_FILE, and it comes between a.txt and its
  // own child.
  EXPECT_EQ(FileRequests(),
            (std::vector<std::string>{"PRESEND_FILE a.txt", "SEND_FILE a.txt", "SEND_FILE sub",
                                      "PRESEND_FILE sub/b.txt", "SEND_FILE sub/b.txt"}));
  EXPECT_EQ(Count(Request::SEND_BLOCK), 5);  // 3 + 2 blocks, none known before
  EXPECT_EQ(Restored(), OnDisk());
  EXPECT_TRUE(ScanTestPeer::CleanScan(*engine_));

  // The walk saved the tree because it made changes. Siblings form a Next chain under SubTreesRoot
  // in the order they were sent, and b.txt is the only child of sub.
  auto saved = LoadTree(engine_->TreePath());
  ASSERT_TRUE(saved);
  const Tree& root = **saved;
  ASSERT_TRUE(root.SubTreesRoot);
  EXPECT_EQ(root.SubTreesRoot->Name, "a.txt");
  ASSERT_TRUE(root.SubTreesRoot->Next);
  EXPECT_EQ(root.SubTreesRoot->Next->Name, "sub");
  ASSERT_TRUE(root.SubTreesRoot->Next->SubTreesRoot);
  EXPECT_EQ(root.SubTreesRoot->Next->SubTreesRoot->Name, "b.txt");
  EXPECT_FALSE(root.SubTreesRoot->Next->Next);

  // Nothing changed: no request at all.
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  // Modification times are unchanged, so the second walk finds no work and the server sees
  // nothing.
  EXPECT_TRUE(FileRequests().empty());
}

// Touch backdates a.txt by 100 and then by 50 seconds, so the two versions always carry different
// times. The second walk resends a.txt, removes the deleted b.txt and removes c.tmp once the
// exclusion covers it. It never mentions the new but excluded e.tmp, and it removes the deleted
// folder with one request for the folder and none for its files.
TEST_F(Scan, ChangedDeletedExcludedAndDeletedFolder) {
  Start(1024);
  Touch("a.txt", "first", 100);
  WriteFile(at("b.txt"), "to delete");
  WriteFile(at("c.tmp"), "to exclude later");
  WriteFile(at("d.txt"), "unchanged");
  fsys::create_directories(at("gone/deeper"));
  WriteFile(at("gone/x.txt"), "x");
  WriteFile(at("gone/deeper/y.txt"), "y");
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  // Drops the first walk's requests so that the check below sees only the second walk.
  FileRequests();

  Touch("a.txt", "second version", 50);
  fsys::remove(at("b.txt"));
  fsys::remove_all(at("gone"));
  WriteFile(at("e.tmp"), "new and excluded");
  // The pattern is translated and compiled here, and the walk reads the list in force when it
  // runs.
  ScanTestPeer::SetExclusions(*engine_, {"*.tmp"});
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));

  EXPECT_EQ(FileRequests(),
            (std::vector<std::string>{"PRESEND_FILE a.txt", "SEND_FILE a.txt", "REMOVE_FILE b.txt",
                                      "REMOVE_FILE c.tmp", "REMOVE_FILE gone"}));
  // The removal of an excluded file is logged exactly once, with its full path.
  EXPECT_EQ(Lines("Delete-Excluding '" + at("c.tmp") + "'").size(), 1u);
  EXPECT_FALSE(Logged("e.tmp"));
  auto restored = Restored();
  EXPECT_EQ(restored, (std::map<std::string, std::string>{{"a.txt", "second version"},
                                                          {"d.txt", "unchanged"}}));
}

TEST_F(Scan, SameContentSendsItsBlocksOnce) {
  Start(4);
  WriteFile(at("1.bin"), "abcdefgh");
  WriteFile(at("2.bin"), "abcdefgh");
  WriteFile(at("3.empty"), "");
  WriteFile(at("4.one"), "wxyz");
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));

  // Blocks per file, in order: 1.bin asks and sends two, 2.bin finds both
  // in the cache, the empty file has none, 4.one exactly one.
  EXPECT_EQ(Count(Request::BLOCK_EXISTS), 3);
  EXPECT_EQ(Count(Request::SEND_BLOCK), 3);
  // The server's own record, keyed by path, shows that identical contents share one block list.
  auto files = server_->Files(repoID_);
  ASSERT_TRUE(files);
  std::map<std::string, backupserver::StoredFile> byPath;
  for (const auto& f : *files) byPath[f.path] = f;
  EXPECT_EQ(byPath["1.bin"].blocks, byPath["2.bin"].blocks);
  EXPECT_EQ(byPath["1.bin"].blocks.size(), 2u);
  EXPECT_TRUE(byPath["3.empty"].blocks.empty());
  // An empty file has no blocks, and its hash is the digest of a hasher fed no bytes.
  EXPECT_EQ(byPath["3.empty"].hash, murmur3::New128()->SumStr());
  EXPECT_EQ(byPath["4.one"].blocks.size(), 1u);
  // The file hash is taken over the whole 8-byte content, not per block.
  EXPECT_EQ(byPath["1.bin"].hash, [] {
    auto h = murmur3::New128();
    h->Write(std::string_view("abcdefgh"));
    return h->SumStr();
  }());
  EXPECT_EQ(Restored(), OnDisk());
}

TEST_F(Scan, WholeScanSettlesTheJournalThenWalks) {
  // A run that sent two files and stopped before its tree save: one of
  // them has vanished since. The selection comes from its file.
  WriteFile(at("kept.txt"), "kept");
  Start(1024);
  // The first engine is stopped and joined so it cannot rewrite the journal or selection files
  // written next; the second engine reads both when it runs.
  engine_->Stop();
  runner_.join();
  // The journal is a JSON array of full paths, here ending with an empty entry.
  WriteFile(dir_ / (repoID_ + ".flog"),
            fmt::format("[\"{}\",\"{}\",\"\"]", at("kept.txt"), at("vanished.txt")));
  WriteFile(dir_ / (repoID_ + ".glist"),
            fmt::format("{{\"name\":\"{}\",\"next\":null,\"subtree\":null,\"scanfolder\":true}}",
                        repo()));
  // Forgets the requests from Start so that only the second engine's requests are compared.
  FileRequests();
  Options opts;
  opts.timing.stepTick = 2ms;
  opts.timing.firstReconnectWait = 1ms;
  opts.timing.scanIntervalUnit = std::chrono::hours(1);
  opts.timing.delayedStepWait = 1ms;  // brings the scan
  opts.timing.keepAlivePeriod = std::chrono::hours(1);
  opts.timing.selectionReportDelay = std::chrono::hours(1);
  opts.timing.versionReportFirstWait = std::chrono::hours(1);
  opts.connect.trustAnchorsPEM = PKI().caPEM;
  // Same install folder and repository id, so this engine finds the first engine's journal,
  // selection and tree. It also takes the configuration the first engine ended with.
  engine_ = New(repoID_, repo(), dir_.path(), engine_->GetConfig(), opts);
  engine_->SetStatus("Idle");
  runner_ = std::thread([this] { engine_->Run(); });
  ASSERT_TRUE(WaitFor([&] { return Logged("Full scan"); }));

  // The journal is settled first: the vanished file is removed before the walk sends the file that
  // still exists.
  EXPECT_EQ(FileRequests(),
            (std::vector<std::string>{"REMOVE_FILE vanished.txt", "PRESEND_FILE kept.txt",
                                      "SEND_FILE kept.txt"}));
  EXPECT_EQ(ReadFile(dir_ / (repoID_ + ".flog")), "[]");  // emptied by the tree save
  EXPECT_TRUE(testing::Exists(engine_->BlocksCachePath()));
  EXPECT_FALSE(Logged("Not marking CleanScan"));
  EXPECT_EQ(Restored(), OnDisk());
}

// Block sizes the engine refuses: zero, negative, and 2^33 = 8589934592.
class UnusableBlockSize : public Scan, public ::testing::WithParamInterface<std::int64_t> {};

// With a refused size the walk returns without error, but it sends nothing and the scan is not
// marked clean.
TEST_P(UnusableBlockSize, SendsNothing) {
  Start(GetParam());
  WriteFile(at("a.txt"), "data");
  auto grey = All();
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  EXPECT_TRUE(FileRequests().empty());
  EXPECT_FALSE(ScanTestPeer::CleanScan(*engine_));
  // The direct attempt and the one through a snapshot.
  EXPECT_EQ(Lines(fmt::format("BlockSize {} is not between 1 and", GetParam())).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnusableBlockSize,
                         ::testing::Values(std::int64_t{0}, std::int64_t{-1},
                                           std::int64_t{1} << 33));

TEST_F(Scan, PauseInTheMiddleOfAFileThenResume) {
  Start(1024);
  // At block size 1024, 64 KiB makes 64 blocks. Byte 1024k + j is 7j + k modulo 256, because 1024
  // * 7 is a multiple of 256, so block k is block 0 shifted by k. All 64 blocks therefore differ,
  // and none is deduplicated.
  std::string big(64 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1024);
  WriteFile(at("big.bin"), big);
  auto grey = All();

  // The pauser sets Paused once three blocks have arrived; the 5 ms answer delay keeps the walk
  // from finishing all 64 first.
  std::thread pauser([&] {
    WaitFor([&] { return Count(Request::SEND_BLOCK) >= 3; });
    engine_->SetStatus("Paused");
  });
  backupserver::Faults slow;
  slow.answerDelay = 5ms;
  server_->SetFaults(slow);
  Error err = ScanTestPeer::Walk(*engine_, grey.get());
  pauser.join();
  // The walk stops with errClientPaused, and the file got only its PRESEND_FILE, no SEND_FILE.
  EXPECT_TRUE(err.Is(errClientPaused)) << err;
  EXPECT_TRUE(Logged("Returning on Paused"));
  EXPECT_EQ(FileRequests(), (std::vector<std::string>{"PRESEND_FILE big.bin"}));
  const int sentBefore = Count(Request::SEND_BLOCK);
  EXPECT_LT(sentBefore, 64);

  server_->SetFaults({});
  engine_->SetStatus("Idle");
  // With the faults cleared and the status Idle again, the walk announces big.bin anew and
  // finishes it.
  ASSERT_FALSE(ScanTestPeer::Walk(*engine_, grey.get()));
  EXPECT_EQ(FileRequests(),
            (std::vector<std::string>{"PRESEND_FILE big.bin", "SEND_FILE big.bin"}));
  EXPECT_EQ(Count(Request::SEND_BLOCK), 64);  // none sent twice
  EXPECT_EQ(Restored(), OnDisk());
}

// The engine is only constructed, never run, with its root at /data/repo. The root itself, the
// root with a trailing slash and a path shorter than the root all give errEmptyFileName. A
// backslash right after the root counts as a separator, so the last case gives "x".
TEST_F(Scan, RelativePaths) {
  auto engine = New("r", "/data/repo", dir_.path(), conf::Config{});
  struct Case {
    const char* full;
    const char* want;  // null: errEmptyFileName
  };
  for (const Case& c : {Case{"/data/repo/a.txt", "a.txt"}, Case{"/data/repo/sub/b", "sub/b"},
                        Case{"/data/repo", nullptr}, Case{"/data/repo/", nullptr},
                        Case{"/data", nullptr}, Case{"/data/repo\\x", "x"}}) {
    auto got = ScanTestPeer::Relative(*engine, c.full);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.full;
      EXPECT_TRUE(got.error().Is(errEmptyFileName));
    } else {
      ASSERT_TRUE(got) << c.full;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace revozad::singleclient

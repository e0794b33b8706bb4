// The selection (set, switch-over, file, report) and the progress figures.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "backup-server/account.h"
#include "conf/installation.h"
#include "data/greylist/greylist.h"
#include "deamons/singleclient/engine_testing.h"
#include "deamons/singleclient/singleclient.h"
#include "testutil/wait.h"
#include "utils/fs/fs.h"

namespace revozad::singleclient {

// Reaches the engine's private selection and progress members from the tests; nothing here starts
// the engine's threads.
struct ProgressTestPeer {
  static void UpdateGreylist(SingleClient& c) { c.updateGreylist(); }
  static void LoadGreylist(SingleClient& c) { c.loadGreylist(); }
  static const greylist::GreyList* InForce(SingleClient& c) { return c.greylist.get(); }
  // scanToUpload adds to toUpload and walks from the engine's current folder, so both are reset
  // first. The result is the byte total it counted.
  static std::int64_t Estimate(SingleClient& c, const Tree* tree, const greylist::GreyList* grey) {
    c.toUpload = 0;
    c.dir.Chdir("");
    c.scanToUpload(tree, grey);
    return c.toUpload.load();
  }
  static std::int64_t FolderSize(const std::string& p) { return SingleClient::getFolderSize(p); }
  // getSize walks from grey.Name with a fresh path and asks excluded about each name.
  static std::int64_t Size(const greylist::GreyList& grey,
                           const std::function<bool(std::string_view)>& excluded) {
    fakedir::Path fk;
    return SingleClient::getSize(grey.Name, &grey, fk, excluded);
  }
  static void StartReport(SingleClient& c) { c.startSelectionReport(); }
  static void SetNet(SingleClient& c, NetworkState s) { c.netStatus = s; }
  // gonnaDoStep is read under stepLock, the lock the engine writes it under.
  static bool StepRequested(SingleClient& c) {
    std::lock_guard lock(c.stepLock);
    return c.gonnaDoStep;
  }
  static void Begin(SingleClient& c, const std::string& p, std::int64_t n) { c.uploadBegins(p, n); }
  static void Advance(SingleClient& c, const std::string& p, std::int64_t n) {
    c.uploadAdvances(p, n);
  }
  static void End(SingleClient& c, const std::string& p) { c.uploadEnds(p); }
};

namespace {

using greylist::GreyList;
using testing::PKI;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Peer = ProgressTestPeer;
namespace fsys = std::filesystem;

// A selection node with no children; scan set to true selects its whole subtree.
std::shared_ptr<GreyList> Node(std::string name, bool scan) {
  return std::make_shared<GreyList>(std::move(name), scan);
}

// Each test gets a repository of 60 bytes: a.txt 10, sub/b.txt 20 and sub/skip.txt 30.
class Selection : public testing::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    repo_ = dir_ / "repo";
    fsys::create_directories(repo_ + "/sub");
    WriteFile(repo_ + "/a.txt", std::string(10, 'a'));
    WriteFile(repo_ + "/sub/b.txt", std::string(20, 'b'));
    WriteFile(repo_ + "/sub/skip.txt", std::string(30, 'c'));
  }
  void TearDown() override {
    // The engine is released before the account server it may still be posting to, and the
    // process-wide installation path is put back for the next test.
    engine_.reset();
    if (account_) account_->Stop();
    conf::SetInstallationPath(std::string(conf::kInstallationFile));
    LogCapture::TearDown();
  }

  void StartAccount() {
    account_ = std::make_unique<backupserver::AccountServer>();
    // Port "0" lets the system pick a free port; the installation file then points the account
    // client at the test CA.
    ASSERT_FALSE(account_->Start("127.0.0.1", "0", PKI().server.certPEM, PKI().server.keyPEM));
    WriteFile(dir_ / "ca.pem", PKI().caPEM);
    WriteFile(dir_ / "installation.json", R"({"account_trust_anchors": "ca.pem"})");
    conf::SetInstallationPath(dir_ / "installation.json");
  }

  // Replaces any engine from an earlier call; the report address uses the account server's port
  // when one runs.
  SingleClient& Engine() {
    conf::Config cfg;
    cfg.AuthToken = "tok";
    cfg.RestApiAddr = account_ ? "127.0.0.1:" + account_->Port() : "127.0.0.1:1";
    engine_ = New("rep1", repo_, dir_.path(), cfg);
    return *engine_;
  }

  // Root wholly selected, sub wholly selected except skip.txt.
  std::shared_ptr<GreyList> Selecting30() {
    auto root = Node(repo_, true);
    root->SubTreesRoot = std::make_unique<GreyList>("sub", true);
    root->SubTreesRoot->SubTreesRoot = std::make_unique<GreyList>("skip.txt", false);
    return root;
  }

  TempDir dir_;
  std::string repo_;
  std::unique_ptr<backupserver::AccountServer> account_;
  std::unique_ptr<SingleClient> engine_;
};

// While Paused, SetGreylist writes the selection file through a temporary file, keeps the status,
// requests a step and reports the selection to the account server.
TEST_F(Selection, SetStoresReportsAndRequestsAStepEvenWhenPaused) {
  StartAccount();
  SingleClient& e = Engine();
  e.SetStatus("Paused");
  // A stale, longer temporary file must not leave bytes behind.
  WriteFile(e.GreylistPath() + ".tmp", std::string(4096, 'x'));
  auto tree = Selecting30();
  e.SetGreylist(tree);

  EXPECT_EQ(e.GetStatus(), "Paused");
  // The stale 4096-byte temporary is replaced whole: the file matches the JSON exactly, and no
  // temporary remains.
  EXPECT_EQ(ReadFile(e.GreylistPath()), *greylist::ToJSON(tree.get()));
  EXPECT_FALSE(testing::Exists(e.GreylistPath() + ".tmp"));
  auto stored = e.GetGreylist();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->String(), tree->String());
  EXPECT_TRUE(Logged("GREYLIST: {\"name\""));

  // The step request and the report come from other threads, so both are awaited.
  ASSERT_TRUE(testutil::WaitFor([&] { return Peer::StepRequested(e); }));
  ASSERT_TRUE(testutil::WaitFor([&] { return !account_->Posts().empty(); }));
  const backupserver::AccountPost post = account_->Posts()[0];
  EXPECT_EQ(post.path, "/api/greylist");
  // The report carries the repository id, the selected size and the tree itself.
  const auto body = nlohmann::json::parse(post.body);
  EXPECT_EQ(body["repoid"], "rep1");
  EXPECT_EQ(body["size"], 30);  // a.txt and sub/b.txt
  EXPECT_EQ(body["created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(body["greylist"]["name"], repo_);
  // The tree in force changes only when a scan starts.
  EXPECT_EQ(Peer::InForce(e), nullptr);
}

// Idle and Working become GreyListChanged; Paused, ConfigChanged and an empty status are kept as
// they are.
TEST_F(Selection, StatusChangeOnSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Idle", "GreyListChanged"},
      {"Working", "GreyListChanged"},
      {"Paused", "Paused"},
      {"ConfigChanged", "ConfigChanged"},
      {"", ""}};
  for (const auto& [before, after] : cases) {
    SingleClient& e = Engine();
    e.SetStatus(before);
    e.SetGreylist(nullptr);  // no tree: stored as null, reported nowhere
    EXPECT_EQ(e.GetStatus(), after) << before;
    // A null tree is written as the JSON literal null.
    EXPECT_EQ(ReadFile(e.GreylistPath()), "null");
  }
}

// SetGreylist only queues the tree. updateGreylist puts the latest queued tree in force, so the
// first tree set here is never used.
TEST_F(Selection, NextScanTakesTheLastTreeSet) {
  SingleClient& e = Engine();
  e.SetGreylist(Node("first", true));
  auto second = Node("second", false);
  e.SetGreylist(second);
  EXPECT_EQ(Peer::InForce(e), nullptr);
  Peer::UpdateGreylist(e);
  EXPECT_EQ(Peer::InForce(e), second.get());
  Peer::UpdateGreylist(e);  // nothing waiting: the tree in force stays
  EXPECT_EQ(Peer::InForce(e), second.get());
}

// Reading the selection file: valid JSON gives a tree; null gives none silently; broken JSON and a
// missing file give none along with a log line.
TEST_F(Selection, FileReading) {
  struct Case {
    const char* content;  // nullptr: no file
    bool tree;
    const char* logLine;  // of GetGreylist; nullptr: none
  };
  const std::vector<Case> cases = {
      {R"({"name":"r","scanfolder":true})", true, nullptr},
      {"null", false, nullptr},
      {"{broken", false, "Could not unmarshal greylist: "},
      {nullptr, false, "Could not read greylist file: "},
  };
  for (const Case& c : cases) {
    // The log cache is reset for each case so that Logged sees only that case's lines.
    log::testing::Reset();
    log::SetCache(true);
    SingleClient& e = Engine();
    std::error_code ignored;
    // An absent file is fine here, since the error code is ignored.
    fsys::remove(e.GreylistPath(), ignored);
    if (c.content) WriteFile(e.GreylistPath(), c.content);
    auto got = e.GetGreylist();
    EXPECT_EQ(got != nullptr, c.tree) << c.content;
    if (c.logLine) {
      EXPECT_TRUE(Logged(c.logLine)) << c.content;
    } else {
      // A silent case logs no line that mentions the selection at all.
      EXPECT_FALSE(Logged("greylist")) << c.content;
    }
    // loadGreylist reaches the same outcome for the tree in force.
    Peer::LoadGreylist(e);
    EXPECT_EQ(Peer::InForce(e) != nullptr, c.tree);
  }
}

// A root that cannot be listed is logged and still reported, with size 0. A 500 answer from the
// account server is logged as a server error.
TEST_F(Selection, ReportOfAnUnlistableRootIsSentWithSizeZero) {
  StartAccount();
  SingleClient& e = Engine();
  auto tree = Node(repo_ + "/missing", true);
  e.sendGreyList(tree.get());
  ASSERT_EQ(account_->Posts().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(account_->Posts()[0].body)["size"], 0);
  EXPECT_TRUE(Logged("Could not read " + repo_ + "/missing: "));
  account_->SetStatus(500);
  e.sendGreyList(tree.get());
  EXPECT_TRUE(Logged("ServerError when sending greylist: 500"));
}

// With a 1 ms delay and a 5 ms period, the report task posts at least twice, and every post
// carries the stored selection's size, 30.
TEST_F(Selection, ReportTaskSendsTheStoredTreeAfterItsDelayThenPeriodically) {
  StartAccount();
  conf::Config cfg;
  cfg.RestApiAddr = "127.0.0.1:" + account_->Port();
  Options o;
  o.timing.selectionReportDelay = std::chrono::milliseconds(1);
  o.timing.selectionReportPeriod = std::chrono::milliseconds(5);
  engine_ = New("rep1", repo_, dir_.path(), cfg, o);
  WriteFile(engine_->GreylistPath(), *greylist::ToJSON(Selecting30().get()));
  Peer::StartReport(*engine_);
  ASSERT_TRUE(testutil::WaitFor([&] { return account_->Posts().size() >= 2; }));
  engine_->Stop();
  for (const auto& post : account_->Posts()) {
    EXPECT_EQ(nlohmann::json::parse(post.body)["size"], 30);
  }
}

// getSize skips excluded names and links, so the whole selection gives 10 + 20 + 30 = 60 without
// the 7-byte x.tmp or the link. Selecting30 gives 30, and a missing folder counts 0.
TEST_F(Selection, GetSizeCountsSelectedFilesWithoutExcludedOrLinks) {
  fsys::create_symlink(repo_ + "/a.txt", repo_ + "/link.txt");
  WriteFile(repo_ + "/sub/x.tmp", std::string(7, 'x'));
  GreyList whole(repo_, true);
  auto excluded = [](std::string_view name) { return name.ends_with(".tmp"); };
  EXPECT_EQ(Peer::Size(whole, excluded), 10 + 20 + 30);
  EXPECT_EQ(Peer::Size(*Selecting30(), excluded), 30);
  EXPECT_EQ(Peer::FolderSize(repo_ + "/nowhere"), 0);
  // No selection, no exclusion; a link counts its own listed size.
  const auto linkSize = static_cast<std::int64_t>((repo_ + "/a.txt").size());
  // The link's own size is the length of the target path text it holds.
  EXPECT_EQ(Peer::FolderSize(repo_), 10 + 20 + 30 + 7 + linkSize);
}

// Progress figures of a first scan and of a later one with one changed file.
TEST_F(Selection, ScanEstimate) {
  // Here sub is replaced by b.txt and c.txt at the root, so the three files hold 10, 20 and 30
  // bytes.
  SingleClient& e = Engine();
  fsys::remove_all(repo_ + "/sub");
  WriteFile(repo_ + "/b.txt", std::string(20, 'b'));
  WriteFile(repo_ + "/c.txt", std::string(30, 'c'));
  GreyList whole(repo_, true);
  Tree root(repo_);
  EXPECT_EQ(Peer::Estimate(e, &root, &whole), 60);  // nothing known yet

  // The tree knows the three files as they are; then b.txt changes.
  std::unique_ptr<Tree>* slot = &root.SubTreesRoot;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    auto st = fs::Stat(repo_ + "/" + name);
    ASSERT_TRUE(st.has_value());
    *slot = std::make_unique<Tree>(name, Timestamp::FromSysTime(st->modTime));
    slot = &(*slot)->Next;
  }
  EXPECT_EQ(Peer::Estimate(e, &root, &whole), 0);
  // Moving b.txt's time 5 seconds ahead makes only it count: 20.
  fsys::last_write_time(repo_ + "/b.txt",
                        fsys::last_write_time(repo_ + "/b.txt") + std::chrono::seconds(5));
  EXPECT_EQ(Peer::Estimate(e, &root, &whole), 20);

  // A new folder without a selection node counts whole; a known one only its
  // novelties; none while the scan is interrupted, or without a selection.
  fsys::create_directories(repo_ + "/new");
  WriteFile(repo_ + "/new/n.txt", std::string(5, 'n'));
  // The folder new and its 5-byte n.txt are unknown to the tree: 20 + 5.
  EXPECT_EQ(Peer::Estimate(e, &root, &whole), 25);
  *slot = std::make_unique<Tree>("new");
  WriteFile(repo_ + "/new/m.txt", std::string(3, 'm'));
  EXPECT_EQ(Peer::Estimate(e, &root, &whole), 20 + 5 + 3);
  EXPECT_EQ(Peer::Estimate(e, &root, nullptr), 0);
  e.SetStatus("Paused");
  EXPECT_EQ(Peer::Estimate(e, &root, &whole), 0);
}

TEST_F(Selection, UploadsAndLastMods) {
  SingleClient& e = Engine();
  // Uploads are tracked whatever the network state, but GetUploads lists them only while
  // connected; uploadEnds drops the entry.
  Peer::Begin(e, "/r/f", 100);
  Peer::Advance(e, "/r/f", 40);
  EXPECT_TRUE(e.GetUploads().empty());  // disconnected
  Peer::SetNet(e, kNetConnected);
  EXPECT_EQ(e.GetUploads(), (std::vector<UploadDescriptor>{{"/r/f", 40, 100}}));
  Peer::End(e, "/r/f");
  EXPECT_TRUE(e.GetUploads().empty());

  auto& mods = TestPeer::ModCache(e);
  // Entries are pushed to the front, so "/r/30" is newest. GetLastMods keeps 30 of the 31, leaving
  // out the oldest, "/r/0".
  for (int i = 0; i < 31; ++i) mods.push_front({fmt::format("/r/{}", i), i, "09:05 07 Mar 2017"});
  const auto last = e.GetLastMods();
  ASSERT_EQ(last.size(), 30u);
  EXPECT_EQ(last.front().Path, "/r/30");
  EXPECT_EQ(last.back().Path, "/r/1");
}

}  // namespace
}  // namespace revozad::singleclient

// The real program backing up real folders to the reference backup server:
// every case ends with the server's restore equal to the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "standalone/filesd/agent_testing.h"

namespace revozad {
namespace {

namespace stdfs = std::filesystem;
using backupserver::LoggedRequest;
using filesd::Contents;
using filesd::ReadContents;
using filesd::readFile;
using filesd::SameContents;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::WaitFor;

constexpr std::int64_t kBlockSize = 1 << 20;

// Bytes that differ from one block to the next, so that no block of a file
// is a copy of another one; `seed` tells files apart.
std::string Bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return out;
}

void Write(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

bool IsFileRequest(Request_RequestType t) {
  return t == Request_RequestType_PRESEND_FILE || t == Request_RequestType_BLOCK_EXISTS ||
         t == Request_RequestType_SEND_BLOCK || t == Request_RequestType_SEND_FILE ||
         t == Request_RequestType_REMOVE_FILE;
}

class SystemTest : public filesd::AgentTest {
 protected:
  SystemTest() : AgentTest("revozad_system_", kBlockSize) {}

  void Configure(backupserver::Options& options) override {
    options.config.Exclusions = std::vector<std::string>{"*.tmp"};
  }

  void SetUp() override {
    AgentTest::SetUp();
    data_ = dir_ / "data";
    stdfs::create_directories(data_);
  }

  void TearDown() override {
    // The agent's own account of what went wrong.
    if (HasFailure()) {
      const std::string log = readFile(dir_ / "revozad.log");
      std::size_t at = log.size();
      for (int lines = 0; lines < 80 && at != std::string::npos && at > 0; ++lines) {
        at = log.rfind('\n', at - 1);
      }
      std::cerr << "--- end of revozad.log ---\n"
                << log.substr(at == std::string::npos ? 0 : at + 1) << "---\n";
    }
    AgentTest::TearDown();
  }

  // Starts the agent in the foreground once the port is free, and waits
  // until it serves.
  std::unique_ptr<filesd::Agent> StartAgent() {
    EXPECT_TRUE(WaitPortFree(seconds(120))) << "port 56001 stays taken";
    auto agent = Start({"debug"});
    EXPECT_TRUE(WaitServing(seconds(30))) << readFile(dir_ / "output.txt");
    return agent;
  }

  // The folder as the server should hold it: links are never followed and
  // excluded names are left out.
  Contents Folder() const {
    return ReadContents(data_, [](const std::string& name) { return name.ends_with(".tmp"); });
  }

  // The requests logged from index `from` on, of file operations only.
  std::vector<LoggedRequest> FileRequestsSince(std::size_t from) const {
    std::vector<LoggedRequest> out;
    auto all = server_->Requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (IsFileRequest(all[i].type)) out.push_back(all[i]);
    }
    return out;
  }
  std::size_t CountSince(std::size_t from, Request_RequestType type) const {
    std::size_t n = 0;
    auto all = server_->Requests();
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].type == type;
    return n;
  }

  std::size_t LogCount(std::string_view line) const {
    const std::string log = readFile(dir_ / "revozad.log");
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  void ExpectRestoreEqualsFolder(const std::string& id) {
    EXPECT_TRUE(SameContents(Folder(), Restored(id)));
  }

  stdfs::path data_;
};

TEST_F(SystemTest, FirstBackupOfACorpusThenChangesRenamesAndDeletions) {
  // Names with accents (precomposed, and a combining mark that has no
  // precomposed form) and CJK.
  Write(data_ / "caf\xC3\xA9.txt", "precomposed");
  Write(data_ / "q\xCC\x83.txt", "combining tilde");
  Write(data_ /
            "\xC3\x91"
            "and\xC3\xBA" /
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",
        "nihongo");
  Write(data_ / "empty.txt", "");
  stdfs::create_directories(data_ / "empty folder");
  Write(data_ / "one-block.bin", Bytes(kBlockSize, 1));
  // Above the size after which the tree is saved at once.
  Write(data_ / "big.bin", Bytes(50 * kBlockSize + 12345, 2));
  stdfs::path deep = data_;
  for (int i = 0; i < 30; ++i) deep /= "d" + std::to_string(i);
  Write(deep / "leaf.txt", "at the bottom");
  Write(data_ / "notes.txt", "to be renamed away");
  Write(data_ / "scratch.tmp", "excluded");
  Write(deep / "deep.tmp", "excluded too");
  stdfs::create_symlink("caf\xC3\xA9.txt", data_ / "link-to-file");
  stdfs::create_directory_symlink("d0", data_ / "link-to-folder");

  auto agent = StartAgent();
  const std::string id = AddFolder(data_);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitBackedUp(id, Folder(), seconds(120)));
  const Contents first = Restored(id);
  EXPECT_TRUE(SameContents(Folder(), first));
  for (const char* absent : {"link-to-file", "link-to-folder/", "scratch.tmp"}) {
    EXPECT_FALSE(first.contains(absent)) << absent;
  }

  // Changes of content (one with the same size), renames of a file and a
  // folder, a file renamed into the excluded pattern, deletions, additions.
  const std::size_t mark = server_->Requests().size();
  Write(data_ / "caf\xC3\xA9.txt", "precomposed, and longer now");
  Write(data_ / "one-block.bin", Bytes(kBlockSize, 3));
  {
    // One block in the middle of the big file.
    std::fstream big(data_ / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    big.seekp(10 * kBlockSize);
    big << Bytes(kBlockSize, 4);
  }
  stdfs::rename(data_ /
                    "\xC3\x91"
                    "and\xC3\xBA",
                data_ /
                    "renamed \xC3\x91"
                    "and\xC3\xBA");
  stdfs::rename(data_ / "empty.txt", data_ / "vac\xC3\xADo.txt");
  stdfs::rename(data_ / "notes.txt", data_ / "notes.tmp");
  stdfs::remove_all(data_ / "d0" / "d1" / "d2" / "d3" / "d4" / "d5");
  Write(data_ / "new" / "added.txt", "brand new");
  // The same selection again asks for a scan.
  ASSERT_TRUE(Select(id, data_));
  ASSERT_TRUE(WaitBackedUp(id, Folder()));
  ExpectRestoreEqualsFolder(id);
  // Only the new blocks travel: one per changed file and one for the file
  // added; renamed content is already on the server.
  EXPECT_EQ(CountSince(mark, Request_RequestType_SEND_BLOCK), 4u);
}

TEST_F(SystemTest, KilledMidScanTheRestartedAgentEndsWithExactlyTheFolder) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    Write(data_ / fmt::format("part{}", i % 4) / fmt::format("f{:02}.bin", i),
          Bytes(100 * 1024 + i, 100 + i));
  }
  std::string id;
  {
    auto agent = StartAgent();
    // Slow answers, so that the scan is still running when the agent dies.
    backupserver::Faults slow;
    slow.answerDelay = milliseconds(20);
    server_->SetFaults(slow);
    id = AddFolder(data_);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(
        WaitFor([&] { return CountSince(0, Request_RequestType_SEND_BLOCK) >= 15; }, seconds(60)));
    agent->Signal(SIGKILL);
    EXPECT_EQ(agent->WaitExit(seconds(10)), 128 + SIGKILL);
  }
  server_->SetFaults({});
  auto held = server_->Files(id);
  ASSERT_TRUE(held) << held.error();
  std::vector<std::string> heldFiles;
  for (const auto& f : *held) {
    if (f.type == backupserver::kTypeFile) heldFiles.push_back(f.path);
  }
  ASSERT_GE(heldFiles.size(), 2u);
  ASSERT_LT(heldFiles.size(), static_cast<std::size_t>(kFiles)) << "the scan was not cut short";
  // While the agent is down: files the server holds vanish (the earliest
  // sent, and the latest, which only the journal may know) or change.
  stdfs::remove(data_ / heldFiles.front());
  stdfs::remove(data_ / heldFiles.back());
  Write(data_ / heldFiles[heldFiles.size() / 2], "changed while the agent was down");

  auto agent = StartAgent();
  // The registry kept the repository; a stored pause is lifted.
  const json registry = json::parse(readFile(dir_ / ".Varnel" / "Files.conf"));
  ASSERT_TRUE(registry["repositories"].contains(id)) << registry;
  if (registry["repositories"][id]["Status"] == "Paused") {
    ASSERT_TRUE(Post("/repo/resume", {{"id", id}}));
  }
  ASSERT_TRUE(Select(id, data_));
  ASSERT_TRUE(WaitBackedUp(id, Folder()));
  ExpectRestoreEqualsFolder(id);
}

TEST_F(SystemTest, AConnectionCutMidUploadIsResumedAfterReconnecting) {
  Write(data_ / "big.bin", Bytes(8 * kBlockSize + 7, 5));
  for (int i = 0; i < 6; ++i) Write(data_ / fmt::format("s{}.txt", i), Bytes(1000 + i, 10 + i));

  auto agent = StartAgent();
  backupserver::Faults faults;
  faults.answerDelay = milliseconds(20);
  server_->SetFaults(faults);
  const std::string id = AddFolder(data_);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      WaitFor([&] { return CountSince(0, Request_RequestType_SEND_BLOCK) >= 1; }, seconds(30)));
  // One request frame dropped unanswered, then one answer cut in half.
  faults.cutAfterFrames = 2;
  faults.cutMidFrame = 4;
  server_->SetFaults(faults);
  std::vector<LoggedRequest> cuts;
  ASSERT_TRUE(WaitFor(
      [&] {
        cuts.clear();
        for (auto& r : server_->Requests()) {
          if (r.cut) cuts.push_back(r);
        }
        return cuts.size() == 2;
      },
      seconds(30)));
  server_->SetFaults({});
  ASSERT_TRUE(WaitBackedUp(id, Folder()));
  ExpectRestoreEqualsFolder(id);

  // Each cut file request was the first one sent on the next connection,
  // whole: the upload went on where it was cut.
  const auto all = server_->Requests();
  int fileCuts = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].cut || !IsFileRequest(all[i].type)) continue;
    ++fileCuts;
    auto again = std::find_if(all.begin() + i + 1, all.end(), [&](const LoggedRequest& r) {
      return r.connection > all[i].connection && r.type != Request_RequestType_AUTH &&
             r.type != Request_RequestType_OFFER_TUNNEL;
    });
    ASSERT_NE(again, all.end());
    EXPECT_EQ(again->type, all[i].type);
    EXPECT_TRUE(again->answer.has_value());
    // A request cut before it was handled was logged without its content.
    if (all[i].answer) {
      EXPECT_EQ(again->path, all[i].path);
      EXPECT_EQ(again->blockHash, all[i].blockHash);
    }
  }
  EXPECT_GE(fileCuts, 1);
}

TEST_F(SystemTest, PausesFromTheUserAndTheServerThenAFullRescan) {
  Write(data_ / "a.txt", "alpha");
  Write(data_ / "sub" / "b.bin", Bytes(2 * kBlockSize + 3, 6));
  Write(data_ / "sub" / "c.txt", "gamma");

  auto agent = StartAgent();
  // A new repository starts paused, and the first configuration the server
  // sends releases it; a pause from the user then holds.
  const std::string id = AddFolder(data_, /*resume=*/false, /*select=*/false);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor([&] { return RepoState(id) == "Idle"; }, seconds(20)));
  ASSERT_TRUE(Post("/repo/pause", {{"id", id}}));
  EXPECT_EQ(RepoState(id), "Paused");
  // Selected while paused: the scan this asks for ends at once.
  ASSERT_TRUE(Select(id, data_));
  ASSERT_TRUE(WaitFor([&] { return LogCount("Quitting scan on pause") >= 1; }));
  EXPECT_EQ(RepoState(id), "Paused");
  EXPECT_TRUE(FileRequestsSince(0).empty());

  ASSERT_TRUE(Post("/repo/resume", {{"id", id}}));
  ASSERT_TRUE(Select(id, data_));
  ASSERT_TRUE(WaitBackedUp(id, Folder()));

  // The server orders a pause: the user cannot lift it, and a scan asked for
  // meanwhile sends nothing.
  conf::Config config = config_;
  config.ServiceStatus = "maintenance";
  server_->SetConfig(config);
  ASSERT_TRUE(WaitFor([&] { return RepoState(id) == "Paused"; }, seconds(20)));
  std::size_t mark = server_->Requests().size();
  const std::size_t pausedScans = LogCount("Quitting scan on pause");
  Write(data_ / "a.txt", "alpha, changed while paused");
  ASSERT_TRUE(Post("/repo/resume", {{"id", id}}));
  EXPECT_EQ(RepoState(id), "Paused");
  ASSERT_TRUE(Select(id, data_));
  ASSERT_TRUE(WaitFor([&] { return LogCount("Quitting scan on pause") > pausedScans; }));
  EXPECT_TRUE(FileRequestsSince(mark).empty());

  // Released by the server: the change goes up.
  config.ServiceStatus = "";
  server_->SetConfig(config);
  ASSERT_TRUE(WaitBackedUp(id, Folder(), seconds(30)));

  // A full rescan: every file's version is sent again, no block travels.
  auto before = server_->Files(id);
  ASSERT_TRUE(before) << before.error();
  mark = server_->Requests().size();
  server_->Order("alice", backupserver::Orders{.fullRescan = true});
  ASSERT_TRUE(WaitFor(
      [&] {
        auto now = server_->Files(id);
        if (!now || now->size() != before->size()) return false;
        for (std::size_t i = 0; i < now->size(); ++i) {
          if ((*now)[i].type == backupserver::kTypeFile &&
              (*now)[i].version == (*before)[i].version) {
            return false;
          }
        }
        return true;
      },
      seconds(30)));
  ASSERT_TRUE(WaitBackedUp(id, Folder()));
  EXPECT_EQ(CountSince(mark, Request_RequestType_SEND_BLOCK), 0u);
  EXPECT_GE(CountSince(mark, Request_RequestType_BLOCK_EXISTS), 5u);
  ExpectRestoreEqualsFolder(id);
}

// Names reach the server as the file system lists them, whatever their
// Unicode form: another form would name no file, or another file.
TEST_F(SystemTest, NamesInAnyUnicodeFormAreBackedUpAsListed) {
  // The same name decomposed and composed: two files to the file system.
  Write(data_ / "re\xCC\x81sume\xCC\x81.txt", "decomposed");
  Write(data_ / "r\xC3\xA9sum\xC3\xA9.txt", "composed");
  Write(data_ / "plain.txt", "plain");
  const Contents want = Folder();

  auto agent = StartAgent();
  const std::string id = AddFolder(data_);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(WaitBackedUp(id, want, seconds(60)));
  EXPECT_TRUE(SameContents(want, Restored(id)));
}

}  // namespace
}  // namespace revozad

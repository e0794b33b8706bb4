// The scan fixture shared by the scan tests: the reference backup server, an
// engine connected to it whose step clock stays out of reach, and access to
// the walk so that tests run it on their own thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "backup-server/server.h"
#include "data/exclusions/exclusions.h"
#include "data/greylist/greylist.h"
#include "deamons/singleclient/engine_testing.h"
#include "deamons/singleclient/singleclient.h"
#include "protocol/connection.h"
#include "testutil/wait.h"

namespace revozad::singleclient {

// Runs parts of a scan on the test's thread while the engine loop is idle.
struct ScanTestPeer {
  // A walk as the scan runs it, with the tree saved after it.
  static Error Walk(SingleClient& c, const greylist::GreyList* grey) {
    std::lock_guard lock(c.treeLock);
    c.cleanScan = true;
    c.dir.Chdir("");
    Error err = c.updateTree(*c.repoTree, grey);
    if (c.accuChanges != 0) c.SaveTree(c.treePath, c.repoTree.get());
    return err;
  }
  static bool CleanScan(SingleClient& c) { return c.cleanScan; }
  static void SetExclusions(SingleClient& c, const std::vector<std::string>& patterns) {
    SingleClient::ExclusionList list;
    for (const std::string& p : patterns) {
      list.push_back(*exclusions::CompileRegexp(exclusions::TranslateRegexp(p)));
    }
    std::lock_guard lock(c.exclusionsLock);
    c.exclusions = std::make_shared<const SingleClient::ExclusionList>(std::move(list));
  }
  static Error SendFile(SingleClient& c, const std::string& path, std::int64_t size) {
    return c.sendFile(path, size, false);
  }
  static Result<std::string> Relative(SingleClient& c, std::string_view p) {
    return c.relativePath(p);
  }
};

namespace testing {

using namespace std::chrono_literals;
using testutil::WaitFor;
namespace fsys = std::filesystem;

// One file request as the server logged it: "PRESEND_FILE a.txt".
inline std::string Describe(const backupserver::LoggedRequest& r) {
  return fmt::format("{} {}", r.type, r.path);
}

class Scan : public testing::LogCapture {
 protected:
  static constexpr const char* kToken = "tok-alice-0123";

  void SetUp() override {
    LogCapture::SetUp();
    WriteFile(dir_ / "cert.pem", PKI().client.certPEM);
    WriteFile(dir_ / "key.pem", PKI().client.keyPEM);
    fsys::create_directories(repo());
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
    if (runner_.joinable()) runner_.join();
    if (server_) server_->Stop();
    configPath.Set("");
    ConfigHash.Set("");
    LogCapture::TearDown();
  }

  std::string repo() const { return dir_ / "repo"; }
  std::string at(std::string_view rel) const { return repo() + "/" + std::string(rel); }

  // The reference server and an engine connected to it, past its first
  // configuration check.
  // `adjust` changes the engine's options before it starts.
  void Start(std::int64_t blockSize, const std::function<void(Options&)>& adjust = {}) {
    backupserver::Options o;
    o.dataDir = dir_ / "server";
    o.pki = backupserver::PKI{PKI().caPEM, PKI().server.certPEM, PKI().server.keyPEM,
                              PKI().client.certPEM, PKI().client.keyPEM};
    o.users = {{"alice", "pw-a", kToken}};
    o.config.BlockSize = blockSize;
    server_ = std::make_unique<backupserver::BackupServer>(std::move(o));
    ASSERT_FALSE(server_->Start());

    conf::Config c;
    c.ServerIP = "127.0.0.1";
    c.ServerPort = server_->Port();
    c.AuthToken = kToken;
    c.BlockSize = blockSize;
    protocol::ConnectOptions connect;
    connect.trustAnchorsPEM = PKI().caPEM;
    auto pair = protocol::KeyPair::FromPEM(PKI().client.certPEM, PKI().client.keyPEM);
    ASSERT_TRUE(pair);
    auto conn =
        protocol::TimedEstablishConnection(c.ServerIP, c.ServerPort, *pair, kToken, connect);
    ASSERT_TRUE(conn) << conn.error();
    Request create;
    create.set_msgtype(Request::CREATE_REPOSITORY);
    create.mutable_repository()->set_name("docs");
    create.mutable_repository()->set_id("");
    auto made = (*conn)->SendRequest(create);
    ASSERT_TRUE(made) << made.error();
    repoID_ = made->repository().id();
    (*conn)->Close();

    Options opts;
    opts.timing.stepTick = 2ms;
    opts.timing.firstReconnectWait = 1ms;
    opts.timing.scanIntervalUnit = std::chrono::hours(1);
    opts.timing.delayedStepWait = std::chrono::hours(1);
    opts.timing.keepAlivePeriod = std::chrono::hours(1);
    opts.timing.selectionReportDelay = std::chrono::hours(1);
    opts.timing.versionReportFirstWait = std::chrono::hours(1);
    opts.connect = connect;
    if (adjust) adjust(opts);
    configPath.Set(dir_.path());
    ConfigHash.Set("");
    engine_ = New(repoID_, repo(), dir_.path(), c, opts);
    engine_->SetStatus("Idle");
    runner_ = std::thread([this] { engine_->Run(); });
    // The first configuration check applies the server's configuration
    // (the same block size) and sets the fingerprint last.
    auto want = server_->ConfigHash("alice");
    ASSERT_TRUE(want);
    ASSERT_TRUE(WaitFor([&] { return ConfigHash.Get() == *want; }));
    ASSERT_EQ(engine_->GetStatus(), "Idle");
  }

  // The file requests the server saw since the last call.
  std::vector<std::string> FileRequests() {
    std::vector<std::string> out;
    auto all = server_->Requests();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const auto t = all[i].type;
      if (t == Request::PRESEND_FILE || t == Request::SEND_FILE || t == Request::REMOVE_FILE) {
        out.push_back(Describe(all[i]));
      }
    }
    seen_ = all.size();
    return out;
  }
  int Count(Request_RequestType type, std::size_t from = 0) {
    auto all = server_->Requests();
    int n = 0;
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].type == type;
    return n;
  }

  // Restores the repository and returns every file as relative path -> bytes.
  std::map<std::string, std::string> Restored() {
    const std::string out = dir_ / fmt::format("restore{}", restores_++);
    auto stats = server_->Restore(repoID_, out);
    EXPECT_TRUE(stats) << stats.error();
    std::map<std::string, std::string> files;
    for (const auto& e : fsys::recursive_directory_iterator(out)) {
      if (e.is_regular_file()) {
        files[fsys::relative(e.path(), out).generic_string()] = ReadFile(e.path().string());
      }
    }
    return files;
  }
  std::map<std::string, std::string> OnDisk() {
    std::map<std::string, std::string> files;
    for (const auto& e : fsys::recursive_directory_iterator(repo())) {
      if (e.is_regular_file()) {
        files[fsys::relative(e.path(), repo()).generic_string()] = ReadFile(e.path().string());
      }
    }
    return files;
  }

  // Everything below the root, the root wholly selected.
  std::unique_ptr<greylist::GreyList> All() {
    return std::make_unique<greylist::GreyList>(repo(), true);
  }

  // A new modification time, so that a rewrite is seen as a change whatever
  // the file system's time resolution.
  void Touch(std::string_view rel, std::string_view content, int secondsAgo) {
    WriteFile(at(rel), content);
    fsys::last_write_time(at(rel),
                          fsys::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
  }

  TempDir dir_;
  std::unique_ptr<backupserver::BackupServer> server_;
  std::unique_ptr<SingleClient> engine_;
  std::thread runner_;
  std::string repoID_;
  std::size_t seen_ = 0;
  int restores_ = 0;
};

}  // namespace testing
}  // namespace revozad::singleclient

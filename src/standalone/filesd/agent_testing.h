// Helpers for tests that run the real program: it is started from a
// temporary folder (its own folder becomes its working folder) against the
// reference backup server run in-process, and driven through its API on the
// fixed port the way the desktop interface drives it.
#pragma once

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup-server/pki.h"
#include "backup-server/server.h"
#include "platform/files.h"
#include "testutil/http.h"
#include "testutil/wait.h"
#include "utils/hash/murmur3/murmur3.h"

extern char** environ;

namespace revozad::filesd {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr int kAPIPort = 56001;
// The program waits this long before it serves.
inline constexpr auto kStartDelay = std::chrono::seconds(10);

inline std::string readFile(const stdfs::path& p) {
  auto text = platform::ReadWholeFile(p.string());
  return text ? *text : std::string();
}

inline std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  auto data = std::make_unique<crypt_data>();
  return crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
}

using testutil::PercentEncode;

// One run of the program.
class Agent {
 public:
  Agent(const stdfs::path& program, std::vector<std::string> args, const stdfs::path& output) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Started from elsewhere: the program moves to its own folder.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    started_ = Clock::now();
    EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (!exited()) ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }

  // The exit status once the process has ended within `limit`.
  std::optional<int> WaitExit(Clock::duration limit) {
    testutil::WaitFor([&] { return exited(); },
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return status_;
  }
  Clock::time_point Started() const { return started_; }
  // Sends `sig` unless the process has already ended.
  void Signal(int sig) {
    if (!exited()) ::kill(pid_, sig);
  }

 private:
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_.has_value();
  }

  pid_t pid_ = -1;
  Clock::time_point started_;
  std::optional<int> status_;
};

// A folder's content as the server should hold it: relative path -> bytes
// for files, relative path + "/" -> "" for folders.
using Contents = std::map<std::string, std::string>;

// Reads `root` without following links; `skip` leaves out files (by name).
inline Contents ReadContents(const stdfs::path& root,
                             const std::function<bool(const std::string&)>& skip = {}) {
  Contents out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status();
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (stdfs::is_directory(st)) {
      out[rel + "/"] = "";
    } else if (stdfs::is_regular_file(st) && !(skip && skip(it->path().filename().string()))) {
      out[rel] = readFile(it->path());
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// Names what differs between two contents, briefly (files can be large).
inline ::testing::AssertionResult SameContents(const Contents& want, const Contents& got) {
  std::string diff;
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      diff += "\n  missing: " + path;
    } else if (it->second != bytes) {
      diff +=
          fmt::format("\n  differs: {} ({} bytes, want {})", path, it->second.size(), bytes.size());
    }
  }
  for (const auto& [path, bytes] : got) {
    if (!want.contains(path)) diff += "\n  extra: " + path;
  }
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest(std::string prefix, std::int64_t blockSize)
      : prefix_(std::move(prefix)), blockSize_(blockSize) {}

  // Changes the server's options before it starts.
  virtual void Configure(backupserver::Options&) {}

  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "pki");
    program_ = dir_ / "revozad";
    stdfs::create_symlink(REVOZAD_PROGRAM, program_);

    auto pki = backupserver::GeneratePKI();
    ASSERT_TRUE(pki) << pki.error();
    ASSERT_FALSE(backupserver::WritePKI(*pki, (dir_ / "pki").string()));
    backupserver::Options options;
    options.dataDir = (dir_ / "server").string();
    options.pki = *pki;
    options.users = {{"alice", "pw", ""}};
    options.config.CPassword = bcryptHash("s3cret");
    options.config.BlockSize = blockSize_;
    Configure(options);
    config_ = options.config;
    server_ = std::make_unique<backupserver::BackupServer>(std::move(options));
    ASSERT_FALSE(server_->Start());

    std::ofstream(dir_ / "installation.json") << nlohmann::json{
        {"login_client_cert", "pki/client.pem"},
        {"login_client_key", "pki/client-key.pem"},
        {"server_trust_anchors", "pki/ca.pem"},
        {"account_trust_anchors", "pki/ca.pem"},
        {"default_account_host",
         "127.0.0.1:" + server_->AccountPort()}}.dump();
  }

  void TearDown() override {
    server_->Stop();
    stdfs::remove_all(dir_);
  }

  std::unique_ptr<Agent> Start(std::vector<std::string> args) {
    return std::make_unique<Agent>(program_, std::move(args), dir_ / "output.txt");
  }

  static std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", kAPIPort);
    c->set_url_encode(false);
    c->set_connection_timeout(5);
    c->set_read_timeout(30);
    return c;
  }

  // Waits until the agent answers; false when it does not within the limit.
  static bool WaitServing(Clock::duration limit) {
    auto c = Client();
    c->set_connection_timeout(0, 200000);
    return testutil::WaitFor([&] { return static_cast<bool>(c->Get("/status")); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  // Waits until nothing listens on the API port (another run may hold it);
  // false when it stays taken.
  static bool WaitPortFree(Clock::duration limit) {
    auto c = Client();
    c->set_connection_timeout(0, 200000);
    return testutil::WaitFor([&] { return !c->Get("/status"); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  // The whole of `folder`, subfolders scanned.
  static nlohmann::json SelectAll(const stdfs::path& folder) {
    return {
        {"name", folder.string()}, {"next", nullptr}, {"subtree", nullptr}, {"scanfolder", true}};
  }

  // Sets the selection of `id` to the whole of `folder`; the agent then
  // schedules a scan, also when the selection is unchanged.
  static ::testing::AssertionResult Select(const std::string& id, const stdfs::path& folder) {
    auto res = Client()->Post(
        "/repo/greylist/set",
        httplib::Params{{"id", id}, {"cpass", "s3cret"}, {"path", SelectAll(folder).dump()}});
    if (!res) return ::testing::AssertionFailure() << "no answer";
    if (res->status != 200) return ::testing::AssertionFailure() << res->status << " " << res->body;
    return ::testing::AssertionSuccess();
  }

  static ::testing::AssertionResult Post(const std::string& path, const httplib::Params& params) {
    auto res = Client()->Post(path, params);
    if (!res) return ::testing::AssertionFailure() << path << ": no answer";
    if (res->status != 200) {
      return ::testing::AssertionFailure() << path << ": " << res->status << " " << res->body;
    }
    return ::testing::AssertionSuccess();
  }

  // Logs alice in, registers `folder`, resumes it unless told not to and
  // selects the whole folder unless told not to. Returns the repository id,
  // empty after a failure (recorded in the test).
  std::string AddFolder(const stdfs::path& folder, bool resume = true, bool select = true) {
    auto ok = Post(
        "/user/login",
        {{"user", "alice"}, {"pass", "pw"}, {"server", "127.0.0.1"}, {"port", server_->Port()}});
    EXPECT_TRUE(ok);
    if (!ok) return "";
    auto res = Client()->Post("/repo/add",
                              httplib::Params{{"name", PercentEncode(folder.filename().string())},
                                              {"path", PercentEncode(folder.string())}});
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    if (!res || res->status != 200) return "";
    std::string id = nlohmann::json::parse(res->body)["id"];
    EXPECT_FALSE(id.empty());
    if (resume) {
      EXPECT_TRUE(Post("/repo/resume", {{"id", id}}));
    }
    if (select) {
      EXPECT_TRUE(Select(id, folder));
    }
    return id;
  }

  // The state of repository `id` in "/status", with whether uploads are in
  // flight; empty when the agent does not answer or lacks the repository.
  static std::string RepoState(const std::string& id, bool* uploading = nullptr) {
    auto res = Client()->Get("/status");
    if (!res || res->status != 200) return "";
    const auto st = nlohmann::json::parse(res->body, nullptr, false);
    if (!st.is_object()) return "";
    if (uploading != nullptr) {
      *uploading = false;
      for (const auto& u : st["uploads"]) *uploading = *uploading || !u.empty();
    }
    for (const auto& r : st["repos"]) {
      const std::string line = r.get<std::string>();
      if (!line.starts_with(id + ";")) continue;
      // id;name;path;state;...
      std::size_t at = 0;
      for (int i = 0; i < 3 && at != std::string::npos; ++i) at = line.find(';', at + 1);
      if (at == std::string::npos) return "";
      return line.substr(at + 1, line.find(';', at + 1) - at - 1);
    }
    return "";
  }

  // What the server holds for `id`, in the form of `Contents` with the file
  // hash and size in place of the bytes.
  Contents ServerView(const std::string& id) const {
    Contents out;
    auto files = server_->Files(id);
    if (!files) return out;
    for (const auto& f : *files) {
      if (f.type == backupserver::kTypeFolder) {
        out[f.path + "/"] = "";
      } else {
        out[f.path] = fmt::format("{}:{}", f.size, f.hash);
      }
    }
    return out;
  }

  static Contents HashView(const Contents& contents) {
    Contents out;
    for (const auto& [path, bytes] : contents) {
      if (path.ends_with('/')) {
        out[path] = "";
        continue;
      }
      char hex[32];
      murmur3::FormatHex(murmur3::Sum128(bytes), hex);
      out[path] = fmt::format("{}:{}", bytes.size(), std::string_view(hex, sizeof hex));
    }
    return out;
  }

  // Waits until repository `id` is Idle with no upload in flight and the
  // server holds exactly `want` (no more, no less).
  ::testing::AssertionResult WaitBackedUp(const std::string& id, const Contents& want,
                                          Clock::duration limit = std::chrono::seconds(90)) {
    const Contents hashes = HashView(want);
    std::string state;
    bool uploading = false;
    Contents held;
    const bool done = testutil::WaitFor(
        [&] {
          state = RepoState(id, &uploading);
          if (state != "Idle" || uploading) return false;
          held = ServerView(id);
          return held == hashes;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "state " << state << ", uploading " << uploading
           << ", server vs folder:" << SameContents(hashes, held).message();
  }

  // Restores `id` into a fresh folder and reads it back.
  Contents Restored(const std::string& id) {
    const stdfs::path out = dir_ / "restored";
    stdfs::remove_all(out);
    auto stats = server_->Restore(id, out.string());
    EXPECT_TRUE(stats) << stats.error();
    return ReadContents(out);
  }

  std::string prefix_;
  std::int64_t blockSize_;
  stdfs::path dir_, program_;
  conf::Config config_;  // the server's configuration template
  std::unique_ptr<backupserver::BackupServer> server_;
};

}  // namespace revozad::filesd

#define EXPECT_ANSWER(res, code, expected)                                            \
  do {                                                                                \
    auto&& r_ = (res);                                                                \
    ASSERT_TRUE(r_) << "no answer";                                                   \
    EXPECT_EQ(r_->status, code) << r_->body;                                          \
    EXPECT_EQ(nlohmann::json::parse(r_->body, nullptr, false), expected) << r_->body; \
  } while (0)

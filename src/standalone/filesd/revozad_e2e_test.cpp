// The real program, run from a temporary folder (its own folder becomes its
// working folder) against the reference backup server, and driven through
// its API on the fixed port the way the desktop interface drives it.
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
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "backup-server/pki.h"
#include "backup-server/server.h"
#include "platform/files.h"
#include "testutil/wait.h"

extern char** environ;

namespace revozad {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr int kAPIPort = 56001;
// The program waits this long before it serves.
constexpr auto kStartDelay = seconds(10);
// A file of 32 blocks of the server's block size.
constexpr std::int64_t kBlockSize = 64 * 1024;
constexpr std::int64_t kBigSize = 32 * kBlockSize;

std::string readFile(const stdfs::path& p) {
  auto text = platform::ReadWholeFile(p.string());
  return text ? *text : std::string();
}

std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  auto data = std::make_unique<crypt_data>();
  return crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
}

// Percent-encodes every byte outside the unreserved set.
std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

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
    WaitExit(seconds(10));
  }

  // The exit status once the process has ended within `limit`.
  std::optional<int> WaitExit(Clock::duration limit) {
    WaitFor([&] { return exited(); }, std::chrono::duration_cast<milliseconds>(limit));
    return status_;
  }
  Clock::time_point Started() const { return started_; }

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

class RevozadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("revozad_e2e_" + std::to_string(::getpid()));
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
    options.config.BlockSize = kBlockSize;
    server_ = std::make_unique<backupserver::BackupServer>(std::move(options));
    ASSERT_FALSE(server_->Start());

    std::ofstream(dir_ / "installation.json") << json{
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
    return WaitFor([&] { return static_cast<bool>(c->Get("/status")); },
                   std::chrono::duration_cast<milliseconds>(limit));
  }

  stdfs::path dir_, program_;
  std::unique_ptr<backupserver::BackupServer> server_;
};

#define EXPECT_ANSWER(res, code, expected)                                  \
  do {                                                                      \
    auto&& r_ = (res);                                                      \
    ASSERT_TRUE(r_) << "no answer";                                         \
    EXPECT_EQ(r_->status, code) << r_->body;                                \
    EXPECT_EQ(json::parse(r_->body, nullptr, false), expected) << r_->body; \
  } while (0)

TEST_F(RevozadTest, TheDesktopInterfaceDrivesTheAgentAcrossARestart) {
  stdfs::create_directories(dir_ / "data" / "sub");
  std::ofstream(dir_ / "data" / "a.txt") << "hello";
  std::ofstream(dir_ / "data" / "sub" / "b.txt") << "world!";
  {
    // Varied bytes, so that no block is a copy of another.
    std::string big(kBigSize, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir_ / "data" / "big.bin", std::ios::binary) << big;
  }
  stdfs::create_directories(dir_ / "old");
  std::ofstream(dir_ / "old" / "Files.conf") << R"({"username":"","repositories":{}})";
  std::ofstream(dir_ / "old" / "note.txt") << "migrated";
  std::string id;

  {
    auto agent = Start({"debug"});
    ASSERT_TRUE(WaitServing(seconds(30)));
    // Nothing is served before the start delay has passed.
    EXPECT_GE(Clock::now() - agent->Started(), kStartDelay);
    auto api = Client();

    auto res = api->Get("/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"repos":[],"service_status":"","uploads":[],"user":""})");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    res = api->Get("/user/key");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);

    // Not-found answers carry the origin header; web pages are refused.
    res = api->Get("/repo/add");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(api->Get("/status", {{"Host", "evil.example:56001"}})->status, 403);
    EXPECT_EQ(
        api->Post("/service/stop", {{"Origin", "https://evil.example"}}, "{}", "application/json")
            ->status,
        403);

    // An old configuration folder is taken over while nobody is registered.
    EXPECT_ANSWER(api->Post("/migrate", httplib::Params{{"folder", (dir_ / "old").string()}}), 200,
                  (json{{"success", true}}));
    EXPECT_EQ(readFile(dir_ / ".Varnel" / "note.txt"), "migrated");

    const httplib::Params login{
        {"user", "alice"}, {"pass", "pw"}, {"server", "127.0.0.1"}, {"port", server_->Port()}};
    httplib::Params wrong = login;
    wrong.find("pass")->second = "nope";
    res = api->Post("/user/login", wrong);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_TRUE(json::parse(res->body)["error"].get<std::string>().starts_with(
        "Could not login to remote server: "));
    EXPECT_ANSWER(api->Post("/user/login", login), 200, json::object());
    auto token = server_->Token("alice");
    ASSERT_TRUE(token);
    EXPECT_ANSWER(api->Get("/user/key"), 200, (json{{"key", *token}, {"user", "alice"}}));

    // The path comes encoded twice, with ".." and a trailing separator.
    const std::string path = (dir_ / "data" / "sub" / ".." / "").string();
    res = api->Post("/repo/add",
                    httplib::Params{{"name", encode("My docs")}, {"path", encode(path)}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    id = json::parse(res->body)["id"];
    EXPECT_FALSE(id.empty());
    const json registry = json::parse(readFile(dir_ / ".Varnel" / "Files.conf"));
    EXPECT_EQ(registry["repositories"][id], (json{{"Id", id},
                                                  {"Name", "My docs"},
                                                  {"Path", (dir_ / "data").string()},
                                                  {"Status", "Paused"}}));

    EXPECT_ANSWER(api->Post("/repo/resume", httplib::Params{{"id", id}}), 200, json::object());
    EXPECT_ANSWER(api->Get("/repo/uploaded?id=" + id), 200, (json{{"uploaded", 0}}));
    EXPECT_ANSWER(api->Get("/repo/toupload?id=" + id), 200, (json{{"toupload", 0}}));
    EXPECT_ANSWER(api->Get("/lastmods"), 404, (json{{"error", "Repository is not running"}}));

    // The selection is guarded by the configuration's protection hash.
    res = api->Get("/protectionhash");
    ASSERT_TRUE(res);
    EXPECT_TRUE(json::parse(res->body)["hash"].get<std::string>().starts_with("$2b$"));
    EXPECT_ANSWER(api->Get("/repo/greylist/get?id=" + id), 403,
                  (json{{"error", "Wrong password"}}));
    res = api->Post("/repo/greylist/set",
                    httplib::Params{{"id", id}, {"cpass", "s3cret"}, {"path", "{broken"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);

    // No selection yet; then the whole folder, while the server answers
    // slowly enough for the backup to be watched.
    EXPECT_ANSWER(api->Get("/repo/greylist/get?id=" + id + "&cpass=s3cret"), 200,
                  (json{{"greylist", nullptr}}));
    backupserver::Faults slow;
    slow.answerDelay = milliseconds(30);
    server_->SetFaults(slow);
    const json selection{{"name", (dir_ / "data").string()},
                         {"next", nullptr},
                         {"subtree", nullptr},
                         {"scanfolder", true}};
    EXPECT_ANSWER(
        api->Post("/repo/greylist/set",
                  httplib::Params{{"id", id}, {"cpass", "s3cret"}, {"path", selection.dump()}}),
        200, json::object());
    EXPECT_ANSWER(api->Get("/repo/greylist/get?id=" + id + "&cpass=s3cret"), 200,
                  (json{{"greylist", selection}}));

    // The big file's progress shows in "uploads" while the state is Working.
    const std::string big = (dir_ / "data" / "big.bin").string();
    json during;
    ASSERT_TRUE(WaitFor(
        [&] {
          auto r = api->Get("/status");
          if (!r || r->status != 200) return false;
          json st = json::parse(r->body);
          if (st["uploads"].size() != 1 || st["uploads"][0].empty() ||
              st["uploads"][0][0]["path"] != big) {
            return false;
          }
          during = std::move(st);
          return true;
        },
        seconds(30)));
    EXPECT_EQ(during["repos"][0].get<std::string>().find(id + ";My docs;" +
                                                         (dir_ / "data").string() + ";Working;"),
              0u)
        << during;
    EXPECT_EQ(during["uploads"][0][0]["path"], big);
    EXPECT_EQ(during["uploads"][0][0]["size"], kBigSize);
    EXPECT_LE(during["uploads"][0][0]["uploaded"].get<std::int64_t>(), kBigSize);
    EXPECT_EQ(during["user"], "alice");
    server_->SetFaults({});

    // Done: Idle, nothing in flight, the uploads listed newest first.
    json after;
    ASSERT_TRUE(WaitFor(
        [&] {
          auto r = api->Get("/status");
          if (!r || r->status != 200) return false;
          after = json::parse(r->body);
          return after["repos"][0].get<std::string>().find(";Idle;") != std::string::npos &&
                 after["uploads"][0].empty() && !server_->Requests().empty();
        },
        seconds(60)))
        << after;
    res = api->Get("/lastmods?id=" + id);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json mods = json::parse(res->body)["mods"];
    ASSERT_EQ(mods.size(), 3u) << mods;
    std::set<std::string> modPaths;
    for (const json& m : mods) modPaths.insert(m["path"].get<std::string>());
    EXPECT_EQ(modPaths, (std::set<std::string>{(dir_ / "data" / "a.txt").string(),
                                               (dir_ / "data" / "sub" / "b.txt").string(), big}));
    auto repoFiles = server_->Files(id);
    ASSERT_TRUE(repoFiles) << repoFiles.error();
    const stdfs::path restored = dir_ / "restored";
    ASSERT_TRUE(server_->Restore(id, restored.string()));
    for (const char* rel : {"a.txt", "sub/b.txt", "big.bin"}) {
      EXPECT_EQ(readFile(restored / rel), readFile(dir_ / "data" / rel)) << rel;
    }

    // Browsing: the folder, then the drives.
    res = api->Get("/files?path=" + encode(encode((dir_ / "data").string())));
    ASSERT_TRUE(res);
    json files = json::parse(res->body);
    EXPECT_EQ(files["file"]["Name"], "data");
    ASSERT_EQ(files["children"].size(), 3u);
    EXPECT_EQ(files["children"][0],
              (json{{"Name", "a.txt"}, {"IsDir", false}, {"Size", 5}, {"Status", 0}}));
    EXPECT_EQ(files["children"][2]["Name"], "sub");
    EXPECT_EQ(files["children"][2]["Status"], 0);  // "sub" holds a file
    res = api->Get("/roots");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(json::parse(res->body)["roots"].is_array());

    EXPECT_ANSWER(api->Post("/writelogs", httplib::Params{{"msg", "hello from the UI"}}), 200,
                  json::object());
    res = api->Get("/logs");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("INTERFACE: hello from the UI\\n"), std::string::npos);

    // With a user registered nothing is copied any more.
    EXPECT_ANSWER(api->Post("/migrate", httplib::Params{{"folder", (dir_ / "old").string()}}), 500,
                  (json{{"success", false}}));

    // "revozad stop" posts the stop request to the running agent, then
    // ends by itself.
    auto stop = Start({"stop"});
    EXPECT_EQ(stop->WaitExit(seconds(15)), 0);
    EXPECT_EQ(agent->WaitExit(seconds(10)), 0);
  }

  // The first lines come before the log file is open, on standard output.
  const std::string out = readFile(dir_ / "output.txt");
  EXPECT_LT(out.find("Starting daemon"), out.find("Dir = " + dir_.string()));
  EXPECT_NE(out.find("Dir = " + dir_.string()), std::string::npos);
  const std::string log = readFile(dir_ / "revozad.log");
  std::size_t at = 0;
  for (const char* line : {"Starting CREST Server on 127.0.0.1:56001", "Monitoring resource usage",
                           "INTERFACE: hello from the UI"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line;
  }

  // The registry survives: the repository's engine starts again, paused.
  auto agent = Start({"debug"});
  ASSERT_TRUE(WaitServing(seconds(30)));
  EXPECT_ANSWER(Client()->Get("/repo/toupload?id=" + id), 200, (json{{"toupload", 0}}));
  // The selection was kept in the engine's file.
  auto kept = Client()->Get("/repo/greylist/get?id=" + id + "&cpass=s3cret");
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::parse(kept->body)["greylist"]["name"], (dir_ / "data").string());
  const std::string restartLog = readFile(dir_ / "revozad.log").substr(at);
  EXPECT_NE(restartLog.find("Setting status to Paused"), std::string::npos);

  // With a user known at start the agent offers the back tunnel: the backup
  // server reaches the same API through it, and can stop the agent that way.
  ASSERT_TRUE(WaitFor([&] { return server_->Tunnels("alice") > 0; }, seconds(20)));
  EXPECT_FALSE(server_->TunnelKeepAlive("alice"));
  auto reply =
      server_->ReverseTunnel("GET /status HTTP/1.1\r\nHost: 127.0.0.1:56001\r\n\r\n", "alice");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  const auto body = reply->find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(json::parse(reply->substr(body + 4))["user"], "alice") << *reply;
  reply = server_->ReverseTunnel(
      "POST /service/stop HTTP/1.1\r\nHost: 127.0.0.1:56001\r\nContent-Type: "
      "application/json\r\nContent-Length: 2\r\n\r\n{}",
      "alice");
  // The agent ends before its reply can travel back.
  EXPECT_FALSE(reply);
  EXPECT_EQ(agent->WaitExit(seconds(10)), 0);
  EXPECT_TRUE(WaitFor([&] { return server_->Tunnels("alice") == 0; }));
}

TEST_F(RevozadTest, StartedOutsideTheServiceManagerItLogsAndStops) {
  auto agent = Start({"start"});
  EXPECT_EQ(agent->WaitExit(seconds(15)), 0);
  // Nothing started: no log file, the lines went to standard output.
  EXPECT_FALSE(stdfs::exists(dir_ / "revozad.log"));
  const std::string out = readFile(dir_ / "output.txt");
  std::size_t at = 0;
  for (const char* line :
       {"Error running service ", "Service must have finished", "Shutting down"}) {
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << out;
  }
}

}  // namespace
}  // namespace revozad

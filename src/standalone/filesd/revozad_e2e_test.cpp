// The real program, run from a temporary folder (its own folder becomes its
// working folder) against the reference backup server, and driven through
// its API on the fixed port the way the desktop interface drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "standalone/filesd/agent_testing.h"

namespace revozad {
namespace {

namespace stdfs = std::filesystem;
using filesd::Clock;
using filesd::kStartDelay;
using filesd::readFile;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::PercentEncode;
using testutil::WaitFor;

// A file of 32 blocks of the server's block size.
constexpr std::int64_t kBlockSize = 64 * 1024;
constexpr std::int64_t kBigSize = 32 * kBlockSize;

class RevozadTest : public filesd::AgentTest {
 protected:
  RevozadTest() : AgentTest("revozad_e2e_", kBlockSize) {}
};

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
    res = api->Post("/repo/add", httplib::Params{{"name", PercentEncode("My docs")},
                                                 {"path", PercentEncode(path)}});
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
    res = api->Get("/files?path=" + PercentEncode(PercentEncode((dir_ / "data").string())));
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
  // The agent ends about as soon as it has answered: the reply may or may
  // not travel back before the tunnel goes.
  if (reply) {
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
  }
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

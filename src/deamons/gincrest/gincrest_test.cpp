// The control server over HTTP on an ephemeral loopback port, with scripted
// engines and account calls, in a temporary base folder.
#include <crypt.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "conf/config.h"
#include "deamons/gincrest/server.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "testutil/http.h"
#include "testutil/wait.h"

namespace revozad::gincrest {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testutil::WaitFor;

// ---- scripted parts ----

class FakeEngine : public EngineControl {
 public:
  FakeEngine(std::string id, std::string path, std::string installPath, conf::Config config)
      : id(std::move(id)),
        path(std::move(path)),
        installPath(std::move(installPath)),
        config(std::move(config)) {}

  // Marks `ran` and then blocks the calling thread until Stop sets `stopped`. Tests can therefore
  // wait to see that the server really started an engine's run. Because the condition variable
  // checks its predicate under `mu` before sleeping, a Stop that comes before the wait still ends
  // it.
  void Run() override {
    std::unique_lock lock(mu);
    ran = true;
    cv.wait(lock, [&] { return stopped; });
  }
  // Sets the flag under the same lock that Run waits on and wakes every waiter, so a Run blocked
  // in the wait returns.
  void Stop() override {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  // Keeps whatever state the server sets. Tests read it back through Status to see what adding,
  // pausing, resuming and starting decided.
  void SetStatus(const State& s) override {
    std::lock_guard lock(mu);
    status = s;
  }
  // Throws before taking the lock when `throwOnStatus` is set. The 500 test uses this to make a
  // handler fail partway through.
  State GetStatus() const override {
    if (throwOnStatus) throw std::runtime_error("engine broke");
    std::lock_guard lock(mu);
    return status;
  }
  // Net status and the upload count come straight from the scripted fields. `net` shows up in the
  // status answer as its two text fields, for example "Connected;1234".
  NetStatus GetNetStatus() const override { return net; }
  std::int64_t GetToUpload() const override { return toUpload; }
  // When `offersProgress` is false, both progress calls fail with ErrNotAvailable. The server
  // answers that with 503 and the error "not available".
  Result<std::vector<UploadDescriptor>> GetUploads() const override {
    if (!offersProgress) return Unexpected(ErrNotAvailable());
    return uploads;
  }
  Result<std::vector<FolderModification>> GetLastMods() const override {
    if (!offersProgress) return Unexpected(ErrNotAvailable());
    return mods;
  }
  // Holds the shared tree as given and reports no failure. A null tree is stored like any other.
  Error SetGreylist(std::shared_ptr<const greylist::GreyList> tree) override {
    std::lock_guard lock(mu);
    greylist = std::move(tree);
    return {};
  }
  // Hands out a fresh copy through Clone. When nothing was set it returns a successful null
  // pointer, which the endpoint answers as "greylist": null.
  Result<std::unique_ptr<greylist::GreyList>> GetGreylist() const override {
    std::lock_guard lock(mu);
    if (!greylist) return nullptr;
    return greylist->Clone();
  }
  // Test-side reader of the same state as GetStatus, but it never throws. Tests can check the
  // state even with `throwOnStatus` on.
  State Status() const {
    std::lock_guard lock(mu);
    return status;
  }

  // Fixed at construction to what the factory received: the repository id, the cleaned path, the
  // installation folder and the configuration. The tests compare these with what the server should
  // have passed.
  const std::string id, path, installPath;
  const conf::Config config;
  // Copied from Engines when the factory builds the engine, so changing Engines later affects only
  // engines made afterwards.
  bool offersProgress = true;
  bool throwOnStatus = false;
  NetStatus net{"Connected", 1234};
  std::int64_t toUpload = 0;
  std::vector<UploadDescriptor> uploads;
  std::vector<FolderModification> mods;

  // Guards `status`, `greylist`, `ran` and `stopped`. It is mutable so that the const getters can
  // lock it.
  mutable std::mutex mu;
  std::condition_variable cv;
  State status;
  std::shared_ptr<const greylist::GreyList> greylist;  // none: no selection
  bool ran = false, stopped = false;
};

// The engines a server made, by repository.
struct Engines {
  // The returned factory captures `this`, so this Engines must outlive every server that uses it.
  // The fixture declares `engines_` before `server_`, so the server is destroyed first. The map
  // keeps a raw pointer while the server owns the engine through the returned unique_ptr. A second
  // engine with the same id replaces the map entry.
  EngineFactory Factory() {
    return [this](const std::string& id, const std::string& path, const std::string& install,
                  conf::Config config) -> std::unique_ptr<EngineControl> {
      auto e = std::make_unique<FakeEngine>(id, path, install, std::move(config));
      e->offersProgress = offersProgress;
      std::lock_guard lock(mu);
      made[id] = e.get();
      return e;
    };
  }
  // Answers nullptr for an id no engine was made for, such as a repository whose start failed.
  FakeEngine* Get(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = made.find(id);
    return it == made.end() ? nullptr : it->second;
  }
  std::mutex mu;
  std::map<std::string, FakeEngine*> made;
  bool offersProgress = true;
};

// Yields empty text when the file cannot be read, so a missing file fails the comparison instead
// of stopping the test.
std::string readFile(const stdfs::path& p) {
  auto text = platform::ReadWholeFile(p.string());
  return text ? *text : std::string();
}

// Builds a bcrypt hash with libcrypt: a "$2b$" salt of cost 4, with random bytes from the library
// itself (null input of length 0). It returns empty text when hashing fails, and that empty text
// would then be stored as the protection hash.
std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  return h ? h : "";
}

using testutil::PercentEncode;

// Uses lstat, so a symbolic link reports its own size rather than its target's. Folder sizes
// depend on the filesystem, so the browsing tests compute expected sizes with this rather than
// writing numbers.
std::int64_t lstatSize(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_size;
}

// True when any cached log line contains `text`. It is false when the cache is off and GetCache
// yields nothing.
bool cacheHas(std::string_view text) {
  auto lines = log::GetCache();
  if (!lines) return false;
  return std::any_of(lines->begin(), lines->end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// ---- the fixture: one server in a temporary folder ----

class ServerTest : public ::testing::Test {
 protected:
  // Resets logging, then makes a folder named after the process id and the test name, so
  // concurrent runs and separate tests never share one. Leftovers from an earlier run are removed
  // first. The base folder itself is not created here; the first-start test relies on the server
  // making it. A loopback listener on an ephemeral port provides the port given to the server as
  // its companion port.
  void SetUp() override {
    log::testing::Reset();
    dir_ = stdfs::temp_directory_path() /
           ("gincrest_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    base_ = dir_ / ".Varnel";
    auto listener = platform::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener) << listener.error();
    companion_ = std::move(*listener);
  }

  // Stops the server and joins its thread before closing the listener and deleting the folder, so
  // no server code still touches either.
  void TearDown() override {
    StopServer();
    companion_->Close();
    stdfs::remove_all(dir_);
    log::testing::Reset();
  }

  // Port 0 lets the system choose a free port, which the server then reports through Port(). The
  // 50 ms stopWait is what the stop test measures the answer's delay against. The scripted login
  // refuses the password "bad" and otherwise returns `loginConfig_` with "CERT <user>" and "KEY
  // <user>". Repository creation refuses the name "refused" and otherwise numbers ids by how many
  // were created: "repo-1", "repo-2" and so on. exitProcess only sets a flag.
  Options MakeOptions() {
    Options o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.companionHost = "127.0.0.1";
    o.companionPort = companion_->Port();
    o.baseFolder = base_.string();
    o.timing.stopWait = std::chrono::milliseconds(50);
    o.newEngine = engines_.Factory();
    o.login = [this](const std::string& user, const std::string& pass, const std::string& server,
                     const std::string& port) -> Result<filesutils::LoginResult> {
      logins_.push_back(user + "@" + server + ":" + port);
      if (pass == "bad") return Unexpected(Error::New("Login error code 2"));
      return filesutils::LoginResult{loginConfig_, "CERT " + user, "KEY " + user};
    };
    o.newRepository = [this](const std::string& name, const std::string& installPath,
                             const conf::Config& config) -> Result<std::string> {
      if (name == "refused") return Unexpected(Error::New("Error creating repository: 8"));
      created_.push_back(name + "|" + installPath + "|" + config.AuthToken);
      return "repo-" + std::to_string(created_.size());
    };
    o.roots = [this] { return roots_; };
    o.exitProcess = [this] { exited_ = true; };
    return o;
  }

  // Starts the server task and waits until it listens.
  void StartServer() { StartServer(MakeOptions()); }
  // Runs the server on its own thread and keeps the Error that Run returns in `fatal_`. Nonzero
  // Port() is taken as the sign that the server listens. Turning off the client's URL encoding
  // lets query strings written in a test reach the server exactly as written, for example the
  // doubly encoded paths.
  void StartServer(Options o) {
    server_ = std::make_unique<CRestServer>(std::move(o));
    task_ = std::thread([this] { fatal_ = server_->Run(); });
    ASSERT_TRUE(WaitFor([&] { return server_->Port() != 0; }));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    client_->set_url_encode(false);
  }

  // Does nothing when no server exists, so TearDown can call it after a test already stopped the
  // server. Stop comes before the join and the join before the reset, so the thread never runs on
  // a destroyed server.
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    if (task_.joinable()) task_.join();
    server_.reset();
  }

  // The installation configuration as a login leaves it.
  void WriteUserConfig(const std::string& user, conf::Config config) {
    // Writes the per-user configuration that a login would leave. StoreConfigInPath returns an
    // Error that is false on success. Tests call this after logging in to change the service
    // status or the protection hash the server reads.
    stdfs::create_directories(base_ / user);
    ASSERT_FALSE(conf::StoreConfigInPath(config, (base_ / user / "Files.conf").string()));
  }

  // Sends `form` as a URL-encoded body.
  httplib::Result Post(const std::string& path, const httplib::Params& form) {
    return client_->Post(path.c_str(), form);
  }
  httplib::Result Get(const std::string& target) { return client_->Get(target.c_str()); }

  // Logs "alice" in through the endpoint.
  void Login() {
    // After this, the login lambda has returned `loginConfig_`, so the stored token is "token-1"
    // and the install folder is base_/alice.
    auto res = Post("/user/login",
                    {{"user", "alice"}, {"pass", "pw"}, {"server", "10.0.0.1"}, {"port", "7000"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  stdfs::path dir_, base_;
  std::unique_ptr<platform::Listener> companion_;
  Engines engines_;
  // Its token is what repository creation records and what /user/key answers after a login.
  conf::Config loginConfig_ = [] {
    conf::Config c;
    c.AuthToken = "token-1";
    c.ServerIP = "10.0.0.2";
    return c;
  }();
  std::vector<std::string> logins_, created_;
  // Setting this to nullopt makes the roots call report that the roots are unknown.
  std::optional<std::vector<std::string>> roots_ = std::vector<std::string>{"/", "/data"};
  // Atomic because the server's thread sets it while the test thread polls it.
  std::atomic<bool> exited_{false};

  std::unique_ptr<CRestServer> server_;
  std::thread task_;
  // Written by the server thread and meaningful only after `task_` is joined.
  Error fatal_;
  std::unique_ptr<httplib::Client> client_;
};

// Asserts the status and the JSON body of an answer.
#define EXPECT_ANSWER(res, code, expected)                                              \
  do {                                                                                  \
    auto&& r_ = (res);                                                                  \
    ASSERT_TRUE(r_) << "no answer";                                                     \
    EXPECT_EQ(r_->status, code) << r_->body;                                            \
    EXPECT_EQ(r_->get_header_value("Content-Type"), "application/json; charset=utf-8"); \
    EXPECT_EQ(json::parse(r_->body, nullptr, false), expected) << r_->body;             \
  } while (0)

// ---- start, routes and the safety rules ----

TEST_F(ServerTest, FirstStartCreatesTheBaseFolderAndAnswersAnEmptyStatus) {
  // The base folder must exist with exactly the owner's permissions (mode 0700). With no user and
  // no repositories, every field of the status answer is empty. Successful answers carry no
  // cross-origin header.
  StartServer();
  EXPECT_TRUE(stdfs::is_directory(base_));
  EXPECT_EQ(stdfs::status(base_).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_TRUE(server_->Registry().Data().FirstStart);

  auto res = Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"repos":[],"service_status":"","uploads":[],"user":""})");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_ANSWER(Post("/ui/whois", {}), 200, (json{{"result", "OK"}}));
}

// setup is called directly, without Run and without HTTP. An existing ".init" marker keeps the
// server from setting FirstStart, so the flag stays false.
TEST_F(ServerTest, TheInitMarkerLeavesFirstStartAsStored) {
  stdfs::create_directories(base_);
  std::ofstream(base_ / ".init");
  server_ = std::make_unique<CRestServer>(MakeOptions());
  ASSERT_FALSE(server_->setup());
  EXPECT_FALSE(server_->Registry().Data().FirstStart);
}

// Unknown paths, a GET to a POST route, a POST to a GET route and a HEAD request all get 404 with
// the "*" cross-origin header. A HEAD answer has no body, so the body checks are skipped for it.
TEST_F(ServerTest, UnknownRoutesAndMethodsAnswerThePlainNotFound) {
  StartServer();
  std::vector<httplib::Result> answers;
  answers.push_back(Get("/nope"));
  answers.push_back(Get("/repo/add"));
  answers.push_back(Post("/status", {}));
  answers.push_back(client_->Head("/status"));
  for (const httplib::Result& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    if (res->body.empty()) continue;  // HEAD
    EXPECT_EQ(res->body, "404 page not found");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  }
}

TEST_F(ServerTest, RequestsFromWebPagesAreRefused) {
  StartServer();
  struct Case {
    std::string header, value;
    int status;
  };
  const Case cases[] = {
      {"Host", "evil.example", 403},
      {"Host", "evil.example:56001", 403},
      {"Host", "127.0.0.1.evil.example", 403},
      {"Host", "localhost:56001", 200},
      {"Host", "LOCALHOST", 200},
      {"Host", "[::1]:56001", 200},
      {"Origin", "https://evil.example", 403},
      {"Origin", "null", 403},
      {"Origin", "http://localhost.evil.example", 403},
      {"Origin", "http://127.0.0.1:3000", 200},
  };
  for (const Case& c : cases) {
    auto res = client_->Get("/status", httplib::Headers{{c.header, c.value}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.header << ": " << c.value;
    if (c.status == 403) {
      EXPECT_TRUE(json::parse(res->body).contains("error"));
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
  }
  // A cross-site form post to the stop endpoint does nothing.
  auto res = client_->Post("/service/stop", httplib::Headers{{"Origin", "https://evil.example"}},
                           "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(exited_);
}

// Once the status handler throws, /status answers 500 with an empty body and the exception text
// goes to the log. The whois check afterwards shows the server still serves.
TEST_F(ServerTest, AFailureInsideAHandlerAnswers500WithoutBodyAndServingGoesOn) {
  StartServer();
  Login();
  ASSERT_EQ(Post("/repo/add", {{"name", "docs"}, {"path", "/data"}})->status, 200);
  engines_.Get("repo-1")->throwOnStatus = true;
  auto res = Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_TRUE(cacheHas("engine broke"));
  EXPECT_ANSWER(Post("/ui/whois", {}), 200, (json{{"result", "OK"}}));
}

// ---- login and key ----

TEST_F(ServerTest, LoginChecksItsFieldsInOrderBeforeAnyNetwork) {
  // The fields are checked in order: user, server, port, then whether the user name works as a
  // single folder name. Names with a separator, "..", or only whitespace are refused. None of
  // these cases reaches the login call or writes the registry.
  StartServer();
  struct Case {
    httplib::Params form;
    std::string error;
  };
  const Case cases[] = {
      {{{"server", "s"}, {"port", "1"}}, "Empty user"},
      {{{"user", "u"}, {"port", "1"}}, "Empty server"},
      {{{"user", "u"}, {"server", "s"}}, "Empty port"},
      {{{"user", "../x"}, {"server", "s"}, {"port", "1"}},
       "Invalid user: the user name must be usable as a folder name"},
      {{{"user", ".."}, {"server", "s"}, {"port", "1"}},
       "Invalid user: the user name must be usable as a folder name"},
      {{{"user", " \t"}, {"server", "s"}, {"port", "1"}},
       "Invalid user: the user name must be usable as a folder name"},
  };
  for (const Case& c : cases) {
    EXPECT_ANSWER(Post("/user/login", c.form), 400, (json{{"error", c.error}}));
  }
  EXPECT_TRUE(logins_.empty());
  EXPECT_FALSE(stdfs::exists(base_ / "Files.conf"));
}

// The remote error text is kept after a fixed prefix, and no user name is stored.
TEST_F(ServerTest, RefusedLoginAnswers403AndRegistersNobody) {
  StartServer();
  EXPECT_ANSWER(
      Post("/user/login", {{"user", "alice"}, {"pass", "bad"}, {"server", "h"}, {"port", "1"}}),
      403, (json{{"error", "Could not login to remote server: Login error code 2"}}));
  EXPECT_EQ(server_->Registry().Username(), "");
}

// Before any login, /user/key fails with 404 because the user configuration cannot be loaded.
TEST_F(ServerTest, LoginStoresUserCertificateKeyAndConfiguration) {
  StartServer();
  auto before = Get("/user/key");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);
  EXPECT_TRUE(
      json::parse(before->body)["error"].get<std::string>().starts_with("Could not load config: "));

  // An empty password goes to the server like any other.
  EXPECT_ANSWER(Post("/user/login",
                     {{"user", "alice"}, {"pass", ""}, {"server", "10.0.0.1"}, {"port", "7000"}}),
                200, json::object());
  EXPECT_EQ(logins_, std::vector<std::string>{"alice@10.0.0.1:7000"});

  // The certificate, the key and both configuration files end up readable and writable by the
  // owner only (mode 0600).
  const stdfs::path user = base_ / "alice";
  EXPECT_EQ(readFile(user / "cert.pem"), "CERT alice");
  EXPECT_EQ(readFile(user / "key.pem"), "KEY alice");
  for (const char* f : {"cert.pem", "key.pem", "Files.conf"}) {
    EXPECT_EQ(stdfs::status(user / f).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write)
        << f;
  }
  EXPECT_EQ(stdfs::status(base_ / "Files.conf").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The registry is written with its keys in a fixed order. "first" is true because this is the
  // server's first start.
  EXPECT_EQ(readFile(base_ / "Files.conf"),
            R"({"username":"alice","user":{"serverIp":"10.0.0.1","serverPort":"7000"},)"
            R"("repositories":{},"first":true})");
  // The key answered is the token from the user configuration that the login stored.
  EXPECT_ANSWER(Get("/user/key"), 200, (json{{"key", "token-1"}, {"user", "alice"}}));
}

// A non-empty folder at the registry's path makes saving fail. The request then ends with 500, an
// empty body and the logged message.
TEST_F(ServerTest, ARegistryThatCannotBeSavedEndsTheRequestWith500WithoutBody) {
  // A folder in the registry's place cannot be replaced by the new file.
  stdfs::create_directories(base_ / "Files.conf" / "blocker");
  StartServer();
  auto res =
      Post("/user/login", {{"user", "alice"}, {"pass", "pw"}, {"server", "h"}, {"port", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  EXPECT_TRUE(cacheHas("Could not save config file."));
  EXPECT_ANSWER(Post("/ui/whois", {}), 200, (json{{"result", "OK"}}));
}

// ---- repositories ----

TEST_F(ServerTest, AddDecodesTwiceCleansThePathAndStartsThePausedEngine) {
  // The handler decodes each value once more after the form decoding. The name becomes "My+Docs
  // é", and the path becomes "/data/a/../b/", which CleanPath turns into "/data/b". The engine is
  // built with the user's install folder and token, set to "Paused", and then run. The registry
  // stores the same status.
  StartServer();
  Login();
  // What the interface sends: values encoded once more than the form needs.
  EXPECT_ANSWER(
      Post("/repo/add", {{"name", "My%2BDocs%20%C3%A9"}, {"path", "%2Fdata%2Fa%2F..%2Fb%2F"}}), 200,
      (json{{"id", "repo-1"}}));
  EXPECT_EQ(created_, std::vector<std::string>{"My+Docs \xC3\xA9|" + (base_ / "alice").string() +
                                               "|token-1"});
  FakeEngine* engine = engines_.Get("repo-1");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->path, "/data/b");
  EXPECT_EQ(engine->installPath, (base_ / "alice").string());
  EXPECT_EQ(engine->config.AuthToken, "token-1");
  EXPECT_EQ(engine->Status(), "Paused");
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(engine->mu);
    return engine->ran;
  }));
  EXPECT_EQ(server_->Registry().getRepositories(),
            (std::vector<ConfigRepository>{{"repo-1", "My+Docs \xC3\xA9", "/data/b", "Paused"}}));

  // A plus sign encoded only once is a space by the second decoding.
  ASSERT_EQ(Post("/repo/add", {{"name", "a+b"}, {"path", "/x"}})->status, 200);
  EXPECT_EQ(server_->Registry().Data().Repos.at("repo-2").Name, "a b");
}

// Checked in this order: name present, path present, path decodable, name valid UTF-8. All four
// fail with 400 even before any login. With valid fields but no login, loading the configuration
// fails with 500.
TEST_F(ServerTest, AddFailuresAnswerTheirStep) {
  StartServer();
  EXPECT_ANSWER(Post("/repo/add", {{"path", "/x"}}), 400, (json{{"error", "Empty name"}}));
  EXPECT_ANSWER(Post("/repo/add", {{"name", "n"}}), 400, (json{{"error", "Empty path"}}));
  EXPECT_ANSWER(Post("/repo/add", {{"name", "n"}, {"path", "%zz"}}), 400,
                (json{{"error", "Could not decode path: invalid URL escape \"%zz\""}}));
  EXPECT_ANSWER(Post("/repo/add", {{"name", "%FF"}, {"path", "/x"}}), 400,
                (json{{"error", "Could not decode name: not UTF-8"}}));

  auto noConfig = Post("/repo/add", {{"name", "n"}, {"path", "/x"}});
  ASSERT_TRUE(noConfig);
  EXPECT_EQ(noConfig->status, 500);
  EXPECT_TRUE(json::parse(noConfig->body)["error"].get<std::string>().starts_with(
      "Could not load config: "));

  // A refused creation answers 500 and leaves nothing registered.
  Login();
  EXPECT_ANSWER(Post("/repo/add", {{"name", "refused"}, {"path", "/x"}}), 500,
                (json{{"error", "Could not create new repository: Error creating repository: 8"}}));
  EXPECT_TRUE(server_->Registry().getRepositories().empty());
}

TEST_F(ServerTest, PauseAndResumeChangeTheEngineAndStorePaused) {
  StartServer();
  Login();
  ASSERT_EQ(Post("/repo/add", {{"name", "docs"}, {"path", "/data"}})->status, 200);
  FakeEngine* engine = engines_.Get("repo-1");

  // Resuming sets the engine to "Idle", while the registry entry keeps "Paused".
  EXPECT_ANSWER(Post("/repo/resume", {{"id", "repo-1"}}), 200, json::object());
  EXPECT_EQ(engine->Status(), "Idle");
  EXPECT_EQ(server_->Registry().Data().Repos.at("repo-1").Status, "Paused");
  EXPECT_ANSWER(Post("/repo/pause", {{"id", "repo-1"}}), 200, json::object());
  EXPECT_EQ(engine->Status(), "Paused");

  // The server's pause order wins over the user's resume, quietly.
  conf::Config paused = loginConfig_;
  paused.ServiceStatus = "Paused by the server";
  WriteUserConfig("alice", paused);
  // With the user configuration's service status set to "Paused by the server", a resume still
  // answers 200. The engine stays paused and only the log tells why.
  EXPECT_ANSWER(Post("/repo/resume", {{"id", "repo-1"}}), 200, json::object());
  EXPECT_EQ(engine->Status(), "Paused");
  EXPECT_TRUE(cacheHas("Not resuming because of serviceStatus"));

  for (const char* path : {"/repo/pause", "/repo/resume"}) {
    EXPECT_ANSWER(Post(path, {}), 400, (json{{"error", "Empty id"}}));
  }
  // An id with no running engine fails for both pause and resume with 500 and the engine error
  // text.
  EXPECT_ANSWER(Post("/repo/pause", {{"id", "nope"}}), 500,
                (json{{"error", "Could not pause repository: Client was not running"}}));
  EXPECT_ANSWER(Post("/repo/resume", {{"id", "nope"}}), 500,
                (json{{"error", "Could not resume repository: Client was not running"}}));

  // Running but not registered.
  ASSERT_FALSE(server_->startRepo("ghost", "/g", "Idle"));
  EXPECT_ANSWER(Post("/repo/pause", {{"id", "ghost"}}), 500,
                (json{{"error", "Could not set state PAUSED for repository"}}));
  EXPECT_EQ(server_->startRepo("ghost", "/g", "Idle").Message(), "Client was already registered");
}

// Fields come only from the body: the query id of a POST is ignored, so the id counts as empty.
TEST_F(ServerTest, PostFieldsComeFromTheFormInTheBodyOnly) {
  StartServer();
  // Not from the query of a POST.
  auto res = client_->Post("/repo/pause?id=x", "", "application/x-www-form-urlencoded");
  EXPECT_ANSWER(std::move(res), 400, (json{{"error", "Empty id"}}));
  // URL-encoded with a charset, and multipart (file parts are not fields).
  EXPECT_ANSWER(client_->Post("/writelogs", "msg=first+form%21",
                              "application/x-www-form-urlencoded; charset=UTF-8"),
                200, json::object());
  // In multipart bodies, only parts without a file name count as fields, so the "a file" part is
  // never logged.
  EXPECT_ANSWER(
      client_->Post("/writelogs",
                    httplib::MultipartFormDataItems{{"msg", "a file", "f.txt", "text/plain"},
                                                    {"msg", "second form", "", ""}}),
      200, json::object());
  EXPECT_TRUE(cacheHas("INTERFACE: first form!\n"));
  EXPECT_TRUE(cacheHas("INTERFACE: second form\n"));
  EXPECT_FALSE(cacheHas("INTERFACE: a file"));
}

TEST_F(ServerTest, TheRegistrySurvivesARestartAndEnginesStartWithTheirStoredStatus) {
  // Registry keys are matched without regard to letter case ("USERNAME", "Id" and "id"), and the
  // unknown key "x" is ignored.
  stdfs::create_directories(base_);
  {
    std::ofstream(base_ / "Files.conf")
        << R"({"USERNAME":"alice","user":{"serverIp":"h","serverPort":"1"},"repositories":{)"
           R"("r1":{"Id":"r1","Name":"one","Path":"/one","Status":"Paused"},)"
           R"("r2":{"id":"r2","name":"two","path":"/two","status":"Idle"}},"first":false,"x":1})";
  }
  WriteUserConfig("alice", loginConfig_);
  server_ = std::make_unique<CRestServer>(MakeOptions());
  // setup starts each stored repository with its stored path and status.
  ASSERT_FALSE(server_->setup());
  EXPECT_EQ(server_->Registry().Username(), "alice");
  EXPECT_EQ(engines_.Get("r1")->Status(), "Paused");
  EXPECT_EQ(engines_.Get("r1")->path, "/one");
  EXPECT_EQ(engines_.Get("r2")->Status(), "Idle");
  // A second set-up leaves the running engines alone.
  FakeEngine* first = engines_.Get("r1");
  // A second setup tries each start again. Every attempt fails as already registered and is
  // logged, and the engines made first stay in place.
  ASSERT_FALSE(server_->setup());
  EXPECT_EQ(engines_.Get("r1"), first);
  EXPECT_TRUE(cacheHas("Failed starting repository: Client was already registered"));
}

TEST_F(ServerTest, SetupSurvivesBadRegistriesAndMissingUserFolders) {
  stdfs::create_directories(base_);
  // Unparsable JSON leaves an empty registry and a log line, and setup still succeeds.
  std::ofstream(base_ / "Files.conf") << "{not json";
  server_ = std::make_unique<CRestServer>(MakeOptions());
  ASSERT_FALSE(server_->setup());
  EXPECT_EQ(server_->Registry().Data().Repos.size(), 0u);
  EXPECT_TRUE(cacheHas("Using empty config. Error unmarshalling the stored one: "));

  // The user's folder is made again; without its configuration nothing starts.
  std::ofstream(base_ / "Files.conf", std::ios::trunc)
      << R"({"username":"bob","repositories":{"r1":{"Id":"r1","Path":"/one","Status":"Idle"}}})";
  ASSERT_FALSE(server_->setup());
  EXPECT_TRUE(stdfs::is_directory(base_ / "bob"));
  EXPECT_EQ(engines_.Get("r1"), nullptr);
  EXPECT_TRUE(cacheHas("Failed starting repository: Error reading configuration file"));

  // A stored user name that is not one folder name is not used as one.
  std::ofstream(base_ / "Files.conf", std::ios::trunc) << R"({"username":"../../etc"})";
  ASSERT_FALSE(server_->setup());
  EXPECT_EQ(server_->Registry().UserFolder(), "");
  EXPECT_FALSE(stdfs::exists(dir_ / "etc"));
}

// ---- status and progress ----

TEST_F(ServerTest, StatusListsRunningAndStoppedRepositoriesWithTheirUploads) {
  // Each repository appears as "id;name;path;status;net state;net number". A registered repository
  // without an engine shows an empty net state and 0. "uploads" holds one list per repository, in
  // the same order, and that list is empty when no engine runs. The service status comes from the
  // user configuration.
  StartServer();
  Login();
  ASSERT_EQ(Post("/repo/add", {{"name", "docs"}, {"path", "/data"}})->status, 200);
  FakeEngine* engine = engines_.Get("repo-1");
  engine->SetStatus("Working");
  engine->uploads = {{"/data/big.bin", 4096, 10000}};
  // Registered, but its engine never started.
  ASSERT_FALSE(server_->Registry().addRepo("repo-9", "old", "/old", "Paused"));
  conf::Config config = loginConfig_;
  config.ServiceStatus = "Paused by the server";
  WriteUserConfig("alice", config);

  auto res = Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            R"({"repos":["repo-1;docs;/data;Working;Connected;1234","repo-9;old;/old;Paused;;0"],)"
            R"("service_status":"Paused by the server",)"
            R"("uploads":[[{"path":"/data/big.bin","size":10000,"uploaded":4096}],[]],)"
            R"("user":"alice"})");
}

TEST_F(ServerTest, ProgressEndpointsAnswerPerRepository) {
  StartServer();
  Login();
  ASSERT_EQ(Post("/repo/add", {{"name", "docs"}, {"path", "/data"}})->status, 200);
  FakeEngine* engine = engines_.Get("repo-1");
  engine->toUpload = 60;
  engine->mods = {{"/data/b", 20, "10:01 02 Jan 2024"}, {"/data/a", 10, "10:00 02 Jan 2024"}};

  const json notRunning{{"error", "Repository is not running"}};
  // The engine's upload list is empty, so the uploaded total is 0.
  EXPECT_ANSWER(Get("/repo/uploaded?id=repo-1"), 200, (json{{"uploaded", 0}}));
  // A missing or empty id answers 400, and an id with no engine answers 404.
  EXPECT_ANSWER(Get("/repo/uploaded"), 400, (json{{"error", "Empty id"}}));
  EXPECT_ANSWER(Get("/repo/uploaded?id=nope"), 404, notRunning);
  EXPECT_ANSWER(Get("/repo/toupload?id=repo-1"), 200, (json{{"toupload", 60}}));
  EXPECT_ANSWER(Get("/repo/toupload?id="), 400, (json{{"error", "Empty id"}}));
  EXPECT_ANSWER(Get("/repo/toupload?id=nope"), 404, notRunning);
  EXPECT_ANSWER(Get("/lastmods?id=repo-1"), 200,
                (json{{"mods",
                       {{{"path", "/data/b"}, {"size", 20}, {"date", "10:01 02 Jan 2024"}},
                        {{"path", "/data/a"}, {"size", 10}, {"date", "10:00 02 Jan 2024"}}}}}));
  // Unlike the other two endpoints, /lastmods without an id answers 404 rather than "Empty id".
  // The modifications keep the order the engine gives.
  EXPECT_ANSWER(Get("/lastmods"), 404, notRunning);
}

TEST_F(ServerTest, EngineCallsNotOfferedAnswer503) {
  // Must be set before the add, because the factory copies it into each engine as it builds it.
  engines_.offersProgress = false;
  StartServer();
  Login();
  ASSERT_EQ(Post("/repo/add", {{"name", "docs"}, {"path", "/data"}})->status, 200);
  const json unavailable{{"error", "not available"}};
  EXPECT_ANSWER(Get("/status"), 503, unavailable);
  EXPECT_ANSWER(Get("/lastmods?id=repo-1"), 503, unavailable);
}

// ---- selection ----

TEST_F(ServerTest, GreylistEndpointsCheckThePasswordThenTheEngine) {
  // The password is compared with the bcrypt hash stored in the user configuration.
  StartServer();
  Login();
  ASSERT_EQ(Post("/repo/add", {{"name", "docs"}, {"path", "/data"}})->status, 200);
  conf::Config config = loginConfig_;
  config.CPassword = bcryptHash("s3cret");
  WriteUserConfig("alice", config);

  const std::string tree =
      R"({"name":"/data","next":null,"scanfolder":false,"subtree":)"
      R"({"name":"a","subtree":{"name":"x","scanfolder":true},"next":{"Name":"b","ScanFolder":true}}})";
  const json wrong{{"error", "Wrong password"}};
  // A missing or wrong password answers 403 before the engine is looked up, so an unknown id with
  // a bad password still gets 403. The comparison is case-sensitive: "S3cret" is refused.
  EXPECT_ANSWER(Get("/repo/greylist/get?id=repo-1"), 403, wrong);
  EXPECT_ANSWER(Get("/repo/greylist/get?id=nope&cpass=bad"), 403, wrong);  // before the engine
  EXPECT_ANSWER(Post("/repo/greylist/set", {{"id", "repo-1"}, {"cpass", "S3cret"}, {"path", tree}}),
                403, wrong);
  EXPECT_ANSWER(Get("/repo/greylist/get?id=repo-1&cpass=s3cret"), 200,
                (json{{"greylist", nullptr}}));
  EXPECT_ANSWER(Get("/repo/greylist/get?id=nope&cpass=s3cret"), 404,
                (json{{"error", "Repository is not running"}}));
  EXPECT_ANSWER(Get("/repo/greylist/get?cpass=s3cret"), 400, (json{{"error", "Empty id"}}));

  // The tree is parsed with keys in any letter case and with missing keys allowed. It is logged
  // one node per line, indented by one tab per level below the root.
  EXPECT_ANSWER(Post("/repo/greylist/set", {{"id", "repo-1"}, {"cpass", "s3cret"}, {"path", tree}}),
                200, json::object());
  EXPECT_TRUE(cacheHas("SetGreyList /data (false)\n\ta (false)\n\t\tx (true)\n\tb (true)\n"));
  // Read back in the engine's form: lower-case keys, every key present.
  EXPECT_ANSWER(
      Get("/repo/greylist/get?id=repo-1&cpass=s3cret"), 200,
      (json{{"greylist",
             json::parse(R"({"name":"/data","next":null,"scanfolder":false,"subtree":{"name":"a",)"
                         R"("scanfolder":false,"subtree":{"name":"x","next":null,"subtree":null,)"
                         R"("scanfolder":true},"next":{"name":"b","next":null,"subtree":null,)"
                         R"("scanfolder":true}}})")}}));

  // Unparsable text, a non-object, a wrongly typed name and empty text all answer 400 with the
  // parse error after a fixed prefix.
  for (const char* bad : {"{", "[1]", R"({"name":5})", ""}) {
    auto res = Post("/repo/greylist/set", {{"id", "repo-1"}, {"cpass", "s3cret"}, {"path", bad}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_TRUE(json::parse(res->body)["error"].get<std::string>().starts_with(
        "Request did not contain a valid JSON: "))
        << res->body;
  }
}

// With no protection hash in the user configuration, the hash endpoint answers empty text and any
// password passes.
TEST_F(ServerTest, WithoutAProtectionHashAnyPasswordPasses) {
  StartServer();
  Login();
  ASSERT_EQ(Post("/repo/add", {{"name", "docs"}, {"path", "/data"}})->status, 200);
  EXPECT_ANSWER(Get("/protectionhash"), 200, (json{{"hash", ""}}));
  EXPECT_ANSWER(Get("/repo/greylist/get?id=repo-1&cpass=anything"), 200,
                (json{{"greylist", nullptr}}));
}

// ---- browsing ----

TEST_F(ServerTest, FilesListsAFolderWithBrowseStatuses) {
  // A folder name with a space checks that decoding keeps spaces. The symbolic link points at a
  // folder but is reported as not a folder, with its own size.
  const stdfs::path root = dir_ / "browse me";
  stdfs::create_directories(root / "empty");
  stdfs::create_directories(root / "full");
  std::ofstream(root / "full" / "f") << "x";
  std::ofstream(root / "file.txt") << "hello";
  stdfs::create_symlink(root / "full", root / "link");
  StartServer();

  // The path is encoded twice, as the interface sends it.
  EXPECT_ANSWER(
      Get("/files?path=" + PercentEncode(PercentEncode(root.string()))), 200,
      (json{
          {"children",
           {{{"Name", "empty"},
             {"IsDir", true},
             {"Size", lstatSize(root / "empty")},
             {"Status", 1}},
            {{"Name", "file.txt"}, {"IsDir", false}, {"Size", 5}, {"Status", 0}},
            {{"Name", "full"}, {"IsDir", true}, {"Size", lstatSize(root / "full")}, {"Status", 0}},
            {{"Name", "link"},
             {"IsDir", false},
             {"Size", lstatSize(root / "link")},
             {"Status", 2}}}},
          {"file",
           {{"Name", "browse me"}, {"IsDir", true}, {"Size", lstatSize(root)}, {"Status", 0}}}}));

  // Encoded only once, the path decodes to plain text in the query, and the second decoding leaves
  // it unchanged.
  EXPECT_ANSWER(Get("/files?path=" + PercentEncode((root / "empty").string())), 200,
                (json{{"children", json::array()},
                      {"file",
                       {{"Name", "empty"},
                        {"IsDir", true},
                        {"Size", lstatSize(root / "empty")},
                        {"Status", 1}}}}));
  EXPECT_ANSWER(Get("/files?path="), 400, (json{{"error", "Empty path"}}));
}

TEST_F(ServerTest, FilesReportsFailuresInsideA200Answer) {
  const stdfs::path root = dir_ / "b";
  stdfs::create_directories(root);
  std::ofstream(root / "file.txt") << "hello";
  StartServer();

  // A missing path still answers 200, with an error text and no children. The entry takes its name
  // from the last component, size 0 and status 4.
  auto missing = Get("/files?path=" + (root / "gone").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 200);
  json body = json::parse(missing->body);
  EXPECT_EQ(body["children"], json::array());
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_EQ(body["file"], (json{{"Name", "gone"}, {"IsDir", false}, {"Size", 0}, {"Status", 4}}));

  // A file cannot be listed: what it is stays, with status 4.
  body = json::parse(Get("/files?path=" + (root / "file.txt").string())->body);
  EXPECT_EQ(body["file"],
            (json{{"Name", "file.txt"}, {"IsDir", false}, {"Size", 5}, {"Status", 4}}));
  EXPECT_TRUE(body.contains("error"));

  // Backslashes are not separators of the item name.
  body = json::parse(Get("/files?path=C:%255Cnowhere%255Cx")->body);
  EXPECT_EQ(body["file"]["Name"], "C:\\nowhere\\x");
}

TEST_F(ServerTest, FilesMarksFoldersThatCannotBeRead) {
  // Permission bits do not restrict the superuser, so the test would not see status 3 when run as
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const stdfs::path root = dir_ / "b";
  stdfs::create_directories(root / "locked");
  StartServer();
  ::chmod((root / "locked").c_str(), 0);
  json body;
  body = json::parse(Get("/files?path=" + root.string())->body);
  EXPECT_EQ(body["children"][0]["Name"], "locked");
  EXPECT_EQ(body["children"][0]["Status"], 3);
  body = json::parse(Get("/files?path=" + (root / "locked").string())->body);
  EXPECT_EQ(body["file"]["Status"], 3);
  ::chmod((root / "locked").c_str(), 0700);
}

TEST_F(ServerTest, RootsAnswerTheListOrAnEmptyJSONTextWhenUnknown) {
  StartServer();
  EXPECT_ANSWER(Get("/roots"), 200, (json{{"roots", {"/", "/data"}}}));
  // The roots callback is captured when the options are made, so the server must restart to see
  // the change.
  StopServer();
  roots_ = std::nullopt;
  StartServer();
  auto res = Get("/roots");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // Unknown roots answer 500 with a body that is a JSON empty string.
  EXPECT_EQ(res->body, "\"\"");
}

// ---- logs, migration, stop ----

TEST_F(ServerTest, LogsAnswerTheCacheWithTheFreshDumpsOr204WhenOff) {
  StartServer();
  // A semicolon inside the message is kept intact.
  EXPECT_ANSWER(Post("/writelogs", {{"msg", "hello; from the UI"}}), 200, json::object());
  auto res = Get("/logs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::vector<std::string> lines = json::parse(res->body)["logs"];
  auto written = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(";INTERFACE: hello; from the UI\n") != std::string::npos;
  });
  ASSERT_NE(written, lines.end());
  // The test expects the written entry to begin with "3;".
  EXPECT_TRUE(written->starts_with("3;"));
  // The request's own dumps are the newest entries.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[lines.size() - 4].find("Obtained a stacktrace of size"), std::string::npos);
  EXPECT_NE(lines[lines.size() - 2].find("Obtained a memtrace of size"), std::string::npos);

  // With the cache off, /logs answers 204 with no body.
  log::SetCache(false);
  res = Get("/logs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
}

TEST_F(ServerTest, MigrateCopiesAnOldFolderOnlyWhileNobodyIsRegistered) {
  const stdfs::path old = dir_ / "old";
  stdfs::create_directories(old / "carol");
  std::ofstream(old / "Files.conf") << R"({"username":"carol","repositories":{}})";
  std::ofstream(old / "carol" / "cert.pem") << "CERT";
  StartServer();

  // A missing folder and a missing field both answer 500 with "success": false.
  EXPECT_ANSWER(Post("/migrate", {{"folder", (dir_ / "missing").string()}}), 500,
                (json{{"success", false}}));
  EXPECT_ANSWER(Post("/migrate", {}), 500, (json{{"success", false}}));
  // With nobody registered, the old folder's contents are copied into the base folder, and the
  // copied registry then names "carol".
  EXPECT_ANSWER(Post("/migrate", {{"folder", old.string()}}), 200, (json{{"success", true}}));
  EXPECT_EQ(readFile(base_ / "carol" / "cert.pem"), "CERT");
  EXPECT_EQ(server_->Registry().Username(), "carol");

  // Now a user is registered: nothing more is copied.
  std::ofstream(old / "carol" / "key.pem") << "KEY";
  // Once a user is registered, migration is refused and files added to the old folder are not
  // copied.
  EXPECT_ANSWER(Post("/migrate", {{"folder", old.string()}}), 500, (json{{"success", false}}));
  EXPECT_FALSE(stdfs::exists(base_ / "carol" / "key.pem"));
}

TEST_F(ServerTest, StopTellsTheCompanionAnswersAndThenEndsTheProcess) {
  StartServer();
  std::string received;
  // Accepts one connection and reads until it has as many bytes as the quit message. It stops on a
  // read error, on end of stream, or when the wait for readable data fails or passes the deadline.
  // `received` is only touched by this thread until the join.
  std::thread companion([&] {
    auto sock = companion_->Accept(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!sock) return;
    char buf[16];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < kQuitMessage.size()) {
      auto n = (*sock)->TryRead(buf, sizeof buf);
      if (!n || (n->n == 0 && !n->again)) break;
      if (n->again) {
        if ((*sock)->WaitReadable(deadline)) break;
        continue;
      }
      received.append(buf, n->n);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_ANSWER(Post("/service/stop", {}), 200, json::object());
  // The stop answer comes after at least the 50 ms stopWait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  companion.join();
  EXPECT_EQ(received, "QUIT\n");
  // The process exit comes after the answer and is seen only through the flag.
  EXPECT_TRUE(WaitFor([&] { return exited_.load(); }));
}

TEST_F(ServerTest, StopEndsTheProcessEvenWithoutACompanion) {
  // With the companion listener closed, the quit message cannot be delivered, yet stop still
  // answers 200 and ends the process.
  companion_->Close();
  StartServer();
  EXPECT_ANSWER(Post("/service/stop", {}), 200, json::object());
  EXPECT_TRUE(WaitFor([&] { return exited_.load(); }));
}

TEST_F(ServerTest, ATakenPortIsLoggedAndTheTaskEnds) {
  auto taken = platform::Listen("127.0.0.1", "0");
  ASSERT_TRUE(taken);
  Options o = MakeOptions();
  // A port already taken by another listener on the same host.
  o.port = std::stoi((*taken)->Port());
  CRestServer server(std::move(o));
  // Run is called on the test thread. Failing to listen ends Run without a fatal Error, after
  // logging both lines checked below.
  EXPECT_FALSE(server.Run());  // returns: not fatal
  EXPECT_TRUE(cacheHas("Could not start CREST server at 127.0.0.1:" + (*taken)->Port() + ": "));
  EXPECT_TRUE(cacheHas("CRest server is going down"));
}

TEST_F(ServerTest, ABaseFolderThatCannotBeMadeIsFatal) {
  // A regular file in the path makes the base folder impossible to create, and Run returns an
  // Error starting with "Unrecoverable ".
  std::ofstream(dir_ / "file") << "x";
  Options o = MakeOptions();
  o.baseFolder = (dir_ / "file" / ".Varnel").string();
  CRestServer server(std::move(o));
  Error err = server.Run();
  EXPECT_TRUE(err.Message().starts_with("Unrecoverable ")) << err;
}

}  // namespace
}  // namespace revozad::gincrest

/*
 * Tests the account calls end to end against fake servers on local ports using certificates from a
 * throw-away PKI. FakeBackupServer speaks the wire protocol over mutual TLS and records each
 * request; FakeAccountServer reads raw HTTPS posts and records path, headers and body. The
 * AccountTest fixture writes an installation into a temporary folder before each test and points
 * the configuration at it, so the calls read real files. Each server runs on its own thread, and
 * its recorded lists are read under a mutex after the call under test returns.
 */
#include "utils/filesutils/filesutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "conf/installation.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "log/remote.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "protocol/messages.h"
#include "protocol/tls.h"
#include "protocol/tracked_conn.h"
#include "testutil/pki.h"
#include "testutil/wait.h"

namespace revozad::filesutils {
namespace {

namespace fsys = std::filesystem;

// An ASSERT here ends only this helper, not the calling test, so a caller carries on after a
// failed write.
void WriteText(const std::string& path, const std::string& text) {
  auto f = platform::OpenWritable(path, {});
  ASSERT_TRUE(f) << f.error();
  ASSERT_FALSE((*f)->Write(text));
  ASSERT_FALSE((*f)->Close());
}

// A TLS server of the wire protocol that answers each request with `answer`.
class FakeBackupServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Port 0 lets the system pick a free port, and client certificates must come from the test CA.
  // The serving thread starts last, once every member it reads is set; a setup failure is recorded
  // but construction goes on.
  FakeBackupServer(const testutil::TestPKI& pki, Handler handler) : handler_(std::move(handler)) {
    auto listener = platform::Listen("127.0.0.1", "0");
    EXPECT_TRUE(listener) << listener.error();
    listener_ = std::move(*listener);
    auto pair = protocol::KeyPair::FromPEM(pki.server.certPEM, pki.server.keyPEM);
    EXPECT_TRUE(pair) << pair.error();
    cert_ = *pair;
    caPEM_ = pki.caPEM;
    thread_ = std::jthread([this] { Serve(); });
  }
  // Closing the listener makes the blocked Accept fail so Serve returns; assigning an empty
  // jthread then joins the thread before the members it uses are destroyed.
  ~FakeBackupServer() {
    listener_->Close();
    thread_ = {};
  }
  std::string Port() const { return listener_->Port(); }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      auto sock = listener_->Accept(platform::Deadline::max());
      if (!sock) return;
      // A failed handshake, such as a client rejecting this server's certificate, drops that
      // connection and waits for the next.
      auto stream = protocol::TLSServer(std::move(*sock), cert_, {.clientCAsPEM = caPEM_});
      if (!stream) continue;
      auto conn = protocol::NewTrackedConn(*stream);
      // Serves requests on one connection until a read or write fails, which includes the client
      // closing it.
      for (;;) {
        Request req;
        if (conn->ReadMessage(&req)) break;
        {
          std::lock_guard lock(mu_);
          // Recorded before the handler answers, so a test sees the request even if the answer
          // never arrives.
          requests_.push_back(req);
        }
        if (conn->SendMessage(handler_(req))) break;
      }
      conn->Close();
    }
  }

  Handler handler_;
  std::unique_ptr<platform::Listener> listener_;
  protocol::KeyPair cert_;
  std::string caPEM_;
  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  std::jthread thread_;
};

// An HTTPS account server that records every post exactly as it came on the
// wire (a library server would drop headers with empty values) and answers
// `status`.
class FakeAccountServer {
 public:
  // A multimap keeps repeated headers and lets a test tell an absent header from an empty one.
  struct Post {
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;
  };

  // Plain server-side TLS: the client need not present a certificate.
  explicit FakeAccountServer(const testutil::Credentials& cert) {
    auto listener = platform::Listen("127.0.0.1", "0");
    EXPECT_TRUE(listener) << listener.error();
    listener_ = std::move(*listener);
    auto pair = protocol::KeyPair::FromPEM(cert.certPEM, cert.keyPEM);
    EXPECT_TRUE(pair) << pair.error();
    cert_ = *pair;
    thread_ = std::jthread([this] { Serve(); });
  }
  ~FakeAccountServer() {
    listener_->Close();
    thread_ = {};
  }
  std::string Addr() const { return "127.0.0.1:" + listener_->Port(); }
  void SetStatus(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  std::vector<Post> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  void Serve() {
    for (;;) {
      auto sock = listener_->Accept(platform::Deadline::max());
      if (!sock) return;
      auto stream = protocol::TLSServer(std::move(*sock), cert_,
                                        {.clientCAsPEM = "", .requireClientCert = false});
      if (!stream) continue;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::string raw;
      char buf[4096];
      size_t headEnd = std::string::npos;
      size_t want = 0;
      // Reads until the blank line after the headers and then Content-Length more bytes: with
      // headers ending at offset 100 and a length of 20 it stops once 124 bytes are in. A read
      // failure ends the loop early.
      while (headEnd == std::string::npos || raw.size() < headEnd + 4 + want) {
        auto n = (*stream)->Read(buf, sizeof buf, deadline);
        if (!n) break;
        raw.append(buf, *n);
        if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
          auto cl = raw.find("Content-Length: ");
          // The match counts only before the blank line, so body text cannot set the length; the
          // name must match this exact case and single space.
          if (cl != std::string::npos && cl < headEnd) want = std::stoul(raw.substr(cl + 16));
        }
      }
      // A connection that never finished its headers is dropped without a record or a reply.
      if (headEnd == std::string::npos) continue;
      Post post;
      std::istringstream head(raw.substr(0, headEnd));
      std::string line;
      std::getline(head, line);
      // The path is the second word of the request line: "POST /api/version HTTP/1.1" gives
      // "/api/version".
      post.path = line.substr(line.find(' ') + 1);
      post.path = post.path.substr(0, post.path.find(' '));
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only one leading space is removed and an empty value stays empty, which the empty token
        // header check relies on.
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        post.headers.emplace(line.substr(0, colon), value);
      }
      post.body = raw.substr(headEnd + 4);
      int status;
      {
        std::lock_guard lock(mu_);
        posts_.push_back(post);
        // Read under the same lock that records the post, so SetStatus applies from the next post
        // on.
        status = status_;
      }
      std::string reply =
          fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
      (void)(*stream)->Write(reply.data(), reply.size(), deadline);
      (*stream)->Close();
    }
  }

  std::unique_ptr<platform::Listener> listener_;
  protocol::KeyPair cert_;
  std::mutex mu_;
  int status_ = 200;         // guarded by mu_
  std::vector<Post> posts_;  // guarded by mu_
  std::jthread thread_;
};

class AccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The PKI is made once for the whole suite and kept in a static pointer for every test.
    auto pki = testutil::MakeTestPKI();
    ASSERT_TRUE(pki) << pki.error();
    pki_ = new testutil::TestPKI(*pki);
  }

  void SetUp() override {
    // The folder name holds the process id and is wiped first, so leftovers of an earlier run
    // cannot leak in.
    dir_ = fsys::temp_directory_path() / ("filesutils_test_" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_ / "user");
    // The test CA's client certificate serves both as the installation's login identity and as the
    // user's identity that NewRepository reads.
    WriteText(Path("ca.pem"), pki_->caPEM);
    WriteText(Path("login-cert.pem"), pki_->client.certPEM);
    WriteText(Path("login-key.pem"), pki_->client.keyPEM);
    WriteText(Path("user/cert.pem"), pki_->client.certPEM);
    WriteText(Path("user/key.pem"), pki_->client.keyPEM);
    WriteText(Path("installation.json"), R"({
      "login_client_cert": "login-cert.pem", "login_client_key": "login-key.pem",
      "server_trust_anchors": "ca.pem", "account_trust_anchors": "ca.pem",
      "default_account_host": "accounts.example"})");
    // Points the configuration at this installation for the test; TearDown restores the default
    // path.
    conf::SetInstallationPath(Path("installation.json"));
  }
  void TearDown() override {
    conf::SetInstallationPath(std::string(conf::kInstallationFile));
    fsys::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Leaving out the key string lets a test reach the missing-SSL-information error.
  static Response LoginAnswer(bool withKey) {
    conf::Config c;
    c.ServerIP = "127.0.0.1";
    c.AuthToken = "tok-123";
    c.BlockSize = 65536;
    Response res;
    res.set_responsetype(Response::OK);
    res.set_configuration(*c.ToJSON());
    res.set_certstring("ignored cert");
    if (withKey) res.set_keystring("ignored key");
    return res;
  }

  static inline testutil::TestPKI* pki_ = nullptr;
  fsys::path dir_;
};

// Each case starts its own server and expects one LOGIN request with the given name and password,
// then either the reply's configuration or the given error text.
TEST_F(AccountTest, LoginAnswers) {
  struct Case {
    const char* name;
    std::function<Response()> answer;
    std::string wantError;  // empty: success
  };
  const Case cases[] = {
      {"ok", [] { return LoginAnswer(true); }, ""},
      {"refused",
       [] {
         Response r;
         r.set_responsetype(Response::LOGIN_ERROR);
         return r;
       },
       "Login error code 1"},
      {"no key", [] { return LoginAnswer(false); }, "No SSL information send"},
  };
  for (const Case& c : cases) {
    FakeBackupServer server(*pki_, [&](const Request&) { return c.answer(); });
    auto res = Login("ana", "pw", "127.0.0.1", server.Port());
    ASSERT_EQ(server.Requests().size(), 1u) << c.name;
    const Request req = server.Requests()[0];
    EXPECT_EQ(req.msgtype(), Request::LOGIN);
    EXPECT_EQ(req.logininformation().login(), "ana");
    EXPECT_EQ(req.logininformation().password(), "pw");
    if (c.wantError.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error();
      EXPECT_EQ(res->Config.AuthToken, "tok-123");
      EXPECT_EQ(res->Config.BlockSize, 65536);
      // The identity handed back is the installation's, whatever the answer said.
      EXPECT_EQ(res->CertPEM, pki_->client.certPEM);
      EXPECT_EQ(res->KeyPEM, pki_->client.keyPEM);
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Message(), c.wantError);
    }
  }
}

// The server presents a certificate from the foreign CA, so the handshake must fail before the
// login request is sent, and the error text must not hold the password.
TEST_F(AccountTest, LoginRefusesAServerOutsideTheTrustAnchors) {
  testutil::TestPKI foreign = *pki_;
  foreign.server = pki_->foreignServer;
  FakeBackupServer server(foreign, [](const Request&) { return LoginAnswer(true); });
  auto res = Login("ana", "secret-password", "127.0.0.1", server.Port());
  ASSERT_FALSE(res);
  EXPECT_TRUE(server.Requests().empty()) << "nothing may reach an unverified server";
  EXPECT_EQ(res.error().Message().find("secret-password"), std::string::npos);
}

// Each broken setting must be named in the error: first the removed login key, then an
// installation path that does not exist.
TEST_F(AccountTest, LoginNeedsTheInstallationSettings) {
  fsys::remove(Path("login-key.pem"));
  auto res = Login("ana", "pw", "127.0.0.1", "1");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("login-key.pem"), std::string::npos) << res.error();

  conf::SetInstallationPath(Path("missing.json"));
  res = Login("ana", "pw", "127.0.0.1", "1");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("missing.json"), std::string::npos) << res.error();
}

// The handler accepts AUTH in every case and answers CREATE_REPOSITORY with the case's type, so
// success and refusal both see the same two requests.
TEST_F(AccountTest, NewRepository) {
  struct Case {
    Response::ResponseType type;
    std::string want;  // the id, or the error text
  };
  for (const Case& c :
       {Case{Response::OK, "repo-7"},
        Case{Response::PERMISSION_DENIED, "Error creating repository: PERMISSION_DENIED"}}) {
    FakeBackupServer server(*pki_, [&](const Request& req) {
      Response res;
      res.set_responsetype(req.msgtype() == Request::AUTH ? Response::OK : c.type);
      if (req.msgtype() == Request::CREATE_REPOSITORY && c.type == Response::OK) {
        res.mutable_repository()->set_id(c.want);
      }
      return res;
    });
    conf::Config cfg;
    cfg.ServerIP = "127.0.0.1";
    cfg.ServerPort = server.Port();
    cfg.AuthToken = "tok";
    auto id = NewRepository("Docs", Path("user"), cfg);
    if (c.type == Response::OK) {
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), c.want);
    }
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].msgtype(), Request::AUTH);
    EXPECT_EQ(reqs[0].authtoken(), "tok");
    EXPECT_EQ(reqs[1].msgtype(), Request::CREATE_REPOSITORY);
    EXPECT_EQ(reqs[1].repository().name(), "Docs");
    EXPECT_TRUE(reqs[1].repository().has_id());
    EXPECT_EQ(reqs[1].repository().id(), "");
  }
}

// With the certificate file gone the call must fail with a not-exist error, which a refused dial
// to port 1 would not give.
TEST_F(AccountTest, NewRepositoryWithoutCertificateFailsBeforeDialling) {
  fsys::remove(Path("user/cert.pem"));
  conf::Config cfg;
  cfg.ServerIP = "127.0.0.1";
  cfg.ServerPort = "1";  // nothing listens there; a dial would fail differently
  auto id = NewRepository("Docs", Path("user"), cfg);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().IsNotExist()) << id.error();
}

// Checks the HTTP frames in order: a last_backup mark without a token, a support upload with an
// empty token, a mark with a token and two version posts; afterwards failing statuses must turn
// into errors naming the code.
TEST_F(AccountTest, HttpsFramesOfTheAccountCalls) {
  FakeAccountServer account(pki_->server);
  conf::Config cfg;
  cfg.RestApiAddr = account.Addr();

  // Full-scan mark without a token: no token header at all.
  ASSERT_FALSE(MarkFullScan("repo-1", cfg));
  // Support upload without a token: the header is there, empty.
  ASSERT_TRUE(PostSupport(cfg.RestApiAddr, "", "{}"));
  cfg.AuthToken = "tok-9";
  ASSERT_FALSE(MarkFullScan("repo-2", cfg));
  // Splits the port off the fake server's address so PostVersion can be given host and port
  // separately.
  auto port = std::stoll(cfg.RestApiAddr.substr(cfg.RestApiAddr.rfind(':') + 1));
  ASSERT_TRUE(PostVersion("127.0.0.1", port, "tok-9", R"({"version":"1.5.6"})"));
  // An address that names its port keeps it: the separate port is not added.
  ASSERT_TRUE(PostVersion(cfg.RestApiAddr, 1, "tok-9", R"({"version":"1.5.6"})"));

  // Taken before the status loop, so only the five successful posts are checked here.
  auto posts = account.Posts();
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[0].path, "/api/last_backup");
  EXPECT_EQ(posts[0].body, R"({"repository":"repo-1"})");
  EXPECT_EQ(posts[0].headers.count("Varnel_key"), 0u);
  EXPECT_EQ(posts[0].headers.find("Content-Type")->second, "application/json");

  EXPECT_EQ(posts[1].path, "/api/support");
  ASSERT_EQ(posts[1].headers.count("Varnel_key"), 1u);
  EXPECT_EQ(posts[1].headers.find("Varnel_key")->second, "");
  EXPECT_EQ(posts[1].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");

  EXPECT_EQ(posts[2].headers.find("Varnel_key")->second, "tok-9");
  EXPECT_EQ(posts[2].body, R"({"repository":"repo-2"})");

  EXPECT_EQ(posts[3].path, "/api/version");
  EXPECT_EQ(posts[3].headers.find("Application-Type")->second, "application/json");
  EXPECT_EQ(posts[3].headers.find("Varnel_key")->second, "tok-9");
  EXPECT_EQ(posts[4].path, "/api/version");

  for (int status : {403, 500}) {
    account.SetStatus(status);
    Error err = MarkFullScan("repo-1", cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), fmt::format("Server error code: {}", status));
  }
}

// An account server with a foreign certificate must be refused at the handshake, so no post is
// recorded.
TEST_F(AccountTest, AccountServerOutsideTheTrustAnchorsIsRefused) {
  FakeAccountServer account(pki_->foreignServer);
  conf::Config cfg;
  cfg.RestApiAddr = account.Addr();
  cfg.AuthToken = "tok";
  Error err = MarkFullScan("repo-1", cfg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(account.Posts().empty());
}

// Follows the log upload path: without the cache only "NO LOGS" is sent; with it, the message
// holds the cached lines followed by stack and memory dumps. Recover then posts one "[TICKET]"
// upload, and later lines reach the cache but not the log file.
TEST_F(AccountTest, SupportUploadAndRecover) {
  log::testing::Reset();
  FakeAccountServer account(pki_->server);
  conf::Config cfg;
  cfg.RestApiAddr = account.Addr();
  cfg.AuthToken = "tok";

  // Cache off: the message is only "NO LOGS".
  ASSERT_FALSE(log::SendLogsLabel("repo-1", cfg, "[AUTO]"));
  log::SetCache(true);
  log::Info("first line");
  ASSERT_FALSE(log::SendLogsLabel("repo-1", cfg, "[AUTO]"));
  // A 500 answer must come back as an error; the status is reset so later uploads succeed.
  account.SetStatus(500);
  Error err = log::SendLogsLabel("repo-1", cfg, "[AUTO]");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Server error code: 500");
  account.SetStatus(200);

  auto posts = account.Posts();
  ASSERT_EQ(posts.size(), 3u);
  auto first = nlohmann::ordered_json::parse(posts[0].body);
  EXPECT_EQ(first.dump(), R"({"msg":"NO LOGS","label":"[AUTO]"})");
  auto second = nlohmann::ordered_json::parse(posts[1].body);
  // ordered_json keeps the body's key order, so the test can check that "msg" comes first.
  ASSERT_EQ(second.begin().key(), "msg");
  std::string msg = second["msg"];
  EXPECT_EQ(msg.rfind("USERNAME: repo-1\nOS: (x64)\n", 0), 0u) << msg.substr(0, 80);
  EXPECT_NE(msg.find(";first line\n\n"), std::string::npos);
  // The dumps are taken first, so they are the newest lines sent.
  auto stack = msg.find("Obtained a stacktrace of size");
  auto mem = msg.find("Obtained a memtrace of size");
  ASSERT_NE(stack, std::string::npos);
  ASSERT_NE(mem, std::string::npos);
  EXPECT_LT(msg.find(";first line"), stack);
  EXPECT_LT(stack, mem);
  EXPECT_NE(msg.find("Mem trace:\n"), std::string::npos);
  EXPECT_EQ(posts[1].headers.find("Varnel_key")->second, "tok");

  // The crash path uploads once, then never again.
  std::string logFile = Path("agent.log");
  ASSERT_FALSE(log::OpenFile(logFile));
  // Called twice, yet only one more post may appear.
  log::Recover(cfg);
  log::Recover(cfg);
  log::Info("after the crash");
  posts = account.Posts();
  ASSERT_EQ(posts.size(), 4u);
  auto ticket = nlohmann::ordered_json::parse(posts[3].body);
  EXPECT_EQ(ticket["label"], "[TICKET]");
  EXPECT_EQ(std::string(ticket["msg"]).rfind("USERNAME: PANIC\n", 0), 0u);
  EXPECT_EQ(platform::ReadWholeFile(logFile)->find("after the crash"), std::string::npos);
  EXPECT_NE(log::GetCache()->back().find("after the crash"), std::string::npos);
  log::testing::Reset();
}

}  // namespace
}  // namespace revozad::filesutils

namespace revozad::filesutils {
namespace {

// VersionURL adds the given port only when the address has none: a bracketed IPv6 address with a
// port keeps it, and a bare "::1" gets ":8443" appended as it stands.
TEST(VersionURLTest, AddsThePortOnlyWhenTheAddressHasNone) {
  struct Case {
    const char* addr;
    const char* want;
  };
  for (const Case& c : {Case{"acct.example", "https://acct.example:8443/api/version"},
                        Case{"acct.example:443", "https://acct.example:443/api/version"},
                        Case{"10.0.0.1", "https://10.0.0.1:8443/api/version"},
                        Case{"[::1]:9000", "https://[::1]:9000/api/version"},
                        Case{"[::1]", "https://[::1]:8443/api/version"},
                        Case{"::1", "https://::1:8443/api/version"}}) {
    EXPECT_EQ(VersionURL(c.addr, 8443), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace revozad::filesutils

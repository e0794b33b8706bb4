#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/connection.h"
#include "server.h"
#include "store.h"
#include "testutil/pki.h"
#include "testutil/wait.h"
#include "utils/crypt/crypt.h"
#include "utils/hash/murmur3/murmur3.h"

namespace revozad::backupserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::TrackedConnection;
using RT = Response_ResponseType;

constexpr char kAliceToken[] = "tok-alice-0123";
constexpr char kBobToken[] = "tok-bob-4567";

protocol::Timing Fast() {
  protocol::Timing t;
  t.ioDeadline = 5s;
  t.budgetTick = 1ms;
  t.budgetWait = 1ms;
  t.connectTimeout = 5s;
  return t;
}

protocol::ConnectOptions Trusting(const std::string& caPEM) {
  protocol::ConnectOptions o;
  o.trustAnchorsPEM = caPEM;
  o.timing = Fast();
  return o;
}

Request Make(Request_RequestType type) {
  Request r;
  r.set_msgtype(type);
  return r;
}

Request BlockRequest(Request_RequestType type, std::string_view content) {
  Request r = Make(type);
  auto hash = murmur3::BlockHash(content);
  r.mutable_block()->set_hash(std::string(hash.data(), hash.size()));
  if (type == Request_RequestType_SEND_BLOCK) {
    r.mutable_block()->set_content(std::string(content));
    r.mutable_block()->set_length(static_cast<std::uint32_t>(content.size()));
  }
  return r;
}

std::string FileHash(std::string_view content) {
  auto h = murmur3::New128();
  h->Write(content);
  return h->SumStr();
}

Request FileRequest(Request_RequestType type, const std::string& repo, const std::string& path,
                    std::uint32_t fileType = kTypeFile, std::uint64_t size = 0,
                    const std::string& hash = "", const std::vector<std::string>& blocks = {}) {
  Request r = Make(type);
  FileVersion* fv = r.mutable_fileversion();
  fv->set_path(path);
  fv->set_repoid(repo);
  fv->set_prevversion(0);
  fv->set_size(size);
  fv->set_type(fileType);
  fv->set_hash(hash);
  for (const auto& b : blocks) fv->add_blocks(b);
  return r;
}

std::vector<std::string> Split(std::string_view content, std::size_t blockSize) {
  std::vector<std::string> out;
  for (std::size_t off = 0; off < content.size(); off += blockSize) {
    out.emplace_back(content.substr(off, blockSize));
  }
  return out;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xff);
  return s;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BackupServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = testutil::MakeTestPKI();
    ASSERT_TRUE(made) << made.error();
    pki_ = new testutil::TestPKI(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        fmt::format("bserver-{}-{}",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(), RandomHex(4));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Options Defaults() {
    Options o;
    o.dataDir = (dir_ / "data").string();
    o.pki = PKI{pki_->caPEM, pki_->server.certPEM, pki_->server.keyPEM, pki_->client.certPEM,
                pki_->client.keyPEM};
    o.users = {{"alice", "pw-a", kAliceToken}, {"bob", "pw-b", kBobToken}};
    o.tunnelKeepAlive = 150ms;
    o.tunnelTimeout = 1s;
    return o;
  }

  void StartServer(Options o) {
    server_ = std::make_unique<BackupServer>(std::move(o));
    ASSERT_FALSE(server_->Start());
  }
  void StartServer() { StartServer(Defaults()); }

  Result<std::unique_ptr<TrackedConnection>> Dial(const std::string& token,
                                                  const testutil::Credentials& cred) {
    auto kp = protocol::KeyPair::FromPEM(cred.certPEM, cred.keyPEM);
    if (!kp) return Unexpected(kp.error());
    return protocol::TimedEstablishConnection("127.0.0.1", server_->Port(), *kp, token,
                                              Trusting(pki_->caPEM));
  }
  std::unique_ptr<TrackedConnection> Connect(const std::string& token = kAliceToken) {
    auto c = Dial(token, pki_->client);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }

  static Response Send(TrackedConnection& c, const Request& r) {
    auto resp = c.SendRequest(r);
    EXPECT_TRUE(resp) << resp.error();
    return resp ? *resp : Response();
  }

  std::string NewRepo(TrackedConnection& c, const std::string& name = "docs") {
    Request r = Make(Request_RequestType_CREATE_REPOSITORY);
    r.mutable_repository()->set_name(name);
    Response resp = Send(c, r);
    EXPECT_EQ(resp.responsetype(), Response_ResponseType_OK);
    EXPECT_EQ(resp.repository().id().size(), 32u);
    return resp.repository().id();
  }

  // The agent's upload sequence; returns how many blocks had to be sent.
  int Upload(TrackedConnection& c, const std::string& repo, const std::string& path,
             const std::string& content, std::size_t blockSize = 1000) {
    EXPECT_EQ(Send(c, FileRequest(Request_RequestType_PRESEND_FILE, repo, path, kTypeFile,
                                  content.size(), "tempHash"))
                  .responsetype(),
              Response_ResponseType_OK);
    int sent = 0;
    std::vector<std::string> hashes;
    for (const auto& block : Split(content, blockSize)) {
      Response exists = Send(c, BlockRequest(Request_RequestType_BLOCK_EXISTS, block));
      EXPECT_EQ(exists.responsetype(), Response_ResponseType_BLOCK_EXISTS);
      if (!exists.result()) {
        EXPECT_EQ(Send(c, BlockRequest(Request_RequestType_SEND_BLOCK, block)).responsetype(),
                  Response_ResponseType_OK);
        ++sent;
      }
      auto h = murmur3::BlockHash(block);
      hashes.emplace_back(h.data(), h.size());
    }
    Response done = Send(c, FileRequest(Request_RequestType_SEND_FILE, repo, path, kTypeFile,
                                        content.size(), FileHash(content), hashes));
    EXPECT_EQ(done.responsetype(), Response_ResponseType_OK) << done.freemsg();
    return sent;
  }

  static testutil::TestPKI* pki_;
  fs::path dir_;
  std::unique_ptr<BackupServer> server_;
};

testutil::TestPKI* BackupServerTest::pki_ = nullptr;

TEST_F(BackupServerTest, LoginAnswersTheUsersConfigurationAndIdentity) {
  StartServer();
  auto c = Dial("", pki_->client);
  ASSERT_TRUE(c) << c.error();
  Request login = Make(Request_RequestType_LOGIN);
  login.mutable_logininformation()->set_login("alice");
  login.mutable_logininformation()->set_password("pw-a");
  Response r = Send(**c, login);
  ASSERT_EQ(r.responsetype(), Response_ResponseType_OK);
  EXPECT_EQ(r.certstring(), pki_->client.certPEM);
  EXPECT_EQ(r.keystring(), pki_->client.keyPEM);
  auto cfg = conf::FromJSON(r.configuration());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->ServerIP, "127.0.0.1");
  EXPECT_EQ(cfg->ServerPort, server_->Port());
  EXPECT_EQ(cfg->AuthToken, kAliceToken);
  EXPECT_EQ(cfg->RestApiAddr, "127.0.0.1:" + server_->AccountPort());
  EXPECT_EQ(std::to_string(cfg->RestApiPort), server_->AccountPort());
  EXPECT_EQ(cfg->BlockSize, 1048576);
  EXPECT_EQ(r.configuration(), *server_->ConfigText("alice"));

  struct Case {
    const char* name;
    const char* login;
    const char* password;
    bool withInfo;
  };
  for (const Case& tc :
       {Case{"wrong password", "alice", "pw-b", true}, Case{"unknown user", "carol", "pw-a", true},
        Case{"empty password", "alice", "", true}, Case{"no login record", "", "", false}}) {
    SCOPED_TRACE(tc.name);
    Request bad = Make(Request_RequestType_LOGIN);
    if (tc.withInfo) {
      bad.mutable_logininformation()->set_login(tc.login);
      bad.mutable_logininformation()->set_password(tc.password);
    }
    Response resp = Send(**c, bad);
    EXPECT_EQ(resp.responsetype(), Response_ResponseType_LOGIN_ERROR);
    EXPECT_FALSE(resp.has_configuration());
    EXPECT_FALSE(resp.has_keystring());
  }
}

TEST_F(BackupServerTest, AuthenticationAndOwnership) {
  StartServer();
  // A wrong token is refused and the connection closed by the client side.
  auto wrong = Dial("tok-nobody", pki_->client);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(protocol::ErrorAuth));

  // Without AUTH nothing but LOGIN, AUTH and ECHO is served.
  auto anon = Connect("");
  ASSERT_TRUE(anon);
  for (auto type : {Request_RequestType_CREATE_REPOSITORY, Request_RequestType_KEEP_ALIVE,
                    Request_RequestType_BLOCK_EXISTS, Request_RequestType_OFFER_TUNNEL}) {
    Request r = Make(type);
    if (type == Request_RequestType_BLOCK_EXISTS) r = BlockRequest(type, "x");
    EXPECT_EQ(Send(*anon, r).responsetype(), Response_ResponseType_PERMISSION_DENIED)
        << protocol::String(type);
  }

  // A client certificate from another authority never gets a frame through.
  const auto seen = server_->Requests().size();
  auto foreign = Dial(kAliceToken, pki_->foreignClient);
  EXPECT_FALSE(foreign);
  EXPECT_TRUE(testutil::WaitFor([&] { return server_->FailedHandshakes() == 1; }));
  EXPECT_EQ(server_->Requests().size(), seen);

  // Bob cannot touch Alice's repository.
  auto alice = Connect(kAliceToken);
  auto bob = Connect(kBobToken);
  ASSERT_TRUE(alice && bob);
  std::string repo = NewRepo(*alice);
  for (auto type : {Request_RequestType_PRESEND_FILE, Request_RequestType_SEND_FILE,
                    Request_RequestType_REMOVE_FILE}) {
    EXPECT_EQ(Send(*bob, FileRequest(type, repo, "a", kTypeFolder)).responsetype(),
              Response_ResponseType_PERMISSION_DENIED);
  }
  EXPECT_EQ(Send(*alice, FileRequest(Request_RequestType_SEND_FILE, repo, "a", kTypeFolder))
                .responsetype(),
            Response_ResponseType_OK);
}

TEST_F(BackupServerTest, UploadDeduplicateRemoveAndRestore) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string repo = NewRepo(*c);

  const std::string big = Pattern(2500, 1);  // two full blocks and a half
  EXPECT_EQ(Upload(*c, repo, "big.bin", big), 3);
  // The same content elsewhere costs only questions.
  EXPECT_EQ(Upload(*c, repo, "sub/copy.bin", big), 0);
  EXPECT_EQ(
      Send(*c, FileRequest(Request_RequestType_SEND_FILE, repo, "sub", kTypeFolder)).responsetype(),
      Response_ResponseType_OK);
  EXPECT_EQ(Upload(*c, repo, "empty.txt", ""), 0);
  // A name that merely starts like the folder survives the folder's removal.
  EXPECT_EQ(Upload(*c, repo, "subway.txt", "ride"), 1);
  // A new version replaces the old one.
  EXPECT_EQ(Upload(*c, repo, "big.bin", big + "tail"), 1);

  auto logged = server_->Requests();
  int existed = 0;
  for (const auto& e : logged)
    existed += e.type == Request_RequestType_BLOCK_EXISTS && e.blockExists;
  EXPECT_EQ(existed, 5);  // three for the copy, two for the new version

  fs::path out = dir_ / "restore1";
  auto stats = server_->Restore(repo, out.string());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files, 4u);
  EXPECT_EQ(stats->folders, 1u);
  EXPECT_EQ(ReadFile(out / "big.bin"), big + "tail");
  EXPECT_EQ(ReadFile(out / "sub/copy.bin"), big);
  EXPECT_EQ(ReadFile(out / "subway.txt"), "ride");
  EXPECT_TRUE(fs::is_regular_file(out / "empty.txt"));
  EXPECT_EQ(fs::file_size(out / "empty.txt"), 0u);

  EXPECT_EQ(Send(*c, FileRequest(Request_RequestType_REMOVE_FILE, repo, "sub", kTypeFolder))
                .responsetype(),
            Response_ResponseType_OK);
  EXPECT_EQ(Send(*c, FileRequest(Request_RequestType_REMOVE_FILE, repo, "sub", kTypeFolder))
                .responsetype(),
            Response_ResponseType_FILE_NOT_FOUND);
  auto files = server_->Files(repo);
  ASSERT_TRUE(files);
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"big.bin", "empty.txt", "subway.txt"}));

  fs::path out2 = dir_ / "restore2";
  ASSERT_TRUE(server_->Restore(repo, out2.string()));
  EXPECT_FALSE(fs::exists(out2 / "sub"));
  EXPECT_EQ(ReadFile(out2 / "subway.txt"), "ride");
}

TEST_F(BackupServerTest, RefusesBadBlocksAndVersions) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string repo = NewRepo(*c);
  const std::string content = Pattern(1500, 2);
  auto blocks = Split(content, 1000);
  std::vector<std::string> hashes;
  for (const auto& b : blocks) {
    auto h = murmur3::BlockHash(b);
    hashes.emplace_back(h.data(), h.size());
  }
  // Only the first block reaches the server.
  ASSERT_EQ(Send(*c, BlockRequest(Request_RequestType_SEND_BLOCK, blocks[0])).responsetype(),
            Response_ResponseType_OK);
  const std::string firstOnlyHash = FileHash(blocks[0]);

  Request wrongContent = BlockRequest(Request_RequestType_SEND_BLOCK, blocks[1]);
  wrongContent.mutable_block()->mutable_content()->back() ^= 1;
  Request wrongLength = BlockRequest(Request_RequestType_SEND_BLOCK, blocks[1]);
  wrongLength.mutable_block()->set_length(499);
  Request noLength = BlockRequest(Request_RequestType_SEND_BLOCK, blocks[1]);
  noLength.mutable_block()->clear_length();
  Request badHash = BlockRequest(Request_RequestType_SEND_BLOCK, blocks[1]);
  badHash.mutable_block()->set_hash(std::string(64, 'G'));
  Request askBadHash = Make(Request_RequestType_BLOCK_EXISTS);
  askBadHash.mutable_block()->set_hash("abc");

  struct Case {
    const char* name;
    Request request;
    RT want;
  };
  const std::vector<Case> cases = {
      {"block content off its hash", wrongContent, Response_ResponseType_WRONG_HASH},
      {"block length off its content", wrongLength, Response_ResponseType_INVALID_REQUEST},
      {"block without length", noLength, Response_ResponseType_INVALID_REQUEST},
      {"block hash not hex", badHash, Response_ResponseType_INVALID_REQUEST},
      {"asking with a short hash", askBadHash, Response_ResponseType_INVALID_REQUEST},
      {"version with a missing block",
       FileRequest(Request_RequestType_SEND_FILE, repo, "f", kTypeFile, content.size(),
                   FileHash(content), hashes),
       Response_ResponseType_INVALID_REQUEST},
      {"version with the wrong file hash",
       FileRequest(Request_RequestType_SEND_FILE, repo, "f", kTypeFile, 1000, FileHash("other"),
                   {hashes[0]}),
       Response_ResponseType_WRONG_HASH},
      {"version with the wrong size",
       FileRequest(Request_RequestType_SEND_FILE, repo, "f", kTypeFile, 999, firstOnlyHash,
                   {hashes[0]}),
       Response_ResponseType_WRONG_HASH},
      {"version hash not hex",
       FileRequest(Request_RequestType_SEND_FILE, repo, "f", kTypeFile, 1000, "tempHash",
                   {hashes[0]}),
       Response_ResponseType_INVALID_REQUEST},
      {"folder with content",
       FileRequest(Request_RequestType_SEND_FILE, repo, "d", kTypeFolder, 1000, firstOnlyHash,
                   {hashes[0]}),
       Response_ResponseType_INVALID_REQUEST},
      {"unknown version type",
       FileRequest(Request_RequestType_SEND_FILE, repo, "d", 7, 1000, firstOnlyHash, {hashes[0]}),
       Response_ResponseType_INVALID_REQUEST},
      {"path escaping the repository",
       FileRequest(Request_RequestType_SEND_FILE, repo, "a/../../etc", kTypeFolder),
       Response_ResponseType_INVALID_REQUEST},
      {"absolute path", FileRequest(Request_RequestType_PRESEND_FILE, repo, "/etc/passwd"),
       Response_ResponseType_INVALID_REQUEST},
      {"removing what is not there",
       FileRequest(Request_RequestType_REMOVE_FILE, repo, "nothing", kTypeFolder),
       Response_ResponseType_FILE_NOT_FOUND},
      {"unknown repository",
       FileRequest(Request_RequestType_PRESEND_FILE, "0123", "f", kTypeFile, 1, "tempHash"),
       Response_ResponseType_PERMISSION_DENIED},
      {"request type not served", Make(Request_RequestType_RECV_BLOCK),
       Response_ResponseType_NOT_IMPLEMENTED},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Send(*c, tc.request).responsetype(), tc.want);
  }
  // None of it was stored.
  EXPECT_EQ(Send(*c, BlockRequest(Request_RequestType_BLOCK_EXISTS, blocks[1])).result(), false);
  auto files = server_->Files(repo);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  // The good version is accepted after the refusals.
  EXPECT_EQ(Send(*c, FileRequest(Request_RequestType_SEND_FILE, repo, "f", kTypeFile, 1000,
                                 firstOnlyHash, {hashes[0]}))
                .responsetype(),
            Response_ResponseType_OK);
}

TEST_F(BackupServerTest, RestoreRefusesACorruptedBlock) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string repo = NewRepo(*c);
  const std::string content = Pattern(1800, 3);
  Upload(*c, repo, "doc.txt", content);
  auto h = murmur3::BlockHash(std::string_view(content).substr(1000));
  std::string hash(h.data(), h.size());
  fs::path block = dir_ / "data/blocks" / hash.substr(0, 2) / hash.substr(2, 2) / hash;
  ASSERT_TRUE(fs::exists(block));
  {
    std::fstream f(block, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('!');
  }
  fs::path out = dir_ / "restore";
  auto stats = server_->Restore(repo, out.string());
  EXPECT_FALSE(stats);
  EXPECT_FALSE(fs::exists(out / "doc.txt"));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(BackupServerTest, StateSurvivesARestart) {
  Options o = Defaults();
  o.users = {{"alice", "pw-a", ""}};  // a token made up by the server
  StartServer(o);
  std::string token = *server_->Token("alice");
  EXPECT_EQ(token.size(), 32u);
  std::string repo;
  {
    auto c = Connect(token);
    ASSERT_TRUE(c);
    repo = NewRepo(*c);
    Upload(*c, repo, "a.txt", "alpha");
  }
  server_->Stop();
  StartServer(o);
  EXPECT_EQ(*server_->Token("alice"), token);
  auto c = Connect(token);
  ASSERT_TRUE(c);
  EXPECT_EQ(Upload(*c, repo, "b.txt", "alpha"), 0);
  auto files = server_->Files(repo);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 2u);
}

TEST_F(BackupServerTest, KeepAliveSteersTheAgent) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string text = *server_->ConfigText("alice");
  const std::string hash = crypt::MD5String(text);
  EXPECT_EQ(*server_->ConfigHash("alice"), hash);

  auto keepAlive = [&](const std::string& h) {
    Request r = Make(Request_RequestType_KEEP_ALIVE);
    r.set_confighash(h);
    return Send(*c, r);
  };
  Response first = keepAlive("");
  EXPECT_EQ(first.responsetype(), Response_ResponseType_OK);
  EXPECT_EQ(first.configuration(), text);
  Response same = keepAlive(hash);
  EXPECT_FALSE(same.has_configuration());
  EXPECT_FALSE(same.fullrescan());
  EXPECT_EQ(same.sendlogs(), Response_SendLogsType_NONE);

  // One-shot orders come once, with the next answer.
  server_->Order("alice", {.fullRescan = true, .sendLogs = Response_SendLogsType_SEND_AND_ATICKET});
  server_->Order("bob", {.fullRescan = true});
  Response ordered = keepAlive(hash);
  EXPECT_TRUE(ordered.fullrescan());
  EXPECT_EQ(ordered.sendlogs(), Response_SendLogsType_SEND_AND_ATICKET);
  EXPECT_FALSE(ordered.has_configuration());
  Response after = keepAlive(hash);
  EXPECT_FALSE(after.has_fullrescan());
  EXPECT_FALSE(after.has_sendlogs());
  server_->Order("alice", {.pushConfig = true});
  EXPECT_EQ(keepAlive(hash).configuration(), text);
  EXPECT_FALSE(keepAlive(hash).has_configuration());

  // A new configuration (a pause) reaches an agent that holds the old one.
  conf::Config paused = DefaultConfig();
  paused.ServiceStatus = "paused";
  server_->SetConfig(paused);
  Response pause = keepAlive(hash);
  ASSERT_TRUE(pause.has_configuration());
  auto cfg = conf::FromJSON(pause.configuration());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServiceStatus, "paused");
  EXPECT_EQ(cfg->AuthToken, kAliceToken);
  EXPECT_FALSE(keepAlive(crypt::MD5String(pause.configuration())).has_configuration());

  auto logged = server_->Requests();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().configHash, crypt::MD5String(pause.configuration()));

  Response throttle = Send(*c, Make(Request_RequestType_GET_THROTTLE));
  EXPECT_EQ(throttle.responsetype(), Response_ResponseType_OK);
  EXPECT_EQ(throttle.maxbps(), 0u);
  server_->SetThrottle(50000);
  EXPECT_EQ(Send(*c, Make(Request_RequestType_GET_THROTTLE)).maxbps(), 50000u);
}

// The agent's side of a tunnel: answers KEEP_ALIVE with OK, REVERSE_TUNNEL
// with an HTTP reply naming the request's first line (or nothing at all for
// "NOREPLY"), anything else with SERVER_ERROR.
class FakeTunnelAgent {
 public:
  explicit FakeTunnelAgent(std::unique_ptr<TrackedConnection> conn) : conn_(std::move(conn)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeTunnelAgent() { Close(); }
  void Close() {
    conn_->Close();
    if (thread_.joinable()) thread_.join();
  }
  int keepAlives() const { return keepAlives_.load(); }

 private:
  void run() {
    for (;;) {
      Request r;
      if (conn_->ReadMessage(&r)) return;
      Response resp;
      resp.set_responsetype(Response_ResponseType_OK);
      if (r.msgtype() == Request_RequestType_KEEP_ALIVE) {
        ++keepAlives_;
      } else if (r.msgtype() == Request_RequestType_REVERSE_TUNNEL) {
        if (r.restdata() == "NOREPLY") continue;
        std::string line = r.restdata().substr(0, r.restdata().find('\r'));
        resp.set_restdata("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                          "\r\n\r\n" + line);
      } else {
        resp.set_responsetype(Response_ResponseType_SERVER_ERROR);
      }
      if (conn_->SendMessage(resp)) return;
    }
  }

  std::unique_ptr<TrackedConnection> conn_;
  std::atomic<int> keepAlives_{0};
  std::thread thread_;
};

TEST_F(BackupServerTest, TunnelCarriesRequestsBothWays) {
  StartServer();
  EXPECT_FALSE(server_->ReverseTunnel("GET / HTTP/1.1\r\n\r\n"));  // none offered yet

  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_EQ(Send(*c, Make(Request_RequestType_OFFER_TUNNEL)).responsetype(),
            Response_ResponseType_OK);
  FakeTunnelAgent agent(std::move(c));
  ASSERT_TRUE(testutil::WaitFor([&] { return server_->Tunnels("alice") == 1; }));
  EXPECT_EQ(server_->Tunnels("bob"), 0u);
  EXPECT_FALSE(server_->ReverseTunnel("GET / HTTP/1.1\r\n\r\n", "bob"));

  auto reply = server_->ReverseTunnel("GET /status HTTP/1.1\r\nHost: x\r\n\r\n", "alice");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nGET /status HTTP/1.1");
  EXPECT_FALSE(server_->TunnelKeepAlive());
  // Idle tunnels get keep-alives of the server's own.
  EXPECT_TRUE(testutil::WaitFor([&] { return agent.keepAlives() >= 3; }));

  // An unanswered request times out, and the tunnel goes on working.
  auto silent = server_->ReverseTunnel("NOREPLY");
  EXPECT_FALSE(silent);
  auto again = server_->ReverseTunnel("GET /again HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->ends_with("GET /again HTTP/1.1"));

  auto echo = server_->TunnelRequest(Make(Request_RequestType_ECHO));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->responsetype(), Response_ResponseType_SERVER_ERROR);

  agent.Close();
  EXPECT_TRUE(testutil::WaitFor([&] { return server_->Tunnels() == 0; }));
  EXPECT_TRUE(server_->TunnelKeepAlive());  // nothing left to carry it
}

TEST_F(BackupServerTest, AccountEndpointsRecordPosts) {
  StartServer();
  fs::path ca = dir_ / "ca.pem";
  std::ofstream(ca) << pki_->caPEM;
  httplib::SSLClient client("127.0.0.1", std::stoi(server_->AccountPort()));
  client.set_ca_cert_path(ca.string());
  client.enable_server_certificate_verification(true);

  int i = 0;
  for (const char* path : kAccountPaths) {
    httplib::Headers headers{{"Varnel_key", kAliceToken}};
    std::string body = fmt::format("{{\"n\":{}}}", i++);
    auto res = client.Post(path, headers, body, "application/json");
    ASSERT_TRUE(res) << path << " " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  server_->SetAccountStatus(403);
  auto refused = client.Post("/api/last_backup", "{\"repository\":\"r\"}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto unknown = client.Post("/api/other", "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto posts = server_->AccountPosts();
  ASSERT_EQ(posts.size(), 5u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(posts[k].path, kAccountPaths[k]);
    EXPECT_EQ(posts[k].body, fmt::format("{{\"n\":{}}}", k));
    ASSERT_NE(posts[k].Header("varnel_key"), nullptr);
    EXPECT_EQ(*posts[k].Header("Varnel_key"), kAliceToken);
    EXPECT_EQ(*posts[k].Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(posts[4].Header("Varnel_key"), nullptr);
}

TEST_F(BackupServerTest, InjectedFaults) {
  StartServer();
  auto echo = [](TrackedConnection& c) { return c.SendRequest(Make(Request_RequestType_ECHO)); };

  {  // The second frame from now is swallowed and its connection cut.
    auto c = Connect();
    ASSERT_TRUE(c);
    Faults f;
    f.cutAfterFrames = 2;
    server_->SetFaults(f);
    EXPECT_TRUE(echo(*c));
    EXPECT_FALSE(echo(*c));
    auto logged = server_->Requests();
    EXPECT_TRUE(logged.back().cut);
    EXPECT_FALSE(logged.back().answer.has_value());
    auto d = Connect();  // fires once
    ASSERT_TRUE(d);
    EXPECT_TRUE(echo(*d));
    EXPECT_TRUE(echo(*d));
  }
  {  // The first answer from now stops in its middle.
    auto c = Connect();
    ASSERT_TRUE(c);
    Faults f;
    f.cutMidFrame = 1;
    server_->SetFaults(f);
    auto r = echo(*c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(protocol::ErrorUnexpectedEOF)) << r.error();
    EXPECT_TRUE(server_->Requests().back().cut);
  }
  {  // The second BLOCK_EXISTS gets an error; the rest are served.
    auto c = Connect();
    ASSERT_TRUE(c);
    server_->SetFaults(
        {.errors = {{Request_RequestType_BLOCK_EXISTS, 2, Response_ResponseType_SERVER_ERROR}}});
    std::vector<RT> got;
    for (int k = 0; k < 3; ++k) {
      got.push_back(Send(*c, BlockRequest(Request_RequestType_BLOCK_EXISTS, "b")).responsetype());
      Send(*c, Make(Request_RequestType_ECHO));  // other types do not count
    }
    EXPECT_EQ(got, (std::vector<RT>{Response_ResponseType_BLOCK_EXISTS,
                                    Response_ResponseType_SERVER_ERROR,
                                    Response_ResponseType_BLOCK_EXISTS}));
  }
  {  // Answers wait; Stop does not wait for them.
    auto c = Connect();
    ASSERT_TRUE(c);
    Faults f;
    f.answerDelay = 300ms;
    server_->SetFaults(f);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(echo(*c));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    f.answerDelay = 1h;
    server_->SetFaults(f);
    const auto seen = server_->Requests().size();
    std::thread stuck([&] { EXPECT_FALSE(echo(*c)); });
    EXPECT_TRUE(testutil::WaitFor([&] { return server_->Requests().size() > seen; }));
    server_->Stop();
    stuck.join();
  }
}

TEST_F(BackupServerTest, ServesManyConnectionsAtOnce) {
  StartServer();
  std::string repo;
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    repo = NewRepo(*c);
  }
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<TrackedConnection>> conns;
  for (int i = 0; i < kClients; ++i) {
    conns.push_back(Connect());
    ASSERT_TRUE(conns.back());
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return server_->OpenConnections() >= kClients; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back(
        [&, i] { Upload(*conns[i], repo, fmt::format("f{}.bin", i), Pattern(3000, 10 + i)); });
  }
  for (auto& t : threads) t.join();
  fs::path out = dir_ / "restore";
  auto stats = server_->Restore(repo, out.string());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->files, static_cast<std::uint64_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(ReadFile(out / fmt::format("f{}.bin", i)), Pattern(3000, 10 + i));
  }
}

TEST_F(BackupServerTest, GeneratedPKIServesALogin) {
  auto pki = GeneratePKI({"backup.example"});
  ASSERT_TRUE(pki) << pki.error();
  ASSERT_FALSE(WritePKI(*pki, (dir_ / "pki").string()));
  auto loaded = LoadPKI((dir_ / "pki").string());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->clientKey, pki->clientKey);
  EXPECT_TRUE(loaded->clientKey.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(fs::status(dir_ / "pki" / kClientKeyFile).permissions() & fs::perms::group_read,
            fs::perms::none);

  Options o = Defaults();
  o.pki = *loaded;
  StartServer(o);
  auto kp = protocol::KeyPair::FromPEM(loaded->clientCert, loaded->clientKey);
  ASSERT_TRUE(kp) << kp.error();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto c = protocol::TimedEstablishConnection(host, server_->Port(), *kp, kAliceToken,
                                                Trusting(loaded->caCert));
    ASSERT_TRUE(c) << host << ": " << c.error();
    EXPECT_EQ(Send(**c, Make(Request_RequestType_ECHO)).responsetype(), Response_ResponseType_OK);
  }
  // The test PKI's client is a stranger to this authority.
  auto stranger = protocol::KeyPair::FromPEM(pki_->client.certPEM, pki_->client.keyPEM);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(protocol::TimedEstablishConnection("127.0.0.1", server_->Port(), *stranger,
                                                  kAliceToken, Trusting(loaded->caCert)));
  EXPECT_TRUE(testutil::WaitFor([&] { return server_->FailedHandshakes() == 1; }));
}

TEST(BackupServerPaths, SafeAndUnsafe) {
  for (const char* ok : {"a", "a/b.txt", "sub/dir/file", "..a", "a..", "x/.hidden"}) {
    EXPECT_TRUE(IsSafePath(ok)) << ok;
  }
  for (const char* bad :
       {"", "/a", "a/", "a//b", ".", "..", "a/../b", "a/./b", "..\\x", "a\\..\\b"}) {
    EXPECT_FALSE(IsSafePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace revozad::backupserver

/*
 * Tests connection setup against a real TLS server on a loopback port, using a test PKI made once
 * for the whole suite. TestServer accepts one connection on its own thread, answers each request
 * through a configured callback and records the requests and the error that ended the connection,
 * which Finish waits for. The tests cover the token exchange, refused answers closing every
 * socket, handshake failures against untrusted servers with the token absent from every log line,
 * time-outs, dial errors and key-pair loading. The log cache is reset around each test so its
 * lines can be inspected.
 */
#include "protocol/connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "log/log_testing.h"
#include "platform/socket.h"
#include "testutil/pki.h"
#include "testutil/wait.h"

namespace revozad::protocol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kToken[] = "tok-7f3a-SECRET";

// Short budget and speed ticks keep the tests quick, while the 5s deadlines bound a hang.
Timing Fast() {
  Timing t;
  t.ioDeadline = 5s;
  t.budgetTick = 1ms;
  t.budgetWait = 1ms;
  t.speedTick = 20ms;
  t.connectTimeout = 5s;
  return t;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The PKI is made once and shared through pki_; a failure stops the suite setup.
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
    // The cache is turned on so LogLines can read what was logged during the test.
    log::testing::Reset();
    log::SetCache(true);
  }
  void TearDown() override { log::testing::Reset(); }

  static KeyPair Pair(const testutil::Credentials& c) {
    auto kp = KeyPair::FromPEM(c.certPEM, c.keyPEM);
    EXPECT_TRUE(kp) << kp.error();
    // On failure an empty KeyPair comes back after the expectation records the error, so
    // connecting then fails with "tls: no client certificate".
    return kp ? *kp : KeyPair();
  }

  // The anchors default to the test CA; passing "" selects the system's trust store.
  static ConnectOptions Options(std::string anchors = pki_->caPEM) {
    return ConnectOptions{.trustAnchorsPEM = std::move(anchors), .timing = Fast()};
  }

  static std::vector<std::string> LogLines() {
    auto lines = log::GetCache();
    return lines ? *lines : std::vector<std::string>{};
  }

  static testutil::TestPKI* pki_;
};

testutil::TestPKI* ConnectionTest::pki_ = nullptr;

// A TLS server for one connection: it answers every request with the
// response `answer` gives, and records what it received and how the
// connection ended.
class TestServer {
 public:
  struct Config {
    testutil::Credentials cert;
    std::string clientCAs;
    bool requireClientCert = true;
    std::function<Response(const Request&)> answer;
  };

  // Port "0" lets the system pick a free port; the thread starts only after listener_ is set,
  // because Serve uses it.
  explicit TestServer(Config config) : config_(std::move(config)) {
    auto l = platform::Listen("127.0.0.1", "0");
    EXPECT_TRUE(l) << l.error();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    // Close wakes a waiting Accept, so the join does not sit out the 20s accept deadline when no
    // client came.
    listener_->Close();
    thread_.join();
  }

  std::string Port() const { return listener_->Port(); }

  // Waits for the connection to end; the requests it carried and the error
  // that ended it.
  std::pair<std::vector<Request>, Error> Finish() {
    std::unique_lock lock(mu_);
    // The 20s bound keeps a test from hanging when the connection never ends; a time-out fails the
    // expectation but still returns what was received.
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [this] { return done_; }));
    return {received_, end_};
  }

  std::vector<Request> ReceivedSoFar() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    Error end;
    auto socket = listener_->Accept(Clock::now() + 20s);
    if (!socket) {
      end = socket.error();
    } else {
      auto kp = KeyPair::FromPEM(config_.cert.certPEM, config_.cert.keyPEM);
      auto stream = TLSServer(
          std::move(*socket), *kp,
          {.clientCAsPEM = config_.clientCAs, .requireClientCert = config_.requireClientCert});
      EXPECT_TRUE(stream) << stream.error();
      TrackedConnection conn(*stream, Fast());
      // The loop ends at the first read or write error; a client that closes its end shows up as
      // ErrorEOF.
      for (;;) {
        Request req;
        if (Error err = conn.ReadMessage(&req)) {
          end = err;
          break;
        }
        {
          std::lock_guard lock(mu_);
          received_.push_back(req);
        }
        // Each request gets exactly one answer, made by the configured callback.
        if (Error err = conn.SendMessage(config_.answer(req))) {
          end = err;
          break;
        }
      }
    }
    // end_ and done_ are set together under mu_ before the notify, so Finish sees both at once.
    std::lock_guard lock(mu_);
    end_ = end;
    done_ = true;
    cv_.notify_all();
  }

  Config config_;
  std::unique_ptr<platform::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> received_;
  Error end_;
  bool done_ = false;
};

Response Answer(Response_ResponseType type) {
  Response r;
  r.set_responsetype(type);
  return r;
}

TEST_F(ConnectionTest, AuthAcceptedThenRequestsFlow) {
  TestServer server(
      {.cert = pki_->server, .clientCAs = pki_->caPEM, .answer = [](const Request& req) {
         Response r = Answer(Response::OK);
         if (req.msgtype() == Request::AUTH) {
           // Extra fields on the AUTH answer are ignored.
           r.set_configuration("{}");
           r.set_maxbps(5);
         }
         r.set_echo(fmt::format("{}", req.msgtype()));
         return r;
       }});
  auto conn =
      TimedEstablishConnection("127.0.0.1", server.Port(), Pair(pki_->client), kToken, Options());
  ASSERT_TRUE(conn) << conn.error();
  // GetIP gives "ip:port" of the server that was dialled.
  EXPECT_EQ((*conn)->GetIP(), "127.0.0.1:" + server.Port());

  Request keep;
  keep.set_msgtype(Request::KEEP_ALIVE);
  auto resp = (*conn)->SendRequest(keep);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->echo(), "KEEP_ALIVE");
  (*conn)->Close();

  // The server saw the AUTH request first and KEEP_ALIVE second, then EOF from the client's Close.
  auto [received, end] = server.Finish();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].msgtype(), Request::AUTH);
  EXPECT_EQ(received[0].authtoken(), kToken);
  EXPECT_EQ(received[1].msgtype(), Request::KEEP_ALIVE);
  EXPECT_TRUE(end.Is(ErrorEOF)) << end;
}

// Counts the entries under /proc/self/fd, so it works only on Linux; it is called before and after
// the refused connections to compare the counts.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST_F(ConnectionTest, AuthRefusedClosesTheConnection) {
  const std::size_t fdsBefore = OpenDescriptors();
  // Every non-OK answer type must map to ErrorAuth with the message "Auth failed".
  for (auto type : {Response::LOGIN_ERROR, Response::PERMISSION_DENIED, Response::SERVER_ERROR,
                    Response::NOT_IMPLEMENTED}) {
    TestServer server({.cert = pki_->server,
                       .clientCAs = pki_->caPEM,
                       .answer = [type](const Request&) { return Answer(type); }});
    auto conn =
        TimedEstablishConnection("127.0.0.1", server.Port(), Pair(pki_->client), kToken, Options());
    ASSERT_FALSE(conn) << type;
    EXPECT_TRUE(conn.error().Is(ErrorAuth));
    EXPECT_EQ(conn.error().Message(), "Auth failed");
    auto [received, end] = server.Finish();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_TRUE(end.Is(ErrorEOF)) << end;  // the client closed its end
  }
  // Every socket of the refused connections (and of the servers) is gone.
  EXPECT_EQ(OpenDescriptors(), fdsBefore);
}

TEST_F(ConnectionTest, NoTokenMeansNoExchange) {
  TestServer server({.cert = pki_->server, .clientCAs = pki_->caPEM, .answer = [](const Request&) {
                       return Answer(Response::OK);
                     }});
  // Dialled by name this time: the certificate's DNS entry must match.
  auto conn =
      TimedEstablishConnection("localhost", server.Port(), Pair(pki_->client), "", Options());
  ASSERT_TRUE(conn) << conn.error();
  // Zero bytes both ways shows that without a token nothing, not even the handshake, has moved
  // yet.
  EXPECT_EQ((*conn)->Uploaded(), 0u);
  EXPECT_EQ((*conn)->Downloaded(), 0u);
  EXPECT_TRUE(server.ReceivedSoFar().empty());

  // The first request of the caller runs the handshake.
  Request status;
  status.set_msgtype(Request::STATUS);
  auto resp = (*conn)->SendRequest(status);
  ASSERT_TRUE(resp) << resp.error();
  (*conn)->Close();
  auto [received, end] = server.Finish();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].msgtype(), Request::STATUS);
}

// Every way the server can fail to be the one we trust: the connection fails
// in the handshake, before the AUTH request (and the token) leaves.
TEST_F(ConnectionTest, UntrustedServersAreRefused) {
  struct Case {
    std::string name;
    testutil::Credentials cert;
    std::string anchors;
    bool requireClientCert;
    std::string reason;
  };
  // Each case pairs a server setup with a text that the client's error must contain.
  const Case cases[] = {
      {"foreign CA", pki_->foreignServer, pki_->caPEM, true, "unable to get local issuer"},
      {"wrong name", pki_->wrongNameServer, pki_->caPEM, true, "IP address mismatch"},
      {"expired", pki_->expiredServer, pki_->caPEM, true, "certificate has expired"},
      {"no client certificate asked", pki_->server, pki_->caPEM, false,
       "did not ask for a client certificate"},
      // No anchors given: the system's store, which does not know the test CA.
      {"system store", pki_->server, "", true, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is reset for each case so LogLines shows only that case's lines.
    log::testing::Reset();
    log::SetCache(true);
    TestServer server({.cert = c.cert,
                       .clientCAs = pki_->caPEM,
                       .requireClientCert = c.requireClientCert,
                       .answer = [](const Request&) { return Answer(Response::OK); }});
    auto conn = TimedEstablishConnection("127.0.0.1", server.Port(), Pair(pki_->client), kToken,
                                         Options(c.anchors));
    ASSERT_FALSE(conn);
    const std::string& msg = conn.error().Message();
    // The message must begin with this exact prefix and also contain the handshake text and the
    // case's reason.
    EXPECT_EQ(msg.rfind("SRW:AUTH:SM:W1:", 0), 0u) << msg;
    EXPECT_NE(msg.find("tls: handshake"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    auto [received, end] = server.Finish();
    EXPECT_TRUE(received.empty());
    // The server also ends with an error, since its side of the handshake failed.
    EXPECT_TRUE(end);

    bool logged = false;
    // No line may contain the token, and one line must hold the whole error after "Error sending
    // auth token: ".
    for (const auto& line : LogLines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      if (line.find("Error sending auth token: " + msg) != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(ConnectionTest, WrongNameRefusedByName) {
  TestServer server({.cert = pki_->server, .clientCAs = pki_->caPEM, .answer = [](const Request&) {
                       return Answer(Response::OK);
                     }});
  // The certificate names localhost and 127.0.0.1, but the name we check is
  // another one (resolved to the same address through the numeric form).
  auto socket = platform::Dial("127.0.0.1", server.Port(), 5s);
  ASSERT_TRUE(socket) << socket.error();
  // TLSClient is called directly so the name checked can differ from the address dialled.
  auto stream = TLSClient(std::move(*socket), "backup.invalid", Pair(pki_->client), pki_->caPEM);
  ASSERT_TRUE(stream) << stream.error();
  // The handshake runs with this first write, and that is where the name check fails.
  Error err = (*stream)->Write("x", 1, Clock::now() + 5s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("hostname mismatch"), std::string::npos) << err;
  (*stream)->Close();
  EXPECT_TRUE(server.Finish().first.empty());
}

TEST_F(ConnectionTest, ClientCertificateFromAnotherCAIsRejected) {
  TestServer server({.cert = pki_->server, .clientCAs = pki_->caPEM, .answer = [](const Request&) {
                       return Answer(Response::OK);
                     }});
  auto conn = TimedEstablishConnection("127.0.0.1", server.Port(), Pair(pki_->foreignClient),
                                       kToken, Options());
  // With TLS 1.3 the client learns of the rejection when it reads the answer.
  ASSERT_FALSE(conn);
  // Only the leading "SR" is checked, because the refusal arrives on the read rather than the
  // write.
  EXPECT_EQ(conn.error().Message().rfind("SR", 0), 0u) << conn.error();
  auto [received, end] = server.Finish();
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(end);
}

TEST_F(ConnectionTest, HandshakeTimesOutWithTheFirstWrite) {
  // A listener that never accepts: TCP connects, TLS never answers.
  auto listener = platform::Listen("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  ConnectOptions options = Options();
  // A 300ms I/O deadline governs the handshake, so finishing under 5s shows it, not the connect
  // time-out, ended the attempt.
  options.timing.ioDeadline = 300ms;
  auto start = Clock::now();
  auto conn = TimedEstablishConnection("127.0.0.1", (*listener)->Port(), Pair(pki_->client), kToken,
                                       options);
  ASSERT_FALSE(conn);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(conn.error().Message().rfind("SRW:AUTH:SM:W1:", 0), 0u) << conn.error();
  EXPECT_TRUE(platform::IsTimeout(conn.error())) << conn.error();
}

TEST_F(ConnectionTest, DialFailures) {
  KeyPair client = Pair(pki_->client);
  auto r = TLSClientConnect("127.0.0.1", "abc", client, Options());
  ASSERT_FALSE(r);
  // A non-numeric port is rejected with this exact message.
  EXPECT_EQ(r.error().Message(), "dial tcp: address 127.0.0.1:abc: invalid port");

  // A port nobody listens on any more.
  std::string port;
  {
    // The listener closes at the end of the block, leaving a port that refuses connections.
    auto l = platform::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l);
    port = (*l)->Port();
  }
  auto start = Clock::now();
  auto refused = TimedEstablishConnection("127.0.0.1", port, client, kToken, Options());
  ASSERT_FALSE(refused);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(refused.error().Code(), std::errc::connection_refused) << refused.error();

  // An empty key pair fails before any dial, even to a port that refuses connections.
  r = TLSClientConnect("127.0.0.1", port, KeyPair(), Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls: no client certificate");
}

TEST_F(ConnectionTest, KeyPairLoading) {
  // A certificate paired with another certificate's key must be refused.
  EXPECT_FALSE(KeyPair::FromPEM(pki_->server.certPEM, pki_->client.keyPEM));  // not its key
  EXPECT_FALSE(KeyPair::FromPEM("garbage", pki_->client.keyPEM));
  EXPECT_FALSE(KeyPair::FromPEM(pki_->client.certPEM, "garbage"));
  EXPECT_NE(pki_->client.keyPEM.find("BEGIN PRIVATE KEY"), std::string::npos);  // PKCS#8

  // The process id in the folder name keeps test processes running at once from sharing files.
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("revozad-keypair-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    // ASSERT_NE inside the lambda returns only from the lambda, not from the test.
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write(dir / "cert.pem", pki_->client.certPEM);
  write(dir / "key.pem", pki_->client.keyPEM);
  auto kp = KeyPair::Load(dir / "cert.pem", dir / "key.pem");
  EXPECT_TRUE(kp) << kp.error();
  auto missing = KeyPair::Load(dir / "none.pem", dir / "key.pem");
  ASSERT_FALSE(missing);
  // A missing certificate file gives an error that IsNotExist recognises.
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace revozad::protocol

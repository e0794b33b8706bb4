#include "deamons/backtunnel/backtunnel.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup-server/server.h"
#include "conf/config.h"
#include "deamons/backtunnel/setup.h"
#include "log/log.h"
#include "platform/socket.h"
#include "testutil/pki.h"
#include "testutil/wait.h"

namespace revozad::backtunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "tok-alice-0123";
constexpr char kStatusJSON[] = R"({"repositories":[],"status":"Idle"})";

// ---- helpers ----

std::vector<std::string> LogLines() { return log::GetCache().value_or(std::vector<std::string>{}); }

std::size_t LogCount(std::string_view text) {
  auto lines = LogLines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(text) != std::string::npos;
  }));
}

std::size_t ErrorLines() {
  auto lines = LogLines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("9;"); }));
}

void ClearLog() {
  log::SetCache(false);
  log::SetCache(true);
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Sends `request` straight to 127.0.0.1:port and reads until the peer closes.
std::string RawExchange(const std::string& port, const std::string& request) {
  auto s = platform::Dial("127.0.0.1", port, 5s);
  EXPECT_TRUE(s) << s.error();
  if (!s) return "";
  auto deadline = Clock::now() + 5s;
  std::string_view rest = request;
  while (!rest.empty()) {
    auto w = (*s)->TryWrite(rest.data(), rest.size());
    if (!w) return "";
    if (w->again) {
      if ((*s)->WaitWritable(deadline)) return "";
      continue;
    }
    rest.remove_prefix(w->n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = (*s)->TryRead(buf, sizeof buf);
    if (!r) break;
    if (r->again) {
      if ((*s)->WaitReadable(deadline)) break;
      continue;
    }
    if (r->n == 0) break;
    out.append(buf, r->n);
  }
  return out;
}

std::string Head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n")); }

// The body of a reply in wire form, chunks joined when it is chunked.
std::string Body(const std::string& reply) {
  std::size_t pos = reply.find("\r\n\r\n");
  if (pos == std::string::npos) return "<no header end>";
  pos += 4;
  if (Head(reply).find("Transfer-Encoding: chunked") == std::string::npos) {
    return reply.substr(pos);
  }
  std::string body;
  for (;;) {
    std::size_t eol = reply.find("\r\n", pos);
    if (eol == std::string::npos) return "<bad chunk>";
    std::size_t size = std::stoul(reply.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) return reply.compare(eol, 4, "\r\n\r\n") == 0 ? body : "<bad end>";
    body += reply.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

std::string ChunkedContent() {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += fmt::format("piece {} of the chunked answer\n", i);
  return s;
}

// A stand-in for the agent's control API.
class FakeAPI {
 public:
  FakeAPI() {
    server_.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kStatusJSON, "application/json; charset=utf-8");
    });
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [content = ChunkedContent()](std::size_t offset, httplib::DataSink& sink) {
            // Uneven pieces, so chunk borders fall anywhere in the reads.
            std::size_t n = std::min<std::size_t>(7777, content.size() - offset);
            if (n > 0) sink.write(content.data() + offset, n);
            if (offset + n == content.size()) sink.done();
            return true;
          });
    });
    server_.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      std::size_t n = std::stoul(req.get_param_value("size"));
      std::string body(n, 'b');
      for (std::size_t i = 0; i < n; i += 4093) body[i] = static_cast<char>('a' + i % 26);
      res.set_content(std::move(body), "application/octet-stream");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++slowCalls_;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.Post("/service/stop", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        stopBody_ = req.body;
        stopCalled_ = true;
        cv_.notify_all();
        // The agent ends before it answers.
        cv_.wait_for(lock, 20s, [this] { return released_ || agentEnded_; });
      }
      res.set_content("{}", "application/json; charset=utf-8");
    });
    port_ = std::to_string(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testutil::WaitFor([this] { return server_.is_running(); }));
  }
  ~FakeAPI() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Port() const { return port_; }
  int slowCalls() const { return slowCalls_.load(); }

  bool WaitStopCalled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return stopCalled_; });
  }
  void AgentEnded() {
    std::lock_guard lock(mu_);
    agentEnded_ = true;
    cv_.notify_all();
  }
  std::string stopBody() {
    std::lock_guard lock(mu_);
    return stopBody_;
  }

 private:
  httplib::Server server_;
  std::string port_;
  std::thread thread_;
  std::atomic<int> slowCalls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopCalled_ = false;
  bool agentEnded_ = false;
  std::string stopBody_;
};

// A local API that answers each connection with scripted bytes and records
// what it received and whether the caller closed its end.
class ScriptedAPI {
 public:
  struct Seen {
    std::string request;
    bool peerClosed = false;
  };

  ScriptedAPI() {
    auto l = platform::Listen("127.0.0.1", "0");
    EXPECT_TRUE(l) << l.error();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedAPI() {
    stop_ = true;
    listener_->Close();
    thread_.join();
  }

  // The reply to the next connection; with `close` the connection ends after
  // it, otherwise the reply waits for the caller to close.
  void Script(std::string reply, bool close) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    close_ = close;
  }
  std::string Port() const { return listener_->Port(); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    while (!stop_) {
      auto s = listener_->Accept(Clock::now() + 100ms);
      if (!s) continue;
      std::string reply;
      bool close;
      {
        std::lock_guard lock(mu_);
        reply = reply_;
        close = close_;
      }
      Seen seen;
      auto deadline = Clock::now() + 5s;
      char buf[4096];
      // The request: its header block and the body its length announces.
      auto complete = [&] {
        auto end = seen.request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = seen.request.substr(0, end);
        std::size_t length = 0;
        if (auto at = head.find("Content-Length: "); at != std::string::npos) {
          length = std::stoul(head.substr(at + 16));
        }
        return seen.request.size() >= end + 4 + length;
      };
      auto readSome = [&]() -> bool {  // false at the end of the stream or an error
        auto r = (*s)->TryRead(buf, sizeof buf);
        if (!r) return false;
        if (r->again) return !(*s)->WaitReadable(deadline);
        if (r->n == 0) return false;
        seen.request.append(buf, r->n);
        return true;
      };
      while (!complete() && readSome()) {
      }
      std::string_view rest = reply;
      while (!rest.empty()) {
        auto w = (*s)->TryWrite(rest.data(), rest.size());
        if (!w || (w->again && (*s)->WaitWritable(deadline))) break;
        if (!w->again) rest.remove_prefix(w->n);
      }
      if (!close) {
        std::size_t before = seen.request.size();
        while (readSome()) {
        }
        seen.peerClosed = seen.request.size() == before;
      }
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
  }

  std::unique_ptr<platform::Listener> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string reply_;
  bool close_ = true;
  std::vector<Seen> seen_;
};

class BacktunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The API stand-in writes with plain send(): a reply the tunnel stops
    // reading must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    auto made = testutil::MakeTestPKI();
    ASSERT_TRUE(made) << made.error();
    pki_ = new testutil::TestPKI(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ClearLog();
    dir_ = fs::temp_directory_path() /
           fmt::format("backtunnel-{}-{}",
                       ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       std::random_device{}());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (tunnel_) tunnel_->Stop();
    tunnel_.reset();
    server_.reset();
    api_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static protocol::KeyPair ClientCert() {
    auto kp = protocol::KeyPair::FromPEM(pki_->client.certPEM, pki_->client.keyPEM);
    EXPECT_TRUE(kp) << kp.error();
    return kp ? *kp : protocol::KeyPair();
  }

  static Options TunnelOptions(const std::string& apiPort) {
    Options o;
    o.localAPI = "127.0.0.1:" + apiPort;
    o.connect.trustAnchorsPEM = pki_->caPEM;
    o.connect.timing.ioDeadline = 5s;
    o.connect.timing.connectTimeout = 5s;
    o.connect.timing.budgetTick = 1ms;
    o.connect.timing.budgetWait = 1ms;
    o.timing.second = 10ms;
    o.timing.setupRetry = 50ms;
    o.timing.localDialTimeout = 2s;
    o.timing.localReadTimeout = 5s;
    return o;
  }

  void StartServer(std::chrono::milliseconds tunnelTimeout = 1s) {
    backupserver::Options o;
    o.dataDir = (dir_ / "server").string();
    o.pki = backupserver::PKI{pki_->caPEM, pki_->server.certPEM, pki_->server.keyPEM,
                              pki_->client.certPEM, pki_->client.keyPEM};
    o.users = {{"alice", "pw-a", kToken}};
    o.tunnelKeepAlive = 150ms;
    o.tunnelTimeout = tunnelTimeout;
    server_ = std::make_unique<backupserver::BackupServer>(std::move(o));
    ASSERT_FALSE(server_->Start());
  }

  // The reference server, the API stand-in and a tunnel between them, offered.
  void StartAll(Timing timing = TunnelOptions("").timing,
                std::chrono::milliseconds tunnelTimeout = 1s) {
    StartServer(tunnelTimeout);
    api_ = std::make_unique<FakeAPI>();
    StartTunnel(api_->Port(), timing);
  }
  void StartTunnel(const std::string& apiPort, Timing timing = TunnelOptions("").timing) {
    Options o = TunnelOptions(apiPort);
    o.timing = timing;
    tunnel_ = std::make_unique<Tunnel>(o);
    tunnel_->Start("127.0.0.1", server_->Port(), kToken, ClientCert());
    ASSERT_TRUE(testutil::WaitFor([&] { return server_->Tunnels("alice") == 1; }));
  }

  // Tunnel connections the server has been offered so far.
  std::size_t Offers() const {
    auto reqs = server_->Requests();
    return static_cast<std::size_t>(std::count_if(reqs.begin(), reqs.end(), [](const auto& r) {
      return r.type == Request_RequestType_OFFER_TUNNEL && r.answer == Response_ResponseType_OK;
    }));
  }

  static testutil::TestPKI* pki_;
  fs::path dir_;
  std::unique_ptr<backupserver::BackupServer> server_;
  std::unique_ptr<FakeAPI> api_;
  std::unique_ptr<Tunnel> tunnel_;
};

testutil::TestPKI* BacktunnelTest::pki_ = nullptr;

// ---- tests ----

// Against a server that drops every connection: the first attempt comes one
// second after the start, then the waits double up to 64 seconds and go on
// with a random 1 to 60 seconds that doubles again.
TEST_F(BacktunnelTest, ReconnectWaitsDoubleThenTurnRandom) {
  auto listener = platform::Listen("127.0.0.1", "0");
  ASSERT_TRUE(listener) << listener.error();
  std::mutex mu;
  std::vector<Clock::time_point> attempts;
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      auto s = (*listener)->Accept(Clock::now() + 50ms);
      if (!s) continue;
      std::lock_guard lock(mu);
      attempts.push_back(Clock::now());
    }  // the socket closes here: the handshake fails
  });

  Options o = TunnelOptions("1");
  tunnel_ = std::make_unique<Tunnel>(o);
  const auto start = Clock::now();
  tunnel_->Start("127.0.0.1", (*listener)->Port(), kToken, ClientCert());

  // "...server 127.0.0.1:<port> because: <cause>\nWaiting for <n> seconds.\n"
  const std::string prefix =
      "Could not reconnect to backtunnel server 127.0.0.1:" + (*listener)->Port() + " because: ";
  auto waits = [&] {
    std::vector<int> out;
    for (const auto& line : LogLines()) {
      auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      auto nl = line.find('\n', at);
      if (nl == std::string::npos) {
        ADD_FAILURE() << line;
        continue;
      }
      EXPECT_TRUE(line.substr(nl + 1).starts_with("Waiting for ")) << line;
      EXPECT_TRUE(line.ends_with(" seconds.\n")) << line;
      out.push_back(std::stoi(line.substr(nl + 1 + 12)));
    }
    return out;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return waits().size() >= 9; }, 20s)) << waits().size();
  tunnel_->Stop();
  done = true;
  acceptor.join();

  auto w = waits();
  EXPECT_EQ(std::vector<int>(w.begin(), w.begin() + 6), (std::vector<int>{2, 4, 8, 16, 32, 64}));
  for (std::size_t i = 6; i < w.size(); ++i) {
    if (2 * w[i - 1] <= 64) {
      EXPECT_EQ(w[i], 2 * w[i - 1]) << i;
    } else {
      EXPECT_GE(w[i], kRandomWaitMin) << i;
      EXPECT_LE(w[i], kRandomWaitMax) << i;
    }
  }

  // Each attempt waited at least its wait; the first one a second.
  std::lock_guard lock(mu);
  ASSERT_GE(attempts.size(), 6u);
  EXPECT_GE(attempts[0] - start, o.timing.second);
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], w[i - 1] * o.timing.second) << i;
  }
  EXPECT_EQ(LogCount("BackTunnel Connected"), 0u);
}

// Keep-alives are answered on the same connection, and requests come back as
// the API sent them: the status JSON, a chunked reply, a large one.
TEST_F(BacktunnelTest, AnswersKeepAlivesAndReplaysRequests) {
  StartAll();
  EXPECT_EQ(LogCount("BackTunnel Connected"), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(server_->TunnelKeepAlive());
  EXPECT_EQ(Offers(), 1u);
  EXPECT_EQ(server_->Tunnels("alice"), 1u);

  auto status = server_->ReverseTunnel(Get("/status"), "alice");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with("HTTP/1.1 200 OK\r\n")) << *status;
  EXPECT_NE(status->find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(Body(*status), kStatusJSON);
  // Byte for byte what the API sends to a direct caller.
  EXPECT_EQ(*status, RawExchange(api_->Port(), Get("/status")));

  auto chunked = server_->ReverseTunnel(Get("/chunked"));
  ASSERT_TRUE(chunked) << chunked.error();
  std::string direct = RawExchange(api_->Port(), Get("/chunked"));
  EXPECT_EQ(Head(*chunked), Head(direct));
  EXPECT_NE(Head(*chunked).find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(Body(*chunked), ChunkedContent());
  EXPECT_EQ(Body(direct), ChunkedContent());

  const std::string big = Get("/big?size=3000001");
  auto large = server_->ReverseTunnel(big);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->size(), RawExchange(api_->Port(), big).size());
  EXPECT_EQ(*large, RawExchange(api_->Port(), big));

  EXPECT_EQ(Offers(), 1u);
  EXPECT_EQ(ErrorLines(), 0u);
}

// The request bytes reach the API unchanged over a connection of their own,
// which the tunnel closes after one reply; replies count as complete by
// their length, by the end of the stream, or without a body after HEAD.
TEST_F(BacktunnelTest, OneLocalConnectionPerRequest) {
  StartServer();
  ScriptedAPI api;
  StartTunnel(api.Port());

  struct Case {
    std::string name;
    std::string request;
    std::string reply;
    bool closeAfterReply;
    bool answered;
  };
  const std::string post =
      "POST /repo/pause HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\nid=abcd";
  const std::vector<Case> cases = {
      {"by length", post,
       "HTTP/1.1 201 Created\r\ncontent-type: text/plain\r\nX-Order: 1\r\nContent-Length: 5\r\n"
       "\r\nhello",
       false, true},
      {"by end of stream", Get("/x"), "HTTP/1.0 200 OK\r\nServer: raw\r\n\r\nuntil the end", true,
       true},
      {"head", "HEAD /status HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", false, true},
      {"no content", Get("/y"), "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", false, true},
      {"cut short", Get("/z"), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false},
      {"not http", Get("/w"), "SSH-2.0-nonsense\r\n\r\n", true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    api.Script(c.reply, c.closeAfterReply);
    auto got = server_->ReverseTunnel(c.request);
    if (c.answered) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.reply);
    } else {
      EXPECT_FALSE(got);
    }
    ASSERT_TRUE(testutil::WaitFor([&] { return api.seen().size() == i + 1; }));
    auto seen = api.seen().back();
    EXPECT_EQ(seen.request, c.request);
    if (!c.closeAfterReply) {
      EXPECT_TRUE(seen.peerClosed);
    }
  }
  EXPECT_EQ(LogCount("Could not read local reply"), 2u);
  EXPECT_FALSE(server_->TunnelKeepAlive());
  EXPECT_EQ(Offers(), 1u);
}

TEST_F(BacktunnelTest, UnexpectedTypeGetsServerErrorAndNewConnection) {
  StartAll();
  Request echo;
  echo.set_msgtype(Request_RequestType_ECHO);
  auto answer = server_->TunnelRequest(echo, "alice");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->responsetype(), Response_ResponseType_SERVER_ERROR);
  EXPECT_FALSE(answer->has_restdata());
  EXPECT_EQ(LogCount("Wrong msg type was 14"), 1u);

  ASSERT_TRUE(testutil::WaitFor([&] { return Offers() == 2 && server_->Tunnels() == 1; }));
  EXPECT_EQ(LogCount("BackTunnel Connected"), 2u);
  EXPECT_FALSE(server_->TunnelKeepAlive());
  auto status = server_->ReverseTunnel(Get("/status"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(Body(*status), kStatusJSON);
}

// A request the API does not answer in time, or cannot take at all, gets no
// reply; the tunnel goes on answering keep-alives on the same connection.
TEST_F(BacktunnelTest, LocalFailuresCostOnlyTheRequest) {
  Timing timing = TunnelOptions("").timing;
  timing.localReadTimeout = 300ms;  // well within the server's wait for an answer
  StartAll(timing);

  EXPECT_FALSE(server_->ReverseTunnel(Get("/slow")));
  EXPECT_EQ(api_->slowCalls(), 1);
  EXPECT_EQ(LogCount("Could not read local reply"), 1u);
  EXPECT_FALSE(server_->TunnelKeepAlive());
  auto status = server_->ReverseTunnel(Get("/status"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(Body(*status), kStatusJSON);

  api_->Stop();
  EXPECT_FALSE(server_->ReverseTunnel(Get("/status")));
  EXPECT_EQ(LogCount("Could not establish local connection: "), 1u);
  EXPECT_FALSE(server_->TunnelKeepAlive());
  EXPECT_FALSE(server_->ReverseTunnel(Get("/status")));
  EXPECT_FALSE(server_->TunnelKeepAlive());
  EXPECT_EQ(LogCount("Could not establish local connection: "), 2u);
  EXPECT_EQ(Offers(), 1u);
  EXPECT_EQ(server_->Tunnels(), 1u);
}

// A reply the peer would refuse as a frame is answered SERVER_ERROR instead,
// whether its body alone is too long or only the whole frame.
TEST_F(BacktunnelTest, ReplyBeyondFrameBoundGetsServerError) {
  StartAll(TunnelOptions("").timing, 20s);  // 50 MiB take a while under sanitizers
  Request req;
  req.set_msgtype(Request_RequestType_REVERSE_TUNNEL);
  for (std::size_t size : {static_cast<std::size_t>(protocol::kMaxBodySize) + 1,
                           static_cast<std::size_t>(protocol::kMaxBodySize)}) {
    SCOPED_TRACE(size);
    req.set_restdata(Get(fmt::format("/big?size={}", size)));
    auto answer = server_->TunnelRequest(req);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->responsetype(), Response_ResponseType_SERVER_ERROR);
    EXPECT_FALSE(answer->has_restdata());
  }
  EXPECT_EQ(LogCount("Local reply too large for the tunnel"), 2u);
  EXPECT_FALSE(server_->TunnelKeepAlive());
  EXPECT_EQ(Offers(), 1u);
}

// "/service/stop" reaches the API with its body; the agent ends before any
// answer, so the server sees its tunnel close without one.
TEST_F(BacktunnelTest, ServiceStopThroughTheTunnelEndsTheAgent) {
  StartAll();
  std::thread agentEnd([&] {
    if (!api_->WaitStopCalled()) return;
    tunnel_->Stop();  // what the end of the process does to the tunnel
    api_->AgentEnded();
  });
  const std::string stop =
      "POST /service/stop HTTP/1.1\r\nHost: 127.0.0.1:56001\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nnow=ya";
  auto reply = server_->ReverseTunnel(stop);
  agentEnd.join();
  EXPECT_FALSE(reply);
  EXPECT_EQ(api_->stopBody(), "now=ya");
  EXPECT_TRUE(tunnel_->Stopped());
  EXPECT_TRUE(testutil::WaitFor([&] { return server_->Tunnels() == 0; }));
  EXPECT_EQ(Offers(), 1u);
}

// The set-up retries while the user's files are missing or unusable, one
// error line per attempt, and starts the tunnel once they all load.
TEST_F(BacktunnelTest, SetupWaitsForTheUserFiles) {
  StartServer();
  api_ = std::make_unique<FakeAPI>();
  std::mutex mu;
  std::string folder;  // nobody logged in yet
  auto setFolder = [&](const fs::path& p) {
    std::lock_guard lock(mu);
    folder = p.string();
  };
  tunnel_ = setupTunnel(
      [&] {
        std::lock_guard lock(mu);
        return folder;
      },
      TunnelOptions(api_->Port()));

  const fs::path user = dir_ / ".Varnel" / "alice";
  fs::create_directories(user);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(user / name, std::ios::binary) << text;
  };
  // Each stage fixes the previous failure and meets the next.
  struct Stage {
    std::function<void()> prepare;
    std::string logged;
  };
  const std::vector<Stage> stages = {
      {[] {}, "Could not read cert file: "},
      {[&] { setFolder(user); }, "Could not read cert file: "},
      {[&] { write("cert.pem", pki_->client.certPEM); }, "Could not read key file: "},
      {[&] { write("key.pem", pki_->foreignClient.keyPEM); }, "Could not parse tls certificates: "},
      {[&] { write("key.pem", pki_->client.keyPEM); }, "Could not load config: "},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.logged);
    stage.prepare();
    ClearLog();
    // Two lines: the attempt is repeated.
    ASSERT_TRUE(testutil::WaitFor([&] { return LogCount(stage.logged) >= 2; }));
    EXPECT_EQ(server_->Tunnels(), 0u);
  }

  conf::Config config;
  config.ServerIP = "127.0.0.1";
  config.ServerPort = server_->Port();
  config.AuthToken = kToken;
  ASSERT_FALSE(conf::StoreConfigInPath(config, (user / "Files.conf").string()));
  ASSERT_TRUE(testutil::WaitFor([&] { return server_->Tunnels("alice") == 1; }));
  auto status = server_->ReverseTunnel(Get("/status"), "alice");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(Body(*status), kStatusJSON);
  EXPECT_EQ(Offers(), 1u);
}

}  // namespace
}  // namespace revozad::backtunnel

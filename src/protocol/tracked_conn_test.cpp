#include "protocol/tracked_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "testutil/wait.h"

namespace revozad::protocol {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using testutil::WaitFor;

// Quick ticks so budget waits cost little; everything else generous.
Timing Fast() {
  Timing t;
  t.ioDeadline = 5s;
  t.budgetTick = 1ms;
  t.budgetWait = 1ms;
  t.speedTick = 20ms;
  t.keepAlivePeriod = 5ms;
  t.connectTimeout = 5s;
  return t;
}

// An in-memory stream: reads come from a script, writes are recorded, and a
// chosen write fails.
class ScriptedStream : public Stream {
 public:
  explicit ScriptedStream(std::string input = {}) : input_(std::move(input)) {}

  Result<std::size_t> Read(void* buf, std::size_t n, Deadline) override {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(Error::New("closed"));
    if (pos_ == input_.size()) return Unexpected(ErrorEOF);
    // Small pieces, so reads have to be put together.
    std::size_t k = std::min({n, input_.size() - pos_, std::size_t{7000}});
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  Error Write(const void* buf, std::size_t n, Deadline) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("closed");
    if (static_cast<int>(writes_.size()) == failAt_) return Error::New("boom");
    writes_.push_back(n);
    times_.push_back(Clock::now());
    written_.append(static_cast<const char*>(buf), n);
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes_;
  }
  std::string RemoteAddress() const override { return "scripted"; }
  std::string LocalAddress() const override { return "scripted"; }

  void FailWrite(int index) {
    std::lock_guard lock(mu_);
    failAt_ = index;
  }
  std::vector<std::size_t> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::string Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::string input_;
  std::size_t pos_ = 0;
  int failAt_ = -1;
  std::vector<std::size_t> writes_;
  std::vector<Clock::time_point> times_;
  std::string written_;
  bool closed_ = false;
  int closes_ = 0;
};

// Pads `m` through its bytes field `data` until it encodes to exactly `size`
// bytes.
template <typename M>
void PadTo(M& m, std::string* data, std::size_t size) {
  for (int i = 0; i < 4 && m.ByteSizeLong() != size; ++i) {
    auto diff = static_cast<std::int64_t>(size) - static_cast<std::int64_t>(m.ByteSizeLong());
    data->resize(static_cast<std::size_t>(
        std::max<std::int64_t>(0, static_cast<std::int64_t>(data->size()) + diff)));
  }
  // A varint growing by a byte can overshoot once; one shorter fixes it.
  if (m.ByteSizeLong() == size + 1 && !data->empty()) data->pop_back();
  ASSERT_EQ(m.ByteSizeLong(), size);
}

// A KEEP_ALIVE request whose encoding is exactly `size` bytes.
Request RequestOfSize(std::size_t size) {
  Request r;
  r.set_msgtype(Request::KEEP_ALIVE);
  r.set_restdata("");
  PadTo(r, r.mutable_restdata(), size);
  return r;
}

std::string Prefix(std::uint32_t len) {
  return {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
          static_cast<char>(len >> 24)};
}

std::string Frame(const google::protobuf::Message& m) {
  std::string body = m.SerializeAsString();
  return Prefix(static_cast<std::uint32_t>(body.size())) + body;
}

Response OkResponse(std::string rest = {}) {
  Response r;
  r.set_responsetype(Response::OK);
  if (!rest.empty()) r.set_restdata(std::move(rest));
  return r;
}

TEST(FrameTest, WritesPrefixAndChunks) {
  struct Case {
    std::size_t body;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {10, {4, 10}},          {51199, {4, 51199}},         {51200, {4, 51200}},
      {51201, {4, 51200, 1}}, {102400, {4, 51200, 51200}}, {153605, {4, 51200, 51200, 51200, 5}},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<ScriptedStream>();
    TrackedConnection conn(stream, Fast());
    Request req = RequestOfSize(c.body);
    ASSERT_FALSE(conn.SendMessage(req)) << c.body;
    EXPECT_EQ(stream->Writes(), c.writes) << c.body;
    EXPECT_EQ(stream->Written(), Frame(req)) << c.body;
    EXPECT_EQ(conn.Uploaded(), c.body + 4) << c.body;
  }
}

TEST(FrameTest, BudgetIsCheckedOnlyAfterFullChunks) {
  // Budgets start at 0 and the first refill comes after one tick, so a wait
  // shows as a call that lasts at least that tick.
  Timing t = Fast();
  t.budgetTick = 400ms;
  t.budgetWait = 5ms;
  struct Case {
    std::size_t body;
    bool waits;
  };
  for (const Case& c : {Case{51199, false}, Case{51201, true}, Case{51200, true}}) {
    auto stream = std::make_shared<ScriptedStream>();
    TrackedConnection conn(stream, t);
    auto start = Clock::now();
    ASSERT_FALSE(conn.SendMessage(RequestOfSize(c.body)));
    auto took = Clock::now() - start;
    if (c.waits) {
      EXPECT_GE(took, 350ms) << c.body;
    } else {
      EXPECT_LT(took, 350ms) << c.body;
    }
  }
}

TEST(FrameTest, ReadsFramesSkippingKeepAlives) {
  Response big = OkResponse(std::string(120000, 'b'));
  Response small = OkResponse("s");
  std::string big_frame = Frame(big);
  std::string input = Prefix(0) + Prefix(0) + Prefix(0) + big_frame + Prefix(0) + Frame(small);
  auto stream = std::make_shared<ScriptedStream>(input);
  TrackedConnection conn(stream, Fast());

  Response got;
  ASSERT_FALSE(conn.ReadMessage(&got));
  EXPECT_EQ(got.restdata(), big.restdata());
  EXPECT_EQ(conn.Downloaded(), big_frame.size());  // keep-alives are not counted
  ASSERT_FALSE(conn.ReadMessage(&got));
  EXPECT_EQ(got.restdata(), "s");
  EXPECT_EQ(conn.Downloaded(), big_frame.size() + Frame(small).size());
}

TEST(FrameTest, LengthBounds) {
  // Accepted lengths go on to read the body (which is missing here).
  struct Accepted {
    std::uint32_t len;
    std::string want;
  };
  for (const auto& c : {Accepted{52428800, "RM:R2:52428800:EOF"},
                        Accepted{51200, "RM:R2:51200:EOF"}, Accepted{1, "RM:R3:1:EOF"}}) {
    TrackedConnection conn(std::make_shared<ScriptedStream>(Prefix(c.len)), Fast());
    Response got;
    EXPECT_EQ(conn.ReadMessage(&got).Message(), c.want);
    EXPECT_EQ(conn.Downloaded(), 4u);
  }
  // One byte more, or the top bit set, is refused before anything is counted.
  for (std::uint32_t len : {52428801u, 0x80000000u, 0xffffffffu, 0x7fffffffu}) {
    auto stream = std::make_shared<ScriptedStream>(Prefix(len) + std::string(100, 'z'));
    TrackedConnection conn(stream, Fast());
    Response got;
    Error err = conn.ReadMessage(&got);
    EXPECT_TRUE(err.Is(ErrorMessageLength)) << len << ": " << err;
    EXPECT_EQ(err.Message(), "RM:Illegal message length");
    EXPECT_EQ(conn.Downloaded(), 0u);
  }
  // Nor is such a body ever sent.
  auto stream = std::make_shared<ScriptedStream>();
  TrackedConnection conn(stream, Fast());
  Response tooBig = OkResponse("L");
  PadTo(tooBig, tooBig.mutable_restdata(), kMaxBodySize + 1);
  Error err = conn.SendMessage(tooBig);
  EXPECT_EQ(err.Message(), "SM:Illegal message length");
  EXPECT_TRUE(stream->Writes().empty());
}

// Every failure, as the caller of SendRequest sees it.
TEST(FrameTest, ErrorTextsThroughTheLayers) {
  const std::size_t body = 120000;  // two full chunks and a partial one
  Request req = RequestOfSize(body);
  struct WriteCase {
    int failAt;
    std::string want;
  };
  for (const auto& c : {WriteCase{0, "SRW:KEEP_ALIVE:SM:W1:120000:boom"},
                        WriteCase{1, "SRW:KEEP_ALIVE:SM:W2:0/120000:boom"},
                        WriteCase{2, "SRW:KEEP_ALIVE:SM:W2:51200/120000:boom"},
                        WriteCase{3, "SRW:KEEP_ALIVE:SM:W3:120000:boom"}}) {
    auto stream = std::make_shared<ScriptedStream>();
    stream->FailWrite(c.failAt);
    TrackedConnection conn(stream, Fast());
    auto r = conn.SendRequest(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // Counters keep what went out before the failure.
    std::size_t sent = 0;
    for (auto n : stream->Writes()) sent += n;
    EXPECT_EQ(conn.Uploaded(), sent);
  }

  Response resp = OkResponse("r");
  PadTo(resp, resp.mutable_restdata(), 60000);
  const std::string frame = Frame(resp);
  struct ReadCase {
    std::string input;
    std::string want;
  };
  const ReadCase reads[] = {
      {"", "SRR:KEEP_ALIVE:RM:R1::EOF"},
      {Prefix(0) + "\x05\x00"s, "SRR:KEEP_ALIVE:RM:R1::unexpected EOF"},
      {Prefix(static_cast<std::uint32_t>(-5)), "SRR:KEEP_ALIVE:RM:Illegal message length"},
      {frame.substr(0, 4), "SRR:KEEP_ALIVE:RM:R2:60000:EOF"},
      {frame.substr(0, 4 + 100), "SRR:KEEP_ALIVE:RM:R2:60000:unexpected EOF"},
      {frame.substr(0, 4 + 51200 + 10), "SRR:KEEP_ALIVE:RM:R3:60000:unexpected EOF"},
      // Decoding errors come back without a frame prefix.
      {Prefix(3) + "\xff\xff\xff"s,
       "SRR:KEEP_ALIVE:proto: cannot parse invalid wire-format data for Response"},
      {Prefix(2) + "\x58\x05"s,
       "SRR:KEEP_ALIVE:proto: required field not set: Response.responseType"},
  };
  for (const auto& c : reads) {
    auto stream = std::make_shared<ScriptedStream>(c.input);
    TrackedConnection conn(stream, Fast());
    auto r = conn.SendRequest(RequestOfSize(10));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(FrameTest, BodyBufferIsReusedAfterErrors) {
  // A garbage body, then a good frame: the second read is not disturbed.
  std::string input = Prefix(3) + "\xff\xff\xff"s + Frame(OkResponse("after"));
  auto stream = std::make_shared<ScriptedStream>(input);
  TrackedConnection conn(stream, Fast());
  Response got;
  EXPECT_TRUE(conn.ReadMessage(&got));
  ASSERT_FALSE(conn.ReadMessage(&got));
  EXPECT_EQ(got.restdata(), "after");
}

TEST(BudgetTest, PacedTransferWithLimit) {
  // 102,400 B/s adds 10,240 per tick. Ten full chunks from a budget of 0: the
  // first goes at once; chunk k (k >= 2) needs 5k ticks of budget; the call
  // returns after the wait that follows the tenth chunk, about 56 ticks in.
  // Ticks never come early, so the lower bounds hold on a busy machine too.
  const auto tick = 20ms;
  Timing t = Fast();
  t.budgetTick = tick;
  t.budgetWait = tick;
  Request req = RequestOfSize(512000);
  auto stream = std::make_shared<ScriptedStream>();
  const auto created = Clock::now();
  TrackedConnection conn(stream, t);
  conn.SetMaxUpSpeed(102400);
  const auto start = Clock::now();
  ASSERT_FALSE(conn.SendMessage(req));
  const auto returned = Clock::now();

  auto times = stream->Times();
  ASSERT_EQ(times.size(), 11u);           // prefix and ten chunks
  EXPECT_LT(times[1] - start, 4 * tick);  // no budget check before the first chunk
  for (int k = 2; k <= 10; ++k) EXPECT_GE(times[k] - created, 5 * k * tick) << k;
  EXPECT_GE(returned - created, 55 * tick);
  EXPECT_LT(returned - start, 150 * tick);  // generous: the machine may be busy
}

TEST(BudgetTest, RefillCapAndReset) {
  Timing t = Fast();
  t.budgetTick = 5ms;
  TrackedConnection conn(std::make_shared<ScriptedStream>(), t);
  // Without a limit every tick refills to the cap.
  ASSERT_TRUE(WaitFor([&] { return conn.RemainingUpBytes() == 256000; }));
  ASSERT_TRUE(WaitFor([&] { return conn.RemainingDownBytes() == 256000; }));
  // A limit resets both budgets; each tick then adds a tenth of it.
  conn.SetMaxDownSpeed(50000);
  conn.SetMaxUpSpeed(40000);
  EXPECT_LT(conn.RemainingUpBytes(), 256000);
  EXPECT_LT(conn.RemainingDownBytes(), 256000);
  EXPECT_EQ(conn.MaxUpSpeed(), 40000u);
  EXPECT_EQ(conn.MaxDownSpeed(), 50000u);
  ASSERT_TRUE(WaitFor([&] {
    auto v = conn.RemainingUpBytes();
    return v > 0 && v < 256000 && v % 4000 == 0;
  }));
  ASSERT_TRUE(WaitFor([&] { return conn.RemainingUpBytes() == 256000; }));
  // A limit above the cap behaves like the cap.
  conn.SetMaxUpSpeed(100000000);
  ASSERT_TRUE(WaitFor([&] { return conn.RemainingUpBytes() == 256000; }));
  // Tiny limits are raised so that a transfer still progresses.
  conn.SetMaxUpSpeed(3);
  EXPECT_EQ(conn.MaxUpSpeed(), kMinSpeedLimit);
  conn.SetMaxUpSpeed(0);
  EXPECT_EQ(conn.MaxUpSpeed(), 0u);
}

TEST(SpeedTest, RingOfEightTicks) {
  // One burst before the first tick: for seven ticks the oldest sample is the
  // start value 0, so the speed is burst / 8; from the eighth tick on the
  // oldest sample holds the burst and the speed drops to 0.
  Timing t = Fast();
  t.speedTick = 30ms;
  auto stream = std::make_shared<ScriptedStream>(Frame(OkResponse(std::string(3000, 'd'))));
  TrackedConnection conn(stream, t);
  Request req = RequestOfSize(7996);
  ASSERT_FALSE(conn.SendMessage(req));
  Response got;
  ASSERT_FALSE(conn.ReadMessage(&got));
  const std::uint64_t up = conn.Uploaded();
  const std::uint64_t down = conn.Downloaded();
  ASSERT_EQ(up, 8000u);
  ASSERT_TRUE(WaitFor([&] { return conn.UpSpeed() == up / 8; }));
  ASSERT_TRUE(WaitFor([&] { return conn.DownSpeed() == down / 8; }));
  ASSERT_TRUE(WaitFor([&] { return conn.UpSpeed() == 0 && conn.DownSpeed() == 0; }));
}

TEST(CloseTest, TwiceAndUseAfterClose) {
  auto stream = std::make_shared<ScriptedStream>();
  TrackedConnection conn(stream, Timing{});  // real periods: Close must not wait for them
  auto start = Clock::now();
  conn.Close();
  conn.Close();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(stream->Closes(), 1);

  EXPECT_EQ(conn.SendMessage(RequestOfSize(10)).Message(), "SM:Connection is nil");
  EXPECT_TRUE(conn.SendMessage(RequestOfSize(10)).Is(ErrorNilConnection));
  Response got;
  EXPECT_EQ(conn.ReadMessage(&got).Message(), "RM:Connection is nil");
  Request auth;
  auth.set_msgtype(Request::AUTH);
  auto r = conn.SendRequest(auth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "SRW:AUTH:SM:Connection is nil");
  EXPECT_EQ(conn.GetIP(), "UNKNOWN_IP");
  EXPECT_TRUE(conn.RawWrite("x", 1, kNoDeadline).Is(ErrorNilConnection));
  EXPECT_TRUE(stream->Writes().empty());
}

TEST(CloseTest, EncodingErrorIsReturnedUnchanged) {
  TrackedConnection conn(std::make_shared<ScriptedStream>(), Fast());
  Request noType;
  Error err = conn.SendMessage(noType);
  EXPECT_EQ(err.Message(), "proto: required field not set: Request.msgType");
}

// ---- Over loopback TCP ----

struct Pair {
  std::shared_ptr<Stream> client;
  std::shared_ptr<Stream> server;
};

Pair Loopback() {
  auto listener = platform::Listen("127.0.0.1", "0");
  EXPECT_TRUE(listener) << listener.error();
  auto client = platform::Dial("127.0.0.1", (*listener)->Port(), 5s);
  EXPECT_TRUE(client) << client.error();
  auto server = (*listener)->Accept(Clock::now() + 5s);
  EXPECT_TRUE(server) << server.error();
  return {NewSocketStream(std::move(*client)), NewSocketStream(std::move(*server))};
}

TEST(LoopbackTest, ExchangeAndAddresses) {
  auto [client, server] = Loopback();
  auto a = NewTrackedConn(client, Fast());
  auto b = NewTrackedConn(server, Fast());
  std::thread peer([&] {
    Request req;
    ASSERT_FALSE(b->ReadMessage(&req));
    Response resp = OkResponse(std::string(200000, 'p'));
    resp.set_echo(req.freemsg());
    ASSERT_FALSE(b->SendMessage(resp));
  });
  Request req = RequestOfSize(130000);
  req.set_freemsg("hello");
  auto resp = a->SendRequest(req);
  peer.join();
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->echo(), "hello");
  EXPECT_EQ(resp->restdata().size(), 200000u);
  EXPECT_EQ(a->Uploaded(), b->Downloaded());
  EXPECT_EQ(a->Downloaded(), b->Uploaded());
  EXPECT_EQ(a->GetIP(), "UNKNOWN_IP");  // not TLS
  EXPECT_EQ(a->RemoteAddress(), b->LocalAddress());
  EXPECT_EQ(a->RemoteAddress().rfind("127.0.0.1:", 0), 0u);
}

TEST(LoopbackTest, DeadlinesEndStalledFrames) {
  Timing t = Fast();
  t.ioDeadline = 200ms;
  struct Case {
    std::string sent;  // what the peer sends before it stalls
    std::string prefix;
  };
  for (const auto& c : {Case{"", "RM:R1::"}, Case{Prefix(100) + "0123456789", "RM:R3:100:"},
                        Case{Prefix(60000) + "0123", "RM:R2:60000:"}}) {
    auto [client, server] = Loopback();
    TrackedConnection conn(client, t);
    ASSERT_FALSE(server->Write(c.sent.data(), c.sent.size(), kNoDeadline));
    Response got;
    auto start = Clock::now();
    Error err = conn.ReadMessage(&got);
    auto took = Clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err;
    EXPECT_NE(err.Message().find("i/o timeout"), std::string::npos) << err;
    EXPECT_TRUE(platform::IsTimeout(err)) << err;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(LoopbackTest, WriteDeadlineWhenThePeerDoesNotRead) {
  Timing t = Fast();
  t.ioDeadline = 200ms;
  auto [client, server] = Loopback();
  TrackedConnection conn(client, t);
  Error err = conn.SendMessage(RequestOfSize(16 * 1024 * 1024));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("SM:W2:", 0), 0u) << err;
  EXPECT_TRUE(platform::IsTimeout(err)) << err;
}

TEST(LoopbackTest, CloseEndsABlockedRead) {
  auto [client, server] = Loopback();
  TrackedConnection conn(client, Timing{});
  auto pending = std::async(std::launch::async, [&] {
    Response got;
    return conn.ReadMessage(&got);
  });
  // Let the read block on the empty stream, then close under it.
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  conn.Close();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  Error err = pending.get();
  EXPECT_EQ(err.Message().rfind("RM:R1::", 0), 0u) << err;
  // The peer sees the end of the stream.
  char c;
  auto r = server->Read(&c, 1, Clock::now() + 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorEOF)) << r.error();
}

TEST(LoopbackTest, PeerVanishesMidFrame) {
  auto [client, server] = Loopback();
  TrackedConnection conn(client, Fast());
  std::string partial = Prefix(5000) + std::string(1000, 'x');
  ASSERT_FALSE(server->Write(partial.data(), partial.size(), kNoDeadline));
  server->Close();
  Response got;
  EXPECT_EQ(conn.ReadMessage(&got).Message(), "RM:R3:5000:unexpected EOF");
  EXPECT_EQ(conn.Downloaded(), 4u);  // the prefix; the failed chunk is not counted
}

// Reads from `s` until `frame` has been seen; returns what came before it.
std::string ReadUntilFrame(Stream& s, const std::string& frame) {
  std::string got;
  while (got.size() < frame.size() ||
         got.compare(got.size() - frame.size(), frame.size(), frame) != 0) {
    char buf[4096];
    auto r = s.Read(buf, sizeof buf, Clock::now() + 5s);
    if (!r) {
      ADD_FAILURE() << r.error();
      return got;
    }
    got.append(buf, *r);
  }
  return got.substr(0, got.size() - frame.size());
}

TEST(LoopbackTest, KeepAliveSignalsStopForTheNextFrame) {
  Timing t = Fast();
  t.budgetTick = 2ms;
  auto [client, server] = Loopback();
  TrackedConnection conn(client, t);
  conn.StartKeepAlive();
  // Signals arrive while idle and are not counted.
  std::string signals(12, '\x7f');
  ASSERT_FALSE(ReadFull(*server, signals.data(), signals.size(), Clock::now() + 5s));
  EXPECT_EQ(signals, std::string(12, '\0'));
  EXPECT_EQ(conn.Uploaded(), 0u);

  Request first = RequestOfSize(300);
  ASSERT_FALSE(conn.SendMessage(first));
  std::string before = ReadUntilFrame(*server, Frame(first));
  EXPECT_EQ(before.size() % 4, 0u);
  EXPECT_EQ(before, std::string(before.size(), '\0'));

  // Let the upkeep task run many ticks (a limit of 100 B/s adds 10 per tick)
  // so that any keep-alive still scheduled would have gone out.
  conn.SetMaxUpSpeed(100);
  ASSERT_TRUE(WaitFor([&] { return conn.RemainingUpBytes() >= 200; }));
  Request second = RequestOfSize(20);
  ASSERT_FALSE(conn.SendMessage(second));
  EXPECT_EQ(ReadUntilFrame(*server, Frame(second)), "");
  EXPECT_EQ(conn.Uploaded(), Frame(first).size() + Frame(second).size());
}

}  // namespace
}  // namespace revozad::protocol

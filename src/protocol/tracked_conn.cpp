/*
 * Frames protobuf messages on a Stream behind a 4-byte little-endian length prefix. It counts the
 * bytes sent and received, throttles each direction through a byte budget and can send keep-alive
 * frames. Bodies move in kChunkSize chunks, and after each full chunk waitBudget blocks until the
 * upkeep thread has refilled that direction's budget; the same thread samples the counters to
 * compute speeds. mu_ and cv_ guard conn_ and the keep-alive flags, wake waiters on Close and let
 * stopKeepAlive wait for the thread's acknowledgement. The thread uses this object, so Close,
 * called by the destructor, joins it first.
 */
#include "protocol/tracked_conn.h"

#include <algorithm>
#include <optional>

#include "utils/circularBuffer/uint64.h"

namespace revozad::protocol {

const Error ErrorNilConnection = Error::New("Connection is nil");
const Error ErrorMessageLength = Error::New("Illegal message length");
const Error ErrorAuth = Error::New("Auth failed");

namespace {

using Clock = std::chrono::steady_clock;

// A zero length prefix, which readBytes skips, so it carries no body.
constexpr std::array<char, 4> kKeepSignal = {0, 0, 0, 0};

// A ticker's next time after it fired at `due`: ticks missed while the task
// was busy are dropped rather than delivered in a burst.
Clock::time_point NextTick(Clock::time_point due, std::chrono::milliseconds period,
                           Clock::time_point now) {
  // For example, with period 100, due 1000 and now 1350, due + period is 1100 and already past, so
  // the next tick is 1450 rather than a burst at 1100, 1200 and 1300.
  due += period;
  return due <= now ? now + period : due;
}

}  // namespace

TrackedConnection::TrackedConnection(std::shared_ptr<Stream> conn, Timing timing)
    : timing_(timing), conn_(std::move(conn)) {
  // With a null stream no thread starts, and Close then has nothing to join.
  if (conn_) upkeep_ = std::thread([this] { upKeep(); });
}

TrackedConnection::~TrackedConnection() { Close(); }

std::unique_ptr<TrackedConnection> NewTrackedConn(std::shared_ptr<Stream> conn, Timing timing) {
  return std::make_unique<TrackedConnection>(std::move(conn), timing);
}

// Copies the pointer under mu_, so a concurrent Close cannot free the stream while the caller uses
// it.
std::shared_ptr<Stream> TrackedConnection::conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// Each prefix or chunk gets a fresh deadline, so a long body is bounded per chunk, not as a whole.
Deadline TrackedConnection::IODeadline() const { return Clock::now() + timing_.ioDeadline; }

void TrackedConnection::sentBytes(std::uint64_t n) {
  uploaded_.fetch_add(n);
  // The budget may go below zero: a chunk is written in full, and the debt delays the next one.
  remainingUpBytes_.fetch_sub(static_cast<std::int64_t>(n));
}

void TrackedConnection::recvBytes(std::uint64_t n) {
  downloaded_.fetch_add(n);
  remainingDownBytes_.fetch_sub(static_cast<std::int64_t>(n));
}

void TrackedConnection::waitBudget(const std::atomic<std::int64_t>& budget) {
  std::unique_lock lock(mu_);
  // A closed connection gets no more refills: stop waiting, the next transfer
  // on the stream reports the closure.
  while (conn_ && budget.load() < static_cast<std::int64_t>(kChunkSize)) {
    // The upkeep thread refills the budget without notifying, so the timed wait rechecks it every
    // budgetWait; only Close notifies, and it ends the wait at once.
    cv_.wait_for(lock, timing_.budgetWait, [this] { return !conn_; });
  }
}

Error TrackedConnection::sendBytes(std::string_view body) {
  auto c = conn();
  if (!c) return ErrorNilConnection;
  const std::size_t length = body.size();
  // The peer refuses larger bodies, and beyond 2 GiB the prefix would lie.
  if (length > static_cast<std::size_t>(kMaxBodySize)) return ErrorMessageLength;

  const auto l = static_cast<std::uint32_t>(length);
  // Little-endian: a length of 300 (0x12C) is sent as 2C 01 00 00.
  const std::array<unsigned char, 4> prefix = {
      static_cast<unsigned char>(l), static_cast<unsigned char>(l >> 8),
      static_cast<unsigned char>(l >> 16), static_cast<unsigned char>(l >> 24)};
  if (Error err = c->Write(prefix.data(), prefix.size(), IODeadline())) {
    return Error::Wrap("W1:{}:{}", length, err);
  }
  sentBytes(prefix.size());

  std::size_t offset = 0;
  // Full chunks come first, each followed by a budget wait; the tail is written without waiting. A
  // 120 000-byte body is two 51 200-byte chunks and then 17 600 bytes.
  for (; offset + kChunkSize <= length; offset += kChunkSize) {
    if (Error err = c->Write(body.data() + offset, kChunkSize, IODeadline())) {
      return Error::Wrap("W2:{}/{}:{}", offset, length, err);
    }
    sentBytes(kChunkSize);
    waitBudget(remainingUpBytes_);
  }
  if (offset < length) {
    if (Error err = c->Write(body.data() + offset, length - offset, IODeadline())) {
      return Error::Wrap("W3:{}:{}", length, err);
    }
    sentBytes(length - offset);
  }
  return {};
}

Error TrackedConnection::readBytes(std::size_t* length) {
  auto c = conn();
  if (!c) return ErrorNilConnection;
  std::int32_t len = 0;
  do {
    std::array<unsigned char, 4> prefix{};
    if (Error err = ReadFull(*c, prefix.data(), prefix.size(), IODeadline())) {
      return Error::Wrap("R1::{}", err);
    }
    // The prefix is read as signed, so a set top bit gives a negative length, which is rejected.
    len = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
        static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24);
    if (len < 0 || len > kMaxBodySize) return ErrorMessageLength;
  } while (len == 0);  // keep-alive signals: skipped, not counted
  // Only a real frame's prefix is counted, matching sendBytes.
  recvBytes(4);

  const auto total = static_cast<std::size_t>(len);
  // Grow only as bytes arrive, so a peer that announces a large body and
  // sends little cannot make us hold memory for all of it; the capacity never
  // exceeds the largest body accepted so far.
  auto reserve = [&](std::size_t needed) {
    if (needed > buf_.capacity()) {
      // With total 200 000 and no capacity, the first chunk reserves 51 200, the second 102 400
      // and the third min(200 000, 204 800) = 200 000, which the tail then fits.
      buf_.reserve(std::min(total, std::max(needed, 2 * buf_.capacity())));
    }
    // reserve comes before resize, so data() points at storage big enough for the chunk about to
    // be read.
    buf_.resize(needed);
  };

  std::size_t offset = 0;
  for (; offset + kChunkSize <= total; offset += kChunkSize) {
    reserve(offset + kChunkSize);
    if (Error err = ReadFull(*c, buf_.data() + offset, kChunkSize, IODeadline())) {
      return Error::Wrap("R2:{}:{}", total, err);
    }
    recvBytes(kChunkSize);
    waitBudget(remainingDownBytes_);
  }
  if (offset < total) {
    reserve(total);
    if (Error err = ReadFull(*c, buf_.data() + offset, total - offset, IODeadline())) {
      return Error::Wrap("R3:{}:{}", total, err);
    }
    recvBytes(total - offset);
  }
  *length = total;
  return {};
}

void TrackedConnection::stopKeepAlive(std::unique_lock<std::mutex>& lock) {
  if (!keepingAlive_) return;
  keepingAlive_ = false;
  keepWake_ = true;
  const std::uint64_t seen = keepSeen_;
  cv_.notify_all();
  // The task takes the wake-up only between two keep-alive writes, so once it
  // has, no signal can cut into the frame that follows.
  cv_.wait(lock, [&] { return keepSeen_ != seen || !conn_; });
}

Error TrackedConnection::SendMessage(const google::protobuf::Message& message) {
  {
    std::unique_lock lock(mu_);
    // Keep-alive stays off after this until StartKeepAlive is called again.
    stopKeepAlive(lock);
  }
  auto body = Marshal(message);
  if (!body) return body.error();
  if (Error err = sendBytes(*body)) return Error::Wrap("SM:{}", err);
  return {};
}

Error TrackedConnection::ReadMessage(google::protobuf::Message* message) {
  std::size_t length = 0;
  Error err = readBytes(&length);
  if (err) {
    err = Error::Wrap("RM:{}", err);
  } else {
    // buf_ holds exactly this frame's bytes, so decoding must finish before buf_ is cleared.
    err = Unmarshal(std::string_view(buf_.data(), length), message);
  }
  buf_.clear();  // keeps the capacity for the next frame
  return err;
}

Result<Response> TrackedConnection::SendRequest(const Request& request) {
  if (Error err = SendMessage(request)) {
    return Unexpected(Error::Wrap("SRW:{}:{}", request.msgtype(), err));
  }
  Response response;
  if (Error err = ReadMessage(&response)) {
    return Unexpected(Error::Wrap("SRR:{}:{}", request.msgtype(), err));
  }
  return response;
}

void TrackedConnection::Close() {
  std::shared_ptr<Stream> c;
  {
    std::unique_lock lock(mu_);
    // With conn_ null, every later conn() returns null and reports ErrorNilConnection. notify_all
    // ends the waits in waitBudget, stopKeepAlive and the upkeep thread.
    c = std::move(conn_);
    conn_.reset();
    keepingAlive_ = false;
    cv_.notify_all();
  }
  // The stream is closed outside mu_, so it does not wait behind the lock.
  if (c) c->Close();
  // joinMu_ lets concurrent Close calls all return only after the thread has ended, and joins it
  // only once.
  std::lock_guard join(joinMu_);
  if (upkeep_.joinable()) upkeep_.join();
}

void TrackedConnection::StartKeepAlive() {
  std::lock_guard lock(mu_);
  if (!conn_ || keepingAlive_) return;
  keepingAlive_ = true;
  // keepWake_ makes the thread start its ticker now, so the first signal goes out one
  // keepAlivePeriod after this call.
  keepWake_ = true;
  cv_.notify_all();
}

void TrackedConnection::SetMaxUpSpeed(std::uint64_t max) {
  // A limit of 5 becomes 10, which adds 1 byte per tick; 0 still means no limit.
  if (max != 0 && max < kMinSpeedLimit) max = kMinSpeedLimit;
  maxUpSpeed_.exchange(max);
  // Both budgets restart at 0, so the next full chunk in either direction waits for a refill under
  // the new limit.
  remainingUpBytes_.exchange(0);
  remainingDownBytes_.exchange(0);
}

void TrackedConnection::SetMaxDownSpeed(std::uint64_t max) {
  if (max != 0 && max < kMinSpeedLimit) max = kMinSpeedLimit;
  maxDownSpeed_.exchange(max);
  remainingUpBytes_.exchange(0);
  remainingDownBytes_.exchange(0);
}

std::string TrackedConnection::GetIP() const {
  auto c = conn();
  // Non-TLS streams and a closed connection both give "UNKNOWN_IP".
  if (c && c->IsTLS()) return c->RemoteAddress();
  return "UNKNOWN_IP";
}

std::string TrackedConnection::RemoteAddress() const {
  auto c = conn();
  return c ? c->RemoteAddress() : std::string();
}

std::string TrackedConnection::LocalAddress() const {
  auto c = conn();
  return c ? c->LocalAddress() : std::string();
}

Result<std::size_t> TrackedConnection::RawRead(void* buf, std::size_t n, Deadline deadline) {
  auto c = conn();
  if (!c) return Unexpected(ErrorNilConnection);
  return c->Read(buf, n, deadline);
}

Error TrackedConnection::RawWrite(const void* buf, std::size_t n, Deadline deadline) {
  auto c = conn();
  if (!c) return ErrorNilConnection;
  return c->Write(buf, n, deadline);
}

void TrackedConnection::upKeep() {
  // Each speed tick pushes the running totals into these rings; the speed is the current total
  // minus the ring's Head, divided by kSpeedWindow.
  circularBuffer::Buffer downs(kSpeedWindow);
  circularBuffer::Buffer ups(kSpeedWindow);
  auto now = Clock::now();
  auto nextSpeed = now + timing_.speedTick;
  auto nextBudget = now + timing_.budgetTick;
  std::optional<Clock::time_point> nextKeep;  // the keep-alive ticker, when running

  // The thread holds mu_ except inside cv_ waits and while it writes a keep-alive signal.
  std::unique_lock lock(mu_);
  while (conn_) {
    auto due = std::min(nextSpeed, nextBudget);
    if (nextKeep) due = std::min(due, *nextKeep);
    cv_.wait_until(lock, due, [this] { return !conn_ || keepWake_; });
    if (!conn_) break;
    now = Clock::now();

    // A keep-alive change is handled before any tick work. keepSeen_ advances and notify_all
    // releases stopKeepAlive, then continue recomputes the wake time with the new ticker.
    if (keepWake_) {
      keepWake_ = false;
      ++keepSeen_;
      // Stopping also forgets a tick that was already due.
      nextKeep = keepingAlive_ ? std::optional(now + timing_.keepAlivePeriod) : std::nullopt;
      cv_.notify_all();
      continue;
    }

    if (now >= nextSpeed) {
      const std::uint64_t down = downloaded_.load();
      const std::uint64_t up = uploaded_.load();
      downs.Push(down);
      ups.Push(up);
      downSpeed_.exchange((down - downs.Head()) / kSpeedWindow);
      upSpeed_.exchange((up - ups.Head()) / kSpeedWindow);
      nextSpeed = NextTick(nextSpeed, timing_.speedTick, now);
    }

    if (now >= nextBudget) {
      // The increment is limit * 100 / 1000 whatever the tick; written as
      // limit / 10 (the same value) so a huge limit cannot overflow.
      const auto upInc = static_cast<std::int64_t>(maxUpSpeed_.load() / 10);
      const auto downInc = static_cast<std::int64_t>(maxDownSpeed_.load() / 10);
      // With no limit the increment is 0, so the budget is set to the cap and stays there.
      if (maxUpSpeed_.load() == 0) remainingUpBytes_.exchange(kBudgetCap);
      if (maxDownSpeed_.load() == 0) remainingDownBytes_.exchange(kBudgetCap);
      // fetch_add returns the old value, so old + inc is the new one; anything above kBudgetCap is
      // pulled back, so 250 000 + 10 000 becomes 256 000.
      if (remainingUpBytes_.fetch_add(upInc) + upInc > kBudgetCap) {
        remainingUpBytes_.exchange(kBudgetCap);
      }
      if (remainingDownBytes_.fetch_add(downInc) + downInc > kBudgetCap) {
        remainingDownBytes_.exchange(kBudgetCap);
      }
      nextBudget = NextTick(nextBudget, timing_.budgetTick, now);
    }

    if (nextKeep && now >= *nextKeep) {
      // The copy keeps the stream alive while mu_ is released. If Close shuts the stream
      // meanwhile, the write fails, and the result is ignored.
      auto c = conn_;
      lock.unlock();
      // Uncounted and unchecked; bounded by the I/O deadline so a stalled peer
      // cannot hold up the SendMessage that waits for this task.
      (void)c->Write(kKeepSignal.data(), kKeepSignal.size(), IODeadline());
      lock.lock();
      // Using the time after the write means a slow write pushes the next signal back rather than
      // firing again at once.
      if (nextKeep) nextKeep = NextTick(*nextKeep, timing_.keepAlivePeriod, Clock::now());
    }
  }
}

}  // namespace revozad::protocol

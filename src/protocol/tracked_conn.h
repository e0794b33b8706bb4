// A framed, metered and throttled connection to the backup server.
//
// Frames are a 4-byte little-endian signed length followed by an encoded
// message; a frame of length 0 is a keep-alive signal that readers skip.
// Bodies move in chunks of kChunkSize bytes, each with its own deadline, and
// after every full chunk the transfer waits until the direction's byte budget
// allows another chunk. A background upkeep task refills the budgets every
// budget tick, measures the speed every speed tick and, when asked, sends
// keep-alive signals.
//
// One frame operation at a time: users serialise whole exchanges. Close and
// the measurements may be called from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "protocol/messages.h"
#include "protocol/stream.h"

namespace revozad::protocol {

inline constexpr std::size_t kChunkSize = 51200;
inline constexpr std::int32_t kMaxBodySize = 52428800;
// Samples in the speed ring; the speed is the difference over that many ticks
// divided by the same number.
inline constexpr std::size_t kSpeedWindow = 8;
// The budget never grows beyond this, and is refilled to it on every tick when
// there is no limit.
inline constexpr std::int64_t kBudgetCap = 256000;
// Limits below this would add nothing per tick and stall a transfer for good.
inline constexpr std::uint64_t kMinSpeedLimit = 10;

inline constexpr std::chrono::milliseconds kIODeadline{60000};
inline constexpr std::chrono::milliseconds kBudgetTick{100};
inline constexpr std::chrono::milliseconds kBudgetWait{100};
inline constexpr std::chrono::milliseconds kSpeedTick{1000};
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{1000};
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};

// Waits and periods of a connection. Production uses the defaults; tests
// scale them down. The budget added per tick stays limit / 10 whatever the
// tick, so a shorter tick speeds transfers up by the same factor.
struct Timing {
  std::chrono::milliseconds ioDeadline = kIODeadline;  // per prefix or chunk
  std::chrono::milliseconds budgetTick = kBudgetTick;
  std::chrono::milliseconds budgetWait = kBudgetWait;  // between budget checks
  std::chrono::milliseconds speedTick = kSpeedTick;
  std::chrono::milliseconds keepAlivePeriod = kKeepAlivePeriod;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
};

extern const Error ErrorNilConnection;  // "Connection is nil"
extern const Error ErrorMessageLength;  // "Illegal message length"
extern const Error ErrorAuth;           // "Auth failed"

class TrackedConnection {
 public:
  // Starts the upkeep task; counters, speeds, limits and budgets start at 0.
  explicit TrackedConnection(std::shared_ptr<Stream> conn, Timing timing = {});
  ~TrackedConnection();  // closes

  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  // Stops keep-alive signals, encodes `message` and writes it as one frame.
  // Errors: the encoding error unchanged, or "SM:<frame error>".
  Error SendMessage(const google::protobuf::Message& message);
  // Reads one frame, skipping keep-alive signals, and decodes it into
  // `message`. Errors: "RM:<frame error>", or the decoding error unchanged.
  Error ReadMessage(google::protobuf::Message* message);
  // Writes `request` and reads one Response, whatever its type. Errors:
  // "SRW:<type>:<error>" or "SRR:<type>:<error>".
  Result<Response> SendRequest(const Request& request);

  // Closes the stream once and ends the upkeep task before returning. Later
  // operations report ErrorNilConnection; closing again does nothing.
  void Close();

  // Sends keep-alive signals every keep-alive period until the next
  // SendMessage or Close. Only while no frame is being written.
  void StartKeepAlive();

  std::uint64_t Uploaded() const { return uploaded_.load(); }
  std::uint64_t Downloaded() const { return downloaded_.load(); }
  std::uint64_t UpSpeed() const { return upSpeed_.load(); }
  std::uint64_t DownSpeed() const { return downSpeed_.load(); }
  std::uint64_t MaxUpSpeed() const { return maxUpSpeed_.load(); }
  std::uint64_t MaxDownSpeed() const { return maxDownSpeed_.load(); }
  std::int64_t RemainingUpBytes() const { return remainingUpBytes_.load(); }
  std::int64_t RemainingDownBytes() const { return remainingDownBytes_.load(); }

  // Bytes per second, 0 for none; a limit below kMinSpeedLimit counts as
  // kMinSpeedLimit. Both reset both budgets to 0.
  void SetMaxUpSpeed(std::uint64_t max);
  void SetMaxDownSpeed(std::uint64_t max);

  // The remote "address:port" of a TLS stream, otherwise "UNKNOWN_IP".
  std::string GetIP() const;
  // The stream itself, unframed and uncounted.
  std::string RemoteAddress() const;
  std::string LocalAddress() const;
  Result<std::size_t> RawRead(void* buf, std::size_t n, Deadline deadline);
  Error RawWrite(const void* buf, std::size_t n, Deadline deadline);

 private:
  std::shared_ptr<Stream> conn() const;
  Deadline IODeadline() const;
  Error sendBytes(std::string_view body);
  Error readBytes(std::size_t* length);
  void sentBytes(std::uint64_t n);
  void recvBytes(std::uint64_t n);
  // Sleeps in budget-wait steps while `budget` is below one chunk.
  void waitBudget(const std::atomic<std::int64_t>& budget);
  // Turns keep-alive signals off and returns once the upkeep task saw it.
  void stopKeepAlive(std::unique_lock<std::mutex>& lock);
  void upKeep();

  // Constant after construction.
  const Timing timing_;

  // Shared with the upkeep task; atomics, no lock.
  std::atomic<std::uint64_t> uploaded_{0};
  std::atomic<std::uint64_t> downloaded_{0};
  std::atomic<std::uint64_t> upSpeed_{0};
  std::atomic<std::uint64_t> downSpeed_{0};
  std::atomic<std::uint64_t> maxUpSpeed_{0};
  std::atomic<std::uint64_t> maxDownSpeed_{0};
  std::atomic<std::int64_t> remainingUpBytes_{0};
  std::atomic<std::int64_t> remainingDownBytes_{0};

  // Owned by the frame operation in progress.
  std::vector<char> buf_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::shared_ptr<Stream> conn_;  // null once closed
  bool keepingAlive_ = false;
  bool keepWake_ = false;       // keepingAlive_ changed; the task has not seen it yet
  std::uint64_t keepSeen_ = 0;  // wake-ups the task has taken

  std::mutex joinMu_;  // serialises joining the task
  std::thread upkeep_;
};

// A TrackedConnection over `conn` with its upkeep task running.
std::unique_ptr<TrackedConnection> NewTrackedConn(std::shared_ptr<Stream> conn, Timing timing = {});

}  // namespace revozad::protocol

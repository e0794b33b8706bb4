// The back tunnel: a connection the agent opens to the backup server and
// offers as a tunnel, so that the server can reach the local control API
// from behind firewalls and address translation. The server sends
// keep-alives, which are answered, and complete HTTP/1.x requests, which are
// replayed unchanged against the local API, one local connection each; the
// complete reply goes back in wire form.
//
//   backtunnel::Tunnel tunnel(options);
//   tunnel.Start(config.ServerIP, config.ServerPort, config.AuthToken, cert);
//   ...
//   tunnel.Stop();  // tests only; in the agent the tunnel lives as long as the process
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "platform/socket.h"
#include "protocol/connection.h"
#include "protocol/messages.h"
#include "protocol/tls.h"
#include "protocol/tracked_conn.h"

namespace revozad::backtunnel {

// Reconnection waits, counted in whole seconds: the first, doubled after each
// failure while it stays within the longest; beyond that a random whole number
// of seconds from kRandomWaitMin to kRandomWaitMax, which doubles again.
inline constexpr std::chrono::seconds kFirstReconnectWait{1};
inline constexpr std::chrono::seconds kLongestReconnectWait{64};
inline constexpr int kRandomWaitMin = 1;
inline constexpr int kRandomWaitMax = 60;
// A set-up attempt that fails (no user files yet) is repeated after this.
inline constexpr std::chrono::seconds kSetupRetry{60};
// Opening the local connection to the control API.
inline constexpr std::chrono::seconds kLocalDialTimeout{10};
// Writing a request to the control API and reading its whole reply. A request
// the API never answers costs this long, during which keep-alives wait.
inline constexpr std::chrono::seconds kLocalReadTimeout{30};
// The local reply is read through a buffer of this size.
inline constexpr std::size_t kLocalReadBuffer = 4096;
// Header block of a local reply; a longer one is not a reply we forward.
inline constexpr std::size_t kLocalHeaderLimit = 65536;

// Every wait of the tunnel. Production uses the defaults; tests scale them.
struct Timing {
  // The length of one second of reconnection wait. Waits are counted and
  // logged in whole seconds whatever this is.
  std::chrono::milliseconds second = std::chrono::seconds(1);
  std::chrono::milliseconds setupRetry = kSetupRetry;
  std::chrono::milliseconds localDialTimeout = kLocalDialTimeout;
  std::chrono::milliseconds localReadTimeout = kLocalReadTimeout;
};

struct Options {
  // "host:port" of the control API the requests are replayed against.
  std::string localAPI;
  // Trust anchors for the backup server and the connection's own timing.
  protocol::ConnectOptions connect;
  Timing timing;
};

// The tunnel task and the threads it runs on. Start (or setupTunnel) runs the
// task on a thread owned by this object; Stop ends every wait, closes the
// connections and joins every thread. Public members are safe from any thread.
class Tunnel {
 public:
  explicit Tunnel(Options options);
  ~Tunnel();  // Stop

  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Runs RunTunnel on a thread of its own. One tunnel task per object.
  void Start(std::string serverIP, std::string serverPort, std::string authToken,
             protocol::KeyPair cert);

  // The tunnel task on the calling thread: keeps a connection offered to the
  // server at serverIP:serverPort and serves what arrives on it. Failures are
  // logged and never end it; it returns only once Stop was called.
  void RunTunnel(const std::string& serverIP, const std::string& serverPort,
                 const std::string& authToken, const protocol::KeyPair& cert);

  // Runs `task` on a thread that Stop joins. Ignored once stopping.
  void Go(std::function<void()> task);
  // Sleeps for `d` unless Stop comes first; false when stopped.
  bool Wait(std::chrono::milliseconds d);

  // Ends waits and connections and joins every thread Go or Start made.
  // Idempotent; not from one of those threads.
  void Stop();
  bool Stopped() const;

  const Options& options() const { return opts_; }

 private:
  // Blocks until an authenticated connection exists; null once stopped.
  std::shared_ptr<protocol::TrackedConnection> reconnect(const std::string& serverIP,
                                                         const std::string& serverPort,
                                                         const std::string& authToken,
                                                         const protocol::KeyPair& cert);
  // Answers SERVER_ERROR; logs and returns a failure to send it.
  Error failed(protocol::TrackedConnection& conn);
  // Replays one REVERSE_TUNNEL request and sends its reply. Updates the
  // network-error flag as the sending of the reply turns out.
  void forward(protocol::TrackedConnection& conn, const Request& request, bool& networkError);
  // What the local API made of one request.
  struct LocalReply {
    enum Kind { kNone, kReply, kTooLarge } kind = kNone;
    std::string bytes;  // the reply in wire form, for kReply
  };
  LocalReply exchange(const std::string& httpRequest);
  std::chrono::seconds nextWait(std::chrono::seconds wait);

  // Registers the connection or local socket Stop must end; false when
  // stopping already.
  bool track(std::shared_ptr<protocol::TrackedConnection> conn);
  bool track(platform::Socket* local);

  // Constant after construction.
  const Options opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stopping_ = false;
  std::shared_ptr<protocol::TrackedConnection> conn_;  // the current tunnel connection
  platform::Socket* local_ = nullptr;                  // the local connection in use
  std::vector<std::thread> threads_;

  // Used by the tunnel task alone.
  std::mt19937 random_;

  std::mutex stopMu_;  // serialises Stop
};

}  // namespace revozad::backtunnel

// Test helper: a small backup server over TLS on loopback that answers each
// request with what the test's handler returns, and can cut a connection in
// the middle of a request frame or an answer frame. Frames are read and
// written by hand so that the cut lands exactly where the test wants it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "platform/socket.h"
#include "protocol/messages.h"
#include "protocol/stream.h"
#include "protocol/tls.h"

namespace revozad::singleclient::testing {

class FrameServer {
 public:
  struct Options {
    std::string certPEM;
    std::string keyPEM;
    std::string clientCAsPEM;
    // The nth request frame (counted from 1 over all connections) is cut
    // after half its body: the request is never handled.
    int cutRequestFrame = 0;
    // The nth answer is cut after its length and half its body.
    int cutAnswerFrame = 0;
  };
  // Answers one request; runs on the connection's thread, may block.
  using Handler = std::function<Response(const Request&)>;

  FrameServer(Options options, Handler handler);
  ~FrameServer();  // Stop

  Error Start();
  void Stop();
  std::string Port() const { return port_; }

  // Every complete request frame received, as its encoded bytes, in order.
  std::vector<std::string> Frames() const;
  int Connections() const { return connections_.load(); }
  int Cuts() const { return cuts_.load(); }

 private:
  void acceptLoop();
  void serve(std::shared_ptr<protocol::Stream> stream);

  Options options_;
  Handler handler_;
  protocol::KeyPair cert_;
  std::unique_ptr<platform::Listener> listener_;
  std::string port_;
  std::thread acceptThread_;
  std::atomic<int> connections_{0};
  std::atomic<int> cuts_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::shared_ptr<protocol::Stream>> streams_;
  std::vector<std::thread> threads_;
  std::vector<std::string> frames_;
  int requestFrames_ = 0;
  int answers_ = 0;
};

}  // namespace revozad::singleclient::testing

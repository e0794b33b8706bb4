// TCP sockets as the operating system gives them. Sockets are non-blocking:
// callers try an operation and, when it would block, wait for readiness up to
// a deadline. Shutdown may be called from any thread and wakes every waiter,
// so a connection can be torn down while another thread is blocked on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::platform {

using Deadline = std::chrono::steady_clock::time_point;

// The outcome of a non-blocking transfer: `n` bytes moved, or `again` when
// nothing could move without blocking. A read with n == 0 and !again is the
// end of the stream.
struct IoResult {
  std::size_t n = 0;
  bool again = false;
};

// The error of an operation whose deadline passed; its code is
// std::errc::timed_out.
Error TimeoutError(std::string_view op);
// True for errors made by TimeoutError (also through wraps).
bool IsTimeout(const Error& err);

class Socket {
 public:
  virtual ~Socket() = default;

  // One attempt, never blocking.
  virtual Result<IoResult> TryRead(void* buf, std::size_t n) = 0;
  virtual Result<IoResult> TryWrite(const void* buf, std::size_t n) = 0;

  // Blocks until the socket is readable (or writable), the deadline passes
  // (TimeoutError) or Shutdown is called (an error). Deadline::max() waits
  // without limit.
  virtual Error WaitReadable(Deadline deadline) = 0;
  virtual Error WaitWritable(Deadline deadline) = 0;

  // Ends both directions and wakes all waiters; later operations fail.
  // Idempotent and safe from any thread. The descriptor itself is released
  // by the destructor, so no other thread can meet a reused descriptor.
  virtual void Shutdown() = 0;

  // "host:port" of each end; empty when unknown.
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
};

// Opens a TCP connection to host:port, giving up after `timeout`. Every
// address the name resolves to is tried in turn within that time.
Result<std::unique_ptr<Socket>> Dial(std::string_view host, std::string_view port,
                                     std::chrono::milliseconds timeout);

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection until the deadline or Close.
  virtual Result<std::unique_ptr<Socket>> Accept(Deadline deadline) = 0;
  // The port actually bound (useful after listening on port "0").
  virtual std::string Port() const = 0;
  // Stops accepting and wakes a waiting Accept; idempotent, any thread.
  virtual void Close() = 0;
};

// Listens on host:port ("0" picks a free port).
Result<std::unique_ptr<Listener>> Listen(std::string_view host, std::string_view port);

}  // namespace revozad::platform

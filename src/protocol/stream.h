// The byte stream under a framed connection: a TLS connection in production,
// a plain TCP connection in tests. Every transfer carries its own deadline,
// and Close may be called from any thread to end transfers blocked on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "platform/socket.h"

namespace revozad::protocol {

using Deadline = platform::Deadline;
// A deadline that never passes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// The stream ended cleanly before a read started.
extern const Error ErrorEOF;
// The stream ended in the middle of a read that needed more bytes.
extern const Error ErrorUnexpectedEOF;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads between 1 and n bytes (n > 0). The end of the stream is ErrorEOF;
  // a passed deadline is an error with std::errc::timed_out.
  virtual Result<std::size_t> Read(void* buf, std::size_t n, Deadline deadline) = 0;
  // Writes all n bytes or fails; after a failure an unknown prefix may have
  // gone out.
  virtual Error Write(const void* buf, std::size_t n, Deadline deadline) = 0;
  // Ends the stream. Idempotent and safe from any thread; pending and later
  // transfers fail.
  virtual void Close() = 0;

  // "host:port" of each end; empty when unknown.
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
  // True for an encrypted stream.
  virtual bool IsTLS() const { return false; }
};

// Reads exactly n bytes. A stream that ends first gives ErrorEOF when nothing
// was read and ErrorUnexpectedEOF otherwise.
Error ReadFull(Stream& stream, void* buf, std::size_t n, Deadline deadline);

// A plain TCP stream over a connected socket.
std::shared_ptr<Stream> NewSocketStream(std::unique_ptr<platform::Socket> socket);

}  // namespace revozad::protocol

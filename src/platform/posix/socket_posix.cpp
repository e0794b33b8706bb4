/*
 * Implements TCP sockets and listeners over nonblocking POSIX descriptors. Every blocking step
 * waits in WaitFor, which polls the descriptor beside a Waker pipe, so Shutdown or Close from
 * another thread ends any pending wait; a closed_ flag then makes later calls fail at once, while
 * the descriptor itself is closed only by the destructor. Dial tries each resolved address in turn
 * under one shared deadline, and Listen binds the first address that works and reports the port
 * actually bound. Errors carry the operation and the local and remote addresses captured when the
 * socket was made.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>

#include "platform/socket.h"

namespace revozad::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Gives "host:port" for IPv4 and "[host]:port" for IPv6, with the port converted from network
// order; any other family gives an empty string.
std::string FormatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return {};
}

// Empty when the socket has no peer or getpeername fails.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatAddress(reinterpret_cast<sockaddr*>(&ss));
}

std::string OwnAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatAddress(reinterpret_cast<sockaddr*>(&ss));
}

// Milliseconds left until `deadline` for poll: -1 waits without limit.
int PollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  // Rounded up so a wait with 0.3 ms left polls for 1 ms instead of returning at once and
  // spinning; 2.3 ms gives 3. A passed deadline gives 0 and a distant one is clamped to INT_MAX.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A pipe whose read end becomes readable once Wake is called: every wait
// polls it beside the socket, so a shutdown from another thread ends the wait
// whatever state the socket is in.
class Waker {
 public:
  Waker() {
    // Both ends are made nonblocking so Wake never stalls on a full pipe, and close-on-exec so
    // child processes do not inherit them.
    if (::pipe(fds_) == 0) {
      for (int fd : fds_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    } else {
      // Without a pipe both ends are -1 and ok() is false; poll skips a negative descriptor.
      fds_[0] = fds_[1] = -1;
    }
  }
  ~Waker() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  // The byte is never read back, so once woken every later WaitFor on this waker returns -1 at
  // once.
  void Wake() {
    char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }

 private:
  int fds_[2];
};

// Waits until `fd` reports `events`, the waker fires or the deadline passes.
// Returns 1 when ready, 0 on time-out, -1 when woken, -2 on a poll error
// (errno set).
int WaitFor(int fd, short events, const Waker& waker, Deadline deadline) {
  for (;;) {
    // poll also reports POLLERR and POLLHUP unasked; those count as ready and leave the following
    // read or write to surface the error.
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, PollTimeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    // The waker is checked first, so a shutdown wins when both are ready.
    if (p[1].revents != 0) return -1;
    if (p[0].revents != 0) return 1;
    // With nothing ready and time left, the loop polls again with a freshly computed remaining
    // time; EINTR above takes the same path.
    if (deadline != Deadline::max() && Clock::now() >= deadline) return 0;
  }
}

class PosixSocket final : public Socket {
 public:
  // Addresses are captured once so messages still name both ends after shutdown. TCP_NODELAY sends
  // small writes at once; a failure to set it is ignored.
  explicit PosixSocket(int fd) : fd_(fd), remote_(PeerAddress(fd)), local_(OwnAddress(fd)) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PosixSocket() override {
    Shutdown();
    ::close(fd_);
  }

  Result<IoResult> TryRead(void* buf, std::size_t n) override {
    if (closed_.load()) return Unexpected(Closed("read"));
    for (;;) {
      // MSG_DONTWAIT makes this call nonblocking whatever the descriptor's flags.
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      // r == 0 is end of stream, {0,false}, distinct from {0,true}, which means no data yet and
      // calls for WaitReadable.
      if (r >= 0) return IoResult{static_cast<std::size_t>(r), false};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{0, true};
      return Unexpected(OpError("read", errno));
    }
  }

  Result<IoResult> TryWrite(const void* buf, std::size_t n) override {
    if (closed_.load()) return Unexpected(Closed("write"));
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
      ssize_t r = ::send(fd_, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) return IoResult{static_cast<std::size_t>(r), false};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{0, true};
      return Unexpected(OpError("write", errno));
    }
  }

  Error WaitReadable(Deadline deadline) override { return Wait(POLLIN, "read", deadline); }
  Error WaitWritable(Deadline deadline) override { return Wait(POLLOUT, "write", deadline); }

  void Shutdown() override {
    // exchange lets only the first call act, so repeated or concurrent calls are harmless;
    // SHUT_RDWR stops traffic while the descriptor number stays valid until the destructor.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    waker_.Wake();
  }

  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

 private:
  Error Wait(short events, std::string_view op, Deadline deadline) {
    if (closed_.load()) return Closed(op);
    // Maps WaitFor's codes: ready is success, time-out a timeout error, woken a closed error, and
    // a poll failure its errno.
    switch (WaitFor(fd_, events, waker_, deadline)) {
      case 1:
        return {};
      case 0:
        return TimeoutError(fmt::format("{} tcp {}->{}", op, local_, remote_));
      case -1:
        return Closed(op);
      default:
        return OpError(op, errno);
    }
  }

  Error Closed(std::string_view op) const {
    return Error::FromCode(
        std::make_error_code(std::errc::not_connected),
        fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_));
  }

  Error OpError(std::string_view op, int errnum) const {
    return Error::FromErrno(errnum, fmt::format("{} tcp {}->{}", op, local_, remote_));
  }

  const int fd_;
  const std::string remote_;
  const std::string local_;
  Waker waker_;
  std::atomic<bool> closed_{false};
};

class PosixListener final : public Listener {
 public:
  PosixListener(int fd, std::string port) : fd_(fd), port_(std::move(port)) {}
  ~PosixListener() override {
    Close();
    ::close(fd_);
  }

  Result<std::unique_ptr<Socket>> Accept(Deadline deadline) override {
    for (;;) {
      // closed_ is checked every round, so a Close between waits is seen.
      if (closed_.load()) return Unexpected(Error::New("accept: use of closed listener"));
      int w = WaitFor(fd_, POLLIN, waker_, deadline);
      if (w == 0) return Unexpected(TimeoutError("accept"));
      if (w == -1) return Unexpected(Error::New("accept: use of closed listener"));
      if (w == -2) return Unexpected(Error::FromErrno(errno, "accept"));
      // accept4 makes the new descriptor nonblocking and close-on-exec in one call.
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return std::unique_ptr<Socket>(new PosixSocket(fd));
      // The connection can vanish between poll and accept (ECONNABORTED) or another thread can
      // take it (EAGAIN); either way the loop waits again against the same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return Unexpected(Error::FromErrno(errno, "accept"));
    }
  }

  std::string Port() const override { return port_; }

  // Only wakes waiters; the listening descriptor stays open until the destructor, so the port
  // remains bound.
  void Close() override {
    if (closed_.exchange(true)) return;
    waker_.Wake();
  }

 private:
  const int fd_;
  const std::string port_;
  Waker waker_;
  std::atomic<bool> closed_{false};
};

bool ParsePort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Only plain decimal digits up to 65535: "80" and "0" pass; "", "+80", " 80", "80x" and "65536"
  // fail.
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host with a colon is taken as an IPv6 literal and bracketed: "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Error TimeoutError(std::string_view op) {
  return Error::FromCode(std::make_error_code(std::errc::timed_out),
                         fmt::format("{}: i/o timeout", op));
}

// Any error whose code is timed_out counts, as TimeoutError makes.
bool IsTimeout(const Error& err) { return err.Code() == std::errc::timed_out; }

Result<std::unique_ptr<Socket>> Dial(std::string_view host, std::string_view port,
                                     std::chrono::milliseconds timeout) {
  const std::string address = JoinHostPort(host, port);
  if (!ParsePort(port)) {
    return Unexpected(Error::Format("dial tcp: address {}: invalid port", address));
  }
  // One deadline for the whole dial: time spent on one address is taken from the rest.
  const Deadline deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV matches the digits-only port ParsePort enforced, so no service-name lookup is
  // made.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string hostText(host);
  const std::string portText(port);
  int gai = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list);
  if (gai != 0) {
    return Unexpected(Error::Format("dial tcp: lookup {}: {}", host, ::gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  Error last = Error::Format("dial tcp {}: no address", address);
  // A fresh pipe nobody writes to, so WaitFor here ends only on connection, error or time-out.
  Waker never;  // nothing shuts a dial down from outside
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, fmt::format("dial tcp {}: socket", address));
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    // A nonblocking connect reports EINPROGRESS; writability then signals the outcome and SO_ERROR
    // holds it, copied into errno for the error below.
    if (r != 0 && errno == EINPROGRESS) {
      int w = WaitFor(fd, POLLOUT, never, deadline);
      if (w == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        errno = soerr;
        r = soerr == 0 ? 0 : -1;
      } else if (w == 0) {
        ::close(fd);
        // A time-out ends the dial at once rather than trying the next address.
        return Unexpected(TimeoutError(fmt::format("dial tcp {}", address)));
      } else {
        r = -1;
      }
    }
    if (r == 0) return std::unique_ptr<Socket>(new PosixSocket(fd));
    last = Error::FromErrno(errno, fmt::format("dial tcp {}: connect", address));
    ::close(fd);
    // After a failure the next address is tried only while time remains; last keeps the most
    // recent failure.
    if (Clock::now() >= deadline) break;
  }
  return Unexpected(last);
}

Result<std::unique_ptr<Listener>> Listen(std::string_view host, std::string_view port) {
  const std::string address = JoinHostPort(host, port);
  if (!ParsePort(port)) {
    return Unexpected(Error::Format("listen tcp: address {}: invalid port", address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string hostText(host);
  const std::string portText(port);
  int gai =
      ::getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &list);
  if (gai != 0) {
    return Unexpected(Error::Format("listen tcp: lookup {}: {}", host, ::gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  Error last = Error::Format("listen tcp {}: no address", address);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::FromErrno(errno, fmt::format("listen tcp {}: socket", address));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = Error::FromErrno(errno, fmt::format("listen tcp {}", address));
      ::close(fd);
      continue;
    }
    std::string bound = OwnAddress(fd);
    // Read back from the socket so port "0" reports the port the kernel chose; "[::]:41234" gives
    // "41234" after the last colon.
    std::string boundPort = bound.substr(bound.rfind(':') + 1);
    // Only the first address that binds and listens is used; the rest are not tried.
    return std::unique_ptr<Listener>(new PosixListener(fd, std::move(boundPort)));
  }
  return Unexpected(last);
}

}  // namespace revozad::platform

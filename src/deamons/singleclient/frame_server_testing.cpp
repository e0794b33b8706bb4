/*
 * Start loads the key pair, listens on a free loopback port and starts the accept thread; each
 * accepted TLS connection gets its own thread running serve. Frames in both directions are a
 * 4-byte little-endian length followed by the encoded message. The request and answer counters are
 * shared across all connections under mu_, which lets the cut options pick the nth frame overall.
 * Stop closes the listener, then every stream, then joins every thread.
 */
#include "deamons/singleclient/frame_server_testing.h"

#include <chrono>
#include <cstring>

namespace revozad::singleclient::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Deadline for each read or write of a frame.
constexpr auto kIODeadline = std::chrono::seconds(20);
// Accept waits at most this long, so the loop rechecks stopping_ often.
constexpr auto kAcceptPoll = std::chrono::milliseconds(200);

// Little-endian: 258 becomes bytes 0x02 0x01 0x00 0x00.
std::string LengthPrefix(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

FrameServer::FrameServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

FrameServer::~FrameServer() { Stop(); }

Error FrameServer::Start() {
  auto cert = protocol::KeyPair::FromPEM(options_.certPEM, options_.keyPEM);
  if (!cert) return cert.error();
  cert_ = *cert;
  auto listener = platform::Listen("127.0.0.1", "0");
  if (!listener) return listener.error();
  listener_ = std::move(*listener);
  port_ = listener_->Port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void FrameServer::Stop() {
  // exchange makes every call after the first return at once, so the destructor after an explicit
  // Stop does nothing.
  if (stopping_.exchange(true)) return;
  if (listener_) listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  // Threads are swapped out under the lock and joined outside it, because serve takes mu_ itself.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& s : streams_) s->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<std::string> FrameServer::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

void FrameServer::acceptLoop() {
  while (!stopping_.load()) {
    auto socket = listener_->Accept(Clock::now() + kAcceptPoll);
    // Accept timeouts and failed handshakes just loop again.
    if (!socket) continue;
    auto stream = protocol::TLSServer(std::move(*socket), cert_,
                                      protocol::TLSServerOptions{options_.clientCAsPEM, true});
    if (!stream) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    // Rechecked under mu_, so a stream accepted while Stop runs is closed here instead of escaping
    // Stop's close.
    if (stopping_.load()) {
      (*stream)->Close();
      continue;
    }
    streams_.push_back(*stream);
    threads_.emplace_back([this, s = *stream] { serve(s); });
  }
}

void FrameServer::serve(std::shared_ptr<protocol::Stream> stream) {
  for (;;) {
    char prefix[4];
    if (protocol::ReadFull(*stream, prefix, 4, Clock::now() + kIODeadline)) break;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
    // A zero length uses up no request number and gets no answer.
    if (length == 0) continue;  // keep-alive signal
    int frameNo;
    {
      std::lock_guard lock(mu_);
      frameNo = ++requestFrames_;
    }
    std::string body(length, '\0');
    // The number is taken before the body is read, so a cut frame still uses it up; half the body
    // is read, then the connection closes unanswered.
    if (frameNo == options_.cutRequestFrame) {
      (void)protocol::ReadFull(*stream, body.data(), length / 2, Clock::now() + kIODeadline);
      ++cuts_;
      break;
    }
    if (protocol::ReadFull(*stream, body.data(), length, Clock::now() + kIODeadline)) break;
    Request request;
    if (protocol::Unmarshal(body, &request)) break;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(body);
    }
    Response response;
    // AUTH is answered OK without calling the handler, yet it is still recorded in frames_.
    if (request.msgtype() == Request::AUTH) {
      response.set_responsetype(Response::OK);
    } else {
      response = handler_(request);
    }
    auto encoded = protocol::Marshal(response);
    if (!encoded) break;
    std::string frame = LengthPrefix(static_cast<std::uint32_t>(encoded->size())) + *encoded;
    int answerNo;
    {
      std::lock_guard lock(mu_);
      answerNo = ++answers_;
    }
    if (answerNo == options_.cutAnswerFrame) {
      (void)stream->Write(frame.data(), 4 + encoded->size() / 2, Clock::now() + kIODeadline);
      ++cuts_;
      break;
    }
    if (stream->Write(frame.data(), frame.size(), Clock::now() + kIODeadline)) break;
  }
  stream->Close();
}

}  // namespace revozad::singleclient::testing

/*
 * Keeps a connection to the backup server offered as a tunnel and serves it from one thread. The
 * thread reconnects with growing waits, answers keep-alives, and replays each REVERSE_TUNNEL
 * request on a fresh local socket, parsing the reply with Beast and sending it back in wire form.
 * Stop coordinates with that thread through the mutex-guarded stopping_, conn_, local_ and
 * threads_. It sets the flag, shuts down the registered local socket, closes the registered
 * connection and joins the threads. track refuses new registrations once stopping, so nothing
 * opened afterwards escapes Stop.
 */
#include "deamons/backtunnel/backtunnel.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace revozad::backtunnel {

namespace http = boost::beast::http;
using protocol::TrackedConnection;

namespace {

// The reply would not fit into one frame, so the peer would refuse it.
const Error errReplyTooLarge = Error::New("Reply too large for the tunnel");

// Only the message text of the Beast error is kept.
Error FromBeast(const boost::system::error_code& ec) { return Error::New(ec.message()); }

// "host:port" split at its last colon.
std::pair<std::string, std::string> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// TryWrite may take only part of the data or report that it would block. Blocking waits for
// writability up to the deadline, and the deadline is shared with the read so the whole exchange
// stays bounded.
Error WriteAll(platform::Socket& socket, std::string_view data, platform::Deadline deadline) {
  while (!data.empty()) {
    auto wrote = socket.TryWrite(data.data(), data.size());
    if (!wrote) return wrote.error();
    if (wrote->again) {
      if (Error err = socket.WaitWritable(deadline)) return err;
      continue;
    }
    data.remove_prefix(wrote->n);
  }
  return {};
}

// The HTTP/1.x message in wire form. A chunked body goes out as one chunk.
Result<std::string> Serialize(http::response<http::string_body>& reply) {
  http::serializer<false, http::string_body> serializer{reply};
  std::string out;
  boost::system::error_code ec;
  // next hands over buffers of the next piece; whatever is appended is consumed, and the loop runs
  // until the serializer reports done or fails.
  do {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t taken = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      serializer.consume(taken);
    });
    if (ec) return Unexpected(FromBeast(ec));
  } while (!serializer.is_done());
  return out;
}

// Reads one complete reply (status line, header fields and the body as its
// length, its chunked encoding or the end of the stream delimits it) and
// returns it in wire form. A body beyond the frame bound is errReplyTooLarge.
Result<std::string> ReadReply(platform::Socket& socket, bool bodyless,
                              platform::Deadline deadline) {
  // Beast and string growth may throw, and the exception is turned into an Error.
  try {
    http::response_parser<http::string_body> parser;
    // Eager parsing continues from the header into the body within one put call.
    parser.eager(true);
    parser.header_limit(kLocalHeaderLimit);
    // A body past kMaxBodySize makes put report body_limit, which is mapped to errReplyTooLarge
    // below.
    parser.body_limit(static_cast<std::uint64_t>(protocol::kMaxBodySize));
    // The reply to HEAD announces a body it does not carry.
    parser.skip(bodyless);

    std::array<char, kLocalReadBuffer> buf;
    std::string pending;  // read but not yet taken by the parser
    boost::system::error_code ec;
    while (!parser.is_done()) {
      // Checked here too: a reply that keeps trickling never waits.
      if (std::chrono::steady_clock::now() >= deadline) {
        return Unexpected(platform::TimeoutError("reading the local reply"));
      }
      auto got = socket.TryRead(buf.data(), buf.size());
      if (!got) return Unexpected(got.error());
      if (got->again) {
        if (Error err = socket.WaitReadable(deadline)) return Unexpected(err);
        continue;
      }
      // At the end of the stream, put_eof completes a reply whose body runs to the close. It fails
      // for a length-delimited or chunked reply that is still short, such as Content-Length 10
      // with 3 bytes sent.
      if (got->n == 0) {
        // Only a reply delimited by the end of the stream is complete here.
        parser.put_eof(ec);
        if (ec) return Unexpected(FromBeast(ec));
        break;
      }
      pending.append(buf.data(), got->n);
      // put may consume only part of pending, so the rest is kept for the next call. need_more
      // means pending holds too little, so another read is made.
      while (!pending.empty() && !parser.is_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec == http::error::body_limit) return Unexpected(errReplyTooLarge);
        if (ec) return Unexpected(FromBeast(ec));
      }
    }
    // The parsed message is serialized again, so the wire form is rebuilt from it rather than
    // copied from the socket.
    http::response<http::string_body> reply = parser.release();
    return Serialize(reply);
  } catch (const std::exception& e) {
    return Unexpected(Error::Format("reading the local reply: {}", e.what()));
  }
}

}  // namespace

// random_ seeds nextWait's random waits.
Tunnel::Tunnel(Options options) : opts_(std::move(options)), random_(std::random_device{}()) {}

Tunnel::~Tunnel() { Stop(); }

void Tunnel::Start(std::string serverIP, std::string serverPort, std::string authToken,
                   protocol::KeyPair cert) {
  // The arguments are moved into the task, which uses this; the destructor's Stop joins the thread
  // before this goes away.
  Go([this, serverIP = std::move(serverIP), serverPort = std::move(serverPort),
      authToken = std::move(authToken),
      cert = std::move(cert)] { RunTunnel(serverIP, serverPort, authToken, cert); });
}

void Tunnel::Go(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // A thread added after Stop swapped threads_ out would never be joined.
  if (stopping_) return;
  threads_.emplace_back(std::move(task));
}

bool Tunnel::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns true when stopping_ became true, so the negated result is true only when the
  // full time passed.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool Tunnel::Stopped() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Tunnel::Stop() {
  // stopMu_ makes a second caller wait until the first has joined; the second then finds no
  // threads left.
  std::lock_guard stopLock(stopMu_);
  std::shared_ptr<TrackedConnection> conn;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    conn = conn_;
    // Under the lock: the forwarding thread drops the socket only after
    // taking it back from local_.
    if (local_ != nullptr) local_->Shutdown();
    threads.swap(threads_);
  }
  // Closing the connection outside mu_ wakes a ReadMessage blocked in RunTunnel. Joining outside
  // mu_ matters because the threads take mu_ in Stopped and track.
  cv_.notify_all();
  if (conn) conn->Close();
  for (auto& t : threads) t.join();
}

bool Tunnel::track(std::shared_ptr<TrackedConnection> conn) {
  std::lock_guard lock(mu_);
  // Stop has already read conn_, so a connection registered now would never be closed. Clearing
  // with null is always allowed.
  if (stopping_ && conn) return false;
  conn_ = std::move(conn);
  return true;
}

bool Tunnel::track(platform::Socket* local) {
  std::lock_guard lock(mu_);
  if (stopping_ && local != nullptr) return false;
  local_ = local;
  return true;
}

// The connection is reused until networkError is set. Each failure checks Stopped first, so errors
// caused by Stop closing things are not logged.
void Tunnel::RunTunnel(const std::string& serverIP, const std::string& serverPort,
                       const std::string& authToken, const protocol::KeyPair& cert) {
  std::shared_ptr<TrackedConnection> conn;
  bool networkError = false;
  while (!Stopped()) {
    if (!conn || networkError) {
      if (conn) conn->Close();
      conn = reconnect(serverIP, serverPort, authToken, cert);
      if (!conn) break;  // stopped
      networkError = false;
      // Only the success of the OFFER_TUNNEL exchange is checked; the content of the answer is not
      // inspected.
      Request offer;
      offer.set_msgtype(Request_RequestType_OFFER_TUNNEL);
      auto answer = conn->SendRequest(offer);
      if (!answer) {
        if (Stopped()) break;
        log::Errorf("Error identifying our connection: {}", answer.error());
        networkError = true;
        continue;
      }
    }

    Request request;
    if (Error err = conn->ReadMessage(&request)) {
      if (Stopped()) break;
      log::Errorf("Error reading message: {}", err);
      networkError = true;
      continue;
    }
    switch (request.msgtype()) {
      case Request_RequestType_KEEP_ALIVE: {
        Response ok;
        ok.set_responsetype(Response_ResponseType_OK);
        if (Error err = conn->SendMessage(ok)) {
          log::Errorf("Error replying to KEEP_ALIVE: {}", err);
          networkError = true;
        } else {
          networkError = false;
        }
        break;
      }
      case Request_RequestType_REVERSE_TUNNEL:
        forward(*conn, request, networkError);
        break;
      // An unknown type gets SERVER_ERROR and then the connection is closed. networkError then
      // makes the next pass reconnect and offer again.
      default:
        log::Errorf("Wrong msg type was {}", static_cast<int>(request.msgtype()));
        (void)failed(*conn);
        conn->Close();
        networkError = true;
        break;
    }
  }
  if (conn) conn->Close();
  (void)track(std::shared_ptr<TrackedConnection>());
}

std::chrono::seconds Tunnel::nextWait(std::chrono::seconds wait) {
  // From 1 the waits go 2, 4, 8, 16, 32, 64. Doubling 64 gives 128, past the limit, so a random 1
  // to 60 is picked. A random 20 then doubles to 40, while a random 40 doubles to 80 and is
  // replaced by another random pick.
  wait *= 2;
  if (wait > kLongestReconnectWait) {
    std::uniform_int_distribution<int> pick(kRandomWaitMin, kRandomWaitMax);
    wait = std::chrono::seconds(pick(random_));
  }
  return wait;
}

std::shared_ptr<TrackedConnection> Tunnel::reconnect(const std::string& serverIP,
                                                     const std::string& serverPort,
                                                     const std::string& authToken,
                                                     const protocol::KeyPair& cert) {
  std::chrono::seconds wait = kFirstReconnectWait;
  for (;;) {
    // The first wait comes before the first attempt. Seconds are scaled by timing.second, so 4
    // seconds at 10ms last 40ms.
    if (!Wait(wait.count() * opts_.timing.second)) return nullptr;
    log::Technical("Connecting to backtunnel server");
    auto made =
        protocol::TimedEstablishConnection(serverIP, serverPort, cert, authToken, opts_.connect);
    if (made) {
      std::shared_ptr<TrackedConnection> conn(std::move(*made));
      // Registration fails when Stop ran during the connect. Stop could not see this connection,
      // so it is closed here.
      if (!track(conn)) {
        conn->Close();
        return nullptr;
      }
      log::Technical("BackTunnel Connected");
      return conn;
    }
    if (Stopped()) return nullptr;
    wait = nextWait(wait);
    log::Technical(
        "Could not reconnect to backtunnel server {}:{} because: {}\nWaiting for {} seconds.",
        serverIP, serverPort, made.error(), wait.count());
  }
}

Error Tunnel::failed(TrackedConnection& conn) {
  Response answer;
  answer.set_responsetype(Response_ResponseType_SERVER_ERROR);
  Error err = conn.SendMessage(answer);
  if (err) log::Errorf("Error replying to message: {}", err);
  return err;
}

void Tunnel::forward(TrackedConnection& conn, const Request& request, bool& networkError) {
  LocalReply reply = exchange(request.restdata());
  if (reply.kind == LocalReply::kNone) return;  // the server gets no answer

  Response answer;
  answer.set_responsetype(Response_ResponseType_OK);
  if (reply.kind == LocalReply::kReply) {
    answer.set_restdata(std::move(reply.bytes));
    // The peer refuses a longer frame, and the connection would be lost over it.
    if (answer.ByteSizeLong() > static_cast<std::size_t>(protocol::kMaxBodySize)) {
      reply.kind = LocalReply::kTooLarge;
    }
  }
  if (reply.kind == LocalReply::kTooLarge) {
    log::Errorf("Local reply too large for the tunnel (more than {} bytes), answering SERVER_ERROR",
                protocol::kMaxBodySize);
    // networkError is set only when sending the SERVER_ERROR itself failed.
    networkError = static_cast<bool>(failed(conn));
    return;
  }
  if (Error err = conn.SendMessage(answer)) {
    log::Errorf("Error replying to message: {}", err);
    networkError = true;
    return;
  }
  networkError = false;
}

// A dial, write or read failure gives kNone, so the server receives no answer; only an oversized
// reply becomes kTooLarge.
Tunnel::LocalReply Tunnel::exchange(const std::string& httpRequest) {
  const auto [host, port] = SplitHostPort(opts_.localAPI);
  auto dialed = platform::Dial(host, port, opts_.timing.localDialTimeout);
  if (!dialed) {
    log::Errorf("Could not establish local connection: {}", dialed.error());
    return {};
  }
  // One connection per request, closed when this returns.
  std::unique_ptr<platform::Socket> local = std::move(*dialed);
  // Refused when Stop already ran; the unique_ptr then closes the socket.
  if (!track(local.get())) return {};
  // Untrack is declared after local, so it is destroyed first. local_ is therefore cleared on
  // every return before the socket is freed, and Stop never shuts down a freed socket.
  struct Untrack {
    Tunnel* self;
    ~Untrack() { (void)self->track(static_cast<platform::Socket*>(nullptr)); }
  } untrack{this};

  // One deadline covers both writing the request and reading the whole reply.
  const auto deadline = std::chrono::steady_clock::now() + opts_.timing.localReadTimeout;
  if (Error err = WriteAll(*local, httpRequest, deadline)) {
    // A failure caused by Stop shutting the socket down is not logged.
    if (!Stopped()) log::Errorf("Could not fulfill request: {}", err);
    return {};
  }
  // Only an exact, case-sensitive "HEAD " prefix marks a reply that carries no body.
  const bool bodyless = std::string_view(httpRequest).starts_with("HEAD ");
  auto reply = ReadReply(*local, bodyless, deadline);
  if (!reply) {
    // kTooLarge lets forward answer SERVER_ERROR instead of leaving the server without a reply.
    if (reply.error().Is(errReplyTooLarge)) return {LocalReply::kTooLarge, {}};
    if (!Stopped()) log::Errorf("Could not read local reply: {}", reply.error());
    return {};
  }
  return {LocalReply::kReply, std::move(*reply)};
}

}  // namespace revozad::backtunnel

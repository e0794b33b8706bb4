/*
 * Runs a TLS backup server. acceptLoop gives each connection a Session and a thread running serve,
 * which reads 4-byte-length-prefixed protobuf Requests, sends them through handle to the login,
 * token, keep-alive, block and file handlers backed by Store, and writes back Responses. After an
 * accepted OFFER_TUNNEL, the connection turns into a Tunnel: serveTunnel alone reads the agent's
 * answers, while TunnelRequest, called from other threads, writes requests and waits on cv_. mu_
 * guards users, configuration, orders, sessions, tunnels, the request log and the stop flag;
 * faultMu_ guards the fault-injection counters checked for each frame. Start must succeed before
 * the other calls, and Stop closes the streams and joins every thread.
 */
#include "server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/crypt/crypt.h"

namespace revozad::backupserver {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::Stream;

// Frames are written and read in pieces of this size, each with its own
// deadline, like the agents do.
constexpr std::size_t kChunk = 51200;
// The largest frame body ReadFrame accepts: 52428800 bytes.
constexpr std::int64_t kMaxBody = 52428800;

// Returned for a negative or oversized length; serve then ends the connection.
const Error ErrFrameLength = Error::New("Illegal message length");

// Reads one frame body, skipping keep-alive signals. The first byte may take
// `idle`; every later part gets `io`. `*started` tells whether any byte of a
// frame arrived, so a caller can tell an idle line from a broken frame.
Error ReadFrame(Stream& s, std::string* body, std::chrono::milliseconds idle,
                std::chrono::milliseconds io, bool* started) {
  *started = false;
  // Zero-length frames are keep-alive signals. They reset started and go back to waiting on the
  // idle deadline.
  for (;;) {
    unsigned char prefix[4];
    if (Error err = protocol::ReadFull(s, prefix, 1, Clock::now() + idle)) return err;
    *started = true;
    if (Error err = protocol::ReadFull(s, prefix + 1, 3, Clock::now() + io)) return err;
    // A little-endian length, read as signed so that a set top bit comes out negative and is
    // refused. Bytes 00 00 01 00 give 65536.
    auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(prefix[0]) |
                                            (static_cast<std::uint32_t>(prefix[1]) << 8) |
                                            (static_cast<std::uint32_t>(prefix[2]) << 16) |
                                            (static_cast<std::uint32_t>(prefix[3]) << 24));
    if (length < 0 || length > kMaxBody) return ErrFrameLength;
    if (length == 0) {
      *started = false;
      continue;
    }
    body->resize(static_cast<std::size_t>(length));
    // Each piece gets a fresh io deadline: a 120000-byte body is read as 51200, 51200 and 17600
    // bytes.
    for (std::size_t off = 0; off < body->size(); off += kChunk) {
      std::size_t n = std::min(kChunk, body->size() - off);
      if (Error err = protocol::ReadFull(s, body->data() + off, n, Clock::now() + io)) return err;
    }
    return {};
  }
}

// Writes one frame. With `cutAt` set, only the length and the first `cutAt`
// bytes of the body go out (fault injection).
Error WriteFrame(Stream& s, std::string_view body, std::chrono::milliseconds io,
                 std::optional<std::size_t> cutAt = std::nullopt) {
  // The header always holds the full body size, even for a cut frame, so after a cut the peer
  // waits for bytes that do not come.
  std::string frame(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame.append(body.substr(0, cutAt.value_or(body.size())));
  for (std::size_t off = 0; off < frame.size(); off += kChunk) {
    std::size_t len = std::min(kChunk, frame.size() - off);
    if (Error err = s.Write(frame.data() + off, len, Clock::now() + io)) return err;
  }
  return {};
}

bool SameSecret(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp does not stop at the first differing byte. Secrets of different lengths are
  // rejected before any comparison.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Response Answer(Response_ResponseType type) {
  Response r;
  r.set_responsetype(type);
  return r;
}

// A refusal carries its reason, which never holds a secret.
Response Refuse(Response_ResponseType type, LoggedRequest& entry, std::string reason) {
  Response r = Answer(type);
  r.set_freemsg(reason);
  entry.reason = std::move(reason);
  return r;
}

// Store errors that match none of these checks become SERVER_ERROR.
Response_ResponseType RefusalType(const Error& err) {
  if (err.Is(ErrWrongHash)) return Response_ResponseType_WRONG_HASH;
  if (err.Is(ErrNotFound)) return Response_ResponseType_FILE_NOT_FOUND;
  if (err.Is(ErrInvalid) || err.Is(ErrMissingBlocks)) return Response_ResponseType_INVALID_REQUEST;
  return Response_ResponseType_SERVER_ERROR;
}

}  // namespace

// socket is moved into TLS by serve. done is set as the serving thread's last step, and acceptLoop
// uses it to tell which threads it can join.
struct BackupServer::Session {
  std::uint64_t id = 0;
  std::unique_ptr<platform::Socket> socket;  // until serve() wraps it
  std::shared_ptr<Stream> stream;            // guarded by the server's mu_
  std::string user;                          // the serving thread's own
  std::thread thread;
  std::atomic<bool> done{false};
};

// Shared by the reading thread in serveTunnel and by any caller of TunnelRequest; the shared_ptr
// keeps the tunnel alive for a waiter after it leaves tunnels_.
struct BackupServer::Tunnel {
  std::uint64_t session = 0;
  std::string user;
  std::shared_ptr<Stream> stream;
  // One operation, a request and its answer, at a time.
  std::mutex opMu;
  // Guarded by the server's mu_ (waits use its cv_).
  bool dead = false;
  bool kaPending = false;  // our own KEEP_ALIVE awaits its answer
  bool waiting = false;    // an operation awaits its answer
  // The answer the reading thread hands to the waiting operation.
  std::optional<Response> got;
};

// Expects an array of objects with a required string "login"; "password" and "token" default to
// empty. Bad JSON, or a missing or non-string login, throws and is caught below. [{"login":"ann"}]
// gives a user with no password and no token.
Result<std::vector<User>> ParseUsers(std::string_view text) {
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_array()) return Unexpected(Error::New("users: not a JSON array"));
    std::vector<User> users;
    for (const auto& item : doc) {
      User u;
      u.login = item.at("login").get<std::string>();
      u.password = item.value("password", std::string());
      u.token = item.value("token", std::string());
      if (u.login.empty()) return Unexpected(Error::New("users: empty login"));
      users.push_back(std::move(u));
    }
    return users;
  } catch (const std::exception& e) {
    return Unexpected(Error::Format("users: {}", e.what()));
  }
}

// Block size 1048576 bytes and a scan interval of 15; exclusions start as an empty list rather
// than unset.
conf::Config DefaultConfig() {
  conf::Config c;
  c.BlockSize = 1048576;
  c.ScanInterval = 15;
  c.Exclusions = std::vector<std::string>{};
  return c;
}

BackupServer::BackupServer(Options options) : opts_(std::move(options)) {}

BackupServer::~BackupServer() { Stop(); }

Error BackupServer::Start() {
  {
    std::lock_guard lock(mu_);
    // A second Start is refused.
    if (started_) return Error::New("backup server: already started");
  }
  auto cert = protocol::KeyPair::FromPEM(opts_.pki.serverCert, opts_.pki.serverKey);
  if (!cert) return Error::Wrap("backup server: server certificate: {}", cert.error());
  serverCert_ = *cert;
  if (opts_.pki.caCert.empty()) return Error::New("backup server: no CA certificate");

  // The store is opened and its leftovers removed before any session can reach it.
  auto store = Store::Open(opts_.dataDir);
  if (!store) return store.error();
  store_ = std::move(*store);
  store_->RemoveLeftovers();

  std::map<std::string, UserEntry> users;
  for (const User& u : opts_.users) {
    std::string token = u.token;
    // A token in the users file wins. Otherwise the stored token is reused, or a random one is
    // made when none exists. SetToken then saves it so it survives a restart.
    if (token.empty()) {
      auto stored = store_->Token(u.login);
      if (stored) {
        token = *stored;
      } else if (stored.error().Is(ErrNotFound)) {
        token = RandomHex(16);
      } else {
        return stored.error();
      }
    }
    // AUTH finds the user by token alone, so two users with the same token is an error; each token
    // is checked against the users handled so far.
    for (const auto& [login, other] : users) {
      if (other.token == token)
        return Error::Format("users {} and {} share a token", login, u.login);
    }
    if (Error err = store_->SetToken(u.login, token)) return err;
    users[u.login] = UserEntry{u.password, token};
  }

  auto listener = platform::Listen(opts_.host, opts_.port);
  if (!listener) return listener.error();
  listener_ = std::move(*listener);
  port_ = listener_->Port();

  if (!opts_.accountPort.empty()) {
    account_ = std::make_unique<AccountServer>();
    if (Error err = account_->Start(opts_.host, opts_.accountPort, opts_.pki.serverCert,
                                    opts_.pki.serverKey)) {
      // On failure the listener is closed and account_ dropped; started_ stays false, so a later
      // Stop does nothing.
      listener_->Close();
      account_.reset();
      return err;
    }
  }

  {
    // The shared state is published and started_ set only after every step succeeded; the accept
    // thread starts after that.
    std::lock_guard lock(mu_);
    users_ = std::move(users);
    config_ = opts_.config;
    maxBps_ = opts_.maxBps;
    started_ = true;
  }
  // SetFaults also clears the fault counters.
  SetFaults(opts_.faults);
  acceptThread_ = std::thread(&BackupServer::acceptLoop, this);
  log::Info("Backup server listening on {}:{}", opts_.host, port_);
  return {};
}

void BackupServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // stopping_ makes Stop run once, and it returns at once if Start never succeeded.
    if (!started_ || stopping_) return;
    stopping_ = true;
  }
  // The order matters. Waking cv_ ends pause and tunnel waits. Closing the listener makes Accept
  // fail, so acceptLoop sees stopping_ and returns; joining it means no new sessions. Closing each
  // stream then unblocks the readers before they are joined.
  cv_.notify_all();
  listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions = sessions_;
    for (auto& s : sessions) {
      // A null stream means TLS set-up is still running; serve checks stopping_ under mu_ before
      // publishing the stream, so that session ends without one.
      if (s->stream) s->stream->Close();
    }
  }
  // Joined without mu_ held, because the serving threads take mu_ themselves.
  for (auto& s : sessions) {
    if (s->thread.joinable()) s->thread.join();
  }
  {
    std::lock_guard lock(mu_);
    sessions_.clear();
  }
  if (account_) account_->Stop();
  log::Info("Backup server stopped");
}

void BackupServer::acceptLoop() {
  for (;;) {
    auto socket = listener_->Accept(protocol::kNoDeadline);
    if (!socket) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      log::Warning("Accept failed: {}", socket.error());
      // Out of descriptors and the like: give the system a moment.
      if (!pause(100ms)) return;
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Finished connections are joined here, so threads do not pile up.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    auto session = std::make_shared<Session>();
    // The session goes into sessions_ before its thread starts, so Stop can find and join it.
    session->id = nextSession_++;
    session->socket = std::move(*socket);
    sessions_.push_back(session);
    session->thread = std::thread(&BackupServer::serve, this, session);
  }
}

void BackupServer::serve(std::shared_ptr<Session> session) {
  std::shared_ptr<Stream> stream;
  {
    // Only peers with a client certificate signed by our authority, such as the login identity,
    // are accepted. The set-up runs without mu_; the stream is published under mu_ and only if the
    // server is not stopping.
    auto tls = protocol::TLSServer(std::move(session->socket), serverCert_,
                                   {.clientCAsPEM = opts_.pki.caCert, .requireClientCert = true});
    std::lock_guard lock(mu_);
    if (tls && !stopping_) session->stream = stream = *tls;
    if (!tls) log::Errorf("TLS set-up failed: {}", tls.error());
  }
  if (!stream) {
    session->done.store(true);
    return;
  }
  const std::string peer = stream->RemoteAddress();
  log::Technical("Connection {} from {}", session->id, peer);

  bool first = true;
  std::string body;
  for (;;) {
    bool started = false;
    Error err = ReadFrame(*stream, &body, opts_.idleTimeout, opts_.ioDeadline, &started);
    if (err) {
      // An error on the first read whose message starts with "tls: handshake" counts as a refused
      // connection; a plain end of stream is not logged.
      if (first && err.Message().starts_with("tls: handshake")) {
        std::lock_guard lock(mu_);
        ++failedHandshakes_;
        log::Warning("Refused connection {} from {}: {}", session->id, peer, err);
      } else if (!err.Is(protocol::ErrorEOF)) {
        log::Technical("Connection {} ended: {}", session->id, err);
      }
      break;
    }
    first = false;

    Request request;
    LoggedRequest entry;
    entry.connection = session->id;
    Error decodeErr = protocol::Unmarshal(body, &request);
    if (!decodeErr) entry.type = request.msgtype();

    // A cut fault drops the connection after reading the frame and sends no answer.
    if (takeCut()) {
      entry.user = session->user;
      entry.cut = true;
      record(std::move(entry));
      break;
    }

    Response response;
    if (decodeErr) {
      response = Refuse(Response_ResponseType_INVALID_REQUEST, entry, decodeErr.Message());
    } else if (auto injected = takeError(request.msgtype())) {
      response = Refuse(*injected, entry, "injected fault");
    } else {
      response = handle(*session, request, entry);
    }
    // handleLogin sets the user itself; for other requests the session's authenticated user, if
    // any, is used.
    if (entry.user.empty()) entry.user = session->user;
    entry.answer = response.responsetype();
    if (!entry.reason.empty()) {
      log::Info("Refused {} on connection {}: {}: {}", entry.type, session->id,
                entry.answer.value(), entry.reason);
    }

    auto bytes = protocol::Marshal(response);
    if (!bytes) {
      log::Errorf("Cannot encode answer: {}", bytes.error());
      break;
    }
    std::optional<std::size_t> cutAt;
    if (takeMidCut()) {
      // Example: for a 300-byte answer the header says 300, only 150 bytes follow, and then the
      // connection is closed.
      cutAt = bytes->size() / 2;
      entry.cut = true;
    }
    // The tunnel starts only after an OK, which handle gives to OFFER_TUNNEL once the session is
    // authenticated.
    const bool tunnel = !decodeErr && request.msgtype() == Request_RequestType_OFFER_TUNNEL &&
                        response.responsetype() == Response_ResponseType_OK;
    const bool quit = !decodeErr && request.msgtype() == Request_RequestType_QUIT;
    // Logged before any delay, so a test can see the request while its
    // answer is held back.
    record(std::move(entry));

    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(faultMu_);
      delay = faults_.answerDelay;
    }
    // pause returns early when Stop begins, and then the answer is not sent.
    if (delay > 0ms && !pause(delay)) break;
    if (Error werr = WriteFrame(*stream, *bytes, opts_.ioDeadline, cutAt)) {
      log::Technical("Connection {}: cannot answer: {}", session->id, werr);
      break;
    }
    if (cutAt || quit) break;
    if (tunnel) {
      // Once the tunnel ends, this connection is closed; no more requests are read from it.
      serveTunnel(*session);
      break;
    }
  }
  stream->Close();
  log::Technical("Connection {} closed", session->id);
  session->done.store(true);
}

Response BackupServer::handle(Session& session, const Request& request, LoggedRequest& entry) {
  // LOGIN, AUTH and ECHO are served before authentication; every other type needs session.user.
  switch (request.msgtype()) {
    case Request_RequestType_LOGIN:
      return handleLogin(request, entry);
    case Request_RequestType_AUTH: {
      std::lock_guard lock(mu_);
      for (const auto& [login, user] : users_) {
        // The first user whose token matches becomes the session's user; the session keeps that
        // user for the rest of the connection.
        if (SameSecret(user.token, request.authtoken())) {
          session.user = login;
          return Answer(Response_ResponseType_OK);
        }
      }
      return Refuse(Response_ResponseType_PERMISSION_DENIED, entry, "unknown token");
    }
    case Request_RequestType_ECHO: {
      Response r = Answer(Response_ResponseType_OK);
      r.set_echo(request.freemsg());
      return r;
    }
    default:
      break;
  }
  if (session.user.empty()) {
    return Refuse(Response_ResponseType_PERMISSION_DENIED, entry, "not authenticated");
  }
  switch (request.msgtype()) {
    case Request_RequestType_CREATE_REPOSITORY: {
      const std::string& name = request.repository().name();
      auto id = store_->CreateRepository(session.user, name);
      if (!id) return Refuse(Response_ResponseType_SERVER_ERROR, entry, id.error().Message());
      entry.repoId = *id;
      log::Info("Repository {} \"{}\" created for {}", *id, name, session.user);
      Response r = Answer(Response_ResponseType_OK);
      r.mutable_repository()->set_id(*id);
      r.mutable_repository()->set_name(name);
      return r;
    }
    case Request_RequestType_KEEP_ALIVE:
      return handleKeepAlive(session, request, entry);
    case Request_RequestType_GET_THROTTLE: {
      Response r = Answer(Response_ResponseType_OK);
      std::lock_guard lock(mu_);
      r.set_maxbps(maxBps_);
      return r;
    }
    case Request_RequestType_BLOCK_EXISTS: {
      // The hash is logged before validation, so a refused request still shows what was sent.
      entry.blockHash = request.block().hash();
      if (!request.has_block() || !IsBlockHash(request.block().hash())) {
        return Refuse(Response_ResponseType_INVALID_REQUEST, entry,
                      "block hash is not 64 hex digits");
      }
      entry.blockExists = store_->HasBlock(request.block().hash());
      Response r = Answer(Response_ResponseType_BLOCK_EXISTS);
      r.set_result(entry.blockExists);
      return r;
    }
    case Request_RequestType_SEND_BLOCK: {
      const Block& b = request.block();
      entry.blockHash = b.hash();
      // The length is required; PutBlock checks the hash, content and length, and RefusalType maps
      // its error to the answer.
      if (!request.has_block() || !b.has_length()) {
        return Refuse(Response_ResponseType_INVALID_REQUEST, entry, "block without its length");
      }
      if (Error err = store_->PutBlock(b.hash(), b.content(), b.length())) {
        return Refuse(RefusalType(err), entry, err.Message());
      }
      return Answer(Response_ResponseType_OK);
    }
    case Request_RequestType_PRESEND_FILE:
    case Request_RequestType_SEND_FILE:
    case Request_RequestType_REMOVE_FILE:
      return handleFile(session, request, entry);
    case Request_RequestType_OFFER_TUNNEL:
    case Request_RequestType_QUIT:
      return Answer(Response_ResponseType_OK);
    default:
      return Refuse(Response_ResponseType_NOT_IMPLEMENTED, entry,
                    fmt::format("{} is not served", request.msgtype()));
  }
}

// The same refusal is given for an unknown user and a wrong password. On success the agent gets
// its configuration, which holds the token, plus the client certificate and key for its TLS
// connections.
Response BackupServer::handleLogin(const Request& request, LoggedRequest& entry) {
  const auto& info = request.logininformation();
  entry.user = info.login();
  std::lock_guard lock(mu_);
  auto it = users_.find(info.login());
  if (!request.has_logininformation() || it == users_.end() ||
      !SameSecret(it->second.password, info.password())) {
    return Refuse(Response_ResponseType_LOGIN_ERROR, entry, "unknown user or wrong password");
  }
  auto text = configTextLocked(info.login());
  if (!text) return Refuse(Response_ResponseType_SERVER_ERROR, entry, text.error().Message());
  Response r = Answer(Response_ResponseType_OK);
  r.set_configuration(*text);
  r.set_certstring(opts_.pki.clientCert);
  r.set_keystring(opts_.pki.clientKey);
  entry.configSent = true;
  return r;
}

Response BackupServer::handleKeepAlive(Session& session, const Request& request,
                                       LoggedRequest& entry) {
  // Orders are taken out of orders_, so each takes effect once. The configuration is sent when
  // ordered or when the agent's hash differs from the MD5 of the current text, for example after a
  // SetConfig.
  entry.configHash = request.confighash();
  std::lock_guard lock(mu_);
  auto text = configTextLocked(session.user);
  if (!text) return Refuse(Response_ResponseType_SERVER_ERROR, entry, text.error().Message());
  Orders orders;
  if (auto it = orders_.find(session.user); it != orders_.end()) {
    orders = it->second;
    orders_.erase(it);
  }
  Response r = Answer(Response_ResponseType_OK);
  if (orders.pushConfig || request.confighash() != crypt::MD5String(*text)) {
    r.set_configuration(*text);
    entry.configSent = true;
  }
  if (orders.fullRescan) r.set_fullrescan(true);
  if (orders.sendLogs != Response_SendLogsType_NONE) r.set_sendlogs(orders.sendLogs);
  return r;
}

Response BackupServer::handleFile(Session& session, const Request& request, LoggedRequest& entry) {
  // The checks run in order: a file version exists, the repository exists, it belongs to this
  // user, and the path is safe. Only then does the request type decide what happens.
  if (!request.has_fileversion()) {
    return Refuse(Response_ResponseType_INVALID_REQUEST, entry, "no file version");
  }
  const FileVersion& fv = request.fileversion();
  entry.repoId = fv.repoid();
  entry.path = fv.path();
  auto owner = store_->RepositoryOwner(fv.repoid());
  if (!owner) {
    if (owner.error().Is(ErrNotFound)) {
      return Refuse(Response_ResponseType_PERMISSION_DENIED, entry, "unknown repository");
    }
    return Refuse(Response_ResponseType_SERVER_ERROR, entry, owner.error().Message());
  }
  if (*owner != session.user) {
    return Refuse(Response_ResponseType_PERMISSION_DENIED, entry, "repository of another user");
  }
  if (!IsSafePath(fv.path())) {
    return Refuse(Response_ResponseType_INVALID_REQUEST, entry, "unsafe path");
  }
  switch (request.msgtype()) {
    case Request_RequestType_PRESEND_FILE:
      // PRESEND_FILE only runs the checks above and answers OK.
      return Answer(Response_ResponseType_OK);
    case Request_RequestType_SEND_FILE: {
      NewVersion v{fv.repoid(), fv.path(),
                   fv.type(),   fv.size(),
                   fv.hash(),   std::vector<std::string>(fv.blocks().begin(), fv.blocks().end())};
      auto id = store_->AddVersion(v);
      if (!id) return Refuse(RefusalType(id.error()), entry, id.error().Message());
      Response r = Answer(Response_ResponseType_OK);
      r.set_version(*id);
      return r;
    }
    default: {
      auto removed = store_->Remove(fv.repoid(), fv.path());
      if (!removed) {
        if (removed.error().Is(ErrNotFound)) {
          // An expected answer, not a refusal worth a log line.
          return Answer(Response_ResponseType_FILE_NOT_FOUND);
        }
        return Refuse(RefusalType(removed.error()), entry, removed.error().Message());
      }
      return Answer(Response_ResponseType_OK);
    }
  }
}

void BackupServer::serveTunnel(Session& session) {
  // The tunnel is listed under mu_ and waiters are woken. After that this thread reads everything,
  // using tunnelKeepAlive as the idle timeout.
  auto t = std::make_shared<Tunnel>();
  t->session = session.id;
  t->user = session.user;
  {
    std::lock_guard lock(mu_);
    t->stream = session.stream;
    tunnels_.push_back(t);
  }
  cv_.notify_all();
  log::Info("Tunnel offered by {} on connection {}", t->user, t->session);

  // This thread does all the reading; operations only write and wait.
  std::string body;
  for (;;) {
    bool started = false;
    Error err = ReadFrame(*t->stream, &body, opts_.tunnelKeepAlive, opts_.ioDeadline, &started);
    // On an idle timeout with no operation running, our own KEEP_ALIVE is sent. If a second idle
    // timeout comes while that one is still unanswered, the tunnel ends.
    if (err && platform::IsTimeout(err) && !started) {
      std::unique_lock op(t->opMu, std::try_to_lock);
      // A failed try_lock means an operation holds opMu, so no keep-alive is sent while its
      // request is out.
      if (!op.owns_lock()) continue;  // an operation is waiting for its answer
      {
        std::lock_guard lock(mu_);
        if (t->kaPending) {
          log::Warning("Tunnel {} did not answer a KEEP_ALIVE", t->session);
          break;
        }
        t->kaPending = true;
      }
      Request ka;
      ka.set_msgtype(Request_RequestType_KEEP_ALIVE);
      auto bytes = protocol::Marshal(ka);
      if (!bytes || WriteFrame(*t->stream, *bytes, opts_.ioDeadline)) break;
      continue;
    }
    if (err) {
      if (!err.Is(protocol::ErrorEOF)) log::Technical("Tunnel {} ended: {}", t->session, err);
      break;
    }
    Response r;
    if (Error derr = protocol::Unmarshal(body, &r)) {
      log::Warning("Tunnel {}: undecodable answer: {}", t->session, derr);
      break;
    }
    {
      std::lock_guard lock(mu_);
      // An answer goes first to our pending KEEP_ALIVE, then to an operation still waiting for
      // one; anything else is logged and dropped.
      if (t->kaPending) {
        t->kaPending = false;
        if (r.responsetype() != Response_ResponseType_OK) {
          log::Warning("Tunnel {} answered KEEP_ALIVE with {}", t->session, r.responsetype());
        }
      } else if (t->waiting && !t->got) {
        t->got = std::move(r);
      } else {
        log::Warning("Tunnel {}: dropped an answer nobody waits for", t->session);
      }
    }
    cv_.notify_all();
  }
  {
    // Marked dead and unlisted under mu_, then cv_ wakes any operation still waiting on this
    // tunnel.
    std::lock_guard lock(mu_);
    t->dead = true;
    tunnels_.remove(t);
  }
  cv_.notify_all();
  log::Info("Tunnel on connection {} closed", t->session);
}

std::shared_ptr<BackupServer::Tunnel> BackupServer::newestTunnel(const std::string& login) const {
  std::lock_guard lock(mu_);
  // Searching from the back finds the most recently offered live tunnel; an empty login matches
  // any user.
  for (auto it = tunnels_.rbegin(); it != tunnels_.rend(); ++it) {
    if (!(*it)->dead && (login.empty() || (*it)->user == login)) return *it;
  }
  return nullptr;
}

Result<Response> BackupServer::TunnelRequest(const Request& request, const std::string& login) {
  auto t = newestTunnel(login);
  if (!t) return Unexpected(Error::New("tunnel: none offered"));
  auto bytes = protocol::Marshal(request);
  if (!bytes) return Unexpected(bytes.error());

  // opMu allows one operation per tunnel at a time and keeps the reading thread from sending a
  // keep-alive in between.
  std::lock_guard op(t->opMu);
  // One deadline covers both waiting for our own KEEP_ALIVE and waiting for the answer.
  const auto deadline = Clock::now() + opts_.tunnelTimeout;
  {
    std::unique_lock lock(mu_);
    // Our own KEEP_ALIVE goes first; its answer must not be taken for ours.
    if (!cv_.wait_until(lock, deadline, [&] { return stopping_ || t->dead || !t->kaPending; })) {
      return Unexpected(Error::New("tunnel: no answer in time"));
    }
    if (stopping_ || t->dead) return Unexpected(Error::New("tunnel: closed"));
    t->waiting = true;
    t->got.reset();
  }
  if (Error err = WriteFrame(*t->stream, *bytes, opts_.ioDeadline)) {
    std::lock_guard lock(mu_);
    t->waiting = false;
    t->stream->Close();  // the reading thread then ends the tunnel
    return Unexpected(Error::Wrap("tunnel: {}", err));
  }
  std::unique_lock lock(mu_);
  // If the deadline passes first, waiting is cleared, so an answer that arrives later is dropped
  // by the reading thread.
  cv_.wait_until(lock, deadline, [&] { return stopping_ || t->dead || t->got.has_value(); });
  t->waiting = false;
  if (t->got) {
    Response r = std::move(*t->got);
    t->got.reset();
    return r;
  }
  if (stopping_ || t->dead) return Unexpected(Error::New("tunnel: closed"));
  return Unexpected(Error::New("tunnel: no answer in time"));
}

Result<std::string> BackupServer::ReverseTunnel(std::string_view httpRequest,
                                                const std::string& login) {
  Request request;
  request.set_msgtype(Request_RequestType_REVERSE_TUNNEL);
  request.set_restdata(std::string(httpRequest));
  auto r = TunnelRequest(request, login);
  if (!r) return Unexpected(r.error());
  if (r->responsetype() != Response_ResponseType_OK) {
    return Unexpected(Error::Format("tunnel: answered {}", r->responsetype()));
  }
  return r->restdata();
}

Error BackupServer::TunnelKeepAlive(const std::string& login) {
  Request request;
  request.set_msgtype(Request_RequestType_KEEP_ALIVE);
  auto r = TunnelRequest(request, login);
  if (!r) return r.error();
  if (r->responsetype() != Response_ResponseType_OK) {
    return Error::Format("tunnel: answered {}", r->responsetype());
  }
  return {};
}

Result<std::string> BackupServer::configTextLocked(const std::string& login) const {
  auto it = users_.find(login);
  if (it == users_.end()) return Unexpected(Error::Format("no user {}", login));
  conf::Config c = config_;
  if (c.ServerIP.empty()) c.ServerIP = opts_.publicHost.empty() ? opts_.host : opts_.publicHost;
  if (c.ServerPort.empty()) c.ServerPort = port_;
  if (c.RestApiAddr.empty() && account_) {
    c.RestApiAddr =
        (opts_.publicHost.empty() ? opts_.host : opts_.publicHost) + ":" + account_->Port();
    if (c.RestApiPort == 0) c.RestApiPort = std::stoll(account_->Port());
  }
  c.AuthToken = it->second.token;
  return c.ToJSON();
}

Result<std::string> BackupServer::ConfigText(const std::string& login) const {
  std::lock_guard lock(mu_);
  return configTextLocked(login);
}

// The same MD5 that handleKeepAlive compares with the agent's confighash.
Result<std::string> BackupServer::ConfigHash(const std::string& login) const {
  auto text = ConfigText(login);
  if (!text) return Unexpected(text.error());
  return crypt::MD5String(*text);
}

Result<std::string> BackupServer::Token(const std::string& login) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(login);
  if (it == users_.end()) return Unexpected(Error::Format("no user {}", login));
  return it->second.token;
}

void BackupServer::SetConfig(conf::Config config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void BackupServer::SetThrottle(std::uint64_t maxBps) {
  std::lock_guard lock(mu_);
  maxBps_ = maxBps;
}

// Clearing the counters makes frame, answer and nth counts start again from this call.
void BackupServer::SetFaults(Faults faults) {
  std::lock_guard lock(faultMu_);
  faults_ = std::move(faults);
  framesSeen_ = 0;
  answersSent_ = 0;
  typeCounts_.clear();
}

void BackupServer::Order(const std::string& login, Orders orders) {
  std::lock_guard lock(mu_);
  orders_[login] = orders;
}

void BackupServer::SetAccountStatus(int status) {
  if (account_) account_->SetStatus(status);
}

bool BackupServer::takeCut() {
  std::lock_guard lock(faultMu_);
  // With cutAfterFrames 3, the first two frames pass and the third is cut; the fault is then
  // disarmed.
  if (faults_.cutAfterFrames <= 0 || ++framesSeen_ < faults_.cutAfterFrames) return false;
  faults_.cutAfterFrames = 0;
  return true;
}

bool BackupServer::takeMidCut() {
  std::lock_guard lock(faultMu_);
  // Counts answers the same way; with cutMidFrame 2, the second answer is cut in half, then the
  // fault is disarmed.
  if (faults_.cutMidFrame <= 0 || ++answersSent_ < faults_.cutMidFrame) return false;
  faults_.cutMidFrame = 0;
  return true;
}

std::optional<Response_ResponseType> BackupServer::takeError(Request_RequestType type) {
  std::lock_guard lock(faultMu_);
  if (faults_.errors.empty()) return std::nullopt;
  // Counts per type only while faults are listed. Each fault fires once: {SEND_BLOCK, nth 2}
  // answers the second SEND_BLOCK after SetFaults.
  int n = ++typeCounts_[static_cast<int>(type)];
  auto it = std::find_if(faults_.errors.begin(), faults_.errors.end(),
                         [&](const ErrorFault& f) { return f.type == type && f.nth == n; });
  if (it == faults_.errors.end()) return std::nullopt;
  Response_ResponseType answer = it->answer;
  faults_.errors.erase(it);
  return answer;
}

bool BackupServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // True if the whole duration passed; false as soon as Stop begins.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void BackupServer::record(LoggedRequest entry) {
  std::lock_guard lock(mu_);
  // A limit of 0 turns the log off; otherwise the oldest entries are dropped to make room.
  if (opts_.requestLogLimit == 0) return;
  while (requests_.size() >= opts_.requestLogLimit) requests_.pop_front();
  requests_.push_back(std::move(entry));
}

std::string BackupServer::Port() const { return port_; }

std::string BackupServer::AccountPort() const { return account_ ? account_->Port() : ""; }

std::vector<LoggedRequest> BackupServer::Requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

std::vector<AccountPost> BackupServer::AccountPosts() const {
  return account_ ? account_->Posts() : std::vector<AccountPost>{};
}

std::size_t BackupServer::OpenConnections() const {
  std::lock_guard lock(mu_);
  // Finished sessions that acceptLoop has not yet joined are not counted.
  return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                [](const auto& s) { return !s->done.load(); }));
}

std::uint64_t BackupServer::FailedHandshakes() const {
  std::lock_guard lock(mu_);
  return failedHandshakes_;
}

std::size_t BackupServer::Tunnels(const std::string& login) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      tunnels_.begin(), tunnels_.end(),
      [&](const auto& t) { return !t->dead && (login.empty() || t->user == login); }));
}

Result<std::vector<StoredFile>> BackupServer::Files(const std::string& repoId) const {
  // store_ is set only by Start.
  if (!store_) return Unexpected(Error::New("backup server: not started"));
  return store_->Files(repoId);
}

Result<RestoreStats> BackupServer::Restore(const std::string& repoId,
                                           const std::string& outDir) const {
  if (!store_) return Unexpected(Error::New("backup server: not started"));
  return store_->Restore(repoId, outDir);
}

}  // namespace revozad::backupserver

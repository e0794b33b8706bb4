/*
 * Builds TLS client and server streams with OpenSSL over a platform socket. KeyPair::FromPEM
 * parses a leaf, its chain and the matching key into a shared Impl, which UseKeyPair installs into
 * a fresh SSL_CTX; TLSClient and TLSServer set up verification on that context, create one SSL and
 * hand it to a TLSStream. The stream sends OpenSSL's I/O through a custom BIO whose callbacks call
 * the socket's non-blocking TryRead and TryWrite and store socket errors in the stream. It waits
 * on the socket whenever OpenSSL reports WANT_READ or WANT_WRITE. The handshake runs once, on the
 * first Read or Write, and sslMu_ serialises every call on the SSL object.
 */
#include "protocol/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include "platform/files.h"

namespace revozad::protocol {

// Owns the OpenSSL objects of a KeyPair, and copying is deleted so each pointer has one owner. The
// OpenSSL free functions accept null, so an Impl abandoned by FromPEM before its key was read is
// still freed correctly.
struct KeyPair::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // certificates after the leaf
  EVP_PKEY* key = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

namespace {

// The reasons queued by OpenSSL, oldest first; clears the queue.
std::string TakeOpenSSLErrors() {
  std::string out;
  // ERR_get_error pops the oldest entry and returns 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    // A code with no registered reason text is shown in hex, so code 255 becomes "error ff".
    out += reason != nullptr ? reason : fmt::format("error {:x}", e);
  }
  // An empty queue still yields text, so callers' "tls: ...: {}" messages never end blank.
  return out.empty() ? std::string("unknown error") : out;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemoryBio(std::string_view text) {
  // BIO_new_mem_buf takes an int length, so text longer than INT_MAX gets a null BIO, which
  // callers treat like an allocation failure.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return BioPtr(nullptr, &BIO_free);
  // The memory BIO reads the caller's buffer in place, so `text` must outlive the returned BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

// Every certificate in PEM text, in order.
Result<std::vector<X509*>> ReadCertificates(std::string_view pem, std::string_view what) {
  auto bio = MemoryBio(pem);
  if (!bio) return Unexpected(Error::Format("tls: {}: out of memory", what));
  std::vector<X509*> certs;
  // The caller owns every X509 in the result and must free each one.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.push_back(cert);
  }
  // The loop ends with a "no start line" error at the end of the text.
  ERR_clear_error();
  if (certs.empty()) return Unexpected(Error::Format("tls: {}: no certificate found", what));
  return certs;
}

class TLSStream;

// The socket as an OpenSSL BIO: non-blocking transfers through the platform
// socket, whose errors the stream keeps to report them with their own text.
BIO_METHOD* SocketBioMethod();

// A Stream over one SSL object, which it owns and frees. Transfers hold sslMu_ only around each
// SSL call and release it before waiting on the socket. Close sets closed_ without the lock, and
// each transfer checks it under sslMu_ before its next SSL call.
class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<platform::Socket> socket, SSL* ssl, bool client)
      : socket_(std::move(socket)), ssl_(ssl), client_(client) {
    // One BIO serves both directions, and SSL_set_bio hands it to ssl_, which frees it.
    // BIO_set_data points the callbacks back at this stream, so the stream must outlive ssl_; the
    // destructor keeps this by freeing ssl_ itself.
    BIO* bio = BIO_new(SocketBioMethod());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    // Only the client registers this callback. It records that the server sent a certificate
    // request, which RunHandshake then demands.
    if (client_) SSL_set_cert_cb(ssl_, &TLSStream::OnCertificateRequest, this);
  }

  ~TLSStream() override {
    // Close comes first, so the socket is shut down before the SSL object and its BIO, which
    // points at this stream, are freed.
    Close();
    SSL_free(ssl_);
  }

  Result<std::size_t> Read(void* buf, std::size_t n, Deadline deadline) override {
    if (Error err = Handshake(deadline)) return Unexpected(err);
    // Larger requests are capped, so a caller asking for more gets a short read.
    if (n > static_cast<std::size_t>(INT_MAX)) n = INT_MAX;
    for (;;) {
      std::size_t got = 0;
      int code;
      Error io;
      std::string reasons;
      {
        // The lock covers only the SSL call and the collection of its error state, never the
        // socket wait, so a Write on another thread can proceed meanwhile.
        std::lock_guard lock(sslMu_);
        if (closed_.load()) return Unexpected(Closed("read"));
        // Old queue entries and the previous BIO error are cleared, so SSL_get_error and ioErr_
        // describe this call alone.
        ERR_clear_error();
        ioErr_ = {};
        if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
        code = SSL_get_error(ssl_, 0);
        io = ioErr_;
        if (code == SSL_ERROR_SSL) reasons = TakeOpenSSLErrors();
      }
      // Wait returns at once for codes other than WANT_READ and WANT_WRITE, so only a socket wait
      // error or time-out leaves here.
      if (Error err = Wait(code, deadline)) return Unexpected(err);
      // A read may need to write first, so both codes retry after the matching wait.
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) continue;
      // ZERO_RETURN is the peer's close_notify, or, with the context's unexpected-EOF option, a
      // bare end of the TCP stream; both read as a clean end.
      if (code == SSL_ERROR_ZERO_RETURN) return Unexpected(ErrorEOF);
      // A SYSCALL with no socket error stored by the BIO is also taken as an end of stream.
      if (code == SSL_ERROR_SYSCALL) return Unexpected(io ? io : ErrorEOF);
      return Unexpected(Error::Format("tls: read: {}", reasons));
    }
  }

  Error Write(const void* buf, std::size_t n, Deadline deadline) override {
    if (Error err = Handshake(deadline)) return err;
    const auto* in = static_cast<const char*>(buf);
    std::size_t done = 0;
    // Partial writes are enabled on the context, so SSL_write_ex may accept fewer bytes than
    // asked; the loop runs until all n are taken.
    while (done < n) {
      std::size_t wrote = 0;
      int code;
      Error io;
      std::string reasons;
      {
        std::lock_guard lock(sslMu_);
        if (closed_.load()) return Closed("write");
        ERR_clear_error();
        ioErr_ = {};
        if (SSL_write_ex(ssl_, in + done, n - done, &wrote) == 1) {
          done += wrote;
          continue;
        }
        code = SSL_get_error(ssl_, 0);
        io = ioErr_;
        if (code == SSL_ERROR_SSL) reasons = TakeOpenSSLErrors();
      }
      if (Error err = Wait(code, deadline)) return err;
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) continue;
      // Unlike Read, an end of stream during a write is an error, because the data was not
      // delivered.
      if (code == SSL_ERROR_SYSCALL && io) return io;
      if (code == SSL_ERROR_SSL) return Error::Format("tls: write: {}", reasons);
      return Error::New("tls: write: connection ended");
    }
    return {};
  }

  void Close() override {
    // No close_notify: it would need the lock that a blocked transfer may be
    // waiting beside; the frames carry their own lengths, so a plain end of
    // the TCP stream loses nothing.
    closed_.store(true);
    socket_->Shutdown();
  }

  std::string RemoteAddress() const override { return socket_->RemoteAddress(); }
  std::string LocalAddress() const override { return socket_->LocalAddress(); }
  bool IsTLS() const override { return true; }

  // BIO side, called inside SSL calls, that is under sslMu_.
  platform::Socket& socket() { return *socket_; }
  // BIO callbacks call this so that SSL_ERROR_SYSCALL can be reported with the socket's own error
  // rather than OpenSSL's.
  void SetIOError(Error err) { ioErr_ = std::move(err); }

 private:
  // Returning 1 lets the handshake continue. No certificate is chosen here, because the context
  // already holds the client's key pair.
  static int OnCertificateRequest(SSL*, void* arg) {
    static_cast<TLSStream*>(arg)->certRequested_.store(true);
    return 1;
  }

  // Waits for the socket when OpenSSL asked for it; other codes pass.
  Error Wait(int code, Deadline deadline) {
    if (code == SSL_ERROR_WANT_READ) return socket_->WaitReadable(deadline);
    if (code == SSL_ERROR_WANT_WRITE) return socket_->WaitWritable(deadline);
    return {};
  }

  // The not_connected code lets callers recognise use after Close by its error code, not its text.
  Error Closed(std::string_view op) const {
    return Error::FromCode(std::make_error_code(std::errc::not_connected),
                           fmt::format("tls: {}: use of closed connection", op));
  }

  // Runs the handshake once; its outcome, good or bad, holds for the life of
  // the stream.
  Error Handshake(Deadline deadline) {
    // A mutex separate from sslMu_ makes a concurrent first Read and Write share one handshake
    // rather than run two. It is held for the whole handshake, socket waits included.
    std::lock_guard once(handshakeMu_);
    // A failed handshake is never retried: every later transfer gets the same error.
    if (handshakeDone_) return handshakeErr_;
    handshakeErr_ = RunHandshake(deadline);
    handshakeDone_ = true;
    return handshakeErr_;
  }

  Error RunHandshake(Deadline deadline) {
    for (;;) {
      int code;
      Error io;
      std::string reasons;
      long verify;
      {
        std::lock_guard lock(sslMu_);
        if (closed_.load()) return Closed("handshake");
        ERR_clear_error();
        ioErr_ = {};
        if (SSL_do_handshake(ssl_) == 1) break;
        code = SSL_get_error(ssl_, 0);
        io = ioErr_;
        reasons = code == SSL_ERROR_SSL ? TakeOpenSSLErrors() : std::string();
        // The verify result is read together with the error, so a certificate failure can be named
        // next to OpenSSL's reason.
        verify = SSL_get_verify_result(ssl_);
      }
      // A socket wait failure or time-out during the handshake is wrapped, so the caller sees the
      // phase that failed.
      if (Error err = Wait(code, deadline)) return Error::Wrap("tls: handshake: {}", err);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) continue;
      if (code == SSL_ERROR_SYSCALL && io) return Error::Wrap("tls: handshake: {}", io);
      // When chain or name verification failed, its X509 text is appended, so the message says
      // which check failed.
      if (code == SSL_ERROR_SSL && verify != X509_V_OK) {
        return Error::Format("tls: handshake: {}: {}", reasons,
                             X509_verify_cert_error_string(verify));
      }
      if (code == SSL_ERROR_SSL) return Error::Format("tls: handshake: {}", reasons);
      // Other outcomes, such as SYSCALL with no stored socket error, mean the peer left
      // mid-handshake.
      return Error::New("tls: handshake: connection ended by the peer");
    }
    // A server that asks for no client certificate is not the backup server
    // we expect; stop before any data goes out.
    if (client_ && !certRequested_.load()) {
      return Error::New("tls: handshake: the server did not ask for a client certificate");
    }
    return {};
  }

  const std::unique_ptr<platform::Socket> socket_;
  SSL* const ssl_;
  const bool client_;
  // Written by Close without sslMu_, hence atomic.
  std::atomic<bool> closed_{false};
  // Set by the certificate callback inside SSL_do_handshake and read after it.
  std::atomic<bool> certRequested_{false};

  std::mutex handshakeMu_;
  bool handshakeDone_ = false;  // guarded by handshakeMu_
  Error handshakeErr_;          // guarded by handshakeMu_

  std::mutex sslMu_;  // guards every call on ssl_, and ioErr_
  // The last socket error seen by a BIO callback during the current SSL call; reset before each
  // call.
  Error ioErr_;
};

// Write callback of the socket BIO. A socket error returns -1 without a retry flag, which OpenSSL
// reports as SSL_ERROR_SYSCALL. A would-block result returns -1 with the retry flag set, which
// becomes SSL_ERROR_WANT_WRITE.
int BioWrite(BIO* bio, const char* data, int len) {
  auto* stream = static_cast<TLSStream*>(BIO_get_data(bio));
  // Flags are cleared first, so a retry flag left by an earlier call cannot make a failure look
  // retryable.
  BIO_clear_retry_flags(bio);
  auto r = stream->socket().TryWrite(data, static_cast<std::size_t>(len));
  if (!r) {
    stream->SetIOError(r.error());
    return -1;
  }
  if (r->again) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(r->n);
}

// Read callback, the mirror of BioWrite. A return of 0 without a retry flag is how OpenSSL learns
// the peer ended the TCP stream.
int BioRead(BIO* bio, char* data, int len) {
  auto* stream = static_cast<TLSStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto r = stream->socket().TryRead(data, static_cast<std::size_t>(len));
  if (!r) {
    stream->SetIOError(r.error());
    return -1;
  }
  if (r->again) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(r->n);  // 0: end of stream
}

// Writes go straight to the socket, so a flush has nothing to do and succeeds. Any other control
// returns 0, meaning unsupported.
long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses I/O through a BIO that is not marked initialised, so this is set at creation.
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO holds no resource: its data pointer is the stream, which the BIO does not own.
int BioDestroy(BIO*) { return 1; }

BIO_METHOD* SocketBioMethod() {
  // Made once, kept for the life of the process.
  static BIO_METHOD* method = [] {
    // The function-local static is built once, even if first calls race. BIO_get_new_index gives a
    // type number unique to this process, and SOURCE_SINK marks it as an end BIO.
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "revozad platform socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Returns a null pointer when SSL_CTX_new fails; callers take the reason from the error queue.
CtxPtr NewContext(const SSL_METHOD* method) {
  CtxPtr ctx(SSL_CTX_new(method), &SSL_CTX_free);
  if (!ctx) return ctx;
  // TLS 1.0 and 1.1 are refused.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // An end of stream without close_notify is a plain end of stream; frames
  // carry their own lengths, so truncation is detected above.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let Write count progress piece by piece. The moving-buffer mode allows a
  // retried SSL_write_ex to pass another address, because each retry recomputes in + done.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Installs the leaf and key, then each chain certificate in order. These calls take their own
// references, so the KeyPair keeps its certificates and can serve many contexts.
Error UseKeyPair(SSL_CTX* ctx, const KeyPair& cert) {
  // Callers check cert.empty() first, so impl() is never null here.
  const KeyPair::Impl* kp = cert.impl();
  if (SSL_CTX_use_certificate(ctx, kp->leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, kp->key) != 1) {
    return Error::Format("tls: certificate: {}", TakeOpenSSLErrors());
  }
  for (int i = 0; i < sk_X509_num(kp->chain); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(kp->chain, i)) != 1) {
      return Error::Format("tls: certificate chain: {}", TakeOpenSSLErrors());
    }
  }
  return {};
}

Error AddAnchors(SSL_CTX* ctx, std::string_view pem, std::string_view what) {
  auto certs = ReadCertificates(pem, what);
  if (!certs) return certs.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  Error err;
  for (X509* c : *certs) {
    // After the first failure the remaining certificates are not added, but every parsed
    // certificate is still freed here, because the store keeps its own references.
    if (!err && X509_STORE_add_cert(store, c) != 1) {
      err = Error::Format("tls: {}: {}", what, TakeOpenSSLErrors());
    }
    X509_free(c);
  }
  return err;
}

}  // namespace

Result<KeyPair> KeyPair::FromPEM(std::string_view certPEM, std::string_view keyPEM) {
  auto certs = ReadCertificates(certPEM, "certificate");
  if (!certs) return Unexpected(certs.error());
  auto impl = std::make_shared<Impl>();
  // ReadCertificates fails on empty input, so front() exists. From here impl owns the parsed
  // pointers, and its destructor frees them on every return below.
  impl->leaf = certs->front();
  impl->chain = sk_X509_new_null();
  // Chain order follows the PEM text: everything after the leaf, in sequence.
  for (std::size_t i = 1; i < certs->size(); ++i) sk_X509_push(impl->chain, (*certs)[i]);

  auto bio = MemoryBio(keyPEM);
  // A null BIO, which means key text over INT_MAX, leaves key null and falls into the no-key
  // error.
  if (bio) impl->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (impl->key == nullptr) {
    // The queue is cleared because this message carries no OpenSSL reason, and stale entries would
    // otherwise appear in the next TakeOpenSSLErrors.
    ERR_clear_error();
    return Unexpected(Error::New("tls: private key: no key found"));
  }
  // Comparing the leaf's public key with the private key rejects a key that belongs to another
  // certificate.
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return Unexpected(Error::New("tls: private key does not match public key"));
  }
  KeyPair pair;
  // Copies of the pair share this one Impl through shared_ptr.
  pair.impl_ = std::move(impl);
  return pair;
}

// A read error from either file is returned unchanged; all parsing is left to FromPEM.
Result<KeyPair> KeyPair::Load(const std::string& certFile, const std::string& keyFile) {
  auto cert = platform::ReadWholeFile(certFile);
  if (!cert) return Unexpected(cert.error());
  auto key = platform::ReadWholeFile(keyFile);
  if (!key) return Unexpected(key.error());
  return FromPEM(*cert, *key);
}

Result<std::shared_ptr<Stream>> TLSClient(std::unique_ptr<platform::Socket> socket,
                                          std::string_view serverName, const KeyPair& cert,
                                          std::string_view trustAnchorsPEM) {
  if (cert.empty()) return Unexpected(Error::New("tls: no client certificate"));
  if (serverName.empty()) return Unexpected(Error::New("tls: no server name to verify"));
  CtxPtr ctx = NewContext(TLS_client_method());
  if (!ctx) return Unexpected(Error::Format("tls: {}", TakeOpenSSLErrors()));
  // With SSL_VERIFY_PEER a client aborts the handshake when the server's chain or name fails
  // verification.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Given anchors replace the system store instead of adding to it.
  if (trustAnchorsPEM.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Unexpected(Error::Format("tls: system trust store: {}", TakeOpenSSLErrors()));
    }
  } else if (Error err = AddAnchors(ctx.get(), trustAnchorsPEM, "trust anchors")) {
    return Unexpected(err);
  }
  if (Error err = UseKeyPair(ctx.get(), cert)) return Unexpected(err);

  // SSL_new takes its own reference to the context, so the context outlives the local CtxPtr for
  // as long as ssl exists.
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return Unexpected(Error::Format("tls: {}", TakeOpenSSLErrors()));
  SSL_set_connect_state(ssl);
  const std::string name(serverName);
  // An address is checked against the certificate's IP entries, a name
  // against its DNS entries.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // This succeeds only when the name parses as an IPv4 or IPv6 literal. Any other text fails here
  // and takes the DNS-name path, and only that path sends SNI.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    ERR_clear_error();
    // A wildcard must cover a whole label: "*" as a complete leftmost label can match, but a
    // partial one such as "a*" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      // ssl is freed by hand because no TLSStream owns it yet.
      SSL_free(ssl);
      return Unexpected(Error::Format("tls: server name {}: {}", name, TakeOpenSSLErrors()));
    }
  }
  return std::shared_ptr<Stream>(new TLSStream(std::move(socket), ssl, /*client=*/true));
}

Result<std::shared_ptr<Stream>> TLSServer(std::unique_ptr<platform::Socket> socket,
                                          const KeyPair& cert, const TLSServerOptions& options) {
  if (cert.empty()) return Unexpected(Error::New("tls: no server certificate"));
  CtxPtr ctx = NewContext(TLS_server_method());
  if (!ctx) return Unexpected(Error::Format("tls: {}", TakeOpenSSLErrors()));
  if (Error err = UseKeyPair(ctx.get(), cert)) return Unexpected(err);
  // No session tickets are issued, so clients cannot resume a session from an earlier connection.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (options.requireClientCert) {
    // An empty clientCAsPEM fails here with "no certificate found", so requiring client
    // certificates needs at least one anchor.
    if (Error err = AddAnchors(ctx.get(), options.clientCAsPEM, "client anchors")) {
      return Unexpected(err);
    }
    // FAIL_IF_NO_PEER_CERT makes the server abort when the client sends no certificate, not only
    // when one fails to verify.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) return Unexpected(Error::Format("tls: {}", TakeOpenSSLErrors()));
  SSL_set_accept_state(ssl);
  return std::shared_ptr<Stream>(new TLSStream(std::move(socket), ssl, /*client=*/false));
}

}  // namespace revozad::protocol

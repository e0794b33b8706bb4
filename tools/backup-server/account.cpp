#include "account.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <chrono>

#include "log/log.h"

namespace revozad::backupserver {

namespace {

// A long-running server keeps only the newest posts.
constexpr std::size_t kMaxPosts = 10000;

// Loads the PEM certificate chain and key into the context.
bool UsePEM(SSL_CTX& ctx, const std::string& certPEM, const std::string& keyPEM) {
  BIO* certBio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  BIO* keyBio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  X509* cert = certBio != nullptr ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key =
      keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  return ok;
}

}  // namespace

const std::string* AccountPost::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

AccountServer::AccountServer() = default;

AccountServer::~AccountServer() { Stop(); }

Error AccountServer::Start(const std::string& host, const std::string& port,
                           const std::string& certPEM, const std::string& keyPEM) {
  if (server_) return Error::New("account server: already started");
  auto server = std::make_unique<httplib::SSLServer>(
      [&](SSL_CTX& ctx) { return UsePEM(ctx, certPEM, keyPEM); });
  if (!server->is_valid()) return Error::New("account server: cannot load certificate and key");
  // Few threads and no lingering keep-alive connections: the agent makes a
  // handful of small posts, each from a fresh client.
  server->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server->set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    AccountPost post{req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) post.headers.emplace_back(k, v);
    int status;
    {
      std::lock_guard lock(mu_);
      if (posts_.size() >= kMaxPosts) posts_.erase(posts_.begin());
      posts_.push_back(std::move(post));
      status = status_;
    }
    // The token header stays out of the log.
    log::Info("Account post {} ({} bytes) answered {}", req.path, req.body.size(), status);
    res.status = status;
    res.set_content("{}", "application/json");
  };
  for (const char* path : kAccountPaths) server->Post(path, handler);

  int bound = 0;
  if (port == "0") {
    bound = server->bind_to_any_port(host);
  } else {
    int want = 0;
    try {
      want = std::stoi(port);
    } catch (const std::exception&) {
      return Error::Format("account server: bad port {}", port);
    }
    bound = server->bind_to_port(host, want) ? want : -1;
  }
  if (bound <= 0) return Error::Format("account server: cannot listen on {}:{}", host, port);
  port_ = bound;
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // stop() before the loop runs would be lost, so Start returns only once the
  // loop is up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    Stop();
    return Error::New("account server: did not start");
  }
  return {};
}

void AccountServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string AccountServer::Port() const { return std::to_string(port_); }

void AccountServer::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

std::vector<AccountPost> AccountServer::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

}  // namespace revozad::backupserver

#include "protocol/stream.h"

namespace revozad::protocol {

const Error ErrorEOF = Error::New("EOF");
const Error ErrorUnexpectedEOF = Error::New("unexpected EOF");

Error ReadFull(Stream& stream, void* buf, std::size_t n, Deadline deadline) {
  auto* out = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto r = stream.Read(out + got, n - got, deadline);
    if (!r) {
      if (r.error().Is(ErrorEOF) && got > 0) return ErrorUnexpectedEOF;
      return r.error();
    }
    got += *r;
  }
  return {};
}

namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(std::unique_ptr<platform::Socket> socket) : socket_(std::move(socket)) {}

  Result<std::size_t> Read(void* buf, std::size_t n, Deadline deadline) override {
    for (;;) {
      auto r = socket_->TryRead(buf, n);
      if (!r) return Unexpected(r.error());
      if (!r->again) {
        if (r->n == 0 && n > 0) return Unexpected(ErrorEOF);
        return r->n;
      }
      if (Error err = socket_->WaitReadable(deadline)) return Unexpected(err);
    }
  }

  Error Write(const void* buf, std::size_t n, Deadline deadline) override {
    const auto* in = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
      auto r = socket_->TryWrite(in + done, n - done);
      if (!r) return r.error();
      if (r->again) {
        if (Error err = socket_->WaitWritable(deadline)) return err;
        continue;
      }
      done += r->n;
    }
    return {};
  }

  void Close() override { socket_->Shutdown(); }

  std::string RemoteAddress() const override { return socket_->RemoteAddress(); }
  std::string LocalAddress() const override { return socket_->LocalAddress(); }

 private:
  const std::unique_ptr<platform::Socket> socket_;
};

}  // namespace

std::shared_ptr<Stream> NewSocketStream(std::unique_ptr<platform::Socket> socket) {
  return std::make_shared<SocketStream>(std::move(socket));
}

}  // namespace revozad::protocol

// Feeds arbitrary bytes to the frame reader and the message decoders. Built
// with clang and libFuzzer by scripts/fuzz, outside the main build.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/tracked_conn.h"

namespace {

using namespace revozad;
using namespace revozad::protocol;
using namespace std::chrono_literals;

// The input as a peer would send it: in uneven pieces, then the end.
class BytesStream final : public Stream {
 public:
  explicit BytesStream(std::string_view data) : data_(data) {}

  Result<std::size_t> Read(void* buf, std::size_t n, Deadline) override {
    if (data_.empty()) return Unexpected(ErrorEOF);
    std::size_t k = std::min({n, data_.size(), piece_});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    piece_ = piece_ * 7 % 9973 + 1;
    return k;
  }
  Error Write(const void*, std::size_t, Deadline) override { return {}; }
  void Close() override {}
  std::string RemoteAddress() const override { return {}; }
  std::string LocalAddress() const override { return {}; }

 private:
  std::string_view data_;
  std::size_t piece_ = 3;
};

Timing FuzzTiming() {
  Timing t;
  t.budgetTick = 1ms;
  t.budgetWait = 1ms;
  return t;
}

template <typename M>
void DecodeAndCheck(std::string_view data) {
  M m;
  if (Unmarshal(data, &m)) return;
  // What decodes carries its required fields, so it must encode again.
  if (!Marshal(m)) __builtin_trap();
  (void)String(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DecodeAndCheck<Request>(bytes);
  DecodeAndCheck<Response>(bytes);
  Response_ResponseType type;
  (void)UnmarshalJSON(bytes, &type);

  TrackedConnection conn(std::make_shared<BytesStream>(bytes), FuzzTiming());
  for (int i = 0; i < 64; ++i) {
    Request req;
    Response resp;
    Error err = i % 2 == 0 ? conn.ReadMessage(&req) : conn.ReadMessage(&resp);
    if (err && !err.Message().starts_with("proto:")) break;  // the stream is spent
  }
  return 0;
}

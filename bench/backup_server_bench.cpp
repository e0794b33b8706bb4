// The reference backup server on loopback: how fast it takes new 1 MiB
// blocks (SEND_BLOCK over TLS, hash check, durable write) and answers
// BLOCK_EXISTS. An agent connection is paced to about 2.5 MB/s, so the server
// must stay far above that to never be the bottleneck of a backup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "backup-server/server.h"
#include "protocol/connection.h"
#include "testutil/pki.h"
#include "utils/hash/murmur3/murmur3.h"

namespace {

namespace bs = revozad::backupserver;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kBlock = 1 << 20;

struct Bench {
  fs::path dir;
  std::unique_ptr<bs::BackupServer> server;
  std::unique_ptr<revozad::protocol::TrackedConnection> conn;

  Bench() {
    auto pki = revozad::testutil::MakeTestPKI();
    if (!pki) return;
    dir = fs::temp_directory_path() / ("revozad-bench-server-" + bs::RandomHex(4));
    bs::Options o;
    o.dataDir = (dir / "data").string();
    o.pki = {pki->caPEM, pki->server.certPEM, pki->server.keyPEM, pki->client.certPEM,
             pki->client.keyPEM};
    o.users = {{"bench", "pw", "tok-bench"}};
    o.accountPort = "";
    server = std::make_unique<bs::BackupServer>(o);
    if (server->Start()) return;
    auto kp = revozad::protocol::KeyPair::FromPEM(pki->client.certPEM, pki->client.keyPEM);
    revozad::protocol::ConnectOptions co;
    co.trustAnchorsPEM = pki->caPEM;
    // The client side must not pace itself, or it would measure its own budget.
    co.timing.budgetTick = 1ms;
    co.timing.budgetWait = 1ms;
    auto c = revozad::protocol::TimedEstablishConnection("127.0.0.1", server->Port(), *kp,
                                                         "tok-bench", co);
    if (c) conn = std::move(*c);
  }
  ~Bench() {
    conn.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Request BlockRequest(Request_RequestType type, const std::string& content) {
  Request r;
  r.set_msgtype(type);
  auto h = revozad::murmur3::BlockHash(content);
  r.mutable_block()->set_hash(std::string(h.data(), h.size()));
  if (type == Request_RequestType_SEND_BLOCK) {
    r.mutable_block()->set_content(content);
    r.mutable_block()->set_length(static_cast<std::uint32_t>(content.size()));
  }
  return r;
}

void BM_SendNewBlock(benchmark::State& state) {
  Bench b;
  if (!b.conn) {
    state.SkipWithError("server did not start");
    return;
  }
  std::string content(kBlock, 'x');
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    std::memcpy(content.data(), &n, sizeof n);  // a block the server lacks
    Request r = BlockRequest(Request_RequestType_SEND_BLOCK, content);
    state.ResumeTiming();
    auto resp = b.conn->SendRequest(r);
    if (!resp || resp->responsetype() != Response_ResponseType_OK) {
      state.SkipWithError("SEND_BLOCK failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_SendNewBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockExists(benchmark::State& state) {
  Bench b;
  if (!b.conn) {
    state.SkipWithError("server did not start");
    return;
  }
  Request r = BlockRequest(Request_RequestType_BLOCK_EXISTS, "some block");
  for (auto _ : state) {
    auto resp = b.conn->SendRequest(r);
    if (!resp) {
      state.SkipWithError("BLOCK_EXISTS failed");
      return;
    }
  }
}
BENCHMARK(BM_BlockExists)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

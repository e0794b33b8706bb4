// Hashing throughput: the file hash streamed in 64 KiB writes and the block
// hashes of 64 KiB blocks, against a plain one-shot implementation of the same
// published algorithm compiled with the same flags.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "utils/hash/murmur3/murmur3.h"

namespace {

// 64 MiB of input, which each benchmark reads as 1,024 pieces of 64 KiB.
constexpr std::size_t kBufferBytes = 64 << 20;
constexpr std::size_t kPieceBytes = 65536;

const std::vector<std::byte>& Buffer() {
  // Built once, on first use, from a fixed seed, so every benchmark and every run hashes the same
  // bytes; the size is a multiple of 8, so each 8-byte copy stays inside the vector.
  static const std::vector<std::byte> buf = [] {
    std::vector<std::byte> b(kBufferBytes);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return buf;
}

// The algorithm as usually written, kept here only as the yardstick.
namespace reference {

std::uint64_t Fmix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Reads the input as 16-byte blocks mixed into two 64-bit lanes, folds the 0 to 15 leftover bytes
// in through the switch, then mixes in the length and finishes both lanes with Fmix; memcpy keeps
// the 8-byte loads legal at any alignment.
void Hash128(const void* key, std::size_t len, std::uint64_t seed, std::uint64_t out[2]) {
  const auto* data = static_cast<const std::uint8_t*>(key);
  const std::size_t nblocks = len / 16;
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;
  const std::uint64_t c1 = 0x87c37b91114253d5ULL;
  const std::uint64_t c2 = 0x4cf5ad432745937fULL;

  for (std::size_t i = 0; i < nblocks; i++) {
    std::uint64_t k1;
    std::uint64_t k2;
    std::memcpy(&k1, data + i * 16, 8);
    std::memcpy(&k2, data + i * 16 + 8, 8);
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = std::rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = std::rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  const std::uint8_t* tail = data + nblocks * 16;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  // Each case adds one tail byte and falls into the next; bytes 8 and up go to k2, which is mixed
  // into h2 once byte 8 is in, and bytes 0 to 7 go to k1. With 5 leftover bytes only cases 5 to 1
  // run, and h2 is left alone.
  switch (len & 15) {
    case 15:
      k2 ^= std::uint64_t(tail[14]) << 48;
      [[fallthrough]];
    case 14:
      k2 ^= std::uint64_t(tail[13]) << 40;
      [[fallthrough]];
    case 13:
      k2 ^= std::uint64_t(tail[12]) << 32;
      [[fallthrough]];
    case 12:
      k2 ^= std::uint64_t(tail[11]) << 24;
      [[fallthrough]];
    case 11:
      k2 ^= std::uint64_t(tail[10]) << 16;
      [[fallthrough]];
    case 10:
      k2 ^= std::uint64_t(tail[9]) << 8;
      [[fallthrough]];
    case 9:
      k2 ^= std::uint64_t(tail[8]);
      k2 *= c2;
      k2 = std::rotl(k2, 33);
      k2 *= c1;
      h2 ^= k2;
      [[fallthrough]];
    case 8:
      k1 ^= std::uint64_t(tail[7]) << 56;
      [[fallthrough]];
    case 7:
      k1 ^= std::uint64_t(tail[6]) << 48;
      [[fallthrough]];
    case 6:
      k1 ^= std::uint64_t(tail[5]) << 40;
      [[fallthrough]];
    case 5:
      k1 ^= std::uint64_t(tail[4]) << 32;
      [[fallthrough]];
    case 4:
      k1 ^= std::uint64_t(tail[3]) << 24;
      [[fallthrough]];
    case 3:
      k1 ^= std::uint64_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= std::uint64_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= std::uint64_t(tail[0]);
      k1 *= c1;
      k1 = std::rotl(k1, 31);
      k1 *= c2;
      h1 ^= k1;
  }

  // The length enters both lanes here, so inputs that differ only by trailing zero bytes still
  // hash apart.
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = Fmix(h1);
  h2 = Fmix(h2);
  h1 += h2;
  h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

}  // namespace reference

void BM_FileHash(benchmark::State& state) {
  const auto& buf = Buffer();
  auto hasher = revozad::murmur3::New128();
  for (auto _ : state) {
    // Reset on each pass, so every iteration hashes the whole buffer as one file, fed in 1,024
    // writes of 64 KiB.
    hasher->Reset();
    for (std::size_t off = 0; off < buf.size(); off += kPieceBytes) {
      hasher->Write(std::span<const std::byte>(buf).subspan(off, kPieceBytes));
    }
    benchmark::DoNotOptimize(hasher->SumStr());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_FileHash)->Unit(benchmark::kMillisecond);

void BM_BlockHash(benchmark::State& state) {
  const auto& buf = Buffer();
  std::array<char, 64> out;
  for (auto _ : state) {
    for (std::size_t off = 0; off < buf.size(); off += kPieceBytes) {
      // One block hash per 64 KiB piece, written into the same array; DoNotOptimize keeps each
      // result from being dropped.
      revozad::murmur3::BlockHash(std::span<const std::byte>(buf).subspan(off, kPieceBytes), out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_BlockHash)->Unit(benchmark::kMillisecond);

// The yardstick over the same 64 KiB pieces, one call each.
void BM_ReferenceMurmur(benchmark::State& state) {
  const auto& buf = Buffer();
  std::uint64_t out[2];
  // Checked once, before timing: the engine's one-shot Sum128 on the first piece must give the
  // same two words as the reference with seed 1, or the comparison would not be between equal
  // work.
  reference::Hash128(buf.data(), kPieceBytes, 1, out);
  const auto ours = revozad::murmur3::Sum128(std::span<const std::byte>(buf).first(kPieceBytes));
  if (ours.h1 != out[0] || ours.h2 != out[1]) state.SkipWithError("reference disagrees");
  for (auto _ : state) {
    for (std::size_t off = 0; off < buf.size(); off += kPieceBytes) {
      reference::Hash128(buf.data() + off, kPieceBytes, 1, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_ReferenceMurmur)->Unit(benchmark::kMillisecond);

}  // namespace

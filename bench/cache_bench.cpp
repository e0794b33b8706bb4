// The blocks cache at its full size: loading a file of 1,048,576 block hashes
// (time and heap bytes per entry) and lookups, half of them hits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/process.h"
#include "utils/forgetfulCache/forgetfulcache.h"
#include "utils/hash/murmur3/murmur3.h"

namespace {

constexpr std::size_t kEntries = 1 << 20;

// Hashes the eight bytes of n as they lie in memory, so each number gives its own entry; the
// benchmarks also hash numbers past kEntries to make hashes that were never written to the file.
std::string HashOf(std::uint64_t n) {
  const auto h =
      revozad::murmur3::BlockHash(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
  return std::string(h.data(), h.size());
}

// A cache file as the engine leaves it, written once per run.
struct CacheFile {
  std::string path;
  std::vector<std::string> hashes;  // the entries, sorted

  CacheFile() {
    // A random number in the name keeps two runs at once from writing the same file.
    path = (std::filesystem::temp_directory_path() /
            ("revozad-bench-cache-" + std::to_string(std::random_device{}())))
               .string();
    hashes.reserve(kEntries);
    for (std::uint64_t i = 0; i < kEntries; ++i) hashes.push_back(HashOf(i));
    // The file holds the count on its first line, then one hash per line in sorted order.
    std::sort(hashes.begin(), hashes.end());
    std::ofstream out(path, std::ios::binary);
    out << kEntries << "\n";
    for (const auto& h : hashes) out << h << "\n";
  }
  ~CacheFile() { std::filesystem::remove(path); }
};

const CacheFile& File() {
  // Function-local static: the million hashes are made and written once, by the first benchmark
  // that asks, and the file is removed when the process exits normally.
  static const CacheFile file;
  return file;
}

void BM_CacheLoad(benchmark::State& state) {
  const auto& file = File();
  revozad::forgetfulCache::BasicFCache cache;

  // Heap use is sampled around the first load only; the loop below reloads the same cache, so
  // bytes_per_entry reflects one loaded set.
  const std::uint64_t before = revozad::platform::HeapBytesInUse();
  if (revozad::Error err = cache.Load(file.path)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::uint64_t after = revozad::platform::HeapBytesInUse();

  for (auto _ : state) {
    revozad::Error err = cache.Load(file.path);
    benchmark::DoNotOptimize(err);
  }
  state.counters["entries"] = static_cast<double>(cache.Len());
  state.counters["bytes_per_entry"] =
      static_cast<double>(after - before) / static_cast<double>(kEntries);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond);

void BM_CacheGet(benchmark::State& state) {
  const auto& file = File();
  revozad::forgetfulCache::BasicFCache cache;
  if (revozad::Error err = cache.Load(file.path)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }

  // Alternating hits (random loaded entries) and misses (hashes not loaded).
  constexpr std::size_t kQueries = 1 << 16;
  // Queries are copied into fixed 64-char arrays up front, so the timed loop only looks up, with
  // no hashing or allocation.
  std::vector<std::array<char, 64>> queries(kQueries);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < kQueries; ++i) {
    // Even slots draw a loaded hash; odd slots hash the numbers kEntries + i, which the file never
    // held, so about half the lookups should hit.
    const std::string q = i % 2 == 0 ? file.hashes[rng() % kEntries] : HashOf(kEntries + i);
    std::copy(q.begin(), q.end(), queries[i].begin());
  }

  std::size_t hits = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // kQueries is a power of two, so the mask wraps the index: the 65,536th query goes back to
    // slot 0.
    const auto& q = queries[i++ & (kQueries - 1)];
    hits += cache.Get(std::string_view(q.data(), q.size())) ? 1 : 0;
  }
  // max keeps the ratio defined when the loop ran no iteration.
  state.counters["hit_ratio"] =
      static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(i, 1));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CacheGet);

}  // namespace

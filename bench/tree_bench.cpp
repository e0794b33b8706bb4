// The engine's tree file for a folder of 1,000,000 files with names of about
// 20 bytes: the full save (encode, flush to disk, replace the old file) and
// the load, with the heap bytes the loaded tree takes per node.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "deamons/singleclient/singleclient.h"
#include "deamons/singleclient/tree.h"
#include "platform/process.h"

namespace {

using revozad::singleclient::Timestamp;
using revozad::singleclient::Tree;

// Number of children under the one root; the item counters and the per-node heap figure both scale
// by it.
constexpr int kFiles = 1000000;

// Builds one root with kFiles direct children chained through SubTreesRoot and then each child's
// Next, keeping the tail so each append is constant time.
std::unique_ptr<Tree> WideFolder() {
  auto root = std::make_unique<Tree>("C:\\Users\\someone\\Documents");
  Tree* last = nullptr;
  for (int i = 0; i < kFiles; ++i) {
    // Times of the last few years, in a zone east of UTC.
    auto node = std::make_unique<Tree>(
        fmt::format("document-{:07}.dat", i),
        Timestamp{1600000000000000000 + std::int64_t{i} * 123456789, 60, true});
    // The raw pointer is taken before the move empties node; from then on the chain owns the
    // child.
    Tree* raw = node.get();
    (last == nullptr ? root->SubTreesRoot : last->Next) = std::move(node);
    last = raw;
  }
  return root;
}

// A scratch engine folder under the system temp folder, named with a random number, created on
// construction and deleted with its content on destruction.
struct Folder {
  std::string path;
  Folder() {
    path = (std::filesystem::temp_directory_path() /
            ("revozad-bench-tree-" + std::to_string(std::random_device{}())))
               .string();
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

void BM_SaveTree(benchmark::State& state) {
  Folder folder;
  auto engine = revozad::singleclient::New("repo", "C:\\Users\\someone\\Documents", folder.path,
                                           revozad::conf::Config{});
  const auto tree = WideFolder();
  for (auto _ : state) engine->SaveTree(engine->TreePath(), tree.get());
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(engine->TreePath()));
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_SaveTree)->Unit(benchmark::kMillisecond);

void BM_LoadTree(benchmark::State& state) {
  Folder folder;
  auto engine = revozad::singleclient::New("repo", "C:\\Users\\someone\\Documents", folder.path,
                                           revozad::conf::Config{});
  // The source tree is a temporary freed at the end of this statement, so it is gone before the
  // heap is first measured.
  engine->SaveTree(engine->TreePath(), WideFolder().get());

  // The difference covers this one load only, and kept holds that tree until the function returns.
  const std::uint64_t before = revozad::platform::HeapBytesInUse();
  auto kept = revozad::singleclient::LoadTree(engine->TreePath());
  const std::uint64_t after = revozad::platform::HeapBytesInUse();
  if (!kept) {
    state.SkipWithError(kept.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto loaded = revozad::singleclient::LoadTree(engine->TreePath());
    benchmark::DoNotOptimize(loaded);
  }
  // Divides by kFiles + 1 because the root is a node too.
  state.counters["bytes_per_node"] =
      static_cast<double>(after - before) / static_cast<double>(kFiles + 1);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_LoadTree)->Unit(benchmark::kMillisecond);

}  // namespace

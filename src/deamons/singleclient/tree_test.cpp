/*
 * Checks that a tree written by EncodeTree comes back unchanged from LoadTree, comparing both
 * trees as the per-node lines Flatten builds. Hand-built CBOR records, each a descriptor followed
 * by values, produce shapes the writer never makes: unknown fields, wrong kinds, duplicate keys,
 * deep nesting and truncated or random bytes. Every such shape must load as an error with a
 * message and must never crash. Further tests cover the kMaxTreeDepth bound, a 200000-entry folder
 * saved, loaded and released on a 128 KiB stack, and how far invalidateTree reaches.
 */
#include "deamons/singleclient/tree.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "deamons/singleclient/engine_testing.h"

namespace revozad::singleclient {
namespace {

using testing::TempDir;

// One line per node in depth-first order, built without recursion.
std::vector<std::string> Flatten(const Tree& root) {
  std::vector<std::string> out;
  // An explicit stack of (node, depth) pairs keeps Flatten usable on the 200000-sibling tree,
  // where recursing along Next would use one frame per file.
  std::vector<std::pair<const Tree*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    // Each line is depth, name and time. For Sample's b.txt the line is "2|b.txt|0@0", while an
    // unset time gives "zero", so the epoch and the zero timestamp never compare equal.
    out.push_back(std::to_string(depth) + "|" + n->Name + "|" +
                  (n->Modification.set ? std::to_string(n->Modification.unixNanos) + "@" +
                                             std::to_string(n->Modification.zoneMinutes)
                                       : "zero"));
    // Children go on the stack in reverse, so the first is handled first.
    std::vector<const Tree*> kids;
    for (const Tree* c = n->SubTreesRoot.get(); c != nullptr; c = c->Next.get()) kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return out;
}

// Returns the first error from opening, encoding or closing, so a failed final flush in Close also
// fails the caller's ASSERT_FALSE.
Error Save(const Tree& root, const std::string& path) {
  auto f = platform::OpenWritable(path, {});
  if (!f) return f.error();
  if (Error err = EncodeTree(root, **f)) return err;
  return (*f)->Close();
}

// Always builds a set timestamp, so At(0) is the epoch, unlike a default Timestamp{}.
Timestamp At(std::int64_t nanos, std::int16_t zone = 0) { return Timestamp{nanos, zone, true}; }

// A small tree with every kind of value: folders, files, nesting, times
// before 1970, the epoch itself, zones, the zero timestamp, non-ASCII names.
std::unique_ptr<Tree> Sample() {
  // Siblings are kept in ascending byte order (a.txt, sub, zero.bin, then the name starting with
  // byte 0xc3), as the tree requires. sub holds a time before 1970 with zone -300 and b.txt holds
  // the epoch.
  auto root = std::make_unique<Tree>("C:\\Data\\Docs", At(1488877500123456789, 60));
  auto a = std::make_unique<Tree>("a.txt", At(1488877500123456789, 60));
  auto sub = std::make_unique<Tree>("sub", At(-315619200000000001, -300));
  sub->SubTreesRoot = std::make_unique<Tree>("b.txt", At(0));
  Tree* deep = sub->SubTreesRoot.get();
  deep->Next = std::make_unique<Tree>("deep");
  deep = deep->Next.get();
  for (int i = 0; i < 40; ++i) {
    deep->SubTreesRoot = std::make_unique<Tree>("level" + std::to_string(i), At(i * 1000 + 7));
    deep = deep->SubTreesRoot.get();
  }
  auto zero = std::make_unique<Tree>("zero.bin");
  auto uni = std::make_unique<Tree>("\xc3\xa9\xe5\x90\x8d.txt", At(1, -720));
  // Linked from the tail forwards: each move empties its source pointer, so after moving a into
  // root, a could no longer be used to reach sub.
  zero->Next = std::move(uni);
  sub->Next = std::move(zero);
  a->Next = std::move(sub);
  root->SubTreesRoot = std::move(a);
  return root;
}

TEST(TreeFile, RoundTripsEveryKindOfValue) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Tree>()> make;
  };
  const std::vector<Case> cases = {
      {"bare root", [] { return std::make_unique<Tree>("/repo"); }},
      {"unnamed root with a child",
       [] {
         // A default-constructed root has an empty Name, which must survive the round trip as an
         // empty string.
         auto r = std::make_unique<Tree>();
         r->SubTreesRoot = std::make_unique<Tree>("x", At(5));
         return r;
       }},
      {"sample", Sample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = c.make();
    ASSERT_FALSE(Save(*tree, dir / "t.tree"));
    auto loaded = LoadTree(dir / "t.tree");
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_NE(*loaded, nullptr);
    EXPECT_EQ(Flatten(**loaded), Flatten(*tree));
  }
}

// The epoch file must be larger because only a set time is written.
TEST(TreeFile, ZeroTimestampIsLeftOutAndDiffersFromTheEpoch) {
  TempDir dir;
  Tree epoch("n", At(0));
  Tree zero("n");
  ASSERT_FALSE(Save(epoch, dir / "epoch"));
  ASSERT_FALSE(Save(zero, dir / "zero"));
  EXPECT_GT(testing::ReadFile(dir / "epoch").size(), testing::ReadFile(dir / "zero").size());
  EXPECT_EQ(testing::ReadFile(dir / "zero").find("Modification", 60), std::string::npos);
  auto e = LoadTree(dir / "epoch");
  auto z = LoadTree(dir / "zero");
  ASSERT_TRUE(e && z);
  EXPECT_TRUE((*e)->Modification.set);
  EXPECT_TRUE((*z)->Modification.IsZero());
  EXPECT_FALSE((*e)->Modification.SameInstant((*z)->Modification));
  // Instants compare without their zone.
  EXPECT_TRUE(At(10, 60).SameInstant(At(10, -300)));
}

// Hand-made records, for the shapes the writer never produces.
std::string Record(const nlohmann::json& descriptor, const nlohmann::json& values) {
  // The descriptor and the values travel as one two-element CBOR array, the layout LoadTree is fed
  // here.
  std::string out;
  nlohmann::json::to_cbor(nlohmann::json::array({descriptor, values}), out);
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

nlohmann::json DescriptorOf(const std::string& type, const Fields& fields) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, kind] : fields) list.push_back(nlohmann::json::array({name, kind}));
  nlohmann::json d = nlohmann::json::object();
  d["type"] = type;
  d["fields"] = list;
  return d;
}

// Extra fields are appended after the three known ones, so a case can declare a field the reader
// does not know.
nlohmann::json Descriptor(const Fields& extra = {}) {
  Fields fields = {{"Name", "string"}, {"Modification", "time"}, {"SubTreesRoot", "[]Tree"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return DescriptorOf("Tree", fields);
}

std::string Text(std::string_view s) {
  std::string out;
  nlohmann::json::to_cbor(std::string(s), out);
  return out;
}

TEST(TreeFile, SkipsDeclaredFieldsItDoesNotKnow) {
  TempDir dir;
  // Extra holds nested arrays, objects and null at both levels. The loader must skip them whole,
  // and a missing Modification must load as zero.
  nlohmann::json child = {{"Name", "f"}, {"Extra", {{"deep", {1, 2, {{"x", nullptr}}}}}}};
  nlohmann::json root = {{"Name", "/r"}, {"Extra", 5}, {"SubTreesRoot", {child}}};
  testing::WriteFile(dir / "t", Record(Descriptor({{"Extra", "whatever"}}), root));
  auto loaded = LoadTree(dir / "t");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(Flatten(**loaded), (std::vector<std::string>{"0|/r|zero", "1|f|zero"}));
}

TEST(TreeFile, DamagedFilesAreErrorsNeverCrashes) {
  TempDir dir;
  ASSERT_FALSE(Save(*Sample(), dir / "good"));
  const std::string good = testing::ReadFile(dir / "good");

  // A record's start, for values written byte by byte.
  const std::string head =
      Record(Descriptor(), nullptr).substr(0, Record(Descriptor(), nullptr).size() - 1);
  // Dropping the last byte (CBOR's one-byte null) leaves a record's array head and descriptor, so
  // a case can append hand-written value bytes.
  const std::string headExtra =
      Record(Descriptor({{"Extra", "x"}}), nullptr)
          .substr(0, Record(Descriptor({{"Extra", "x"}}), nullptr).size() - 1);
  // The million-byte runs nest a million levels deep where the reader skips values and inside the
  // descriptor, so only a reader that does not recurse per level can return an error instead of
  // overflowing the stack.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"trailing byte", good + "\x01"},
      {"another record type", Record(DescriptorOf("Config", {}), nlohmann::json::object())},
      {"field kind changed", Record(DescriptorOf("Tree", {{"Name", "int64"}}), {{"Name", 5}})},
      {"undeclared field", Record(Descriptor(), {{"Name", "r"}, {"Other", 1}})},
      {"nanoseconds out of range", Record(Descriptor(), {{"Modification", {1, 1000000000, 0}}})},
      {"short timestamp", Record(Descriptor(), {{"Modification", {1, 2}}})},
      {"child that is not a record", Record(Descriptor(), {{"SubTreesRoot", {"x"}}})},
      {"name given twice", head + "\xa2" + Text("Name") + Text("a") + Text("Name") + Text("b")},
      // Deep nesting where the reader skips, and inside the descriptor.
      {"deep unknown field", headExtra + "\xa1" + Text("Extra") + std::string(1000000, '\x81')},
      {"deep open lists", headExtra + "\xa1" + Text("Extra") + std::string(1000000, '\x9f')},
      {"deep descriptor", "\x82\xa1" + Text("type") + std::string(1000000, '\x81')},
  };
  // Every cut of a good file.
  // Cuts of a good file: inside the header byte by byte, then spread over the rest.
  for (std::size_t n = 0; n < good.size(); n += n < 80 ? 1 : 29) {
    // n steps by 1 up to 80, then by 29 (0…79, 80, 109, 138…). Every prefix is shorter than the
    // good file, so each one must fail.
    cases.push_back({"prefix", good.substr(0, n)});
  }
  // Random bytes, and a good file with random bytes changed.
  std::mt19937 rng(20240301);
  // The fixed seed makes any crash reproducible: 60 noise files of 1 to 2048 bytes, and 60 copies
  // of the good file with three bytes overwritten.
  for (int i = 0; i < 60; ++i) {
    std::string noise(1 + rng() % 2048, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng());
    cases.push_back({"noise", noise});
    std::string flipped = good;
    for (int k = 0; k < 3; ++k) flipped[rng() % flipped.size()] = static_cast<char>(rng());
    cases.push_back({"flipped", flipped});
  }
  int errors = 0;
  for (const auto& [name, bytes] : cases) {
    testing::WriteFile(dir / "bad", bytes);
    auto loaded = LoadTree(dir / "bad");
    if (name == "flipped") {
      // A changed byte may still leave a well-formed tree (a changed letter
      // of a name); what matters is that nothing crashes.
      continue;
    }
    EXPECT_FALSE(loaded) << name;
    if (!loaded) {
      ++errors;
      EXPECT_FALSE(loaded.error().Message().empty());
    }
  }
  EXPECT_GT(errors, 0);
  // A missing file must keep its no_such_file_or_directory code in the error chain, which is what
  // IsNotExist looks for.
  EXPECT_TRUE(LoadTree(dir / "missing").error().IsNotExist());
}

TEST(TreeFile, NestingBeyondTheBoundIsRefused) {
  TempDir dir;
  // With 512 levels below the root the deepest node sits at depth kMaxTreeDepth and loads. One
  // level more still saves but must refuse to load.
  for (std::size_t depth : {kMaxTreeDepth, kMaxTreeDepth + 1}) {
    auto root = std::make_unique<Tree>("r");
    Tree* cur = root.get();
    for (std::size_t i = 0; i < depth; ++i) {
      cur->SubTreesRoot = std::make_unique<Tree>("d");
      cur = cur->SubTreesRoot.get();
    }
    ASSERT_FALSE(Save(*root, dir / "deep"));
    EXPECT_EQ(static_cast<bool>(LoadTree(dir / "deep")), depth == kMaxTreeDepth) << depth;
  }
}

// Runs `body` on a thread with a small stack.
void OnSmallStack(std::function<void()> body) {
  // The thread gets only 128 KiB of stack, so any per-sibling recursion in encoding, loading,
  // invalidating or destruction overflows it.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // body lives in this frame; joining before returning keeps it valid for the whole thread.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TreeFile, WideFolderOnASmallStack) {
  TempDir dir;
  constexpr int kFiles = 200000;
  OnSmallStack([&] {
    auto root = std::make_unique<Tree>("/repo");
    // last is a raw pointer to the list's tail, because ownership of each node has already moved
    // into its predecessor.
    Tree* last = nullptr;
    for (int i = 0; i < kFiles; ++i) {
      auto n = std::make_unique<Tree>(fmt::format("file-{:06}.dat", i), At(i));
      Tree* raw = n.get();
      if (last == nullptr) {
        root->SubTreesRoot = std::move(n);
      } else {
        last->Next = std::move(n);
      }
      last = raw;
    }
    ASSERT_FALSE(Save(*root, dir / "wide"));
    auto loaded = LoadTree(dir / "wide");
    ASSERT_TRUE(loaded) << loaded.error();
    int count = 0;
    const Tree* n = (*loaded)->SubTreesRoot.get();
    // count stops at the first node out of order or with the wrong time, so reaching kFiles proves
    // every entry matched.
    for (; n != nullptr; n = n->Next.get(), ++count) {
      if (n->Name != fmt::format("file-{:06}.dat", count) ||
          !n->Modification.SameInstant(At(count))) {
        break;
      }
    }
    EXPECT_EQ(count, kFiles);
    (*loaded)->invalidateTree();
    int zeroed = 0;
    for (n = (*loaded)->SubTreesRoot.get(); n != nullptr; n = n->Next.get())
      zeroed += n->Modification.IsZero();
    EXPECT_EQ(zeroed, kFiles);
    // Both trees are released here, still on the small stack.
  });
}

TEST(Tree, InvalidateReachesSiblingsAndEveryLevel) {
  auto root = Sample();
  root->SubTreesRoot->invalidateTree();  // from the first child: its siblings too
  std::vector<std::string> lines = Flatten(*root);
  EXPECT_NE(lines[0].find("1488877500123456789"), std::string::npos);  // the root is above it
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("|zero"), std::string::npos) << lines[i];
  root->invalidateTree();
  EXPECT_NE(Flatten(*root)[0].find("|zero"), std::string::npos);
}

}  // namespace
}  // namespace revozad::singleclient

// The engine's folder tree: one node per folder and file the server has
// accepted, with the modification time each file had when it was last
// uploaded. Children of a node form one list through Next, in ascending byte
// order of Name.
//
// Folders can hold hundreds of thousands of entries, so nothing here walks a
// sibling list by recursion: saving, loading, invalidating and releasing use
// call depth in proportion to the folder nesting at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "platform/files.h"

namespace revozad::singleclient {

// An instant with nanoseconds and the zone it was recorded in. The default
// value is the zero timestamp: "no time recorded", distinct from every real
// instant (the Unix epoch included).
struct Timestamp {
  std::int64_t unixNanos = 0;    // nanoseconds since 1970-01-01T00:00:00Z
  std::int16_t zoneMinutes = 0;  // the zone's offset from UTC
  bool set = false;              // false: the zero timestamp

  static Timestamp FromSysTime(std::chrono::sys_time<std::chrono::nanoseconds> t,
                               std::int16_t zoneMinutes = 0) {
    return Timestamp{t.time_since_epoch().count(), zoneMinutes, true};
  }
  bool IsZero() const { return !set; }
  // Equality as instants: the zone does not matter, two zero timestamps are equal.
  bool SameInstant(const Timestamp& other) const {
    return set == other.set && (!set || unixNanos == other.unixNanos);
  }
};

// One node. A node owns its first child and its next sibling; releasing a
// node releases everything reachable from it, iteratively.
struct Tree {
  std::string Name;  // root: the repository path; other nodes: one name in form C
  Timestamp Modification;
  std::unique_ptr<Tree> Next;
  std::unique_ptr<Tree> SubTreesRoot;

  Tree() = default;
  explicit Tree(std::string name, Timestamp modification = {})
      : Name(std::move(name)), Modification(modification) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

  // Sets the zero timestamp on this node, its following siblings and
  // everything below them, so that every file counts as changed.
  void invalidateTree();
};

// The tree file's record type name.
inline constexpr std::string_view kTreeRecordType = "Tree";
// Deepest folder nesting a tree file may hold (the root is at depth 0).
// Reading recurses once per nesting level (siblings never add depth): about
// 250 bytes of stack per level in an optimised build, some 8 KiB under the
// address sanitizer. The bound keeps a damaged file from exhausting the
// stack in either; real folders come nowhere near it. A deeper tree is saved
// but not loaded back, so the engine then starts from a new tree.
inline constexpr std::size_t kMaxTreeDepth = 512;

// Writes `root` (without its own siblings: a file holds one tree) to `out`
// in the self-describing record encoding.
Error EncodeTree(const Tree& root, platform::WritableFile& out);

// Reads a tree file. Errors: the file cannot be opened or read, or it is not
// a well-formed tree record (damaged, truncated, empty, another type).
Result<std::unique_ptr<Tree>> LoadTree(const std::string& filePath);

}  // namespace revozad::singleclient

// The user's selection below a repository's root folder: a tree of nodes, one
// per entry the user said something about. "Grey" because a folder can be
// partly selected. The tree travels as JSON (one nested object, siblings
// through "next", the first child through "subtree") and is logged in a
// tab-indented text form.
//
// Meaning: within a folder whose node has ScanFolder set, every entry is
// selected unless a child node says otherwise; within a folder whose node
// does not, only entries that have a child node are considered. A child with
// ScanFolder selects its entry wholly; one without it and without children
// deselects its entry; one with children selects its folder partly.
//
// Sibling lists can be long, so nothing here recurses along Next.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::greylist {

struct GreyList {
  // Root: the repository's root folder path; other nodes: one entry name.
  std::string Name;
  // Siblings come in ascending byte order of Name; walks rely on it.
  std::unique_ptr<GreyList> Next;
  std::unique_ptr<GreyList> SubTreesRoot;  // the first child
  bool ScanFolder = false;                 // the node's folder is selected as a whole

  GreyList() = default;
  GreyList(std::string name, bool scanFolder) : Name(std::move(name)), ScanFolder(scanFolder) {}
  GreyList(const GreyList&) = delete;
  GreyList& operator=(const GreyList&) = delete;
  ~GreyList();  // releases siblings and children iteratively

  // The text form: depth-first, a node before its children, its children
  // before its next sibling; one "<tabs><name> (<true|false>)\n" line each.
  std::string String() const;
  // A deep copy of this node, its children and its following siblings.
  std::unique_ptr<GreyList> Clone() const;
};

// The text form of a tree; "" for none.
std::string String(const GreyList* tree);

// The JSON form: {"name":..,"next":..,"subtree":..,"scanfolder":..} with
// null for an absent sibling or child; "null" for no tree. Invalid UTF-8 in
// a name becomes U+FFFD.
Result<std::string> ToJSON(const GreyList* tree);

// Reads the JSON form. Keys match without regard to letter case, unknown
// keys are ignored, null leaves a field at its zero value; the literal null
// gives no tree (nullptr) and no error.
Result<std::unique_ptr<GreyList>> FromJSON(std::string_view text);

// The report of a selection to the account server.
struct RepositoryGreyList {
  std::string RepoId;
  const greylist::GreyList* GreyList = nullptr;  // not owned; none is sent as an empty node
  std::int64_t Size = 0;                         // bytes of the files the tree selects
  // Never set by the agent: absent is the zero time, 0001-01-01T00:00:00Z.
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> Created;
};

// {"repoid":..,"greylist":{..},"size":..,"created":"<RFC 3339>"}
Result<std::string> ToJSON(const RepositoryGreyList& report);

// ---- how walks apply a selection ----

// A node that deselects its entry: no ScanFolder and no children.
bool Deselects(const GreyList* node);

// Serves one folder's sorted listing against the children of the folder's
// selection node in a single forward pass. A folder without a selection
// node (nullptr) has no candidates.
//
//   greylist::Cursor sel(folderNode);
//   for (entry : listing) {
//     const GreyList* cand = sel.Candidate(entry.name);
//     bool match = greylist::Cursor::IsMatch(cand, entry.name);
//     if (!sel.Considers(match)) continue;
//     ...
//   }
class Cursor {
 public:
  explicit Cursor(const GreyList* folder)
      : folder_(folder), at_(folder ? folder->SubTreesRoot.get() : nullptr) {}

  // Moves past every child whose name sorts before `name` (byte order) and
  // returns the child it rests on, the entry's candidate; nullptr if none.
  // Names must come in ascending order.
  const GreyList* Candidate(std::string_view name);
  // The candidate is the entry's match when it carries the entry's name.
  static bool IsMatch(const GreyList* candidate, std::string_view name) {
    return candidate != nullptr && candidate->Name == name;
  }
  // Whether the folder's selection lets the entry be looked at at all: no
  // selection node (everything is selected), a match, or a wholly selected folder.
  bool Considers(bool match) const { return folder_ == nullptr || match || folder_->ScanFolder; }
  const GreyList* Folder() const { return folder_; }

 private:
  const GreyList* folder_;
  const GreyList* at_;
};

}  // namespace revozad::greylist

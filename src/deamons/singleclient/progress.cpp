// Upload progress for the control API, and the size estimates: the bytes a
// scan will upload and the bytes a selection covers. The estimates walk the
// disk and only inform the display; they never change what is uploaded.
#include <utility>

#include "data/greylist/greylist.h"
#include "deamons/singleclient/names.h"
#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "utils/fs/fs.h"

namespace revozad::singleclient {
namespace {

// A listed file counts when the tree does not know it (the cursor is none or
// already past its name) or knows it with another modification time.
bool NewOrChanged(const Tree* at, const std::string& name, const fs::FileStat& entry) {
  if (at == nullptr || at->Name != name) return true;
  return !Timestamp::FromSysTime(entry.modTime).SameInstant(at->Modification);
}

// Moves a cursor over a sorted child list past every name before `name`.
const Tree* SkipBefore(const Tree* at, const std::string& name) {
  while (at != nullptr && at->Name < name) at = at->Next.get();
  return at;
}

}  // namespace

// Reports nothing while disconnected, without taking the lock. Otherwise it copies the map's
// values under uploadsLock, so the caller gets a snapshot.
std::vector<UploadDescriptor> SingleClient::GetUploads() const {
  std::vector<UploadDescriptor> out;
  if (netStatus.load() == kNetDisconnected) return out;
  std::lock_guard lock(uploadsLock);
  out.reserve(uploads.size());
  for (const auto& [path, upload] : uploads) out.push_back(upload);
  return out;
}

std::vector<FolderModification> SingleClient::GetLastMods() {
  std::lock_guard lock(modsLock);
  // At most kMaxModifications entries are returned, taken from the front of modCache.
  const std::size_t n = std::min(modCache.size(), kMaxModifications);
  return std::vector<FolderModification>(modCache.begin(), modCache.begin() + n);
}

void SingleClient::uploadBegins(const std::string& filePath, std::int64_t size) {
  std::lock_guard lock(uploadsLock);
  // A negative size is clamped to 0 before the unsigned cast; -1 would otherwise become a huge
  // total.
  uploads[filePath] =
      UploadDescriptor{filePath, 0, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0))};
}

void SingleClient::uploadAdvances(const std::string& filePath, std::int64_t uploaded) {
  std::lock_guard lock(uploadsLock);
  auto it = uploads.find(filePath);
  // Progress for a path with no entry, for instance after uploadEnds, is ignored.
  if (it != uploads.end()) it->second.Uploaded = uploaded;
}

void SingleClient::uploadEnds(const std::string& filePath) {
  std::lock_guard lock(uploadsLock);
  uploads.erase(filePath);
}

void SingleClient::scanEstimate(const greylist::GreyList* grey) {
  scanToUpload(repoTree.get(), grey);
}

void SingleClient::scanToUpload(const Tree* tree, const greylist::GreyList* grey) {
  // Stops at once while the status is interrupting or when there is no selection node. An
  // unreadable folder adds nothing.
  if (IsInterrupting(GetStatus()) || grey == nullptr) return;
  Result<std::vector<fs::FileStat>> listing = fs::ReadDir(fakedir::Join({dir.Val(), grey->Name}));
  if (!listing) return;
  // dir is a shared path cursor. Every return comes before this Down, so each Down is paired with
  // the Up at the end.
  dir.Down(grey->Name);

  greylist::Cursor selection(grey);
  // The tree cursor only moves forward, so it expects listing entries in the same sorted order as
  // the tree's children.
  const Tree* at = tree ? tree->SubTreesRoot.get() : nullptr;
  for (const fs::FileStat& entry : *listing) {
    const std::string& name = entry.name;  // as listed, like the walk
    // Only the node named like the entry governs it: a neighbour's node
    // says nothing about it (the walk applies the same rule).
    const greylist::GreyList* candidate = selection.Candidate(name);
    const greylist::GreyList* node =
        greylist::Cursor::IsMatch(candidate, name) ? candidate : nullptr;
    // An entry without a node counts only when the enclosing folder is scanned in full.
    if (node == nullptr && !grey->ScanFolder) continue;
    at = SkipBefore(at, name);
    const Tree* known = (at != nullptr && at->Name == name) ? at : nullptr;
    if (!entry.isDir) {
      // A file whose own node does not scan it is skipped.
      if (node != nullptr && !node->ScanFolder) continue;
      if (NewOrChanged(at, name, entry)) toUpload += entry.size;
    } else if (node != nullptr) {
      scanToUpload(known, node);
    } else if (at != nullptr && at->Name == name) {
      toUpload += getFolderNoveltiesSize(at, fakedir::Join({dir.Val(), name}));
    } else {
      toUpload += getFolderSize(fakedir::Join({dir.Val(), name}));
    }
  }
  dir.Up();
}

// The total size of every file below mypath. An unreadable folder counts 0.
std::int64_t SingleClient::getFolderSize(const std::string& mypath) {
  Result<std::vector<fs::FileStat>> listing = fs::ReadDir(mypath);
  if (!listing) return 0;
  std::int64_t total = 0;
  for (const fs::FileStat& entry : *listing) {
    total += entry.isDir ? getFolderSize(fakedir::Join({mypath, entry.name})) : entry.size;
  }
  return total;
}

// The same walk as getFolderSize, but a file counts only when NewOrChanged finds it absent from
// the tree or with another time.
std::int64_t SingleClient::getFolderNoveltiesSize(const Tree* tree, const std::string& mypath) {
  Result<std::vector<fs::FileStat>> listing = fs::ReadDir(mypath);
  if (!listing) return 0;
  std::int64_t total = 0;
  const Tree* at = tree ? tree->SubTreesRoot.get() : nullptr;
  for (const fs::FileStat& entry : *listing) {
    at = SkipBefore(at, entry.name);
    const std::string path = fakedir::Join({mypath, entry.name});
    if (!entry.isDir) {
      if (NewOrChanged(at, entry.name, entry)) total += entry.size;
    } else if (at != nullptr && at->Name == entry.name) {
      total += getFolderNoveltiesSize(at, path);
    } else {
      total += getFolderSize(path);
    }
  }
  return total;
}

// The bytes a selection covers below fk plus name. A read failure is logged and gives 0 before fk
// is moved, so Down and Up stay paired.
std::int64_t SingleClient::getSize(const std::string& name, const greylist::GreyList* grey,
                                   fakedir::Path& fk,
                                   const std::function<bool(std::string_view)>& isExcluded) {
  const std::string folder = fakedir::Join({fk.Val(), name});
  Result<std::vector<fs::FileStat>> listing = fs::ReadDir(folder);
  if (!listing) {
    log::Errorf("Could not read {}: {}", folder, listing.error());
    return 0;
  }
  fk.Down(name);
  std::int64_t total = 0;
  greylist::Cursor selection(grey);
  for (const fs::FileStat& entry : *listing) {
    // Symbolic links are never counted or followed.
    if (entry.IsSymlink()) continue;
    const std::string& entryName = entry.name;
    const greylist::GreyList* candidate = selection.Candidate(entryName);
    const greylist::GreyList* node =
        greylist::Cursor::IsMatch(candidate, entryName) ? candidate : nullptr;
    // With no selection at all, grey is null and every entry counts, subject to exclusions.
    if (grey != nullptr && node == nullptr && !grey->ScanFolder) continue;
    if (!entry.isDir) {
      // Exclusions are tested on files only here; folders are entered whatever their names.
      if ((node != nullptr && !node->ScanFolder) || isExcluded(entryName)) continue;
      const std::string path = fakedir::Join({fk.Val(), entryName});
      // The size comes from a separate stat of the file, and a stat failure skips only that file.
      Result<fs::FileStat> st = fs::Stat(path);
      if (!st) {
        log::Errorf("Could not read file {}: {}", path, st.error());
        continue;
      }
      total += st->size;
    } else if (node == nullptr || node->ScanFolder || node->SubTreesRoot) {
      total += getSize(entryName, node, fk, isExcluded);
    }
  }
  fk.Up();
  return total;
}

}  // namespace revozad::singleclient

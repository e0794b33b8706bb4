// The scan: settle the journal, then walk the repository folder by folder,
// merging each sorted listing with the tree. New entries are sent and linked
// in, changed files uploaded again, and vanished, deselected or excluded
// entries removed at the server and unlinked.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/exclusions/exclusions.h"
#include "data/greylist/greylist.h"
#include "deamons/singleclient/names.h"
#include "deamons/singleclient/on_exit.h"
#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "utils/filesutils/filesutils.h"
#include "utils/fs/fs.h"

namespace revozad::singleclient {
namespace {

constexpr std::int64_t kChangesBetweenTreeSaves = 10;

Timestamp StampOf(const fs::FileStat& st) { return Timestamp::FromSysTime(st.modTime); }

}  // namespace

bool SingleClient::isExcluded(std::string_view filename) const {
  const std::shared_ptr<const ExclusionList> list = getExclusions();
  // Without patterns only a name that cannot be folded is excluded, and a
  // plain ASCII name always can: spare the folding on every rescan.
  if ((!list || list->empty()) && std::all_of(filename.begin(), filename.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    return false;
  }
  Result<std::string> folded = DeTilder(filename);
  if (!folded) {
    log::Errorf("Could not normalize filename: {} because {}", filename, folded.error());
    return true;
  }
  if (!list) return false;
  for (const std::shared_ptr<const RE2>& re : *list) {
    if (revozad::exclusions::Matches(*re, *folded)) return true;
  }
  return false;
}

void SingleClient::scan() {
  OnExit end([this] { endScan(); });
  log::Technical("Starting scan");
  if (options_.onScan) options_.onScan();
  scanTakeSelection();

  const State now = GetStatus();
  if (now == kStatusPaused) {
    log::Technical("Quitting scan on pause");
    return;
  }
  if (now == kStatusConfigChanged || now == kStatusGreyListChanged) {
    setStatusIf(now, kStatusIdle);
  }
  {
    std::lock_guard lock(networkLock);
    reconnect();
  }
  if (stopping()) return;

  // Paths sent after the last tree save are unknown to the saved tree: those
  // that vanished since must go at the server too.
  for (const std::string& path : pending) {
    if (path.empty()) continue;
    Result<fs::FileStat> st = fs::Stat(path);
    if (st || !st.error().IsNotExist()) continue;
    if (Error err = treeDeleted(path)) {
      log::Warning("No se pudo eliminar el archivo {} en el servidor por {}", path, err);
    }
  }
  pending = std::vector<std::string>();
  saveFilesLog();

  const greylist::GreyList* grey = scanSelection();
  if (grey == nullptr) return;

  (void)blocksCache.Load(BlocksCachePath());
  dir.Chdir("");
  toUpload = 0;
  scanEstimate(grey);

  cleanScan = true;
  dir.Chdir("");
  if (Error err = updateTree(*repoTree, grey); err && !err.IsPermission()) {
    log::Errorf("Could not update tree: {}", err);
    cleanScan = false;
  }
  if (accuChanges != 0) {
    saveModsLog();
    SaveTree(treePath, repoTree.get());
  }
  saveBlocksCache();
  blocksCache.Clear();

  const bool emptySelection = storedSelectionEmpty();
  if (!cleanScan || emptySelection) {
    log::Warning("Not marking CleanScan. cleanscan={}, emptyGlist={}", cleanScan, emptySelection);
    return;
  }
  if (Error err = filesutils::MarkFullScan(repoID, GetConfig())) {
    log::Errorf("Full scan not marked: {}", err);
  } else {
    log::Info("Full scan was marked");
  }
}

Error SingleClient::updateTree(Tree& tree, const greylist::GreyList* grey) {
  const std::string folder = fakedir::Join({dir.Val(), tree.Name});
  Result<std::vector<fs::FileStat>> listing = fs::ReadDir(folder);
  if (!listing) {
    log::Errorf("Could not read {}: {}", folder, listing.error());
    cleanScan = false;
    return listing.error();
  }
  dir.Down(tree.Name);
  const std::string wd = dir.Val();

  // The merge position: `old` is always the node owned by slot(), the link
  // after the last child kept or added (`prev`).
  Tree* prev = nullptr;
  auto slot = [&]() -> std::unique_ptr<Tree>& { return prev ? prev->Next : tree.SubTreesRoot; };
  greylist::Cursor selection(grey);

  // Removes a known entry at the server; on success it leaves the tree.
  // errClientPaused comes back to stop the walk.
  auto removeKnown = [&](const std::string& path) -> Error {
    Error err = treeDeleted(path);
    if (err.Is(errClientPaused)) return err;
    if (err) {
      log::Errorf("Error deleting branch at server: {}", err);
      prev = slot().get();
      return {};
    }
    std::unique_ptr<Tree> gone = std::move(slot());
    slot() = std::move(gone->Next);
    ++accuChanges;
    return {};
  };
  // Links `node` in at the merge position; it becomes prev.
  auto linkIn = [&](std::unique_ptr<Tree> node) -> Tree* {
    node->Next = std::move(slot());
    slot() = std::move(node);
    prev = slot().get();
    ++accuChanges;
    return prev;
  };

  for (const fs::FileStat& entry : *listing) {
    if (entry.IsSymlink()) continue;
    if (returnOnInterrupt()) return errClientPaused;
    // Names are kept as listed: the file systems the agent runs on do not
    // normalise, so a name put into another Unicode form would name no file.
    const std::string& name = entry.name;
    // Joined on first use: an unchanged known file never needs its path.
    std::string pathText;
    auto fullPath = [&]() -> const std::string& {
      if (pathText.empty()) pathText = fakedir::Join({wd, name});
      return pathText;
    };
    const greylist::GreyList* candidate = selection.Candidate(name);
    const greylist::GreyList* match =
        greylist::Cursor::IsMatch(candidate, name) ? candidate : nullptr;

    Tree* old = nullptr;
    for (;;) {
      if (accuChanges >= kChangesBetweenTreeSaves) {
        saveModsLog();
        SaveTree(treePath, repoTree.get());
      }
      old = slot().get();
      if (old == nullptr || old->Name > name) {
        old = nullptr;
        break;
      }
      if (old->Name == name) break;
      // Gone from disk.
      if (Error err = removeKnown(fakedir::Join({wd, old->Name}))) return err;
    }

    if (old != nullptr) {
      // A known entry: its selection is the match only.
      const greylist::GreyList* node = grey ? match : nullptr;
      const bool deselected =
          (match && greylist::Deselects(match)) || (!match && grey && greylist::Deselects(grey));
      if (deselected) {
        if (Error err = removeKnown(fullPath())) return err;
        continue;
      }
      // The listing already examined the entry: asking again would cost a
      // second system call per file on every rescan.
      const fs::FileStat* st = &entry;
      if (st->isDir) {
        Error err = updateTree(*old, node);
        if (err.Is(errClientPaused)) return err;
        if (err) dir.Chdir(wd);
      } else if (!st->IsRegular()) {
        // Links, pipes, sockets and devices are not backed up.
      } else if (isExcluded(name)) {
        log::Technical("Delete-Excluding '{}'", fullPath());
        if (Error err = removeKnown(fullPath())) return err;
        continue;
      } else if (!old->Modification.SameInstant(StampOf(*st))) {
        Error err = sendFile(fullPath(), st->size, false);
        if (err.Is(errClientPaused)) return err;
        if (err) {
          // A file that changed while read may have changed size too: the
          // snapshot's version must carry the size of what it now holds.
          Result<fs::FileStat> again = fs::Stat(fullPath());
          err = again ? sendFile(fullPath(), again->size, true) : again.error();
        }
        if (err) {
          log::Technical("Error sending file {} : {}", fullPath(), err);
          cleanScan = false;
        } else {
          ++accuChanges;
          old->Modification = StampOf(*st);
        }
      }
      prev = old;
      continue;
    }

    // A new entry. Only an entry the selection names is governed by that
    // node: a neighbour's node says nothing about it.
    if (grey && !selection.Considers(match != nullptr)) continue;
    const greylist::GreyList* node = match;
    auto fresh = std::make_unique<Tree>(name, StampOf(entry));

    if (entry.isDir) {
      if (node && greylist::Deselects(node)) continue;
      pending.push_back(fullPath());
      saveFilesLog();
      if (Error err = sendFolder(fullPath())) {
        cleanScan = false;
        log::Errorf("Error sending folder {}: {}", fullPath(), err);
        continue;
      }
      Tree* added = linkIn(std::move(fresh));
      Error err = updateTree(*added, node);
      if (err.Is(errClientPaused)) return err;
      if (err) dir.Chdir(wd);
      continue;
    }
    // Opening a pipe or a device would block or read without end.
    if (!entry.IsRegular()) continue;
    if ((node && !node->ScanFolder) || isExcluded(name)) continue;
    // On disk before the server hears of it: after a crash the tree does not
    // know this entry, and only the journal lets the next scan remove it at
    // the server if it vanished meanwhile.
    pending.push_back(fullPath());
    saveFilesLog();
    Error err = sendFile(fullPath(), entry.size, false);
    if (err.Is(errClientPaused)) return err;
    if (err) {
      Result<fs::FileStat> again = fs::Stat(fullPath());
      if (!again) {
        log::Errorf("Tainted scan sendfile-stat for {}: {}", fullPath(), again.error());
        cleanScan = false;
        continue;
      }
      if (Error retry = sendFile(fullPath(), again->size, true)) {
        cleanScan = false;
        log::Technical("Error sending file {} : {}", fullPath(), retry);
        continue;
      }
    }
    linkIn(std::move(fresh));
  }

  // Whatever the tree still holds past the listing's end vanished from disk.
  for (Tree* gone = slot().get(); gone != nullptr; gone = gone->Next.get()) {
    Error err = treeDeleted(fakedir::Join({wd, gone->Name}));
    if (err.Is(errClientPaused)) return err;
    if (err) log::Errorf("Error deleting branch at server: {}", err);
    ++accuChanges;
  }
  slot().reset();
  dir.Up();
  return {};
}

}  // namespace revozad::singleclient

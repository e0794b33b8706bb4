// The user's selection in the engine: set through the control API, stored in
// "<repoID>.glist" beside the other state files, put in force at the start of
// the next scan, and reported with its size to the account server.
#include "data/greylist/greylist.h"

#include <fmt/format.h>

#include <utility>

#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "utils/filesutils/https.h"

namespace revozad::singleclient {

// The file lives in installPath, named after the repository id: id "abc" gives "abc.glist".
std::string SingleClient::GreylistPath() const {
  return fakedir::Join({installPath, repoID + ".glist"});
}

// Only the pending selection is replaced; the one in force changes when the next scan calls
// updateGreylist. Status becomes greylist-changed only from idle or working; any other status,
// such as paused, stays.
void SingleClient::SetGreylist(std::shared_ptr<const greylist::GreyList> list) {
  log::Technical("Setting new greylist");
  std::lock_guard lock(greylistLock);
  nextGreylist = list;
  if (!setStatusIf(kStatusIdle, kStatusGreyListChanged)) {
    setStatusIf(kStatusWorking, kStatusGreyListChanged);
  }
  Result<std::string> json = greylist::ToJSON(list.get());
  // On a marshal failure the pending selection is already set, but nothing is saved or sent.
  if (!json) {
    log::Errorf("Could not marshal greylist: {}", json.error());
    return;
  }
  log::Technical("GREYLIST: {}", *json);
  saveGreylist(*json);
  // The lambda holds the shared_ptr, so the list stays alive while the send runs on its own task.
  spawn([this, list] { sendGreyList(list.get()); });
  spawn([this] { pleaseDoStep(); });
}

void SingleClient::updateGreylist() {
  std::lock_guard lock(greylistLock);
  // A null pending selection leaves the one in force unchanged; reset clears the pending slot
  // either way.
  if (nextGreylist) greylist = std::move(nextGreylist);
  nextGreylist.reset();
}

// Writes a ".tmp" sibling, syncs and closes it, then replaces the stored file with it. A failed
// open or write returns without logging.
void SingleClient::saveGreylist(const std::string& data) {
  const std::string path = GreylistPath();
  const std::string tmp = path + ".tmp";
  // Opened emptied, so a longer leftover leaves no stray bytes behind.
  Result<std::unique_ptr<platform::WritableFile>> opened = openWritable(tmp, /*ownerOnly=*/true);
  if (!opened) return;
  platform::WritableFile& file = **opened;
  if (Error err = file.Write(data)) {
    (void)file.Close();
    return;
  }
  if (Error err = file.Sync()) {
    log::Errorf("No se pudo sincronizar el glist: {}", err);
    (void)file.Close();
    return;
  }
  if (Error err = file.Close()) {
    log::Errorf("No se pudo cerrar el glist: {}", err);
    return;
  }
  // A failed removal is logged, and the replace is still attempted.
  if (Error err = removeFile(path)) log::Errorf("No se pudo eliminar el glist: {}", err);
  if (Error err = replaceFile(tmp, path)) log::Errorf("No se pudo actualizar el glist: {}", err);
}

// Read and parse failures are logged and leave the selection in force as it was.
void SingleClient::loadGreylist() {
  Result<std::string> data = platform::ReadWholeFile(GreylistPath());
  if (!data) {
    log::Errorf("Could not read greylist: {}", data.error());
    return;
  }
  Result<std::unique_ptr<greylist::GreyList>> tree = greylist::FromJSON(*data);
  if (!tree) {
    log::Errorf("Could not unmarshal greylist: {}", tree.error());
    return;
  }
  std::lock_guard lock(greylistLock);
  greylist = std::move(*tree);
}

// Reads the file each time, so it returns the stored selection, not the pending one or the one in
// force; nullptr on any failure.
std::unique_ptr<greylist::GreyList> SingleClient::GetGreylist() {
  Result<std::string> data = platform::ReadWholeFile(GreylistPath());
  if (!data) {
    log::Errorf("Could not read greylist file: {}", data.error());
    return nullptr;
  }
  Result<std::unique_ptr<greylist::GreyList>> tree = greylist::FromJSON(*data);
  if (!tree) {
    log::Errorf("Could not unmarshal greylist: {}", tree.error());
    return nullptr;
  }
  return std::move(*tree);
}

// The size walks the selection with the exclusion rules applied; a failed send or a status other
// than 200 is only logged, with no retry here.
void SingleClient::sendGreyList(const greylist::GreyList* list) {
  if (list == nullptr) return;
  fakedir::Path fk;
  const std::int64_t size =
      getSize(list->Name, list, fk, [this](std::string_view name) { return isExcluded(name); });
  greylist::RepositoryGreyList report{
      .RepoId = repoID, .GreyList = list, .Size = size, .Created = std::nullopt};
  Result<std::string> json = greylist::ToJSON(report);
  if (!json) {
    log::Errorf("Could not encode greylist push for sending: {}", json.error());
    return;
  }
  const conf::Config cfg = GetConfig();
  Result<filesutils::HttpResponse> answer = filesutils::PostRequest(
      fmt::format("https://{}/api/greylist", cfg.RestApiAddr), cfg.AuthToken, *json);
  if (!answer) {
    log::Technical("{}", *json);
    log::Errorf("Could not send greylist to main sever: {}", answer.error());
    return;
  }
  if (answer->Status != 200)
    log::Technical("ServerError when sending greylist: {}", answer->Status);
}

void SingleClient::startSelectionReport() {
  spawn([this] {
    // Waits the delay before the first report, then reports once per period until sleepFor returns
    // false.
    if (!sleepFor(options_.timing.selectionReportDelay)) return;
    do {
      std::unique_ptr<greylist::GreyList> stored = GetGreylist();
      sendGreyList(stored.get());
    } while (sleepFor(options_.timing.selectionReportPeriod));
  });
}

// ---- what the scan asks of the selection ----

void SingleClient::scanTakeSelection() { updateGreylist(); }

const greylist::GreyList* SingleClient::scanSelection() {
  // The returned pointer is the one in force and is null when no selection is set.
  if (!greylist) log::Technical("No selection in force: nothing to walk");
  return greylist.get();
}

bool SingleClient::storedSelectionEmpty() {
  std::unique_ptr<greylist::GreyList> stored = GetGreylist();
  // Counts as empty when the stored file cannot be read or parsed, or when it has no subtree root
  // and ScanFolder is false.
  return stored == nullptr || (stored->SubTreesRoot == nullptr && !stored->ScanFolder);
}

}  // namespace revozad::singleclient

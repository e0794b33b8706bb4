// The engine's state files: the tree, the files log, the modifications log
// and the blocks cache. Each is written to a ".tmp" sibling, flushed and
// closed; then the old file is deleted and the new one renamed into place,
// and the folder is synced so that the rename survives a power cut.
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "deamons/singleclient/singleclient.h"
#include "log/log.h"

namespace revozad::singleclient {
namespace {

using LogFn = void (*)(const Error&);

}  // namespace

// What each step of one state file's write logs; null means no log line.
struct StateFileLogs {
  LogFn open = nullptr;
  LogFn write = nullptr;
  LogFn sync = nullptr;
  LogFn close = nullptr;
  LogFn remove = nullptr;
  LogFn rename = nullptr;
  // The tree logs a failed close after a failed write, before the write's own line.
  bool logCloseAfterWriteFailure = false;
};

namespace {

void Log(LogFn fn, const Error& err) {
  if (fn != nullptr) fn(err);
}

const StateFileLogs kTreeLogs{
    .open = [](const Error& e) { log::Errorf("No se pudo guardar el estado del respaldo: {}", e); },
    .write =
        [](const Error& e) { log::Errorf("No se pudo guardar el estado del respaldo: {}", e); },
    .sync =
        [](const Error& e) { log::Errorf("No se pudo sincronizar el estado del respaldo: {}", e); },
    .close = [](const Error& e) { log::Errorf("No se pudo cerrar el estado del respaldo: {}", e); },
    .remove =
        [](const Error& e) {
          log::Errorf("No se pudo eliminar el estado del respaldo antiguo: {}", e);
        },
    .rename =
        [](const Error& e) {
          log::Errorf("No se reemplazar el estado del respaldo antiguo por el nuevo: {}", e);
        },
    .logCloseAfterWriteFailure = true,
};

const StateFileLogs kFilesLogLogs{
    .open = nullptr,
    .write = nullptr,
    .sync = [](const Error& e) { log::Errorf("No se pudo sincronizar el flog: {}", e); },
    .close = [](const Error& e) { log::Errorf("No se pudo cerrar el flog: {}", e); },
    .remove = [](const Error& e) { log::Errorf("No se pudo eliminar el flog antiguo: {}", e); },
    .rename = [](const Error& e) { log::Errorf("No se pudo actualizar el flog: {}", e); },
};

const StateFileLogs kModsLogLogs{
    .open = [](const Error& e) { log::Errorf("Could not open modslog file for writing: {}", e); },
    .write = [](const Error& e) { log::Errorf("Could not write to modslog file: {}", e); },
    .sync = [](const Error& e) { log::Errorf("No se pudo sincronizar el modslog: {}", e); },
    .close = [](const Error& e) { log::Errorf("No se pudo cerrar el estado del modslog: {}", e); },
    .remove =
        [](const Error& e) { log::Errorf("No se pudo eliminar el estado del modslog: {}", e); },
    .rename = [](const Error& e) { log::Errorf("Could not move modslog file: {}", e); },
};

Error RemovePlatformFile(const std::string& path) {
  std::error_code ec;
  const bool removed =
      std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return Error::FromCode(ec, "remove " + path);
  if (!removed)
    return Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory),
                           "remove " + path);
  return {};
}

// JSON text; invalid UTF-8 in a path becomes U+FFFD instead of failing.
std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

// One modification from its JSON object: keys match without regard to case,
// unknown keys are ignored, null leaves the zero value.
Result<FolderModification> ModFromJSON(const nlohmann::json& v) {
  FolderModification m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Unexpected(Error::New("modification is not an object"));
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    if (KeyIs(key, "path")) {
      if (!value.is_string()) return Unexpected(Error::New("path is not text"));
      m.Path = value.get<std::string>();
    } else if (KeyIs(key, "size")) {
      if (!value.is_number_integer()) return Unexpected(Error::New("size is not a whole number"));
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return Unexpected(Error::New("size out of range"));
      }
      m.Size = value.get<std::int64_t>();
    } else if (KeyIs(key, "date")) {
      if (!value.is_string()) return Unexpected(Error::New("date is not text"));
      m.Date = value.get<std::string>();
    }
  }
  return m;
}

}  // namespace

Result<std::unique_ptr<platform::WritableFile>> SingleClient::openWritable(const std::string& path,
                                                                           bool ownerOnly) {
  return options_.files.openWritable(path, platform::OpenOptions{.owner_only = ownerOnly});
}

Error SingleClient::removeFile(const std::string& path) {
  return options_.files.removeFile ? options_.files.removeFile(path) : RemovePlatformFile(path);
}

Error SingleClient::replaceFile(const std::string& from, const std::string& to) {
  return options_.files.replaceFile(from, to);
}

bool SingleClient::writeStateFile(const std::string& path,
                                  const std::function<Error(platform::WritableFile&)>& write,
                                  bool ownerOnly, const StateFileLogs& logs) {
  const std::string tmp = path + ".tmp";
  Result<std::unique_ptr<platform::WritableFile>> opened = openWritable(tmp, ownerOnly);
  if (!opened) {
    Log(logs.open, opened.error());
    return false;
  }
  platform::WritableFile& file = **opened;
  // A half-written ".tmp" is useless; on a full disk its space is better free.
  auto discard = [&] { (void)removeFile(tmp); };

  if (Error err = write(file)) {
    Error closeErr = file.Close();
    if (closeErr && logs.logCloseAfterWriteFailure) Log(logs.close, closeErr);
    Log(logs.write, err);
    discard();
    return false;
  }
  if (Error err = file.Sync()) {
    Log(logs.sync, err);
    (void)file.Close();
    discard();
    return false;
  }
  if (Error err = file.Close()) {
    Log(logs.close, err);
    discard();
    return false;
  }
  if (Error err = removeFile(path)) Log(logs.remove, err);
  if (Error err = replaceFile(tmp, path)) {
    Log(logs.rename, err);
    return false;
  }
  return true;
}

void SingleClient::SaveTree(const std::string& filePath, const Tree* tree) {
  std::lock_guard lock(saveTreeLock);
  const bool saved = writeStateFile(
      filePath,
      [tree](platform::WritableFile& out) {
        if (tree == nullptr) return Error::New("no tree to save");
        return EncodeTree(*tree, out);
      },
      /*ownerOnly=*/false, kTreeLogs);
  if (!saved) return;  // accuChanges and pending stay, so the next occasion tries again
  accuChanges = 0;
  pending = std::vector<std::string>();
  saveFilesLog();
}

void SingleClient::invalidateTree() {
  if (stepThread_.load() == std::this_thread::get_id()) {
    // Called by the step itself, which already owns the tree.
    if (repoTree) repoTree->invalidateTree();
    SaveTree(treePath, repoTree.get());
    return;
  }
  std::unique_lock lock(treeLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A step is running and its walk may be changing the tree.
    invalidatePending_ = true;
    return;
  }
  if (repoTree) repoTree->invalidateTree();
  SaveTree(treePath, repoTree.get());
}

void SingleClient::saveFilesLog() {
  std::string text;
  try {
    text = Dump(nlohmann::ordered_json(pending));
  } catch (const std::exception&) {
    return;  // like a failed write: no log line
  }
  (void)writeStateFile(
      FilesLogPath(), [&text](platform::WritableFile& out) { return out.Write(text); },
      /*ownerOnly=*/true, kFilesLogLogs);
}

void SingleClient::loadFilesLog() {
  pending = std::vector<std::string>();
  Result<std::string> data = platform::ReadWholeFile(FilesLogPath());
  if (!data) {
    log::Errorf("Could not read files log: {}", data.error());
    return;
  }
  try {
    const nlohmann::json parsed = nlohmann::json::parse(*data);
    if (parsed.is_null()) return;
    if (!parsed.is_array()) throw std::runtime_error("files log is not a list");
    std::vector<std::string> paths;
    paths.reserve(parsed.size());
    for (const nlohmann::json& p : parsed) {
      if (p.is_null()) {
        paths.emplace_back();
      } else if (p.is_string()) {
        paths.push_back(p.get<std::string>());
      } else {
        throw std::runtime_error("files log holds a value that is not text");
      }
    }
    pending = std::move(paths);
  } catch (const std::exception& ex) {
    pending = std::vector<std::string>();
    log::Errorf("Could not unmarshal files log: {}", ex.what());
  }
}

void SingleClient::saveModsLog() {
  std::lock_guard lock(modsLock);
  std::string text;
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const FolderModification& m : modCache) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["path"] = m.Path;
      entry["size"] = m.Size;
      entry["date"] = m.Date;
      array.push_back(std::move(entry));
    }
    text = Dump(array);
  } catch (const std::exception& ex) {
    log::Errorf("Could not write to modslog file: {}", ex.what());
    return;
  }
  (void)writeStateFile(
      ModsLogPath(), [&text](platform::WritableFile& out) { return out.Write(text); },
      /*ownerOnly=*/true, kModsLogLogs);
}

void SingleClient::loadModsLog() {
  std::lock_guard lock(modsLock);
  modCache.clear();
  Result<std::string> data = platform::ReadWholeFile(ModsLogPath());
  if (!data) {
    log::Errorf("Could not read mods log: {}", data.error());
    return;
  }
  std::vector<FolderModification> mods;
  try {
    const nlohmann::json parsed = nlohmann::json::parse(*data);
    if (!parsed.is_null()) {
      if (!parsed.is_array()) throw std::runtime_error("mods log is not a list");
      for (const nlohmann::json& entry : parsed) {
        Result<FolderModification> m = ModFromJSON(entry);
        if (!m) throw std::runtime_error(m.error().Message());
        mods.push_back(std::move(*m));
      }
    }
  } catch (const std::exception& ex) {
    log::Errorf("Could not unmarshal mods log: {}", ex.what());
    return;
  }
  for (FolderModification& m : mods) modCache.push_back(std::move(m));
}

void SingleClient::saveBlocksCache() {
  // The cache only saves questions to the server: failures cost nothing
  // but those questions.
  const std::string path = BlocksCachePath();
  const std::string tmp = path + ".tmp";
  (void)blocksCache.Store(tmp);
  (void)removeFile(path);
  (void)replaceFile(tmp, path);
}

}  // namespace revozad::singleclient

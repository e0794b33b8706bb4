/*
 * Converts the repository registry between FilesConfigData and its JSON text, checks user names,
 * and keeps the registry in use in FilesConfig. Decoding looks keys up through member, which
 * accepts letter-case variants and treats null as absent, while readText and readObject turn a
 * value of the wrong type into an error naming the key. Each FilesConfig mutator takes lock_,
 * changes data_ and rewrites the whole file through save before releasing the lock, so the file
 * follows the changes in the order they were made. setUser also derives the user folder from the
 * base folder and publishes it through singleclient::configPath.
 */
#include "deamons/gincrest/registry.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "deamons/gincrest/folders.h"
#include "deamons/singleclient/singleclient.h"
#include "utils/fakedir/fakedir.h"

namespace revozad::gincrest {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Each byte is folded through std::tolower on its unsigned value, so letters are compared one byte
// at a time.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member for `key`: an exact match first, else one differing in case;
// null when absent.
const json* member(const json& object, std::string_view key) {
  // The exact spelling takes precedence, and an exact key holding null ends the search without
  // trying case variants. With several variants and no exact key, the first one in the object's
  // key order is used.
  if (auto it = object.find(key); it != object.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoringCase(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

Error readText(const json& object, std::string_view key, std::string& out) {
  const json* v = member(object, key);
  // An absent or null key leaves `out` unchanged, so the caller's default, an empty text, stands.
  if (v == nullptr) return {};
  if (!v->is_string()) return Error::Format("\"{}\" must be a text, not {}", key, v->type_name());
  out = v->get<std::string>();
  return {};
}

Error readObject(const json& object, std::string_view key, const json*& out) {
  out = member(object, key);
  // Absent or null is not an error; `out` is then null and the caller must check it before use.
  if (out != nullptr && !out->is_object()) {
    return Error::Format("\"{}\" must be an object, not {}", key, out->type_name());
  }
  return {};
}

}  // namespace

Result<std::string> EncodeFilesConfig(const FilesConfigData& data) {
  try {
    // ordered_json keeps insertion order, which fixes the key order of the written text.
    ordered_json doc;
    doc["username"] = data.Username;
    doc["user"] = ordered_json{{"serverIp", data.user.LoginServerIp},
                               {"serverPort", data.user.LoginServerPort}};
    ordered_json repos = ordered_json::object();
    for (const auto& [id, r] : data.Repos) {  // std::map: ascending identifiers
      repos[id] =
          ordered_json{{"Id", r.Id}, {"Name", r.Name}, {"Path", r.Path}, {"Status", r.Status}};
    }
    doc["repositories"] = std::move(repos);
    doc["first"] = data.FirstStart;
    // dump() without an indent gives the compact form; a library failure here, such as a text that
    // is not valid UTF-8, is caught below.
    return doc.dump();
  } catch (const json::exception& e) {
    return Unexpected(Error::Format("{}", e.what()));
  }
}

Result<FilesConfigData> DecodeFilesConfig(std::string_view text) {
  // With exceptions off, malformed input, empty text included, yields a discarded value instead of
  // throwing.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Unexpected(Error::New("the registry is not valid JSON"));
  FilesConfigData out;
  // A top-level JSON null decodes as the empty registry.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Unexpected(Error::Format("the registry must be an object, not {}", doc.type_name()));
  }
  if (Error err = readText(doc, "username", out.Username)) return Unexpected(err);
  const json* user = nullptr;
  if (Error err = readObject(doc, "user", user)) return Unexpected(err);
  if (user != nullptr) {
    if (Error err = readText(*user, "serverIp", out.user.LoginServerIp)) return Unexpected(err);
    if (Error err = readText(*user, "serverPort", out.user.LoginServerPort)) return Unexpected(err);
  }
  const json* repos = nullptr;
  if (Error err = readObject(doc, "repositories", repos)) return Unexpected(err);
  if (repos != nullptr) {
    for (auto it = repos->begin(); it != repos->end(); ++it) {
      ConfigRepository r;
      // A null repository entry is still registered under its key, with every field empty.
      if (!it->is_null()) {
        if (!it->is_object()) {
          return Unexpected(Error::Format("repository \"{}\" must be an object", it.key()));
        }
        for (auto [key, field] : {std::pair{"Id", &r.Id}, std::pair{"Name", &r.Name},
                                  std::pair{"Path", &r.Path}, std::pair{"Status", &r.Status}}) {
          if (Error err = readText(*it, key, *field)) return Unexpected(err);
        }
      }
      // The map key is the JSON member name, not the entry's "Id" field, so the two can differ
      // after decoding.
      out.Repos[it.key()] = std::move(r);
    }
  }
  if (const json* first = member(doc, "first"); first != nullptr) {
    // Only a JSON boolean is accepted; a string "true" or the number 1 is rejected.
    if (!first->is_boolean()) return Unexpected(Error::New("\"first\" must be true or false"));
    out.FirstStart = first->get<bool>();
  }
  return out;
}

// Example: "  ..  " trims to "..", which holds nothing but dots, and is refused; "" and "   " trim
// to empty, which find_first_not_of also reports as npos; "a.b" passes.
Error CheckUserName(std::string_view username) {
  static const Error errBadName =
      Error::New("Invalid user: the user name must be usable as a folder name");
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::string_view trimmed = username;
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  // Only dots: "." and "..", and names that Windows cuts down to nothing.
  if (trimmed.find_first_not_of('.') == std::string_view::npos) return errBadName;
  // Separators of every platform, and the volume separator.
  if (username.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return errBadName;
  }
  return {};
}

FilesConfig::FilesConfig(std::string baseFolder) : baseFolder_(std::move(baseFolder)) {}

std::string FilesConfig::RegistryFile() const {
  return fakedir::Join({baseFolder_, kRegistryFileName});
}

// Changes memory only; nothing is written to the registry file.
void FilesConfig::Reset(FilesConfigData data, std::string userFolder) {
  std::lock_guard lock(lock_);
  data_ = std::move(data);
  userFolder_ = std::move(userFolder);
}

Error FilesConfig::setUser(const std::string& username, const std::string& serverIp,
                           const std::string& serverPort) {
  std::lock_guard lock(lock_);
  data_.Username = username;
  data_.user.LoginServerIp = serverIp;
  data_.user.LoginServerPort = serverPort;
  // The save comes before the folder is made, so when it fails data_ already holds the new user
  // while userFolder_ and configPath keep their old values.
  if (Error err = save()) return err;
  userFolder_ = fakedir::Join({baseFolder_, username});
  if (Error err = MakeFolder(userFolder_)) return Error::Wrap("Unrecoverable {}", err);
  singleclient::configPath.Set(userFolder_);
  return {};
}

Error FilesConfig::addRepo(const std::string& id, const std::string& name, const std::string& path,
                           const std::string& status) {
  std::lock_guard lock(lock_);
  // Assigning through operator[] replaces any existing entry with the same id.
  data_.Repos[id] = ConfigRepository{id, name, path, status};
  return save();
}

Result<bool> FilesConfig::setRepoStatus(const std::string& id, const std::string& status) {
  std::lock_guard lock(lock_);
  auto it = data_.Repos.find(id);
  // An unknown id is not an error: the result is false and nothing is written.
  if (it == data_.Repos.end()) return false;
  it->second.Status = status;
  // When the save fails, the new status still stays in memory.
  if (Error err = save()) return Unexpected(err);
  return true;
}

std::vector<ConfigRepository> FilesConfig::getRepositories() const {
  std::lock_guard lock(lock_);
  std::vector<ConfigRepository> out;
  // Entries come out in ascending id order, the map's order.
  for (const auto& [id, r] : data_.Repos) out.push_back(r);
  return out;
}

FilesConfigData FilesConfig::Data() const {
  std::lock_guard lock(lock_);
  return data_;
}

std::string FilesConfig::Username() const {
  std::lock_guard lock(lock_);
  return data_.Username;
}

std::string FilesConfig::UserFolder() const {
  std::lock_guard lock(lock_);
  return userFolder_;
}

Error FilesConfig::save() {
  // Every caller already holds lock_, so data_ is read here without locking again, as the
  // non-recursive std::mutex requires.
  auto text = EncodeFilesConfig(data_);
  if (!text) return Error::Wrap("Could not marshal config file.", text.error());
  if (Error err = WriteFileReplacing(RegistryFile(), *text, /*ownerOnly=*/true)) {
    return Error::Wrap("Could not save config file.", err);
  }
  return {};
}

}  // namespace revozad::gincrest

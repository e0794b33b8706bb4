// The repository registry: the logged-in user, the login server of the last
// login, and the registered repositories with the status each one starts
// with. It lives as compact JSON in "Files.conf" of the base configuration
// folder, owner-only; the user's own folder lies directly inside that base.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace revozad::gincrest {

inline constexpr std::string_view kRegistryFileName = "Files.conf";
// Present in the base folder once the agent has been started before (made
// by the installer, never by the agent).
inline constexpr std::string_view kInitMarker = ".init";

struct User {
  std::string LoginServerIp;    // "serverIp"
  std::string LoginServerPort;  // "serverPort"
  bool operator==(const User&) const = default;
};

struct ConfigRepository {
  std::string Id;      // "Id": the identifier the backup server issued
  std::string Name;    // "Name"
  std::string Path;    // "Path": the local folder, cleaned
  std::string Status;  // "Status": the engine state it starts with
  bool operator==(const ConfigRepository&) const = default;
};

// The registry's content as stored.
struct FilesConfigData {
  std::string Username;                           // "username"
  User user;                                      // "user"
  std::map<std::string, ConfigRepository> Repos;  // "repositories"
  bool FirstStart = false;                        // "first"
  bool operator==(const FilesConfigData&) const = default;
};

// The compact JSON form: keys in the order above, repositories by identifier.
Result<std::string> EncodeFilesConfig(const FilesConfigData& data);
// Decodes the stored form; keys match ignoring letter case, unknown keys are
// ignored, null reads as empty. Any value of the wrong type is an error.
Result<FilesConfigData> DecodeFilesConfig(std::string_view text);

// A user name must name exactly one folder inside the base folder: no path
// separator, not "." or "..", not empty or blank.
Error CheckUserName(std::string_view username);

// The registry in use, with the user configuration folder it implies. Every
// operation holds the registry lock, saves included.
class FilesConfig {
 public:
  explicit FilesConfig(std::string baseFolder);

  const std::string& BaseFolder() const { return baseFolder_; }
  std::string RegistryFile() const;

  // Replaces the whole registry and the user folder (set-up).
  void Reset(FilesConfigData data, std::string userFolder);

  // Records the user and the login server and saves; then makes the user's
  // folder the user configuration folder, creating it when missing, and
  // tells the engines where it is. Errors are the fatal failures.
  Error setUser(const std::string& username, const std::string& serverIp,
                const std::string& serverPort);
  // Stores (or replaces) the entry and saves.
  Error addRepo(const std::string& id, const std::string& name, const std::string& path,
                const std::string& status);
  // Sets the entry's status and saves; false (nothing saved) without one.
  Result<bool> setRepoStatus(const std::string& id, const std::string& status);
  std::vector<ConfigRepository> getRepositories() const;

  FilesConfigData Data() const;
  std::string Username() const;
  // The user configuration folder; empty while no user is known.
  std::string UserFolder() const;

 private:
  // Writes the registry file; the lock is held. Fails with "Could not
  // marshal config file." or "Could not save config file.".
  Error save();

  const std::string baseFolder_;
  mutable std::mutex lock_;
  FilesConfigData data_;    // guarded by lock_
  std::string userFolder_;  // guarded by lock_
};

}  // namespace revozad::gincrest

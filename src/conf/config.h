// The installation configuration record: where the agent's servers are, the
// user's token and the settings the servers push. It reaches the agent as
// JSON and lives on disk as a binary record file that only its owner may read.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "platform/files.h"

namespace revozad::conf {

// The agent's version as reported to the servers.
inline constexpr std::string_view KVersion = "1.5.6";

// Shared with the server side, so most fields are only carried. A new record
// is all zero: empty texts, 0, false and no exclusion list.
struct Config {
  std::string ServerIP;
  std::string ServerPort;
  std::string ServerPemFile;
  std::string ServerKeyFile;
  std::string ServerEncryption;
  std::string Commissioner;
  std::string DefaultRecovery;
  std::string BlockStorageAddr;
  std::string BlockStorageMagic;
  std::string ServerBlocksDir;
  std::string DatabaseString;
  std::string DatabaseDriver;
  std::string LocalPort;
  std::string LocalListening;
  bool Permissive = false;
  std::int64_t RestApiPort = 0;
  std::string RestApiAddr;
  std::string RestStaticDir;
  std::string AuthToken;
  std::string ConfigPath;
  std::string KeyPath;
  std::int64_t BlockSize = 0;
  std::int64_t ScanInterval = 0;
  std::string LogFile;
  std::int64_t NetworkMaxTime = 0;
  std::int64_t NetworkPacketSize = 0;
  bool Throttling = false;
  // Empty optional: never set (JSON null); an empty list is a set, empty one.
  std::optional<std::vector<std::string>> Exclusions;
  std::string ConfigHash;
  std::string CPassword;
  std::string TouchDBOnLogin;
  std::string ServiceStatus;
  std::string SlackToken;
  std::string RepoHost;
  std::string RepoPort;
  std::string RepoMagic;

  // The compact JSON form, keys in field order, exclusions null when never set.
  Result<std::string> ToJSON() const;

  // Sets ConfigHash to the MD5 of the JSON form taken before the change (so
  // it covers the previous hash) and writes the record to `out`.
  Error Store(platform::WritableFile& out);

  bool operator==(const Config&) const = default;
};

// Decodes the JSON form as the servers send it. Keys match ignoring ASCII
// letter case (an exact match wins over a case-folded one), unknown keys are
// skipped, absent keys and nulls leave the zero value. A value of the wrong
// JSON type, or a document that is not an object, is an error naming the key.
Result<Config> FromJSON(std::string_view text);
// The same for a configuration that arrived nested in a larger, parsed answer.
// (Named apart: a text would otherwise convert to a JSON string value.)
Result<Config> FromJSONValue(const nlohmann::json& value);

// Decodes one whole record file's content.
Result<Config> ReadConfig(std::string_view bytes);

// Reads the record stored in `file`.
Result<Config> LoadConfig(const std::string& file);

// Stores the record to its own ConfigPath.
Error StoreConfig(Config& config);

// Creates or truncates `file` (owner-only) and stores the record into it.
Error StoreConfigInPath(Config& config, const std::string& file);

}  // namespace revozad::conf

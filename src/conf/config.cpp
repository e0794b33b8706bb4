/*
 * Converts the installation configuration between three forms: the in-memory Config, the server
 * JSON text and the on-disk record. VisitFields is the one list of fields, and each conversion
 * walks it with a generic lambda, while KindOf, IsZero, Assign and ToValue decide per member type
 * what to declare, leave out, accept or emit. Store hashes the JSON form into ConfigHash before
 * encoding the record, and StoreConfigInPath writes that record to a temporary sibling and moves
 * it over the target. Reading runs the other way: LoadConfig reads the bytes, and ReadConfig
 * checks each declared kind and assigns values through the same Assign that FromJSONValue uses.
 */
#include "conf/config.h"

#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "conf/record.h"
#include "utils/crypt/crypt.h"

namespace revozad::conf {
namespace {

using nlohmann::json;
using StringList = std::optional<std::vector<std::string>>;

constexpr std::string_view kRecordType = "Config";

// Calls f(field name, JSON key, member) for every field in declaration order.
// The field names are those of the record files; the JSON keys those of the
// servers. Both are part of the formats and must not change.
template <typename C, typename F>
void VisitFields(C& c, F&& f) {
  f("ServerIP", "server", c.ServerIP);
  f("ServerPort", "server_port", c.ServerPort);
  f("ServerPemFile", "pem_file", c.ServerPemFile);
  f("ServerKeyFile", "key_file", c.ServerKeyFile);
  f("ServerEncryption", "server_encryption", c.ServerEncryption);
  f("Commissioner", "commissioner", c.Commissioner);
  f("DefaultRecovery", "default_recovery", c.DefaultRecovery);
  f("BlockStorageAddr", "block_storage_addr", c.BlockStorageAddr);
  f("BlockStorageMagic", "block_storage_magic", c.BlockStorageMagic);
  f("ServerBlocksDir", "server_blocksdir", c.ServerBlocksDir);
  f("DatabaseString", "database_string", c.DatabaseString);
  f("DatabaseDriver", "database_driver", c.DatabaseDriver);
  f("LocalPort", "local_port", c.LocalPort);
  f("LocalListening", "local_listening", c.LocalListening);
  f("Permissive", "permissive", c.Permissive);
  f("RestApiPort", "rest_api_port", c.RestApiPort);
  f("RestApiAddr", "rest_api_address", c.RestApiAddr);
  f("RestStaticDir", "rest_static_dir", c.RestStaticDir);
  f("AuthToken", "auth_token", c.AuthToken);
  f("ConfigPath", "conf_path", c.ConfigPath);
  f("KeyPath", "key_path", c.KeyPath);
  f("BlockSize", "block_size", c.BlockSize);
  f("ScanInterval", "scan_interval", c.ScanInterval);
  f("LogFile", "log_file", c.LogFile);
  f("NetworkMaxTime", "network_max_time", c.NetworkMaxTime);
  f("NetworkPacketSize", "network_packet_size", c.NetworkPacketSize);
  f("Throttling", "throttling", c.Throttling);
  f("Exclusions", "exclusions", c.Exclusions);
  f("ConfigHash", "config_hash", c.ConfigHash);
  f("CPassword", "cpassword", c.CPassword);
  f("TouchDBOnLogin", "touch_db_on_login", c.TouchDBOnLogin);
  f("ServiceStatus", "service_status", c.ServiceStatus);
  f("SlackToken", "slack_token", c.SlackToken);
  f("RepoHost", "repo_host", c.RepoHost);
  f("RepoPort", "repo_port", c.RepoPort);
  f("RepoMagic", "repo_magic", c.RepoMagic);
}

// Record kind for each of the four member types, written as the declared kind when encoding and
// demanded of a read record's declaration when decoding.
template <typename T>
constexpr std::string_view KindOf() {
  if constexpr (std::is_same_v<T, std::string>) return record::kKindString;
  if constexpr (std::is_same_v<T, bool>) return record::kKindBool;
  if constexpr (std::is_same_v<T, std::int64_t>) return record::kKindInt64;
  if constexpr (std::is_same_v<T, StringList>) return record::kKindStringList;
}

// Zero members are left out of the record's values: an empty text, 0, false, and for the exclusion
// list either no list or an empty one.
template <typename T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, StringList>) {
    return !v || v->empty();
  } else {
    return v == T{};
  }
}

// Stores `v` into `member` when its JSON type fits the member's type exactly;
// false otherwise (floats and out-of-range numbers never fit an int64).
template <typename T>
bool Assign(const json& v, T& member) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    member = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    member = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // nlohmann stores non-negative integers as unsigned, so a value such as 9223372036854775808
    // lands here and is refused by the range check instead of wrapping to a negative.
    if (v.is_number_unsigned()) {
      auto u = v.get<json::number_unsigned_t>();
      if (u > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      member = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
      member = v.get<std::int64_t>();
    } else {
      return false;
    }
  } else {
    // The remaining type is the exclusion list: one bad element rejects the whole list, and member
    // is untouched then because the list is built aside.
    if (!v.is_array()) return false;
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const json& item : v) {
      // A null element decodes to the empty pattern, which matches only an empty name.
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!item.is_string()) return false;
      list.push_back(item.get<std::string>());
    }
    member = std::move(list);
  }
  return true;
}

template <typename T>
nlohmann::ordered_json ToValue(const T& v) {
  if constexpr (std::is_same_v<T, StringList>) {
    // An unset list becomes JSON null, so the text keeps never-set apart from an empty list, which
    // dumps as [].
    if (!v) return nullptr;
    return *v;
  } else {
    return v;
  }
}

// Only A to Z are folded, so other bytes must match exactly; SERVER equals server, but a key
// holding non-ASCII letters in another case never matches.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::string> EncodeRecord(const Config& config) {
  try {
    std::vector<record::FieldDecl> fields;
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    // Every field is declared with its kind, zero or not, while only nonzero members get a value,
    // so a sparse Config gives a full declaration and few values.
    VisitFields(config, [&](std::string_view name, std::string_view, const auto& member) {
      using T = std::remove_cvref_t<decltype(member)>;
      fields.push_back({std::string(name), std::string(KindOf<T>())});
      if (!IsZero(member)) values[std::string(name)] = ToValue(member);
    });
    return record::Encode(kRecordType, fields, values);
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("encoding configuration: {}", ex.what()));
  }
}

}  // namespace

Result<std::string> Config::ToJSON() const {
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Every field is written under its server key, zero or not; ordered_json keeps VisitFields
    // order, which the exact text depends on.
    VisitFields(*this, [&](std::string_view, std::string_view key, const auto& member) {
      out[std::string(key)] = ToValue(member);
    });
    // Invalid UTF-8 in a text becomes U+FFFD instead of failing the store.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("configuration to JSON: {}", ex.what()));
  }
}

Error Config::Store(platform::WritableFile& out) {
  // The JSON is taken before ConfigHash is replaced, so the new hash covers the old one and two
  // stores in a row give different hashes even with no other change; ConfigHash stays changed if
  // encoding or writing then fails.
  Result<std::string> text = ToJSON();
  if (!text) return text.error();
  ConfigHash = crypt::MD5String(*text);
  Result<std::string> bytes = EncodeRecord(*this);
  if (!bytes) return bytes.error();
  return out.Write(*bytes);
}

Result<Config> FromJSON(std::string_view text) {
  try {
    // Without exceptions, empty, truncated or trailing-garbage input comes back discarded and is
    // reported here.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Unexpected(Error::New("configuration JSON is malformed"));
    return FromJSONValue(parsed);
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("configuration JSON: {}", ex.what()));
  }
}

Result<Config> FromJSONValue(const json& value) {
  // A null or non-object would silently give an empty configuration, which
  // the callers would then store over a working one.
  if (!value.is_object()) {
    return Unexpected(Error::Format("configuration JSON is {}, not an object", value.type_name()));
  }
  try {
    Config config;
    Error err;
    // Case-folded matches first, so an exact key wins whatever the map order.
    for (bool exact_pass : {false, true}) {
      for (const auto& [key, item] : value.items()) {
        VisitFields(config, [&](std::string_view, std::string_view json_key, auto& member) {
          // Once err is set, the remaining visits return at once; a key matching none of the JSON
          // keys is skipped without error.
          if (err || !EqualFoldASCII(key, json_key) || (key == json_key) != exact_pass) return;
          // Null leaves the member as it was, zero or the value a folded key set in the first
          // pass.
          if (item.is_null()) return;
          if (!Assign(item, member)) {
            using T = std::remove_cvref_t<decltype(member)>;
            err = Error::Format("configuration JSON: key \"{}\" holds {} where {} is expected", key,
                                item.type_name(), KindOf<T>());
          }
        });
        if (err) return Unexpected(err);
      }
    }
    return config;
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("configuration JSON: {}", ex.what()));
  }
}

Result<Config> ReadConfig(std::string_view bytes) {
  Result<record::Decoded> decoded = record::Decode(bytes, kRecordType);
  if (!decoded) return Unexpected(decoded.error());
  try {
    Config config;
    Error err;
    VisitFields(config, [&](std::string_view name, std::string_view, auto& member) {
      using T = std::remove_cvref_t<decltype(member)>;
      if (err) return;
      // A field the record does not declare keeps its zero value, so a record written without that
      // field still loads; declared fields unknown here are never looked at.
      auto kind = decoded->kinds.find(name);
      if (kind == decoded->kinds.end()) return;
      // A declared kind that differs from the member's fails the whole read, even when no value is
      // stored for that field.
      if (kind->second != KindOf<T>()) {
        err = Error::Format("record field {} is {} where {} is expected", name, kind->second,
                            KindOf<T>());
        return;
      }
      // An absent value is a zero one that EncodeRecord left out, so the member stays zero.
      auto value = decoded->values.find(name);
      if (value != decoded->values.end() && !Assign(*value, member)) {
        err = Error::Format("record field {} holds {} where {} is expected", name,
                            value->type_name(), KindOf<T>());
      }
    });
    if (err) return Unexpected(err);
    return config;
  } catch (const std::exception& ex) {
    return Unexpected(Error::Format("decoding configuration: {}", ex.what()));
  }
}

Result<Config> LoadConfig(const std::string& file) {
  Result<std::string> bytes = platform::ReadWholeFile(file);
  if (!bytes) return Unexpected(Error::Wrap("Error reading configuration file {}", bytes.error()));
  Result<Config> config = ReadConfig(*bytes);
  if (!config)
    return Unexpected(Error::Wrap("Error reading configuration file {}", config.error()));
  return config;
}

Error StoreConfig(Config& config) {
  // Checked before anything is opened or hashed, so ConfigHash keeps its value on this error.
  if (config.ConfigPath.empty()) return Error::New("ConfigPath not set");
  return StoreConfigInPath(config, config.ConfigPath);
}

Error StoreConfigInPath(Config& config, const std::string& file) {
  // The record holds the token: write a sibling first and move it into place
  // only when complete, so a crash or a full disk never leaves a broken file.
  const std::string tmp = file + ".tmp";
  Result<std::unique_ptr<platform::WritableFile>> out =
      platform::OpenWritable(tmp, platform::OpenOptions{.owner_only = true});
  if (!out) return out.error();
  // Sync runs only if the store worked, while Close runs in every case so the handle is released.
  Error err = config.Store(**out);
  if (!err) err = (*out)->Sync();
  Error close_err = (*out)->Close();
  // A failed close can mean the bytes never reached the file: not a success.
  if (!err && close_err) err = close_err;
  // The replace runs only when every earlier step succeeded; until then the target is untouched.
  if (!err) err = platform::ReplaceFile(tmp, file);
  if (err) {
    std::error_code ignored;
    // The path is built from the bytes as UTF-8; a failed removal is ignored so the store's own
    // error is what returns.
    std::filesystem::remove(std::filesystem::path(std::u8string(tmp.begin(), tmp.end())), ignored);
  }
  return err;
}

}  // namespace revozad::conf

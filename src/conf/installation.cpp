/*
 * Keeps one process-wide settings path behind a mutex and turns the JSON file it names into an
 * Installation. LoadInstallation reads and parses that file, copies five known text keys and
 * resolves the four path keys against the file's own folder. ReadTrustAnchors and
 * ReadLoginIdentity then read the files named by those resolved paths, so they need a loaded
 * Installation first. Every error names the file involved.
 */
#include "conf/installation.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace revozad::conf {
namespace {

std::mutex pathMu;
std::string settingsPath(kInstallationFile);  // guarded by pathMu

// Keeps everything up to and including the last '/': "conf/installation.json" gives "conf/", while
// a bare "installation.json" gives "", so relative paths stay relative to the working folder.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string resolve(const std::string& folder, const std::string& path) {
  // An empty value keeps its meaning of the system store, and absolute paths pass unchanged;
  // otherwise folder "/tmp/x/" and path "id/cert.pem" give "/tmp/x/id/cert.pem".
  if (path.empty() || path.front() == '/' || folder.empty()) return path;
  return folder + path;
}

Result<std::string> readNamed(const std::string& what, const std::string& path) {
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) return Unexpected(Error::Wrap("Could not read {} {}: {}", what, path, bytes.error()));
  return *bytes;
}

}  // namespace

void SetInstallationPath(std::string path) {
  std::lock_guard lock(pathMu);
  settingsPath = std::move(path);
}

std::string InstallationPath() {
  std::lock_guard lock(pathMu);
  return settingsPath;
}

Result<Installation> LoadInstallation() { return LoadInstallationFrom(InstallationPath()); }

Result<Installation> LoadInstallationFrom(const std::string& path) {
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) {
    return Unexpected(
        Error::Wrap("Could not read installation settings {}: {}", path, bytes.error()));
  }
  // With exceptions off, empty or malformed text yields a discarded value instead of throwing, and
  // the next check turns that into an error.
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Unexpected(Error::Format("Installation settings {} are not a JSON object", path));
  }
  const std::string folder = folderOf(path);
  Installation out;
  struct Field {
    const char* key;
    std::string* value;
    bool isPath;
  };
  const Field fields[] = {
      {"login_client_cert", &out.LoginClientCert, true},
      {"login_client_key", &out.LoginClientKey, true},
      {"server_trust_anchors", &out.ServerTrustAnchors, true},
      {"account_trust_anchors", &out.AccountTrustAnchors, true},
      {"default_account_host", &out.DefaultAccountHost, false},
  };
  for (const Field& f : fields) {
    auto it = doc.find(f.key);
    // Absent keys and nulls leave the field empty; keys not in the table are never looked at.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Unexpected(
          Error::Format("Installation settings {}: \"{}\" must be a text", path, f.key));
    }
    std::string v = it->get<std::string>();
    *f.value = f.isPath ? resolve(folder, v) : v;
  }
  return out;
}

Result<std::string> ReadTrustAnchors(const std::string& path) {
  if (path.empty()) return std::string();
  return readNamed("trust anchors", path);
}

Result<Identity> ReadLoginIdentity(const Installation& settings) {
  if (settings.LoginClientCert.empty() || settings.LoginClientKey.empty()) {
    return Unexpected(
        Error::Format("Installation settings {} name no login client identity (login_client_cert, "
                      "login_client_key)",
                      InstallationPath()));
  }
  auto cert = readNamed("login client certificate", settings.LoginClientCert);
  if (!cert) return Unexpected(cert.error());
  auto key = readNamed("login client key", settings.LoginClientKey);
  if (!key) return Unexpected(key.error());
  return Identity{std::move(*cert), std::move(*key)};
}

}  // namespace revozad::conf

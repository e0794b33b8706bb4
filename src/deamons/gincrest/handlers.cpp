// The endpoints of the control API. GET parameters come from the query,
// POST parameters from the form in the body; a missing one reads as empty.
// Answers are JSON objects with their keys in ascending order; a failure is
// {"error": message}.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "deamons/gincrest/folders.h"
#include "deamons/gincrest/forms.h"
#include "data/greylist/greylist.h"
#include "deamons/gincrest/password.h"
#include "deamons/gincrest/server.h"
#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "platform/socket.h"
#include "utils/fakedir/fakedir.h"
#include "utils/fs/fs.h"

namespace revozad::gincrest {
namespace {

using nlohmann::json;
using Params = std::multimap<std::string, std::string>;

// Content-Type of every JSON answer written by `answer`.
constexpr const char* kJSONType = "application/json; charset=utf-8";

// Browse statuses of /files.
constexpr int kBrowseOK = 0;
// The numbers sent as "Status" for the listed path and for each child in /files. Empty means a
// readable folder with no entries.
constexpr int kBrowseEmpty = 1;
// A symbolic link is reported as a link and is not listed.
constexpr int kBrowseLink = 2;
// The listing was refused for lack of permission.
constexpr int kBrowseDenied = 3;
// Any other stat or listing failure.
constexpr int kBrowseFailed = 4;

// dump(-1) gives compact output. ensure_ascii is false, so UTF-8 passes through unescaped.
std::string dumpJSON(const json& body) {
  // Names from the disk need not be valid UTF-8: replace, never fail.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJSON(body), kJSONType);
}

// Every handled failure takes the shape {"error": message} with the given status.
void fail(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, json{{"error", message}});
}

// A fatal failure inside a request: logged, 500 without a body.
void fatal(httplib::Response& res, const Error& err) {
  // A wrapped error is logged together with its cause.
  if (Error cause = err.Cause()) {
    log::Errorf("{}: {}", err, cause);
  } else {
    log::Errorf("{}", err);
  }
  res.status = 500;
  // Clears any body set earlier in the request, so the 500 carries none.
  res.body.clear();
}

// An engine call that failed: the engine does not offer it (503) or it broke.
void engineFailure(httplib::Response& res, const Error& err) {
  // Errors matching ErrNotAvailable become 503; every other engine error becomes 500. Both carry
  // the error's message.
  if (err.Is(ErrNotAvailable())) {
    fail(res, 503, err.Message());
  } else {
    fail(res, 500, err.Message());
  }
}

Params query(const httplib::Request& req) {
  // The query is cut from req.target and run through ParseQuery, not httplib's own parameters. For
  // example, "/files?path=%252F" parses "path=%252F", which keeps only the first value of a
  // repeated key and drops malformed pairs.
  const std::size_t mark = req.target.find('?');
  if (mark == std::string::npos) return {};
  return ParseQuery(std::string_view(req.target).substr(mark + 1));
}

std::string mediaType(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // Example: "Application/X-WWW-Form-Urlencoded ; charset=utf-8" is cut at ';', trimmed at the end
  // and lower-cased to "application/x-www-form-urlencoded". Leading spaces are not trimmed.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

// The form fields of the body: URL-encoded, or the plain (non-file) parts
// of a multipart form.
Params form(const httplib::Request& req) {
  const std::string type = mediaType(req);
  // Any other media type, or none, gives empty params, so every field reads as empty.
  if (type == "application/x-www-form-urlencoded") return ParseQuery(req.body);
  Params out;
  if (type == "multipart/form-data") {
    for (const auto& [name, part] : req.files) {
      // Parts with a filename are file uploads and are left out.
      if (part.filename.empty()) out.emplace(name, part.content);
    }
  }
  return out;
}

bool validUTF8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The second decoding of a value the interface encodes twice.
Result<std::string> decodeAgain(const std::string& value, std::string_view what) {
  // Example: the form parser turns "%252F" into "%2F", and this call turns that into "/".
  auto decoded = QueryUnescape(value);
  if (!decoded) return Unexpected(Error::Wrap("Could not decode {}: {}", what, decoded.error()));
  // Unlike dumpJSON, which replaces bad bytes, decoded values must already be valid UTF-8.
  if (!validUTF8(*decoded))
    return Unexpected(Error::Format("Could not decode {}: not UTF-8", what));
  return decoded;
}

json fileInfo(const std::string& name, bool isDir, std::int64_t size, int status) {
  return json{{"Name", name}, {"IsDir", isDir}, {"Size", size}, {"Status", status}};
}

// The browse status of one listed entry.
int browseStatus(const std::string& folder, const fs::FileStat& entry) {
  // The link check comes first, so a link to a folder is never listed.
  if (entry.IsSymlink()) return kBrowseLink;
  if (!entry.isDir) return kBrowseOK;
  // Each child folder costs one extra ReadDir, which tells an empty folder from a non-empty one.
  auto listed = fs::ReadDir(folder + "/" + entry.name);
  if (listed) return listed->empty() ? kBrowseEmpty : kBrowseOK;
  return listed.error().IsPermission() ? kBrowseDenied : kBrowseFailed;
}

// Tells the companion process to quit; it may well not be there.
void tellCompanionToQuit(const std::string& host, const std::string& port,
                         std::chrono::milliseconds timeout) {
  // When the dial fails, the quit is skipped without any report.
  auto sock = platform::Dial(host, port, timeout);
  if (!sock) return;
  // One deadline, equal to the dial timeout, bounds the whole write.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view rest = kQuitMessage;
  while (!rest.empty()) {
    auto wrote = (*sock)->TryWrite(rest.data(), rest.size());
    // A write error ends the attempt; the socket is still shut down below.
    if (!wrote) break;
    if (wrote->again) {
      // When the socket is not ready, the loop waits until the deadline. A true result from
      // WaitWritable stops the loop; otherwise the write is retried.
      if ((*sock)->WaitWritable(deadline)) break;
      continue;
    }
    // Partial writes advance through the rest of kQuitMessage.
    rest.remove_prefix(wrote->n);
  }
  (*sock)->Shutdown();
}

}  // namespace

// ---- account and repositories ----

void CRestServer::login(const httplib::Request& req, httplib::Response& res) {
  const Params f = form(req);
  const std::string user = FirstValue(f, "user");
  const std::string pass = FirstValue(f, "pass");
  const std::string server = FirstValue(f, "server");
  const std::string port = FirstValue(f, "port");
  // An empty password is passed on to the remote login and is not rejected here.
  if (user.empty()) return fail(res, 400, "Empty user");
  if (server.empty()) return fail(res, 400, "Empty server");
  if (port.empty()) return fail(res, 400, "Empty port");
  // The user's folder must lie directly inside the base folder.
  if (Error bad = CheckUserName(user)) return fail(res, 400, bad.Message());

  // A refused remote login is answered with 403, not 500.
  auto result = opts_.login(user, pass, server, port);
  if (!result)
    return fail(res, 403, fmt::format("Could not login to remote server: {}", result.error()));
  // setUser runs first, so the UserFolder() read below comes after the new user is registered. A
  // registry write failure is fatal.
  if (Error err = registry_.setUser(user, server, port)) return fatal(res, err);

  const std::string folder = registry_.UserFolder();
  // The certificate, key and config are written in this order; a failure stops at that step and
  // leaves the earlier writes in place.
  if (Error err = WriteFileReplacing(fakedir::Join({folder, "cert.pem"}), result->CertPEM, true)) {
    return fail(res, 500, fmt::format("Could not save cert.pem: {}", err));
  }
  if (Error err = WriteFileReplacing(fakedir::Join({folder, "key.pem"}), result->KeyPEM, true)) {
    return fail(res, 500, fmt::format("Could not save key.pem: {}", err));
  }
  if (Error err = singleclient::StoreConfig(result->Config)) {
    return fail(res, 500, fmt::format("Could not store config file: {}", err));
  }
  // Success is an empty JSON object.
  answer(res, 200, json::object());
}

void CRestServer::key(const httplib::Request&, httplib::Response& res) {
  auto config = loadUserConfig();
  // The answer carries the stored auth token with the user name.
  if (!config) return fail(res, 404, fmt::format("Could not load config: {}", config.error()));
  answer(res, 200, json{{"key", config->AuthToken}, {"user", registry_.Username()}});
}

void CRestServer::add(const httplib::Request& req, httplib::Response& res) {
  const Params f = form(req);
  const std::string rawName = FirstValue(f, "name");
  const std::string rawPath = FirstValue(f, "path");
  // Emptiness is tested on the raw values, before the second decoding.
  if (rawName.empty()) return fail(res, 400, "Empty name");
  if (rawPath.empty()) return fail(res, 400, "Empty path");
  auto name = decodeAgain(rawName, "name");
  if (!name) return fail(res, 400, name.error().Message());
  auto path = decodeAgain(rawPath, "path");
  if (!path) return fail(res, 400, path.error().Message());
  // The path is normalised for this platform; on POSIX, "/data/a/../b/" becomes "/data/b".
  const std::string cleaned = CleanPath(*path, platform::NativePathStyle());

  auto config = loadUserConfig();
  if (!config) return fail(res, 500, fmt::format("Could not load config: {}", config.error()));
  auto id = opts_.newRepository(*name, registry_.UserFolder(), *config);
  if (!id) return fail(res, 500, fmt::format("Could not create new repository: {}", id.error()));
  // A new repository is both registered and started with the paused status.
  const std::string paused(singleclient::kStatusPaused);
  // A registry failure is fatal (500, no body). A start failure is reported with a message, and
  // the repository stays registered.
  if (Error err = registry_.addRepo(*id, *name, cleaned, paused)) return fatal(res, err);
  if (Error err = startRepo(*id, cleaned, paused)) {
    return fail(res, 500, fmt::format("Could not start repository: {}", err));
  }
  answer(res, 200, json{{"id", *id}});
}

void CRestServer::pause(const httplib::Request& req, httplib::Response& res) {
  const std::string id = FirstValue(form(req), "id");
  if (id.empty()) return fail(res, 400, "Empty id");
  if (Error err = pauseRepo(id)) {
    return fail(res, 500, fmt::format("Could not pause repository: {}", err));
  }
  // An error from the registry is fatal; a false result gets a 500 with a message.
  auto found = registry_.setRepoStatus(id, std::string(singleclient::kStatusPaused));
  if (!found) return fatal(res, found.error());
  if (!*found) return fail(res, 500, "Could not set state PAUSED for repository");
  answer(res, 200, json::object());
}

void CRestServer::resume(const httplib::Request& req, httplib::Response& res) {
  const std::string id = FirstValue(form(req), "id");
  if (id.empty()) return fail(res, 400, "Empty id");
  if (Error err = resumeRepo(id)) {
    return fail(res, 500, fmt::format("Could not resume repository: {}", err));
  }
  // Stored as paused all the same: after a restart the server's next
  // configuration releases the engine.
  auto found = registry_.setRepoStatus(id, std::string(singleclient::kStatusPaused));
  if (!found) return fatal(res, found.error());
  if (!*found) return fail(res, 500, "Could not set state PAUSED for repository");
  answer(res, 200, json::object());
}

void CRestServer::protectionHash(const httplib::Request&, httplib::Response& res) {
  auto config = loadUserConfig();
  if (!config) return fail(res, 500, fmt::format("Could not load config: {}", config.error()));
  // Returns the stored protection hash that greylistAccess checks cpass against.
  answer(res, 200, json{{"hash", config->CPassword}});
}

void CRestServer::whoIs(const httplib::Request&, httplib::Response& res) {
  // A fixed answer that tells a caller this server is the one listening.
  answer(res, 200, json{{"result", "OK"}});
}

void CRestServer::migrateConfigDir(const httplib::Request& req, httplib::Response& res) {
  const std::string folder = FirstValue(form(req), "folder");
  // Nothing is copied over a registered user's configuration.
  if (!folder.empty() && registry_.Username().empty() && CopyDirectory(folder, opts_.baseFolder)) {
    // setup() runs only after a successful copy; its failure is fatal.
    if (Error err = setup()) return fatal(res, err);
    return answer(res, 200, json{{"success", true}});
  }
  // Any unmet condition, including an empty folder, is answered with 500 and success false.
  answer(res, 500, json{{"success", false}});
}

// ---- status and progress ----

void CRestServer::status(const httplib::Request&, httplib::Response& res) {
  json repos = json::array();
  json uploads = json::array();
  // Each repository starts from its registered status, net status and an empty upload list. A
  // running engine replaces all three.
  for (const ConfigRepository& r : registry_.getRepositories()) {
    std::string state = r.Status;
    NetStatus net;
    json files = json::array();
    if (std::shared_ptr<EngineControl> engine = Engine(r.Id)) {
      state = engine->GetStatus();
      net = engine->GetNetStatus();
      auto list = engine->GetUploads();
      // One engine failure ends the whole answer, not just that repository's entry.
      if (!list) return engineFailure(res, list.error());
      for (const UploadDescriptor& u : *list) {
        files.push_back(json{{"path", u.Path}, {"uploaded", u.Uploaded}, {"size", u.Size}});
      }
    }
    // Each repository is one string of six semicolon-joined fields: id, name, path, state, net
    // text, upload speed.
    repos.push_back(
        fmt::format("{};{};{};{};{};{}", r.Id, r.Name, r.Path, state, net.text, net.upSpeed));
    // uploads[i] belongs to repos[i].
    uploads.push_back(std::move(files));
  }
  auto config = loadUserConfig();
  answer(res, 200,
         json{{"repos", std::move(repos)},
              {"service_status", config ? config->ServiceStatus : std::string()},
              {"uploads", std::move(uploads)},
              {"user", registry_.Username()}});
}

void CRestServer::uploaded(const httplib::Request& req, httplib::Response& res) {
  const std::string id = FirstValue(query(req), "id");
  if (id.empty()) return fail(res, 400, "Empty id");
  // Only the running check is real; the count is always 0.
  if (!Engine(id)) return fail(res, 404, "Repository is not running");
  // Per-file progress is in the uploads of /status.
  answer(res, 200, json{{"uploaded", 0}});
}

void CRestServer::toUpload(const httplib::Request& req, httplib::Response& res) {
  const std::string id = FirstValue(query(req), "id");
  if (id.empty()) return fail(res, 400, "Empty id");
  std::shared_ptr<EngineControl> engine = Engine(id);
  if (!engine) return fail(res, 404, "Repository is not running");
  answer(res, 200, json{{"toupload", engine->GetToUpload()}});
}

void CRestServer::lastMods(const httplib::Request& req, httplib::Response& res) {
  // There is no empty-id check; an id with no running engine gets 404.
  std::shared_ptr<EngineControl> engine = Engine(FirstValue(query(req), "id"));
  if (!engine) return fail(res, 404, "Repository is not running");
  auto mods = engine->GetLastMods();
  if (!mods) return engineFailure(res, mods.error());
  json list = json::array();
  for (const FolderModification& m : *mods) {
    list.push_back(json{{"path", m.Path}, {"size", m.Size}, {"date", m.Date}});
  }
  answer(res, 200, json{{"mods", std::move(list)}});
}

// ---- browsing ----

void CRestServer::files(const httplib::Request& req, httplib::Response& res) {
  // The path arrives in the query and is decoded twice, like the form values of /add.
  const std::string raw = FirstValue(query(req), "path");
  if (raw.empty()) return fail(res, 400, "Empty path");
  auto decoded = decodeAgain(raw, "path");
  if (!decoded) return fail(res, 400, decoded.error().Message());
  const std::string& path = *decoded;
  // The name is what follows the last '/': "/home/a/docs" gives "docs", and "/home/a/" gives "".
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  auto st = fs::Stat(path);
  // Failures are still 200 answers, carrying "error" and a file entry with a failure status.
  if (!st) {
    return answer(res, 200,
                  json{{"children", json::array()},
                       {"error", st.error().Message()},
                       {"file", fileInfo(name, false, 0, kBrowseFailed)}});
  }
  // ReadDir is tried whatever kind of path it is; its failure is reported in the 200 answer with
  // the stat's kind and size.
  auto entries = fs::ReadDir(path);
  if (!entries) {
    const int status = entries.error().IsPermission() ? kBrowseDenied : kBrowseFailed;
    return answer(res, 200,
                  json{{"children", json::array()},
                       {"error", entries.error().Message()},
                       {"file", fileInfo(name, st->isDir, st->size, status)}});
  }
  json children = json::array();
  for (const fs::FileStat& e : *entries) {
    children.push_back(fileInfo(e.name, e.isDir, e.size, browseStatus(path, e)));
  }
  // The listed path's own status says whether it had any entries.
  const int status = children.empty() ? kBrowseEmpty : kBrowseOK;
  answer(res, 200,
         json{{"children", std::move(children)},
              {"file", fileInfo(name, st->isDir, st->size, status)}});
}

void CRestServer::roots(const httplib::Request&, httplib::Response& res) {
  // With no roots, the body is the JSON text "" with status 500 instead of an error object.
  std::optional<std::vector<std::string>> list = opts_.roots();
  if (!list) {
    res.status = 500;
    res.set_content("\"\"", kJSONType);  // an empty JSON string, as before
    return;
  }
  answer(res, 200, json{{"roots", *list}});
}

// ---- selection ----

std::shared_ptr<EngineControl> CRestServer::greylistAccess(const std::string& id,
                                                           const std::string& cpass,
                                                           httplib::Response& res) {
  // Each failure is written into res before returning null, so callers only need to return.
  if (id.empty()) {
    fail(res, 400, "Empty id");
    return nullptr;
  }
  auto config = loadUserConfig();
  if (!config) {
    fail(res, 500, fmt::format("Could not load config: {}", config.error()));
    return nullptr;
  }
  // With no stored hash, no password is asked for; otherwise cpass must match it.
  if (!config->CPassword.empty() && !CheckPassword(config->CPassword, cpass)) {
    fail(res, 403, "Wrong password");
    return nullptr;
  }
  std::shared_ptr<EngineControl> engine = Engine(id);
  // The null result from Engine is returned as is, after the 404 is written.
  if (!engine) fail(res, 404, "Repository is not running");
  return engine;
}

void CRestServer::setGreylist(const httplib::Request& req, httplib::Response& res) {
  const Params f = form(req);
  std::shared_ptr<EngineControl> engine =
      greylistAccess(FirstValue(f, "id"), FirstValue(f, "cpass"), res);
  if (!engine) return;
  // The form field "path" carries the greylist JSON text.
  auto tree = greylist::FromJSON(FirstValue(f, "path"));
  if (!tree) {
    return fail(res, 400, fmt::format("Request did not contain a valid JSON: {}", tree.error()));
  }
  // The text form is logged before the tree is moved into the engine.
  log::Technical("SetGreyList {}", greylist::String(tree->get()));
  if (Error err = engine->SetGreylist(std::move(*tree))) return engineFailure(res, err);
  answer(res, 200, json::object());
}

void CRestServer::getGreylist(const httplib::Request& req, httplib::Response& res) {
  const Params q = query(req);
  std::shared_ptr<EngineControl> engine =
      greylistAccess(FirstValue(q, "id"), FirstValue(q, "cpass"), res);
  if (!engine) return;
  auto tree = engine->GetGreylist();
  if (!tree) return engineFailure(res, tree.error());
  // The engine's tree is turned into JSON text and parsed back, so "greylist" nests as a JSON
  // value and not as a string.
  auto text = greylist::ToJSON(tree->get());
  if (!text) return fail(res, 500, text.error().Message());
  answer(res, 200, json{{"greylist", json::parse(*text)}});
}

// ---- logs and stop ----

void CRestServer::logs(const httplib::Request&, httplib::Response& res) {
  // Stack and memory traces are written to the log on every call, before the cache is read.
  log::StackTrace();
  log::MemTrace();
  // An absent cache means logging is not active.
  std::optional<std::vector<std::string>> lines = log::GetCache();
  if (!lines) {
    // {"error": "Logging is not active"}: a 204 answer carries no body.
    res.status = 204;
    return;
  }
  answer(res, 200, json{{"logs", std::move(*lines)}});
}

void CRestServer::writeLogs(const httplib::Request& req, httplib::Response& res) {
  // A missing msg logs an empty message after the prefix.
  log::Technical("INTERFACE: {}", FirstValue(form(req), "msg"));
  answer(res, 200, json::object());
}

void CRestServer::serviceStop(const httplib::Request&, httplib::Response& res) {
  // The companion gets its quit message first; the stop goes on whether or not it answered.
  tellCompanionToQuit(opts_.companionHost, opts_.companionPort, opts_.timing.companionDialTimeout);
  // A fixed pause from the timing options comes before the answer is built.
  std::this_thread::sleep_for(opts_.timing.stopWait);
  // The process ends once the answer has been handed to the connection:
  // the library releases the body's provider after writing it.
  res.status = 200;
  // The once_flag is shared with the release callback, so exitProcess runs a single time even if
  // the release runs more than once.
  auto exitOnce = std::make_shared<std::once_flag>();
  // The length 2 matches the "{}" body served by the provider.
  res.set_content_provider(
      2, kJSONType,
      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Serves the requested slice of "{}" from the given offset.
        return sink.write(std::string_view("{}").substr(offset, length).data(), length);
      },
      [exitProcess = opts_.exitProcess, exitOnce](bool) {
        // The success flag is ignored, so the process exits whether or not the body reached the
        // client.
        std::call_once(*exitOnce, exitProcess);
      });
}

}  // namespace revozad::gincrest

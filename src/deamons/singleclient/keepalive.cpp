// How the backup server steers an engine: the answers to the periodic
// KEEP_ALIVE carry new configurations, full-rescan orders and log requests.
// Also the upload limit and the one-off version report.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "log/remote.h"
#include "protocol/tracked_conn.h"
#include "utils/crypt/crypt.h"
#include "utils/filesutils/https.h"
#include "utils/vss/vss.h"

namespace revozad::singleclient {

void SingleClient::startKeepAlive() {
  if (options_.keepAlive) spawn([this] { keepAlive(); });
}

void SingleClient::startVersionReport() {
  spawn([this] { reportVersion(); });
}

std::shared_ptr<const SingleClient::ExclusionList> SingleClient::getExclusions() const {
  std::lock_guard lock(exclusionsLock);
  return exclusions;
}

void SingleClient::keepAlive() {
  // The stored selection is reported first. Counting its size walks the
  // disk, so it runs beside the exchanges rather than delaying them.
  spawn([this] {
    std::unique_ptr<greylist::GreyList> stored = GetGreylist();
    sendGreyList(stored.get());
  });
  bool frist = true;
  while (!stopping()) {
    if (checkConfig(frist)) spawn([this] { sendLogsLabel(); });
    frist = false;
    if (!sleepFor(options_.timing.keepAlivePeriod)) return;
  }
}

bool SingleClient::checkConfig(bool frist) {
  Request request;
  request.set_msgtype(Request::KEEP_ALIVE);
  request.set_confighash(configHash);
  Result<Response> response = sendRequest(request);
  if (!response) {
    log::Errorf("Error sending keepalive");
    return false;
  }

  if (response->has_configuration()) applyConfig(response->configuration(), frist);

  if (response->fullrescan()) {
    log::Technical("Forcing full tree rescan");
    pleaseDoStepWithGuardedFunc([this] { clearForRescan(); });
    log::Technical("Tree completly invalidated");
  }

  switch (response->sendlogs()) {
    case Response::SEND:
    case Response::SEND_AND_UTICKET:
    case Response::SEND_AND_ATICKET:
      return true;
    default:
      return false;
  }
}

void SingleClient::applyConfig(const std::string& text, bool frist) {
  log::Technical("Got new config");
  const std::string hash = crypt::MD5String(text);

  // A configuration that cannot be decoded or stored is dropped quietly;
  // configHash stays, so the server sends it again with the next answer.
  Result<conf::Config> decoded = conf::FromJSON(text);
  if (!decoded) return;
  conf::Config next = std::move(*decoded);
  // The token is the one this engine logged in with; a pushed one is never
  // taken over.
  next.AuthToken = GetConfig().AuthToken;
  if (Error err = singleclient::StoreConfig(next)) return;
  log::Technical("New config received: {}", hash);

  {
    std::lock_guard lock(statusLock);
    if (status == kStatusIdle || status == kStatusWorking) {
      log::Technical("Setting status to {}", kStatusConfigChanged);
      status = kStatusConfigChanged;
      toUpload = 0;
    }
  }

  SetThrottling(next);

  {
    std::lock_guard lock(configLock);
    config = std::make_shared<conf::Config>(next);
  }

  log::Technical("Parsing exclusions");
  parseExclusions(next.Exclusions);

  log::Technical("Parsing service status");
  if (!next.ServiceStatus.empty()) {
    log::Technical("Central wants us to hold");
    SetStatus(std::string(kStatusPaused));
  } else {
    std::lock_guard lock(statusLock);
    if (status == kStatusPaused) {
      log::Technical("Central wants us to go go go!");
      log::Technical("Setting status to {}", kStatusConfigChanged);
      status = kStatusConfigChanged;
      toUpload = 0;
    }
  }

  configHash = hash;

  if (frist) {
    // At start-up the first scan comes from the step clock anyway.
    setStatusIf(kStatusConfigChanged, kStatusIdle);
  } else {
    // Only sets a flag under the step lock, which is never held for long
    // when no step is being handed out, so no task of its own is needed.
    pleaseDoStep();
  }

  ConfigHash.Set(hash);
}

void SingleClient::parseExclusions(const std::optional<std::vector<std::string>>& patterns) {
  auto replace = [this](std::shared_ptr<const ExclusionList> list) {
    std::lock_guard lock(exclusionsLock);
    exclusions = std::move(list);
  };

  std::vector<std::string_view> pieces;
  if (patterns && !patterns->empty()) {
    std::string_view rest = patterns->front();
    while (true) {
      const std::size_t end = rest.find('\n');
      pieces.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (pieces.empty() || pieces.front().empty()) {
    log::Technical("No exclusions");
    replace(std::make_shared<const ExclusionList>());
    return;
  }

  auto list = std::make_shared<ExclusionList>();
  list->reserve(pieces.size());
  for (std::string_view piece : pieces) {
    const std::string regexp = revozad::exclusions::TranslateRegexp(piece);
    Result<std::shared_ptr<const RE2>> compiled = revozad::exclusions::CompileRegexp(regexp);
    if (!compiled) {
      replace(std::make_shared<const ExclusionList>());
      log::Errorf("Could not compile regexp for exclusions < {} > translated to < {} > because {}",
                  piece, regexp, compiled.error());
      return;
    }
    list->push_back(std::move(*compiled));
  }
  replace(std::move(list));
}

void SingleClient::clearForRescan() {
  if (doingStep) {
    // The running walk owns the blocks cache and stores it when it ends;
    // clearing it now would race with that walk and be undone by its store.
    rescanPending_ = true;
    invalidateTree();  // carried over to the engine loop as well
    return;
  }
  blocksCache.Clear();
  saveBlocksCache();
  invalidateTree();
}

void SingleClient::applyPendingRescan() {
  if (!rescanPending_.exchange(false)) return;
  blocksCache.Clear();
  saveBlocksCache();
  invalidateTree();
}

void SingleClient::SetThrottling(const conf::Config& cfg) {
  Request request;
  request.set_msgtype(Request::GET_THROTTLE);
  Result<Response> response = sendRequest(request);
  if (!response) return;  // the engine is stopping

  const std::uint64_t org =
      response->responsetype() == Response::OK ? response->maxbps() : std::uint64_t{0};
  log::Technical("Org throttling is {}", org);

  std::uint64_t user = 0;
  if (cfg.Throttling && cfg.NetworkPacketSize > 0) {
    user = static_cast<std::uint64_t>(cfg.NetworkPacketSize);
    log::Technical("User throttling is {}", user);
  }

  std::uint64_t limit = user;
  if (org != 0 && (user == 0 || org < user)) {
    log::Technical("Applying org throttling to {}", org);
    limit = org;
  }
  // Below this the transfer budget would never grow enough for a frame; the
  // connection raises such limits too, and the engine shows what it applies.
  if (limit != 0) limit = std::max(limit, protocol::kMinSpeedLimit);
  log::Technical("Setting user throttling to {}", limit);
  throttling = limit;

  std::lock_guard lock(networkLock);
  reconnect();
}

void SingleClient::reportVersion() {
  const std::string version(conf::KVersion);
  const std::string body =
      fmt::format(R"({{"version":"{}", "OSVersion":"{} {}"}})", version, vss::GetVersion(), "x64");
  Error last;
  std::chrono::milliseconds wait = options_.timing.versionReportFirstWait;
  for (int attempt = 0; attempt < kVersionReportAttempts; ++attempt, wait *= 2) {
    if (!sleepFor(wait)) return;
    const conf::Config cfg = GetConfig();
    Result<filesutils::HttpResponse> answer =
        filesutils::PostVersion(cfg.RestApiAddr, cfg.RestApiPort, cfg.AuthToken, body);
    if (answer) {
      // Whatever its status: the report is informational.
      last = Error();
      break;
    }
    last = answer.error();
    log::Errorf("Error sending version: {}", last);
    // Method and address only: the headers hold the token.
    log::Technical("Version request: POST {}", filesutils::VersionURL(cfg.RestApiAddr,
                                                                      cfg.RestApiPort));
    log::Technical("Version response: {}", "<nil>");
  }
  log::Technical("Reporting version {}: {}", version, last);
}

void SingleClient::sendLogsLabel() {
  if (Error err = log::SendLogsLabel(repoID, GetConfig(), "[AUTO]")) {
    log::Errorf("Could not send logs: {}", err);
  }
}

}  // namespace revozad::singleclient

/*
 * Builds a support report from the log cache and posts it. LogsText puts the cached lines under a
 * login and platform header. SendLogsLabel first logs stack and heap traces, then sends the text
 * with a label as JSON. Recover runs this once on the crash path, after closing the log output so
 * that the traces reach only the cache.
 */
#include "log/remote.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/filesutils/https.h"

namespace revozad::log {
namespace {

std::atomic<bool> recovered{false};

}  // namespace

std::string LogsText(const std::string& login) {
  auto lines = GetCache();
  // With caching off there are no lines to gather, so only this marker is sent.
  if (!lines) return "NO LOGS";
  std::string text = "USERNAME: " + login + "\nOS: (x64)\n";
  size_t size = text.size();
  for (const auto& l : *lines) size += l.size() + 1;
  text.reserve(size);
  for (const auto& l : *lines) {
    text += l;
    text += '\n';
  }
  return text;
}

Error SendLogsLabel(const std::string& login, const conf::Config& config,
                    const std::string& label) {
  StackTrace();
  MemTrace();
  nlohmann::ordered_json body;
  body["msg"] = LogsText(login);
  body["label"] = label;
  std::string encoded;
  try {
    // Heap profiles and file names need not be valid UTF-8: replace, never fail.
    encoded = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::Format("{}", e.what());
  }
  auto res = filesutils::PostSupport(config.RestApiAddr, config.AuthToken, encoded);
  if (!res) return res.error();
  if (res->Status != 200) return Error::Format("Server error code: {}", res->Status);
  return {};
}

void Recover(const conf::Config& config) {
  // exchange lets only the first caller through, even when several threads fail at once.
  if (recovered.exchange(true)) return;
  Close();
  (void)SendLogsLabel("PANIC", config, "[TICKET]");
}

}  // namespace revozad::log

#include "log/log.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "log/log_testing.h"
#include "platform/files.h"
#include "platform/process.h"

namespace revozad::log {
namespace {

// All five levels, plus 64 which no level uses.
constexpr logMode mode = 0x6F;

struct LogState {
  std::mutex logMutex;
  // Guarded by logMutex:
  std::optional<std::deque<std::string>> logCache;  // absent: caching is off
  bool inited = false;  // OpenFile has run; cleared only while reopening
  bool closed = false;  // Close ran: the output must stay closed
  std::string logFile;  // the name last opened successfully
  std::unique_ptr<platform::WritableFile> outFile = platform::StandardOutput();
  std::int64_t continuousWrites = 0;  // lines since the last open
};

// Never destroyed: other threads may still log while the process exits.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

std::string localTime() {
  try {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr)));
  } catch (const std::exception&) {
    return "0000-00-00 00:00:00";
  }
}

// The caller's file relative to the root of the source tree, "/"-separated.
std::string sourcePath(std::string_view file) {
  std::string path(file);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.starts_with("src/")) path.erase(0, 4);
  if (auto pos = path.rfind("/src/"); pos != std::string::npos) path.erase(0, pos + 5);
  return path;
}

std::string formatMessage(fmt::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception&) {
    // A formatter that throws must not take the line with it.
    return std::string(format.data(), format.size());
  }
}

std::filesystem::path utf8Path(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// Keeps the file small: an oversized log is started afresh. Only names ending
// in ".log" qualify, so a mistaken name never deletes some other file.
void removeIfTooLarge(const std::string& filename) {
  if (filename.size() < 4 || !filename.ends_with(".log")) return;
  std::error_code ec;
  auto path = utf8Path(filename);
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size <= kMaxLogFileSize) return;
  std::filesystem::remove(path, ec);  // one that cannot go is appended to
}

// The open shared by OpenFile and the periodic reopen. Caller holds logMutex.
Error openLocked(LogState& s, const std::string& filename) {
  s.inited = true;  // stays set on failure: no second OpenFile, the reopen retries
  s.continuousWrites = 0;
  removeIfTooLarge(filename);
  auto file = platform::OpenWritable(
      filename, platform::OpenOptions{.append = true, .sync_writes = true, .owner_only = true});
  if (!file) {
    (void)platform::StandardOutput()->Write(fmt::format("Error opening: {}", file.error()));
    return file.error();
  }
  s.logFile = filename;
  s.outFile = std::move(*file);
  return {};
}

}  // namespace

namespace detail {

void Print(logMode bit, std::string_view code, const std::source_location& where,
           fmt::string_view format, fmt::format_args args) {
  if (!IsSet(bit)) return;
  const char* file = where.file_name();
  if (file == nullptr || *file == '\0') return;

  // Formatted outside the lock: only caching and writing are serialised.
  std::string line = fmt::format("{};{};{};{};{}\n", code, localTime(), sourcePath(file),
                                 where.line(), formatMessage(format, args));

  LogState& s = state();
  std::lock_guard lock(s.logMutex);
  if (s.logCache) {
    s.logCache->push_back(line);
    while (s.logCache->size() > kCacheLines) s.logCache->pop_front();
  }
  (void)s.outFile->Write(line);  // nowhere to report it; the line is still cached

  ++s.continuousWrites;
  // Without a file ever opened there is nothing to reopen: standard output
  // stays the output, even after a failed OpenFile.
  if (s.continuousWrites >= kReopenLines && s.inited && !s.logFile.empty() && !s.closed) {
    s.continuousWrites = 0;
    s.inited = false;
    (void)s.outFile->Close();
    std::string name = s.logFile;
    (void)openLocked(s, name);  // a failure is printed; the next try follows later
  }
}

}  // namespace detail

logMode GetLogMode() {
  std::lock_guard lock(state().logMutex);
  return mode;
}

bool IsSet(logMode bits) { return (GetLogMode() & bits) == bits; }

const Error& ErrAlreadyInitialized() {
  static const Error err = Error::New("Log already initialized");
  return err;
}

Error OpenFile(const std::string& filename) {
  LogState& s = state();
  std::lock_guard lock(s.logMutex);
  if (s.inited) return ErrAlreadyInitialized();
  return openLocked(s, filename);
}

void SetCache(bool setting) {
  LogState& s = state();
  std::lock_guard lock(s.logMutex);
  if (!setting) {
    s.logCache.reset();
  } else if (!s.logCache) {
    s.logCache.emplace();
  }
}

std::optional<std::vector<std::string>> GetCache() {
  LogState& s = state();
  std::lock_guard lock(s.logMutex);
  if (!s.logCache) return std::nullopt;
  return std::vector<std::string>(s.logCache->begin(), s.logCache->end());
}

void StackTrace() {
  std::string text = platform::StackDump(kStackBufferSize);
  Debug("Obtained a stacktrace of size {}", text.size());
  Debug("Stack trace:\n{}", text);
}

void MemTrace() {
  std::string profile = platform::HeapProfile();
  Debug("Obtained a memtrace of size {}", profile.size());
  Debug("Mem trace:\n{}", profile);
}

void Close() {
  LogState& s = state();
  std::lock_guard lock(s.logMutex);
  (void)s.outFile->Close();
  s.closed = true;
}

namespace testing {

void Reset() {
  LogState& s = state();
  std::lock_guard lock(s.logMutex);
  (void)s.outFile->Close();
  s.outFile = platform::StandardOutput();
  s.logCache.reset();
  s.inited = false;
  s.closed = false;
  s.logFile.clear();
  s.continuousWrites = 0;
}

}  // namespace testing

}  // namespace revozad::log

// The process-wide log. Every component writes through the five level
// functions; a line holds the level code, the local time, the caller's source
// position and the message:
//
//   5;2024-03-01 12:00:00;deamons/gincrest/server.cpp;42;Listening
//
// Lines go to standard output until OpenFile succeeds, to the log file after
// that, and also into a bounded in-memory cache while caching is on.
//
//   log::Info("Error opening: {}", err);
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/errors.h"

namespace revozad::log {

// A bit set of the levels that are written.
using logMode = std::uint64_t;

// The bit of each level in the mode.
inline constexpr logMode kErrorfBit = 1;
inline constexpr logMode kDebugBit = 2;
inline constexpr logMode kWarningBit = 4;
inline constexpr logMode kInfoBit = 8;
inline constexpr logMode kTechnicalBit = 32;

// The newest lines kept by the cache.
inline constexpr std::size_t kCacheLines = 1024;
// While a file is open, it is closed and reopened after this many lines, so
// that an oversized file gets deleted without a restart.
inline constexpr std::int64_t kReopenLines = 10240;
// A log file strictly larger than this is deleted when it is (re)opened.
inline constexpr std::uint64_t kMaxLogFileSize = 5242880;
// StackTrace captures at most this many bytes of stack text.
inline constexpr std::size_t kStackBufferSize = 1048576;

// A checked format string together with the position of the code that wrote
// it. The consteval constructor keeps fmt's compile-time check and lets the
// default argument record the call site, so callers write a plain literal.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), where(where) {}

  fmt::format_string<Args...> format;
  std::source_location where;
};

namespace detail {
// The common body of the level functions: formats the message and writes one
// line when the level is enabled.
void Print(logMode bit, std::string_view code, const std::source_location& where,
           fmt::string_view format, fmt::format_args args);
}  // namespace detail

template <typename... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Print(kErrorfBit, "9", f.where, f.format, fmt::make_format_args(args...));
}

template <typename... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Print(kDebugBit, "1", f.where, f.format, fmt::make_format_args(args...));
}

template <typename... Args>
void Warning(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Print(kWarningBit, "7", f.where, f.format, fmt::make_format_args(args...));
}

template <typename... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Print(kInfoBit, "5", f.where, f.format, fmt::make_format_args(args...));
}

template <typename... Args>
void Technical(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Print(kTechnicalBit, "3", f.where, f.format, fmt::make_format_args(args...));
}

// The levels that are written.
logMode GetLogMode();
// True when every bit of `bits` is set in the mode.
bool IsSet(logMode bits);

// What a second OpenFile returns.
const Error& ErrAlreadyInitialized();

// Makes `filename` the output: opened for appending, created owner-only, every
// write synchronous. An existing "*.log" file larger than kMaxLogFileSize is
// deleted first. Only the first call does anything; later ones return
// ErrAlreadyInitialized. On failure "Error opening: <error>" goes to standard
// output and the output stays what it was.
Error OpenFile(const std::string& filename);

// true starts an empty cache unless one exists; false drops it and its lines.
void SetCache(bool setting);
// Copies of the cached lines, oldest first; nullopt when caching is off.
std::optional<std::vector<std::string>> GetCache();

// Logs the threads of the process with the stacks that can be captured.
void StackTrace();
// Logs a description of the heap of the process.
void MemTrace();

// Closes the output for good (crash path): later lines reach only the cache.
void Close();

}  // namespace revozad::log

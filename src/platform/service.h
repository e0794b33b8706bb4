// Running as a system service: the dispatcher that hands the service main its
// control requests and takes its status reports, and running the update
// script with the system's command interpreter.
//
// The status and control values are the service manager's own numbers, so
// the service host reads the same everywhere. On POSIX the program runs as a
// systemd unit: the dispatcher accepts the process only when the service
// manager started it, turns SIGTERM and SIGINT into the stop control and
// SIGHUP into interrogate, and hands the status reports to a callback.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace revozad::platform {

// Service states.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

// Controls.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Bits of the accepted-controls mask.
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

// One status report to the service manager (the service type is always
// "own process").
struct ServiceStatus {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;  // milliseconds
  // Set by the dispatcher on its final SERVICE_STOPPED report.
  std::uint32_t ExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A control from the service manager, with the status in force when it came.
struct ChangeRequest {
  std::uint32_t Cmd = 0;
  ServiceStatus CurrentStatus;
  bool operator==(const ChangeRequest&) const = default;
};

// A bounded blocking queue between threads. Close wakes every waiter: Push
// then refuses, Pop drains what is left and then returns nothing.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is closed.
  bool Push(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Adds a value only when there is room at once; false otherwise.
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value; nothing once the channel is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// The service main the dispatcher runs.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service. Controls arrive on `r`; status reports go to
  // `changes`. Returns (service-specific exit code?, exit code).
  virtual std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                                 Channel<ChangeRequest>& r,
                                                 Channel<ServiceStatus>& changes) = 0;
};

// Where the system has no service manager to take the reports (POSIX), the
// dispatcher hands each status it would report to this callback.
using StatusReported = std::function<void(const ServiceStatus&)>;

// Runs the dispatcher for the service `name`: calls handler.Execute on a
// thread of its own, relays controls to it, reports its statuses and, when
// it returns, SERVICE_STOPPED. Returns when the service has stopped. Fails
// at once when the process was not started by the service manager.
Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler,
                           const StatusReported& reported);

// The system's event log source for `name`, open while the object lives.
class EventSource {
 public:
  virtual ~EventSource() = default;
};
Result<std::unique_ptr<EventSource>> OpenEventSource(std::string_view name);

// How the update script in the working folder is started: "cmd.exe /c
// update_win.bat" on Windows, "/bin/sh update_win.sh" on POSIX.
struct ScriptCommand {
  std::string program;
  std::vector<std::string> args;
};
ScriptCommand UpdateScriptCommand();

// Starts `program` with `args` (its standard streams on the null device)
// and waits until it ends. Returns its exit status; an error when it could
// not be started or waited for.
Result<int> RunAndWait(const std::string& program, const std::vector<std::string>& args);

}  // namespace revozad::platform

// The service host: runs the daemon body under the system's service
// manager (or in the foreground in debug mode), relays the manager's
// controls to it, and brings the agent up in its fixed order: working
// folder, log file, updater, then after the start delay the control server
// and the memory watchdog.
//
//   operation::Run(debug, operation::ProductionBody(argv[0], addresses));
//   operation::ShutdownRequest("localhost", 56001);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "errors/errors.h"
#include "platform/service.h"

namespace revozad::operation {

inline constexpr std::string_view kServiceName = "Revozad";
inline constexpr std::string_view kLogFile = "revozad.log";

// Waits and periods of the service host.
inline constexpr std::chrono::milliseconds kStartDelay = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kInterrogateGap = std::chrono::milliseconds(100);
inline constexpr std::chrono::milliseconds kWatchdogPeriod = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kMemoryReportGap = std::chrono::hours(24);
inline constexpr std::chrono::milliseconds kShutdownWait = std::chrono::seconds(3);
// How long the shutdown request may take to connect and to be answered.
inline constexpr std::chrono::milliseconds kShutdownRequestTimeout = std::chrono::seconds(5);

// The controls the service accepts (stop and shutdown), and the wait hint
// reported with the stop.
inline constexpr std::uint32_t kAcceptedControls =
    platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
inline constexpr std::uint32_t kStopWaitHint = 6000;

// Heap use above this many whole MiB is reported.
inline constexpr std::uint64_t kMemoryLimitMiB = 400;

struct Timing {
  std::chrono::milliseconds startDelay = kStartDelay;
  std::chrono::milliseconds interrogateGap = kInterrogateGap;
  std::chrono::milliseconds watchdogPeriod = kWatchdogPeriod;
  std::chrono::milliseconds memoryReportGap = kMemoryReportGap;
  std::chrono::milliseconds shutdownWait = kShutdownWait;
};

// ---- the command line ----

enum class Mode {
  kService,  // no argument, or "start"
  kDebug,    // "debug": in the foreground
  kNone,     // anything else: only the shutdown request
};
Mode ParseCommandLine(const std::vector<std::string>& args);

// ---- the daemon and its operations ----

// An operation for the daemon: in service mode, a control of the manager.
using Operation = platform::ChangeRequest;

// What the daemon body is written against.
class ServiceWithChannel {
 public:
  virtual ~ServiceWithChannel() = default;
  // Where operations for the daemon arrive (capacity 1).
  virtual platform::Channel<Operation>& readingChannel() = 0;
  // Handles one operation: (name, stop); the body ends when stop is true.
  virtual std::pair<std::string, bool> handleOperation(const Operation& operation) = 0;
};

using DaemonBody = std::function<void(ServiceWithChannel&)>;

// Foreground mode: nothing is ever posted, so the body runs until the
// process is ended.
class DebugDaemon : public ServiceWithChannel {
 public:
  platform::Channel<Operation>& readingChannel() override { return ch; }
  std::pair<std::string, bool> handleOperation(const Operation&) override { return {"", false}; }

 private:
  platform::Channel<Operation> ch{1};
};

using EventSourceOpener =
    std::function<Result<std::unique_ptr<platform::EventSource>>(std::string_view name)>;

// Service mode: the service main that the dispatcher runs.
class myservice : public ServiceWithChannel, public platform::ServiceHandler {
 public:
  explicit myservice(DaemonBody fn, Timing timing = {},
                     EventSourceOpener openEventSource = platform::OpenEventSource);
  ~myservice() override;

  // Reports start pending and running, opens the event source, forwards
  // the controls to the operations queue and runs the body on this thread.
  std::pair<bool, std::uint32_t> Execute(
      const std::vector<std::string>& args, platform::Channel<platform::ChangeRequest>& r,
      platform::Channel<platform::ServiceStatus>& changes) override;

  platform::Channel<Operation>& readingChannel() override { return *wrapper.wrapped_channel; }
  std::pair<std::string, bool> handleOperation(const Operation& operation) override;

 private:
  struct {
    std::unique_ptr<platform::Channel<Operation>> wrapped_channel;
  } wrapper;
  DaemonBody fn;
  platform::Channel<platform::ServiceStatus>* changes = nullptr;
  platform::Channel<platform::ChangeRequest>* r = nullptr;
  std::unique_ptr<platform::EventSource> log;  // opened, never written to
  const Timing timing_;
  const EventSourceOpener openEventSource_;
  std::thread wrapTask_;
};

// Forwards every change request to the operations queue until either
// queue is closed.
void wrap(platform::Channel<Operation>& operations,
          platform::Channel<platform::ChangeRequest>& requests);

using Dispatcher = std::function<Error(std::string_view name, platform::ServiceHandler& handler,
                                       const platform::StatusReported& reported)>;

// Runs the dispatcher for the service with a myservice holding `body`;
// returns when the dispatcher does. Status reports are logged.
void startService(DaemonBody body, const Dispatcher& dispatcher = platform::RunServiceDispatcher,
                  const Timing& timing = {});

// Debug mode runs the body on this thread (and never returns); service mode
// runs it under the dispatcher and returns when the service has ended.
void Run(bool debug, DaemonBody body, const Dispatcher& dispatcher = platform::RunServiceDispatcher,
         const Timing& timing = {});

// ---- the daemon body ----

// Tasks that run for the life of the process; tests end them by destroying
// the group (each gets a stop request and is joined).
class Tasks {
 public:
  void Start(std::function<void(std::stop_token)> task);

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
};

struct DaemonParts {
  std::string programPath;  // the first command-line element
  Timing timing;
  std::string serverAddress;  // shown in the start line of the control server
  Tasks* tasks = nullptr;
  // Empty members do nothing, except openLog, which opens the log file.
  std::function<Error(const std::string&)> openLog;
  std::function<void(std::stop_token)> updater;
  std::function<void(std::stop_token)> server;
  std::function<void(std::stop_token)> watchdog;
};

// The daemon body: the start-up order, then the operation loop until an
// operation says stop (or the operations queue is closed).
void daemonBody(ServiceWithChannel& service, const DaemonParts& parts);

// ---- the memory watchdog ----

struct WatchdogParts {
  std::string registryFile;  // the registry, for the user name
  std::string accountHost;   // where the report goes
  // Empty members use the process's heap, the log upload and the clock.
  std::function<std::uint64_t()> heapBytes;
  std::function<Error(const std::string& login, const conf::Config& config,
                      const std::string& label)>
      sendLogs;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// True when `bytes` of heap, in whole MiB, exceed the limit.
bool memoryTooHigh(std::uint64_t bytes);

// The watchdog task: every period, a heap use above the limit sends the
// logs as "[MEMORY]", at most once per report gap.
void monitorResources(std::stop_token stop, const Timing& timing, const WatchdogParts& parts);

// ---- the program's own pieces ----

// Fixed addresses, passed by the program's entry.
struct Addresses {
  std::string apiHost;  // the control API listens here
  int apiPort = 0;
  std::string companionHost;  // the companion told to quit on stop
  std::string companionPort;
};

// The daemon body of the agent: its tasks are the update script runner,
// the control server (with the back tunnel) and the memory watchdog.
DaemonBody ProductionBody(std::string programPath, Addresses addresses);

// Asks a running agent to stop: "Shutting down", a POST of "{}" to
// host:port/service/stop (answer and failure ignored), then the wait.
void ShutdownRequest(const std::string& host, int port, const Timing& timing = {});

}  // namespace revozad::operation

/*
 * Hosts the agent's daemon body either in the foreground or under the service manager's
 * dispatcher, and brings its parts up in a fixed order. In service mode the dispatcher calls
 * myservice::Execute. Execute reports start pending and running, starts a thread running wrap to
 * copy the manager's change requests into a one-slot operations channel, then runs the body on its
 * own thread. The body pops operations and passes each to handleOperation, which answers with
 * status reports until stop or shutdown ends the loop. daemonBody enters the program's folder,
 * opens the log and launches long-lived tasks into a Tasks group, while ShutdownRequest is the
 * client that asks a running agent to stop.
 */
#include "standalone/filesd/operation/operation.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "conf/installation.h"
#include "deamons/backtunnel/setup.h"
#include "deamons/gincrest/registry.h"
#include "deamons/gincrest/server.h"
#include "deamons/singleclient/singleclient.h"
#include "log/log.h"
#include "log/remote.h"
#include "platform/files.h"
#include "platform/process.h"
#include "utils/fakedir/fakedir.h"
#include "utils/updater/updater.h"

namespace revozad::operation {
namespace {

using platform::ChangeRequest;
using platform::ServiceStatus;

// Sleeps `d`; false when a stop was requested first.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  // A private mutex and condition variable that nobody notifies: with the always-false predicate
  // the wait ends only at the deadline or when the stop token fires, and spurious wakeups are
  // absorbed.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  // The result depends only on the stop state, e.g. a 30 s period with no stop returns true after
  // 30 s.
  return !stop.stop_requested();
}

// Any state not listed here, such as the paused states, is logged as "unknown" next to its raw
// number.
std::string_view stateName(std::uint32_t state) {
  switch (state) {
    case platform::SERVICE_STOPPED:
      return "stopped";
    case platform::SERVICE_START_PENDING:
      return "start pending";
    case platform::SERVICE_STOP_PENDING:
      return "stop pending";
    case platform::SERVICE_RUNNING:
      return "running";
    default:
      return "unknown";
  }
}

// Passed to the dispatcher by startService as its status-report callback, so every report the
// manager receives is also logged.
void logStatus(const ServiceStatus& s) {
  log::Technical(
      "Service status: {} (state {}, accepted controls {}, check point {}, wait hint {} ms, exit "
      "code {})",
      stateName(s.State), s.State, s.Accepts, s.CheckPoint, s.WaitHint, s.ExitCode);
}

}  // namespace

// Only the second element decides, compared case-sensitively, and further elements are ignored:
// {"revozad","debug","start"} gives kDebug, and {"revozad","Debug"} gives kNone.
Mode ParseCommandLine(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] == "start") return Mode::kService;
  if (args[1] == "debug") return Mode::kDebug;
  return Mode::kNone;
}

// ---- service mode ----

myservice::myservice(DaemonBody fn, Timing timing, EventSourceOpener openEventSource)
    : fn(std::move(fn)), timing_(timing), openEventSource_(std::move(openEventSource)) {}

// The null check covers a service whose Execute never ran. After a normal Execute the forwarding
// thread is already joined, so joinable is false here.
myservice::~myservice() {
  if (wrapper.wrapped_channel) wrapper.wrapped_channel->Close();
  if (wrapTask_.joinable()) wrapTask_.join();
}

std::pair<bool, std::uint32_t> myservice::Execute(const std::vector<std::string>&,
                                                  platform::Channel<ChangeRequest>& requests,
                                                  platform::Channel<ServiceStatus>& statusQueue) {
  // Both reports go out before the event source is opened, so even a failed open leaves running as
  // the manager's last report.
  statusQueue.Push({platform::SERVICE_START_PENDING, 0, 0, 0});
  statusQueue.Push({platform::SERVICE_RUNNING, kAcceptedControls, 0, 0});
  // These point into the dispatcher's queues and are valid only while Execute runs;
  // handleOperation pushes its reports through changes.
  changes = &statusQueue;
  r = &requests;
  // readingChannel dereferences this pointer, so the body may only run after it is set.
  wrapper.wrapped_channel = std::make_unique<platform::Channel<Operation>>(1);

  // Failure returns exit code 1 before the forwarding thread or the body is started.
  auto source = openEventSource_(kServiceName);
  if (!source) return {false, 1};
  log = std::move(*source);

  // Controls reach the body only through this thread, in the order the manager sent them.
  wrapTask_ = std::thread([this] { wrap(*wrapper.wrapped_channel, *r); });
  // Runs on the dispatcher's thread and returns when the body's loop ends, normally after a stop
  // or shutdown.
  fn(*this);

  // The queues belong to the dispatcher: let go of them before returning.
  r->Close();
  // Closing the requests ends wrap's Pop and closing the operations makes a pending Push fail, so
  // the join below returns whichever call wrap is blocked in.
  wrapper.wrapped_channel->Close();
  wrapTask_.join();
  return {true, 0};
}

// Stop and shutdown report stop pending with kStopWaitHint and ask the body to end. Interrogate
// echoes the status; anything else, such as pause or continue, is answered "default" with no
// report.
std::pair<std::string, bool> myservice::handleOperation(const Operation& op) {
  switch (op.Cmd) {
    case platform::SERVICE_CONTROL_STOP:
    case platform::SERVICE_CONTROL_SHUTDOWN:
      log::Technical("Service stop requested");
      changes->Push({platform::SERVICE_STOP_PENDING, kAcceptedControls, 0, kStopWaitHint});
      return {"shutdown", true};
    case platform::SERVICE_CONTROL_INTERROGATE:
      // The status the manager sent is echoed twice, interrogateGap apart (100 ms by default). The
      // sleep holds the body's thread, so no other operation is handled meanwhile.
      changes->Push(op.CurrentStatus);
      std::this_thread::sleep_for(timing_.interrogateGap);
      changes->Push(op.CurrentStatus);
      return {"interrogate", false};
    default:
      return {"default", false};
  }
}

// Ends when Pop yields nothing because the requests are closed, or when Push fails because the
// operations are closed.
void wrap(platform::Channel<Operation>& operations, platform::Channel<ChangeRequest>& requests) {
  while (std::optional<ChangeRequest> request = requests.Pop()) {
    if (!operations.Push(*request)) return;
  }
}

// The dispatcher returns only after Execute has returned. On a dispatcher error "Service finished
// properly" is not logged.
void startService(DaemonBody body, const Dispatcher& dispatcher, const Timing& timing) {
  myservice service(std::move(body), timing);
  if (Error err = dispatcher(kServiceName, service, logStatus)) {
    log::Technical("Error running service {}", err);
    return;
  }
  log::Technical("Service finished properly");
}

// In debug mode nothing ever posts to DebugDaemon's channel, so a body that loops on it blocks for
// good, and "Service must have finished" is logged only in service mode.
void Run(bool debug, DaemonBody body, const Dispatcher& dispatcher, const Timing& timing) {
  if (debug) {
    DebugDaemon daemon;
    body(daemon);
    return;
  }
  startService(std::move(body), dispatcher, timing);
  log::Technical("Service must have finished");
}

// ---- the daemon body ----

void Tasks::Start(std::function<void(std::stop_token)> task) {
  // The lock lets tasks be started from several threads. Each jthread starts at once with its own
  // stop token, and destroying the group requests stop and joins them.
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void daemonBody(ServiceWithChannel& service, const DaemonParts& parts) {
  log::Technical("Starting daemon");
  std::error_code ec;
  // A bare name like "revozad" has no parent and becomes ".". The folder is made absolute against
  // the current directory and normalized: "/opt/a/bin/.." becomes "/opt/a/", and the trailing
  // slash is dropped below while a lone "/" is kept.
  std::filesystem::path folder = std::filesystem::path(parts.programPath).parent_path();
  if (folder.empty()) folder = ".";
  folder = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) {
    log::Errorf("Could not get absolute filepath");
    return;
  }
  std::string dir = folder.string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  log::Technical("Dir = {}", dir);
  // If the folder cannot be entered, the body returns before the log or any task is started; in
  // service mode Execute still returns success.
  std::filesystem::current_path(dir, ec);
  if (ec) {
    log::Errorf("Could not chdir to {}: {}", dir, ec.message());
    return;
  }
  // Every later path of the agent is relative to this folder.
  const auto openLog = parts.openLog ? parts.openLog : log::OpenFile;
  // A log that cannot be opened is only reported; start-up goes on.
  if (Error err = openLog(std::string(kLogFile))) log::Errorf("Error redirecting log: {}", err);

  // Each empty part is skipped. The updater starts before the start delay (10 s by default), the
  // server and the watchdog after it.
  if (parts.updater) parts.tasks->Start(parts.updater);
  std::this_thread::sleep_for(parts.timing.startDelay);
  log::Technical("Starting CREST Server on {}", parts.serverAddress);
  if (parts.server) parts.tasks->Start(parts.server);
  log::Technical("Monitoring resource usage");
  if (parts.watchdog) parts.tasks->Start(parts.watchdog);

  // Returning leaves the started tasks running; they belong to parts.tasks, not to this call.
  while (std::optional<Operation> op = service.readingChannel().Pop()) {
    if (service.handleOperation(*op).second) return;
  }
}

// ---- the memory watchdog ----

bool memoryTooHigh(std::uint64_t bytes) { return bytes / 1048576 > kMemoryLimitMiB; }

void monitorResources(std::stop_token stop, const Timing& timing, const WatchdogParts& parts) {
  // Empty parts fall back to the process heap, the steady clock and the real log upload.
  const auto heapBytes = parts.heapBytes ? parts.heapBytes : platform::HeapBytesInUse;
  const auto now = parts.now ? parts.now : std::chrono::steady_clock::now;
  const auto sendLogs = parts.sendLogs ? parts.sendLogs : log::SendLogsLabel;

  // The user name is read once: an unreadable registry means nobody yet.
  std::string user;
  // A registry that cannot be read leaves the user empty. One that is read but does not decode
  // ends the task before its first period.
  if (auto bytes = platform::ReadWholeFile(parts.registryFile)) {
    auto registry = gincrest::DecodeFilesConfig(*bytes);
    if (!registry) {
      log::Technical("Could not read main config: {}", registry.error());
      return;
    }
    user = registry->Username;
  }
  // Only the account host is set on this config; it is what the log upload receives.
  conf::Config config;
  config.RestApiAddr = parts.accountHost;

  // Empty until the first report, so the first high sample is reported at once.
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  while (sleepFor(stop, timing.watchdogPeriod)) {
    const std::uint64_t bytes = heapBytes();
    // Whole MiB come from integer division: 400 MiB plus 1048575 bytes counts as 400, which is not
    // above the limit, while 401 MiB is.
    if (!memoryTooHigh(bytes)) continue;
    // The gap must be strictly exceeded. With a report at hour 1000, hour 1024 is skipped and hour
    // 1025 reports again.
    if (lastReport && now() - *lastReport <= timing.memoryReportGap) continue;
    log::Technical("Memory consumption is too high: {} MBytes", bytes / 1048576);
    (void)sendLogs(user, config, "[MEMORY]");
    lastReport = now();
  }
}

// ---- the program's own pieces ----

namespace {

// What the agent keeps for the life of the process.
struct Agent {
  // The task group, the control server and the back tunnel; the server and tunnel are filled in by
  // the server task.
  Tasks tasks;
  std::unique_ptr<gincrest::CRestServer> server;
  std::unique_ptr<backtunnel::Tunnel> tunnel;
};

// Each failure is logged and yields an empty string, with no certificates.
std::string serverTrustAnchors() {
  auto settings = conf::LoadInstallation();
  if (!settings) {
    log::Errorf("Could not load the installation settings: {}", settings.error());
    return "";
  }
  auto anchors = conf::ReadTrustAnchors(settings->ServerTrustAnchors);
  if (!anchors) {
    log::Errorf("Could not load the installation settings: {}", anchors.error());
    return "";
  }
  return *anchors;
}

// An empty string when the installation settings cannot be loaded.
std::string defaultAccountHost() {
  auto settings = conf::LoadInstallation();
  if (!settings) {
    log::Errorf("Could not load the installation settings: {}", settings.error());
    return "";
  }
  return settings->DefaultAccountHost;
}

}  // namespace

// The returned body captures the path and addresses by copy, so it can run later on any thread.
DaemonBody ProductionBody(std::string programPath, Addresses addresses) {
  return [programPath = std::move(programPath), addresses](ServiceWithChannel& service) {
    // Ended only by the end of the process, like the tasks it holds.
    Agent* agent = new Agent;
    singleclient::SetCrashHandler([](const conf::Config& config) { log::Recover(config); });

    DaemonParts parts;
    parts.programPath = programPath;
    // For the start-up log line only; the server gets the host and port separately.
    parts.serverAddress = fmt::format("{}:{}", addresses.apiHost, addresses.apiPort);
    parts.tasks = &agent->tasks;
    parts.updater = [](std::stop_token stop) { updater::updaterFn(stop); };
    // This task never looks at its stop token. Its server is stored in the Agent, so it stays
    // alive after the task returns.
    parts.server = [agent, addresses](std::stop_token) {
      gincrest::Options options;
      options.host = addresses.apiHost;
      options.port = addresses.apiPort;
      options.companionHost = addresses.companionHost;
      options.companionPort = addresses.companionPort;
      // The user folder is looked up from the server's registry each time the tunnel asks for it,
      // not once at set-up.
      options.startTunnel = [agent, addresses](gincrest::CRestServer& server) {
        backtunnel::Options tunnel;
        tunnel.localAPI = fmt::format("{}:{}", addresses.apiHost, addresses.apiPort);
        tunnel.connect.trustAnchorsPEM = serverTrustAnchors();
        agent->tunnel = backtunnel::setupTunnel(
            [&server] { return server.Registry().UserFolder(); }, std::move(tunnel));
      };
      // The server outlives its task: when listening fails the engines it
      // started go on without the API.
      agent->server = std::make_unique<gincrest::CRestServer>(std::move(options));
      // A server that fails to run ends the whole process with code 1 after flushing output,
      // without running destructors.
      if (Error fatal = agent->server->Run()) {
        log::Errorf("{}", fatal);
        std::fflush(nullptr);
        std::_Exit(1);
      }
    };
    // Uses default Timing, not the delays in parts.timing.
    parts.watchdog = [](std::stop_token stop) {
      WatchdogParts watchdog;
      watchdog.registryFile = fakedir::Join({gincrest::kBaseFolder, gincrest::kRegistryFileName});
      watchdog.accountHost = defaultAccountHost();
      monitorResources(stop, Timing{}, watchdog);
    };
    daemonBody(service, parts);
  };
}

// Runs whether or not an agent is listening. The wait happens after the request in both cases.
void ShutdownRequest(const std::string& host, int port, const Timing& timing) {
  log::Technical("Shutting down");
  httplib::Client client(host, port);
  // httplib takes whole seconds: the 5 s timeout gives 5, and a sub-second remainder would be
  // truncated.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kShutdownRequestTimeout);
  client.set_connection_timeout(seconds.count());
  client.set_read_timeout(seconds.count());
  (void)client.Post("/service/stop", "{}", "application/json");
  std::this_thread::sleep_for(timing.shutdownWait);
}

}  // namespace revozad::operation

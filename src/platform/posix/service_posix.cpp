#include "platform/posix/service_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/service.h"

extern char** environ;

namespace revozad::platform {
namespace posix {
namespace {

// Signal handlers only write one byte into this pipe; the dispatcher's
// control loop reads it. The pipe is made once and never closed, so a
// handler that is still running when a dispatcher ends never writes into a
// reused descriptor.
int controlPipe[2] = {-1, -1};
std::once_flag controlPipeOnce;
Error controlPipeError;
std::atomic<bool> dispatcherActive{false};

// Written by the service main's thread when Execute has returned.
constexpr unsigned char kServiceEnded = 0;

const int kControlSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onControlSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(controlPipe[1], &b, 1);
  errno = saved;
}

Error makeControlPipe() {
  std::call_once(controlPipeOnce, [] {
    if (::pipe2(controlPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      controlPipeError = Error::FromErrno(errno, "control pipe");
    }
  });
  return controlPipeError;
}

void drainControlPipe() {
  unsigned char buf[64];
  while (::read(controlPipe[0], buf, sizeof buf) > 0) {
  }
}

// Waits for the next byte of the control pipe.
unsigned char nextControlByte() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(controlPipe[0], &b, 1);
    if (n == 1) return b;
    pollfd p{controlPipe[0], POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool StartedByServiceManager() {
  const pid_t parent = ::getppid();
  if (parent == 1) return true;
  auto comm = ReadWholeFile("/proc/" + std::to_string(parent) + "/comm");
  return comm && trim(*comm) == "systemd";
}

Error ServeService(std::string_view name, ServiceHandler& handler, const StatusReported& reported) {
  if (Error err = makeControlPipe()) return err;
  if (dispatcherActive.exchange(true)) return Error::New("a service dispatcher is already running");
  drainControlPipe();

  struct sigaction action {};
  action.sa_handler = onControlSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous[std::size(kControlSignals)] = {};
  for (std::size_t i = 0; i < std::size(kControlSignals); ++i) {
    ::sigaction(kControlSignals[i], &action, &previous[i]);
  }

  std::mutex currentLock;
  ServiceStatus current{SERVICE_START_PENDING, 0, 0, 0, 0};  // guarded by currentLock

  Channel<ChangeRequest> requests(4);
  Channel<ServiceStatus> changes(1);
  std::thread statusThread([&] {
    while (std::optional<ServiceStatus> s = changes.Pop()) {
      {
        std::lock_guard lock(currentLock);
        current = *s;
      }
      if (reported) reported(*s);
    }
  });

  std::pair<bool, std::uint32_t> result{false, 0};
  std::thread serviceMain([&] {
    result = handler.Execute({std::string(name)}, requests, changes);
    const unsigned char b = kServiceEnded;
    (void)!::write(controlPipe[1], &b, 1);
  });

  // The control loop: each signal becomes one change request carrying the
  // status in force. A service that does not take its requests loses the
  // ones that do not fit rather than blocking the loop.
  for (unsigned char b = nextControlByte(); b != kServiceEnded; b = nextControlByte()) {
    ChangeRequest request;
    request.Cmd = b == SIGHUP ? SERVICE_CONTROL_INTERROGATE : SERVICE_CONTROL_STOP;
    {
      std::lock_guard lock(currentLock);
      request.CurrentStatus = current;
    }
    (void)requests.TryPush(request);
  }
  serviceMain.join();
  requests.Close();

  ServiceStatus stopped{SERVICE_STOPPED, 0, 0, 0, 0};
  // A service-specific code is the service's own; otherwise the exit code
  // is a system one. Both are reported as the exit code here.
  stopped.ExitCode = result.second;
  (void)changes.Push(stopped);
  changes.Close();
  statusThread.join();

  for (std::size_t i = 0; i < std::size(kControlSignals); ++i) {
    ::sigaction(kControlSignals[i], &previous[i], nullptr);
  }
  dispatcherActive = false;
  return {};
}

}  // namespace posix

Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler,
                           const StatusReported& reported) {
  if (!posix::StartedByServiceManager()) {
    return Error::New("the service process could not connect to the service manager");
  }
  return posix::ServeService(name, handler, reported);
}

namespace {

class SyslogSource : public EventSource {
 public:
  explicit SyslogSource(std::string_view name) : ident_(name) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~SyslogSource() override { ::closelog(); }

 private:
  std::string ident_;  // openlog keeps the pointer
};

}  // namespace

Result<std::unique_ptr<EventSource>> OpenEventSource(std::string_view name) {
  return std::make_unique<SyslogSource>(name);
}

ScriptCommand UpdateScriptCommand() { return {"/bin/sh", {"update_win.sh"}}; }

Result<int> RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return Unexpected(Error::FromErrno(rc, "spawn " + program));
  }
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The child starts with the default signal handling and an empty mask,
  // whatever the service host has installed.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return Unexpected(Error::FromErrno(rc, "spawn " + program));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait for " + program));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace revozad::platform

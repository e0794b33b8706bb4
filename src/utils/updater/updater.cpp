#include "utils/updater/updater.h"

#include <condition_variable>
#include <mutex>

#include "platform/service.h"

namespace revozad::updater {
namespace {

// Sleeps `d`; false when a stop was requested first.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

Error RunUpdater() {
  platform::ScriptCommand command = platform::UpdateScriptCommand();
  auto status = platform::RunAndWait(command.program, command.args);
  if (!status) return status.error();
  return {};
}

void updaterFn(std::stop_token stop, const Timing& timing, const std::function<Error()>& run) {
  if (!sleepFor(stop, timing.firstRunDelay)) return;
  do {
    (void)run();  // exit status, output and start failures alike wait for the next run
  } while (sleepFor(stop, timing.runPeriod));
}

}  // namespace revozad::updater

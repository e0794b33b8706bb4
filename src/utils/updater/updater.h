// The update script runner: some time after start, and then again a fixed
// while after each run has ended, the agent runs the update script found in
// its working folder and waits for it. Whatever the script does or fails to
// do is ignored: the next run is the retry.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "errors/errors.h"

namespace revozad::updater {

// The wait before the first run, and between the end of one run and the
// start of the next.
inline constexpr std::chrono::milliseconds kFirstRunDelay = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kRunPeriod = std::chrono::seconds(600);

struct Timing {
  std::chrono::milliseconds firstRunDelay = kFirstRunDelay;
  std::chrono::milliseconds runPeriod = kRunPeriod;
};

// Runs the update script once with the system's command interpreter and
// waits until it ends. An error only when it could not be started.
Error RunUpdater();

// The updater task: waits, then runs `run` (RunUpdater unless given) for
// ever with the period between runs. Production never stops it; a stop
// request ends it at the next wait.
void updaterFn(std::stop_token stop, const Timing& timing = {},
               const std::function<Error()>& run = RunUpdater);

}  // namespace revozad::updater

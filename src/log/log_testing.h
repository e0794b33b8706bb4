// Test hook: the log is process-wide, so tests put it back into its start
// state between cases. Not for production code.
#pragma once

namespace revozad::log::testing {

// Closes any log file and restores the start state: output on standard
// output, no cache, no file opened, line counter at zero.
void Reset();

}  // namespace revozad::log::testing

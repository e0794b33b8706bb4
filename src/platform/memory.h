// Giving memory back to the operating system.
#pragma once

namespace revozad::platform {

// Returns the heap's free pages to the system, so that a long-running
// process does not keep the peak of its last burst of work.
void ReleaseFreeMemory();

}  // namespace revozad::platform

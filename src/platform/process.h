// Facts about the running process that only the operating system knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace revozad::platform {

// Every thread with its name and id, and the stacks that can be captured
// safely (the calling thread's at least). Cut at `limit` bytes.
std::string StackDump(std::size_t limit);

// A compact text description of the heap of the process.
std::string HeapProfile();

// Bytes of heap currently allocated by the process.
std::uint64_t HeapBytesInUse();

// The operating-system version text.
std::string OsVersion();

// A write to a connection the peer has closed fails with an error instead of
// ending the process (POSIX raises a signal for it; Windows never does).
void IgnoreBrokenPipes();

}  // namespace revozad::platform

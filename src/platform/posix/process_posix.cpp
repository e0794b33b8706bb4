/*
 * Gathers diagnostics from /proc, glibc and uname. StackDump lists each thread's name and
 * scheduler state, with a symbolized backtrace only for the calling thread. HeapProfile and
 * HeapBytesInUse read mallinfo2 counters. IgnoreBrokenPipes makes a write to a closed pipe return
 * an error instead of ending the process.
 */
#include <dirent.h>
#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace revozad::platform {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadSmall(const std::string& path) {
  auto r = ReadWholeFile(path);
  // An unreadable file shows as "?" instead of failing the whole dump.
  return r ? Trim(*r) : std::string("?");
}

// Field 3 of /proc/<pid>/task/<tid>/stat: the scheduler state (R, S, D...).
std::string TaskState(const std::string& stat) {
  // The search starts at the last ')' because the command name may itself contain parentheses or
  // spaces. For example, "123 (a b) S ..." gives "S", the character after ") ".
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "?";
  return std::string(1, stat[close + 2]);
}

}  // namespace

std::string StackDump(std::size_t limit) {
  std::ostringstream out;
  long self = ::syscall(SYS_gettid);

  std::vector<long> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Skips "." and ".."; each other entry is a numeric thread id.
      if (e->d_name[0] != '.') tids.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end());

  out << "process " << ::getpid() << ", " << tids.size() << " threads\n";
  for (long tid : tids) {
    std::string base = "/proc/self/task/" + std::to_string(tid);
    out << "\nthread " << tid << " [" << ReadSmall(base + "/comm") << "] state "
        << TaskState(ReadSmall(base + "/stat"));
    if (tid == self) {
      out << " (caller):\n";
      void* frames[128];
      int n = ::backtrace(frames, 128);
      // backtrace_symbols returns a single allocated block, hence the single free. When it returns
      // nullptr, each frame prints as "?".
      char** symbols = ::backtrace_symbols(frames, n);
      for (int i = 0; i < n; ++i) {
        out << "  #" << i << " " << (symbols ? symbols[i] : "?") << "\n";
      }
      ::free(symbols);
    } else {
      // Another thread's stack cannot be walked safely from here without
      // stopping it; its name, id and state still show what it is doing.
      out << "\n";
    }
  }
  std::string text = out.str();
  // The cut is by byte count, so the last line may be partial.
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string HeapProfile() {
  struct mallinfo2 mi = ::mallinfo2();
  std::ostringstream out;
  // In use means ordinary allocated blocks plus mmapped ones, the same sum that HeapBytesInUse
  // returns.
  out << "heap in_use=" << (mi.uordblks + mi.hblkhd) << " arena=" << mi.arena
      << " free=" << mi.fordblks << " mmapped=" << mi.hblkhd << " mmap_chunks=" << mi.hblks
      << " free_chunks=" << mi.ordblks << " top_releasable=" << mi.keepcost << "\n";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test, so only lines starting with "Vm" or "Threads" are
    // copied.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Threads", 0) == 0) out << line << "\n";
  }
  return out.str();
}

std::uint64_t HeapBytesInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::string OsVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace revozad::platform

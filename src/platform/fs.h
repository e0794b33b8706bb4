// Reading, examining and listing local files, and the machine's drive roots.
// utils/fs rewrites paths and sorts listings; this header is the system call
// underneath. Paths are UTF-8 and reach the system as given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace revozad::platform {

// How the system spells paths: which volume names exist and whether the
// long-path form applies.
enum class PathStyle { kWindows, kPosix };

PathStyle NativePathStyle();

// Kinds of entry beside regular files and folders.
enum FileMode : std::uint32_t {
  kModeDir = 1u << 0,
  kModeSymlink = 1u << 1,  // a symbolic link or reparse point
  kModeDevice = 1u << 2,   // a block device
  kModeCharDevice = 1u << 3,
  kModeNamedPipe = 1u << 4,
  kModeSocket = 1u << 5,
};

// One file or folder entry as the system's status call reports it, without
// following a final symbolic link.
struct FileStat {
  std::string name;  // the base name
  std::int64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> modTime{};
  bool isDir = false;
  std::uint32_t mode = 0;  // FileMode bits

  bool IsSymlink() const { return (mode & kModeSymlink) != 0; }
  // Neither a folder nor a link, device, pipe or socket.
  bool IsRegular() const { return mode == 0; }
};

// A file open for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to buffer.size() bytes; 0 means the end of the file.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Later reads fail; closing twice is harmless.
  virtual Error Close() = 0;
};

// Opens for reading with the widest sharing the system has, so that other
// programs' handles are disturbed as little as possible. A folder opens too
// (reading it then fails). On POSIX a path inside a live snapshot is served
// from the snapshot's point-in-time copy.
Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path);

// The status of `path` itself (links are not followed). `name` is left empty:
// the caller knows the name it asked for.
Result<FileStat> Lstat(const std::string& path);

// The entries of a folder in the system's order, without "." and "..".
Result<std::vector<FileStat>> ListFolder(const std::string& path);

// The roots of the machine's fixed local disks, in the system's order;
// nullopt when the system cannot tell.
std::optional<std::vector<std::string>> DriveRoots();

}  // namespace revozad::platform

/*
 * Implements reading, status and listing on POSIX. OpenForReading first lets the snapshot store
 * prepare the path, then opens without blocking on pipes. Lstat and ListFolder both pass struct
 * stat through fromStat, which maps the file type to FileMode bits. DriveRoots reads the mount
 * table and keeps the mounts whose point is a folder and whose source is not a removable block
 * device.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/fs.h"
#include "platform/posix/snapshot_store.h"

namespace revozad::platform {
namespace {

class PosixReadableFile final : public ReadableFile {
 public:
  // Unlike PosixFile, this class always owns its descriptor and closes it in Close or in the
  // destructor.
  PosixReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { (void)Close(); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (fd_ < 0) return Unexpected(Error::FromErrno(EBADF, "read " + path_));
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      // A result of 0 is passed on as the end of the file; only EINTR is retried.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "read " + path_));
    }
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::FromErrno(errno, "close " + path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

FileStat fromStat(const struct stat& st) {
  FileStat out;
  out.size = st.st_size;
  // Seconds and nanoseconds are added together to keep sub-second precision: tv_sec 12 and tv_nsec
  // 500 give 12 s + 500 ns.
  out.modTime = std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      out.mode = kModeDir;
      break;
    case S_IFLNK:
      out.mode = kModeSymlink;
      break;
    case S_IFBLK:
      out.mode = kModeDevice;
      break;
    case S_IFCHR:
      // A character device carries both bits, so a test for kModeDevice alone matches it as well.
      out.mode = kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      out.mode = kModeNamedPipe;
      break;
    case S_IFSOCK:
      out.mode = kModeSocket;
      break;
    // Regular files leave mode at 0, which is the value IsRegular checks for.
    default:
      break;
  }
  out.isDir = (out.mode & kModeDir) != 0;
  return out;
}

// A USB stick or card reader is not a fixed drive. The flag sits on the
// whole disk, so a partition asks its parent.
bool isRemovable(const std::string& source) {
  struct stat st {};
  // A source that cannot be stat'ed, or is not a block device, counts as fixed.
  if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  // sysfs names each block device by major:minor. For a partition the flag sits in the parent
  // disk's folder, hence the second path.
  std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                    std::to_string(minor(st.st_rdev));
  for (const char* file : {"/removable", "/../removable"}) {
    if (auto flag = ReadWholeFile(dev + file)) return flag->starts_with("1");
  }
  return false;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

PathStyle NativePathStyle() { return PathStyle::kPosix; }

Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) {
  if (Error err = posix::PrepareSnapshotPath(path)) return Unexpected(err);
  // Non-blocking, so that a named pipe without a writer cannot hang the
  // open; reads block again afterwards.
  int fd;
  do {
    // O_NOCTTY keeps a terminal path from becoming the process's controlling terminal.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open " + path));
  int flags = ::fcntl(fd, F_GETFL);
  // If the blocking mode cannot be restored, the descriptor is closed so that it does not leak.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Error err = Error::FromErrno(errno, "fcntl " + path);
    ::close(fd);
    return Unexpected(err);
  }
  return std::make_unique<PosixReadableFile>(fd, path);
}

Result<FileStat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(Error::FromErrno(errno, "lstat " + path));
  return fromStat(st);
}

Result<std::vector<FileStat>> ListFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Unexpected(Error::FromErrno(errno, "open " + path));
  std::vector<FileStat> entries;
  Error err;
  for (;;) {
    // readdir returns nullptr both at the end and on an error, so errno is zeroed first to tell
    // the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) err = Error::FromErrno(errno, "readdirent " + path);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Stats each entry relative to the open folder without following links, as Lstat would.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      err = Error::FromErrno(errno, "lstat " + path + "/" + name);
      break;
    }
    FileStat stat = fromStat(st);
    stat.name = std::move(name);
    entries.push_back(std::move(stat));
  }
  ::closedir(dir);
  // An error discards any entries gathered so far.
  if (err) return Unexpected(err);
  return entries;
}

std::optional<std::vector<std::string>> DriveRoots() {
  auto text = ReadWholeFile("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  return posix::LocalDiskRoots(*text, [](const posix::Mount& m) {
    return isFolder(m.mountPoint) && !isRemovable(m.source);
  });
}

}  // namespace revozad::platform

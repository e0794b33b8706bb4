/*
 * Implements the writable-file helpers on raw descriptors. OpenWritable turns OpenOptions into
 * open flags and wraps the descriptor in PosixFile, whose writes loop until every byte is out.
 * ReplaceFile renames the file and then fsyncs the target's folder through SyncDir, so that the
 * rename itself lasts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace revozad::platform {
namespace {

class PosixFile final : public WritableFile {
 public:
  // owned is false only for standard output, whose descriptor Close leaves open.
  PosixFile(int fd, std::string path, bool owned)
      : fd_(fd), path_(std::move(path)), owned_(owned) {}
  ~PosixFile() override { (void)Close(); }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return Error::FromErrno(EBADF, "write " + path_);
    // write may accept fewer bytes than asked. The loop carries on from the remainder, and EINTR
    // retries without losing data.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "write " + path_);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Error Sync() override {
    if (fd_ < 0) return Error::FromErrno(EBADF, "sync " + path_);
    if (::fsync(fd_) != 0) return Error::FromErrno(errno, "sync " + path_);
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // fd_ is cleared before close, so a second Close or the destructor returns at once, even when
    // close failed.
    fd_ = -1;
    if (owned_ && ::close(fd) != 0) return Error::FromErrno(errno, "close " + path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
  bool owned_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path, OpenOptions options) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // Without append an existing file is emptied on open; the two modes never combine.
  flags |= options.append ? O_APPEND : O_TRUNC;
  if (options.sync_writes) flags |= O_SYNC;
  // The umask can still narrow these bits, but 0600 never grants anything beyond the owner.
  mode_t mode = options.owner_only ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open " + path));
  return std::make_unique<PosixFile>(fd, path, true);
}

std::unique_ptr<WritableFile> StandardOutput() {
  return std::make_unique<PosixFile>(STDOUT_FILENO, "standard output", false);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno(errno, "read " + path);
      ::close(fd);
      return Unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + from + " " + to);
  }
  auto slash = to.rfind('/');
  // The folder is the text before the last slash: "a/b" syncs "a", "/b" syncs "/", and a bare "b"
  // syncs the current folder.
  return SyncDir(slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash)));
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + dir);
  Error err;
  // The descriptor is closed even when fsync fails, and the fsync error is the one returned.
  if (::fsync(fd) != 0) err = Error::FromErrno(errno, "sync " + dir);
  ::close(fd);
  return err;
}

}  // namespace revozad::platform

/*
 * Implements OpenReadOnly on a raw descriptor. The open retries on EINTR, and Read passes on a
 * single read call's count, with 0 at the end of the file. Size calls fstat on the open
 * descriptor, so it gives the file's length at the moment of the call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/readonly_file.h"

namespace revozad::platform {
namespace {

class PosixReadOnlyFile final : public ReadOnlyFile {
 public:
  PosixReadOnlyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The object owns the descriptor for its whole life and has no separate close.
  ~PosixReadOnlyFile() override { ::close(fd_); }

  Result<std::size_t> Read(std::span<char> out) override {
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "read " + path_));
    }
  }

  Result<std::uint64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Unexpected(Error::FromErrno(errno, "stat " + path_));
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Error::FromErrno(errno, "open " + path));
  return std::make_unique<PosixReadOnlyFile>(fd, path);
}

}  // namespace revozad::platform

/*
 * Keeps a process-wide registry of snapshot folders, each tied to the volume it stands for, and
 * fills a folder lazily: PrepareSnapshotPath maps a path under a live snapshot to the same
 * relative path on the volume and copies that file or folder in the first time it is asked for.
 * CopyPointInTime does the copy, by reflink clone when it can, otherwise by plain passes repeated
 * until the source's size and modification time hold still. RemoveSnapshot takes a snapshot out of
 * the registry and then deletes its folder under the snapshot's own lock, so it cannot interleave
 * with a copy. The mount-info helpers stand apart and only parse and filter text.
 */
#include "platform/posix/snapshot_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace revozad::platform::posix {
namespace {

// Shared through shared_ptr by the registry and by any PrepareSnapshotPath call that found it, so
// it outlives removal from the map while a copy still holds it. volume is kept without trailing
// slashes, and empty for the root.
struct Snapshot {
  std::string volume;
  std::mutex mu;         // serialises the copies made inside this snapshot
  bool removed = false;  // guarded by mu
};

// Maps each live snapshot folder path to its snapshot; mu is held only for lookups and edits,
// never during a copy.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Snapshot>> live;  // by device path; guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: snapshots may end during exit
  return *r;
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Two stats count as the same version of a file when the size and the modification time, to the
// nanosecond, all match.
bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// One pass of a plain copy from the start of `in` to the start of `out`.
Error copyOnce(int in, int out, const std::string& source, const std::string& target) {
  // Truncating first lets a retry pass start from an empty target, so nothing from an earlier,
  // longer pass remains.
  if (::ftruncate(out, 0) != 0) return Error::FromErrno(errno, "truncate " + target);
  // A 1 MiB buffer; pread and pwrite at explicit offsets leave both descriptors' file positions
  // unused.
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(in, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + source);
    }
    // A zero-byte read marks end of file and ends the copy with success; an empty source leaves an
    // empty target.
    if (n == 0) return {};
    // A short write is resumed where it stopped until all n bytes of this read are written.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), offset + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, "write " + target);
      }
      done += w;
    }
    offset += n;
  }
}

// Creates device/elements[0], then device/elements[0]/elements[1], and so on for the first count
// elements: with {"a","b","c"} and count 2 it makes device/a and device/a/b. An existing folder
// (EEXIST) is accepted, so repeats are harmless; count 0 makes nothing.
Error makeFolders(const std::string& device, const std::vector<std::string>& elements,
                  std::size_t count) {
  std::string path = device;
  for (std::size_t i = 0; i < count; ++i) {
    path += "/" + elements[i];
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "mkdir " + path);
    }
  }
  return {};
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Mount fields spell space, tab, newline and backslash as \ooo.
std::string decodeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, for example \040 gives 0*64 +
    // 4*8 + 0 = 32, a space; any other backslash is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Splits on spaces only; runs of spaces collapse and no field is empty, so " a  b " gives
// {"a","b"}. The views point into line, which must outlive the result.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    auto end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

}  // namespace

Result<std::string> CreateSnapshot(const std::string& volume) {
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder with
  // owner-only access; that path becomes the snapshot's device path and its registry key.
  std::string pattern = std::string(kSnapshotStoreRoot) + "/revozad-vss-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Unexpected(Error::FromErrno(errno, "mkdtemp " + pattern));
  }
  auto snap = std::make_shared<Snapshot>();
  snap->volume = volume;
  while (snap->volume.size() > 1 && snap->volume.back() == '/') snap->volume.pop_back();
  // Trailing slashes are stripped ("/data//" becomes "/data") and the root becomes empty, so
  // joining "/" and an element later gives "/etc" rather than "//etc".
  if (snap->volume == "/") snap->volume.clear();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.live[pattern] = std::move(snap);
  return pattern;
}

// An unknown device, including one already removed, is ignored, so a second call does nothing.
void RemoveSnapshot(const std::string& device) {
  std::shared_ptr<Snapshot> snap;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.live.find(device);
    if (it == r.live.end()) return;
    snap = std::move(it->second);
    r.live.erase(it);
  }
  // The snapshot leaves the registry first, so no new PrepareSnapshotPath can find it; taking mu
  // then waits for a copy already running, and removed makes a caller that found the snapshot
  // earlier but locks later fail with ENOENT.
  std::lock_guard lock(snap->mu);  // waits for a copy in progress
  snap->removed = true;
  // Errors from deleting the folder are dropped into ec.
  std::error_code ec;
  std::filesystem::remove_all(device, ec);
}

Error PrepareSnapshotPath(const std::string& path) {
  std::shared_ptr<Snapshot> snap;
  std::string device;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Matches whole path elements only: "/tmp/revozad-vss-abc" covers itself and
    // "/tmp/revozad-vss-abc/x" but not "/tmp/revozad-vss-abcd".
    for (const auto& [d, s] : r.live) {
      if (path.compare(0, d.size(), d) == 0 && (path.size() == d.size() || path[d.size()] == '/')) {
        snap = s;
        device = d;
        break;
      }
    }
  }
  // A path outside every snapshot succeeds untouched.
  if (!snap) return {};

  std::vector<std::string> elements;
  std::string_view rest = std::string_view(path).substr(device.size());
  // Empty and "." elements are dropped, so "/x//./y" gives {"x","y"}; any ".." fails the whole
  // path with EACCES before anything is copied.
  for (std::size_t pos = 0; pos < rest.size();) {
    auto end = rest.find('/', pos);
    if (end == std::string_view::npos) end = rest.size();
    auto element = rest.substr(pos, end - pos);
    if (element == "..") return Error::FromErrno(EACCES, "open " + path);
    if (!element.empty() && element != ".") elements.emplace_back(element);
    pos = end + 1;
  }
  if (elements.empty()) return {};  // the snapshot's own folder

  // Held for the whole copy, so copies within one snapshot run one at a time while other snapshots
  // proceed.
  std::lock_guard lock(snap->mu);
  if (snap->removed) return Error::FromErrno(ENOENT, "open " + path);
  std::string source = snap->volume;
  std::string copy = device;
  for (const auto& e : elements) {
    source += "/" + e;
    copy += "/" + e;
  }
  struct stat st {};
  // lstat, so any existing entry, even a link or a folder, counts as already copied and later
  // opens reuse the first copy.
  if (::lstat(copy.c_str(), &st) == 0) return {};  // copied by an earlier open
  // stat follows links, so a link on the volume is copied as its target; a missing source gives
  // the errno an open would.
  if (::stat(source.c_str(), &st) != 0) return Error::FromErrno(errno, "open " + path);
  // Parent folders come first; a folder path also creates itself, empty, without copying its
  // contents.
  if (Error err = makeFolders(device, elements, elements.size() - 1)) return err;
  if (S_ISDIR(st.st_mode)) return makeFolders(device, elements, elements.size());
  if (!S_ISREG(st.st_mode)) {
    return Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                           "open " + path + ": only files and folders are kept in a snapshot");
  }
  return CopyPointInTime(source, copy);
}

Error CopyPointInTime(const std::string& source, const std::string& target,
                      const std::function<void()>& afterPass) {
  // O_NONBLOCK keeps the open from waiting should the source be a FIFO; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return Error::FromErrno(errno, "open " + source);
  // O_EXCL fails on an existing target, which is then left in place because fail is not used on
  // this path.
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    Error err = Error::FromErrno(errno, "create " + target);
    closeQuietly(in);
    return err;
  }
  // Every failure after the target exists closes both descriptors and unlinks target, so no
  // partial copy remains.
  auto fail = [&](Error err) {
    closeQuietly(in);
    closeQuietly(out);
    ::unlink(target.c_str());
    return err;
  };

  // A clone shares the source's blocks as they are at this instant.
  if (::ioctl(out, FICLONE, in) == 0) {
    closeQuietly(in);
    if (::close(out) != 0) return fail(Error::FromErrno(errno, "close " + target));
    return {};
  }

  struct stat before {};
  if (::fstat(in, &before) != 0) return fail(Error::FromErrno(errno, "stat " + source));
  // The store may be a memory file system: refuse a copy that cannot fit
  // rather than fill it.
  struct statvfs space {};
  // When fstatvfs fails the check is skipped. A 10 MiB file against 2000 free blocks of 4096 bytes
  // (8,192,000 bytes) is refused with ENOSPC.
  if (::fstatvfs(out, &space) == 0 &&
      static_cast<unsigned long long>(before.st_size) >
          static_cast<unsigned long long>(space.f_bavail) * space.f_frsize) {
    return fail(Error::FromErrno(ENOSPC, "copy " + source + " into a snapshot"));
  }
  // Each pass is checked against the stat taken before it, and a change makes the new stat the
  // baseline. With three attempts, a file changing during the first two passes but not the third
  // succeeds; one changing during all three fails as busy.
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    if (Error err = copyOnce(in, out, source, target)) return fail(err);
    if (afterPass) afterPass();
    struct stat after {};
    if (::fstat(in, &after) != 0) return fail(Error::FromErrno(errno, "stat " + source));
    if (sameVersion(before, after)) {
      closeQuietly(in);
      // out is set to -1 before closing so that a failed close reaching fail does not close the
      // same number twice.
      int fd = out;
      out = -1;
      if (::close(fd) != 0) return fail(Error::FromErrno(errno, "close " + target));
      return {};
    }
    before = after;
  }
  return fail(Error::FromCode(std::make_error_code(std::errc::device_or_resource_busy),
                              "copy " + source + ": the file kept changing while it was copied"));
}

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos then consumes the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto fields = splitFields(line);
    // Needs six fields before the "-" separator (the mount point is the fifth) and two after it,
    // type then source; lines that do not fit are skipped.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3 ||
        dash - fields.begin() < 6) {
      continue;
    }
    mounts.push_back(Mount{decodeMountField(fields[4]), decodeMountField(*(dash + 1)),
                           decodeMountField(*(dash + 2))});
  }
  return mounts;
}

// Exact, case-sensitive match against a fixed list; anything else, network and memory file systems
// included, gives false.
bool IsLocalDiskType(std::string_view fsType) {
  static constexpr std::string_view kDiskTypes[] = {
      "ext2",   "ext3", "ext4",  "xfs",     "btrfs", "f2fs",  "jfs", "reiserfs", "zfs", "bcachefs",
      "nilfs2", "ntfs", "ntfs3", "fuseblk", "vfat",  "exfat", "hfs", "hfsplus",  "ufs", "minix"};
  return std::find(std::begin(kDiskTypes), std::end(kDiskTypes), fsType) != std::end(kDiskTypes);
}

std::vector<std::string> LocalDiskRoots(std::string_view mountInfo,
                                        const std::function<bool(const Mount&)>& keep) {
  std::vector<std::string> roots;
  for (const auto& m : ParseMountInfo(mountInfo)) {
    if (!IsLocalDiskType(m.fsType)) continue;
    // An empty keep accepts every local disk mount.
    if (keep && !keep(m)) continue;
    roots.push_back(m.mountPoint);
  }
  // Sorting then unique drops repeats, such as one mount point listed twice; the order is
  // std::string comparison, byte by byte.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

}  // namespace revozad::platform::posix

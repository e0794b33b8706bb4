/*
 * Implements the file layer over the platform calls. Each public call turns the caller's path into
 * the native name (the long-path form under Windows path style, unchanged otherwise) before it
 * reaches the system. Results then get their caller-facing details back: Stat's base name from the
 * caller's path, and ReadDir's byte order. Path helpers split a path into its volume and the rest
 * and clean a Windows path lexically, so OpenVss can rebuild the path inside a snapshot. OpenVss
 * runs initialize, discovery, pre-backup and property lookup in that order and stops at the first
 * failure. It then opens the file inside the snapshot and hands the components to the caller, who
 * ends the snapshot with CloseVss.
 */
#include "utils/fs/fs.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "log/log.h"
#include "utils/fakedir/fakedir.h"

namespace revozad::fs {
namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

std::string backslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The length of the volume name that starts `path`: "C:" for a drive, or
// "\\server\share" for a network path (either separator); 0 when none.
std::size_t windowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // A network volume needs at least two separators, a server character, a separator and a share
  // character. For "\\server\share\a", the server runs to position 8 and the share from 9 to 14,
  // so the length is 14, covering "\\server\share".
  if (path.size() < 5 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1]) ||
      isWindowsSeparator(path[2])) {
    return 0;
  }
  std::size_t serverEnd = 2;
  while (serverEnd < path.size() && !isWindowsSeparator(path[serverEnd])) ++serverEnd;
  std::size_t shareStart = serverEnd + 1;
  // An empty share name, as in "\\server\" or "\\server\\x", means there is no volume.
  if (shareStart >= path.size() || isWindowsSeparator(path[shareStart])) return 0;
  std::size_t shareEnd = shareStart;
  while (shareEnd < path.size() && !isWindowsSeparator(path[shareEnd])) ++shareEnd;
  return shareEnd;
}

// Lexical clean in Windows syntax: the volume name kept, "/" turned into "\",
// repeated separators collapsed, "." dropped and ".." resolved.
std::string windowsClean(std::string_view path) {
  std::size_t volumeLength = windowsVolumeLength(path);
  std::string volume = backslashes(path.substr(0, volumeLength));
  std::string_view rest = path.substr(volumeLength);
  bool rooted = !rest.empty() && isWindowsSeparator(rest[0]);
  std::vector<std::string_view> elements;
  // Using <= lets the text after the last separator form one final element. A trailing separator
  // yields an empty element, which is skipped.
  for (std::size_t pos = 0; pos <= rest.size();) {
    std::size_t end = pos;
    while (end < rest.size() && !isWindowsSeparator(rest[end])) ++end;
    std::string_view element = rest.substr(pos, end - pos);
    // ".." removes the previous real element. At the root it is dropped, since nothing lies above.
    // In a relative path with nothing to remove it is kept: "a/../../b" becomes "..\b".
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    pos = end + 1;
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '\\';
    out += elements[i];
  }
  // A relative path that cleans away to nothing becomes ".".
  if (!rooted && elements.empty()) out += '.';
  return out;
}

std::string nativeName(const std::string& path) {
  return platform::NativePathStyle() == PathStyle::kWindows ? getMappedName(path) : path;
}

// The last element of `path`, as the system's status call names an entry.
std::string baseName(std::string_view path) {
  // Under Windows style the volume is removed first, so "C:\" gives "\" rather than "C:". Trailing
  // separators are dropped, so "sub/" gives "sub".
  bool windows = platform::NativePathStyle() == PathStyle::kWindows;
  auto isSeparator = [&](char c) { return c == '/' || (windows && c == '\\'); };
  if (windows) path.remove_prefix(windowsVolumeLength(path));
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return windows ? "\\" : "/";
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return std::string(path.substr(start));
}

// The lowest open: an empty name is "file not found", as the system says.
Result<std::unique_ptr<platform::ReadableFile>> getFileHandler(const std::string& name) {
  // The empty name never reaches the platform open. Callers get ENOENT, which reports as
  // not-exist.
  if (name.empty()) return Unexpected(Error::FromErrno(ENOENT, "open"));
  return platform::OpenForReading(name);
}

}  // namespace

const Error& ErrEOF() {
  // Built once on first use; every call returns the same object.
  static const Error err = Error::New("EOF");
  return err;
}

Result<std::size_t> File::Read(std::span<char> buffer) {
  // A zero-length read returns 0 at once, so that empty result is not taken for the end of the
  // file.
  if (buffer.empty()) return 0;
  auto n = file_->Read(buffer);
  if (!n) return n;
  // A platform read of 0 bytes into a non-empty buffer means the end, reported as ErrEOF.
  if (*n == 0) return Unexpected(ErrEOF());
  return n;
}

Error File::Close() { return file_->Close(); }

std::string getMappedName(std::string_view path) {
  // A path already starting with two backslashes (network or long-path form) only gets its
  // separators turned. "//server/share" does not qualify and gets the prefix.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return backslashes(path);
  return "\\\\?\\" + backslashes(path);
}

VolumeSplit splitVolume(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) {
    // A relative POSIX path has no volume: the whole path is the rest. "/home/u/f.txt" gives "/"
    // and "home/u/f.txt".
    if (path.empty() || path[0] != '/') return {"", std::string(path)};
    return {"/", std::string(path.substr(1))};
  }
  std::size_t length = windowsVolumeLength(path);
  std::string_view rest = path.substr(length);
  // Only one separator after the volume is removed. Any "/" left in the rest is turned later by
  // windowsClean in snapshotPath. With no volume, the result is "\" alone.
  if (!rest.empty() && isWindowsSeparator(rest[0])) rest.remove_prefix(1);
  return {backslashes(path.substr(0, length)) + "\\", std::string(rest)};
}

std::string snapshotPath(std::string_view prefix, std::string_view rest, PathStyle style) {
  if (style == PathStyle::kPosix) return fakedir::Join({prefix, rest});
  // An empty rest cleans the prefix alone, so "C:" maps to the device path itself, with no
  // trailing separator.
  if (rest.empty()) return windowsClean(prefix);
  return windowsClean(std::string(prefix) + "\\" + std::string(rest));
}

Result<std::unique_ptr<File>> Open(const std::string& path) {
  // The log line and the File's name use the caller's path, not the native one.
  auto handle = getFileHandler(nativeName(path));
  if (!handle) {
    log::Technical("Error opening file {} for reading: {}", path, handle.error());
    return Unexpected(handle.error());
  }
  return std::make_unique<File>(path, std::move(*handle));
}

Result<FileStat> Stat(const std::string& path) {
  // Lstat reports a link as itself. The name is rebuilt from the caller's path because the native
  // one may carry the long-path prefix.
  auto stat = platform::Lstat(nativeName(path));
  if (!stat) return stat;
  stat->name = baseName(path);
  return stat;
}

Result<std::vector<FileStat>> ReadDir(const std::string& path) {
  auto entries = platform::ListFolder(nativeName(path));
  if (!entries) return entries;
  // std::string compares bytes as unsigned, so uppercase sorts before "_", which sorts before
  // lowercase, and non-ASCII names come last.
  std::sort(entries->begin(), entries->end(),
            [](const FileStat& a, const FileStat& b) { return a.name < b.name; });
  return entries;
}

VssFile OpenVss(const std::string& path, const vss::Options& options, PathStyle style) {
  // Every field starts empty. A failure sets err, plus snapshotPath once that is known.
  VssFile out;
  VolumeSplit split = splitVolume(path, style);

  // Whatever this made is released when `components` goes, unless it is
  // handed to the caller.
  auto components = vss::Initialize(options);
  if (!components) {
    log::Errorf("Could not initialize {}", components.error());
    out.err = components.error();
    return out;
  }
  log::Technical("Discovering {}", split.volume);
  auto snapshotId = (*components)->Discovery(split.volume);
  if (!snapshotId) {
    log::Errorf("Could not discover {}", snapshotId.error());
    out.err = snapshotId.error();
    return out;
  }
  if (Error err = (*components)->PreBackup(vss::kInfinite)) {
    log::Errorf("Could not pre-backup {}", err);
    out.err = err;
    return out;
  }
  auto props = (*components)->GetProps(*snapshotId);
  if (!props) {
    log::Errorf("Could not get properties {}", props.error());
    out.err = props.error();
    return out;
  }

  // snapshotPath is set before the open, so a failed open still reports the path it tried.
  out.snapshotPath = snapshotPath(vss::GetPrefix(*props), split.rest, style);
  auto file = Open(out.snapshotPath);
  // The caller gets no components on failure, so the backup is closed and terminated here, and
  // their errors are dropped. Open has already logged the failure.
  if (!file) {
    (void)(*components)->CloseBackup(*props, vss::kInfinite);
    (void)(*components)->Terminate();
    out.err = file.error();
    return out;
  }
  // Ownership of the file and the components passes to the caller only on this path.
  out.file = std::move(*file);
  out.components = std::move(*components);
  out.props = *props;
  return out;
}

Error CloseVss(vss::IVssBackupComponents& components, vss::VSS_SNAPSHOT_PROP& props) {
  log::Technical("Closing VSS");
  // CloseBackup must succeed before Terminate is tried. The first failure is returned, and what
  // remains is released when the caller destroys the components.
  if (Error err = components.CloseBackup(props, vss::kInfinite)) {
    log::Errorf("Could not CloseBackup {}", err);
    return err;
  }
  if (Error err = components.Terminate()) {
    log::Errorf("Could not Terminate {}", err);
    return err;
  }
  return {};
}

std::optional<std::vector<std::string>> GetRoots() { return platform::DriveRoots(); }

}  // namespace revozad::fs

// The only way the engine and the control API look at local files: paths are
// rewritten for the system (the long-path form on Windows), files are opened
// with the widest sharing and, when that is not enough, read from a volume
// snapshot taken on demand; the machine's fixed drives are listed for the
// folder browser. The layer keeps no state: a snapshot belongs to the caller.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "platform/fs.h"
#include "utils/vss/vss.h"

namespace revozad::fs {

using platform::FileStat;
using platform::PathStyle;

// What Read returns at the end of the file.
const Error& ErrEOF();

// A file open for reading, named with the path the caller gave.
class File {
 public:
  File(std::string name, std::unique_ptr<platform::ReadableFile> file)
      : name_(std::move(name)), file_(std::move(file)) {}

  const std::string& Name() const { return name_; }
  // Reads up to buffer.size() bytes; ErrEOF when the end was reached before
  // any byte (and buffer is not empty).
  Result<std::size_t> Read(std::span<char> buffer);
  // Later reads fail; closing twice is harmless. Also done when the File goes.
  Error Close();

 private:
  std::string name_;
  std::unique_ptr<platform::ReadableFile> file_;
};

// Opens `path` for reading. On failure logs "Error opening file <path> for
// reading: <error>" and returns the system's error.
Result<std::unique_ptr<File>> Open(const std::string& path);

// The status of `path` itself; a link is reported as a link.
Result<FileStat> Stat(const std::string& path);

// The entries of a folder sorted by name (byte order), without "." and "..".
Result<std::vector<FileStat>> ReadDir(const std::string& path);

// A file opened inside a volume snapshot. On success `file`, `components` and
// `props` are set and the snapshot must be given back to CloseVss after
// reading. On failure `err` is set, nothing is left to close (the layer has
// released what it made) and `snapshotPath` is the path inside the snapshot
// when it was known.
struct VssFile {
  std::unique_ptr<File> file;
  std::string snapshotPath;
  std::unique_ptr<vss::IVssBackupComponents> components;
  vss::VSS_SNAPSHOT_PROP props{};
  Error err;
};

// Takes a snapshot of the volume that holds `path` and opens the file in it.
// All calls on the snapshot, up to CloseVss, must come from this thread.
[[nodiscard]] VssFile OpenVss(const std::string& path, const vss::Options& options = {},
                              PathStyle style = platform::NativePathStyle());

// Completes and discards a snapshot made by OpenVss. The caller closes the
// file itself. If this fails, destroying `components` still releases it.
Error CloseVss(vss::IVssBackupComponents& components, vss::VSS_SNAPSHOT_PROP& props);

// The roots of the fixed drives ("C:\", or the mount points of local disk file
// systems on POSIX); nullopt when the system cannot tell.
std::optional<std::vector<std::string>> GetRoots();

// --- path rewriting, exposed for tests ---

// The Windows long-path form: "/" becomes "\" and, unless the path starts
// with two backslashes, "\\?\" goes in front.
std::string getMappedName(std::string_view path);

// The volume a snapshot of `path` is taken of ("C:\", "\\server\share\", "/"
// on POSIX) and the rest of the path after that volume's name and one
// separator. A path without a volume gives "\" (Windows) or "" (POSIX).
struct VolumeSplit {
  std::string volume;
  std::string rest;
};
VolumeSplit splitVolume(std::string_view path, PathStyle style);

// The path of `rest` inside the snapshot whose device path is `prefix`,
// joined and cleaned lexically in the style's syntax.
std::string snapshotPath(std::string_view prefix, std::string_view rest, PathStyle style);

}  // namespace revozad::fs

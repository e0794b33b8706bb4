// The POSIX stand-in for shadow copies and fixed drives; internal to the
// platform layer (and its tests).
//
// A snapshot is a private folder whose path is the snapshot's device path.
// What is opened under it, <device>/<rest>, is served from a point-in-time
// copy of <volume>/<rest>, made when it is first opened and kept for the
// snapshot's life; the folder goes when the snapshot is released.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace revozad::platform::posix {

// Where snapshot folders are made.
inline constexpr const char* kSnapshotStoreRoot = "/tmp";
// A plain copy is retried this often while the source keeps changing under it.
inline constexpr int kCopyAttempts = 3;

// Makes an empty snapshot folder standing for `volume` (an absolute folder)
// and returns its path.
Result<std::string> CreateSnapshot(const std::string& volume);

// Forgets the snapshot and deletes its folder with every copy in it.
void RemoveSnapshot(const std::string& device);

// When `path` lies inside a live snapshot, makes sure the copy it names
// exists. Other paths are left alone. Fails as opening the source would, and
// refuses ".." elements, which would lead out of the snapshot.
Error PrepareSnapshotPath(const std::string& path);

// Copies `source` to the new file `target` as it was at one moment: a reflink
// clone where the file system supports it, otherwise a plain copy, repeated
// while the source's modification time or size moved during it. Nothing is
// left at `target` on failure. `afterPass` runs after each plain copy pass
// (a test hook).
Error CopyPointInTime(const std::string& source, const std::string& target,
                      const std::function<void()>& afterPass = {});

struct Mount {
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// The mounts listed in /proc/self/mountinfo text, escapes decoded.
std::vector<Mount> ParseMountInfo(std::string_view text);

// File systems that live on a local disk (not network, memory or pseudo).
bool IsLocalDiskType(std::string_view fsType);

// The mount points of local disk file systems that `keep` accepts, each once,
// sorted by bytes.
std::vector<std::string> LocalDiskRoots(std::string_view mountInfo,
                                        const std::function<bool(const Mount&)>& keep);

}  // namespace revozad::platform::posix

// The control server's own files and folders: the configuration folders
// (owner-only), state files replaced in one step, and the copy of an old
// configuration folder into the new place.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::gincrest {

// True when `path` can be examined; false without an error when it does not
// exist; false with the error otherwise.
struct PathExists {
  bool exists = false;
  Error err;
};
PathExists pathExists(const std::string& path);

// Creates `path` and its missing parents, each new one owner-only (0700).
Error MakeFolder(const std::string& path);

// Replaces `path` with `data` in one step: a ".tmp" sibling is written,
// flushed, closed and renamed over it, and the folder synced. With
// `ownerOnly` the file is readable and writable by its owner alone.
Error WriteFileReplacing(const std::string& path, std::string_view data, bool ownerOnly);

// Copies the tree `src` into `dest`: `src` first, then its entries in
// lexical order, each folder before its content. Folders are created with
// the source's permissions (an existing one is fine), files are copied
// owner-only. The first file that cannot be copied ends the walk, logged;
// what was copied stays. True when everything was copied.
bool CopyDirectory(const std::string& src, const std::string& dest);

}  // namespace revozad::gincrest

// Files as the operating system gives them. Everything that needs an errno
// (owner-only permissions, synchronous writes, folder sync) goes through here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace revozad::platform {

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data) = 0;
  // Pushes written data to the disk.
  virtual Error Sync() = 0;
  // Later writes fail; closing twice is harmless.
  virtual Error Close() = 0;
};

struct OpenOptions {
  bool append = false;       // keep the content and write at its end; otherwise truncate
  bool sync_writes = false;  // every write reaches the disk before it returns
  bool owner_only = false;   // created with read and write for the owner alone
};

Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path, OpenOptions options);

// The process's standard output as a WritableFile (Close leaves the descriptor open).
std::unique_ptr<WritableFile> StandardOutput();

Result<std::string> ReadWholeFile(const std::string& path);

// Moves `from` over `to` in one step (the old `to` stays intact until then)
// and makes the move durable.
Error ReplaceFile(const std::string& from, const std::string& to);

// Makes a finished rename durable. A no-op where the system needs none.
Error SyncDir(const std::string& dir);

}  // namespace revozad::platform

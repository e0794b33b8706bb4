// A file read from its start to its end, for loaders that stream large files
// instead of holding them whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "errors/errors.h"

namespace revozad::platform {

class ReadOnlyFile {
 public:
  virtual ~ReadOnlyFile() = default;
  // Reads up to out.size() bytes; 0 means the end of the file.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
  // The size of the file now.
  virtual Result<std::uint64_t> Size() = 0;
};

// The file is closed when the object goes.
Result<std::unique_ptr<ReadOnlyFile>> OpenReadOnly(const std::string& path);

}  // namespace revozad::platform

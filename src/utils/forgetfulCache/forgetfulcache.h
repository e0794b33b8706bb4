// A bounded set of strings with a sorted text-file form. The backup engine
// keeps the block hashes the server is known to hold in one, so it need not
// ask about them again. Forgetting is harmless: a miss only costs a question.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace revozad::forgetfulCache {

// The capacity the engine gives its blocks cache.
inline constexpr std::uint64_t kDefaultCapacity = 0x100000;

// The longest line Load accepts, counting its line feed.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Load met a line that, with its line feed, does not fit in kMaxLineBytes.
extern const Error ErrLineTooLong;
// Load met a first line that is not a decimal unsigned 64-bit number.
extern const Error ErrBadCount;

class ForgetfulCache {
 public:
  virtual ~ForgetfulCache() = default;

  // Counts the entry and keeps it, unless Len already reached Capacity.
  virtual void Add(std::string_view entry) = 0;
  virtual std::uint64_t Capacity() const = 0;
  // Forgets everything and releases the memory.
  virtual void Clear() = 0;
  virtual bool Get(std::string_view entry) const = 0;
  virtual std::uint64_t Len() const = 0;
  // Replaces the contents with the entries of the file at `path`.
  virtual Error Load(const std::string& path) = 0;
  // Writes the contents, sorted and at most Capacity of them, to `path`.
  virtual Error Store(const std::string& path) const = 0;
};

// Strings stored back to back in one buffer. While all have the same length
// an entry is found by its position alone; the first entry of another length
// adds an offset table. Beside each entry sits its key, its first 8 bytes as
// a big-endian number: keys follow the byte order of the strings, and a
// search over them touches far less memory than one over the strings.
class PackedStrings {
 public:
  PackedStrings() = default;
  PackedStrings(PackedStrings&&) noexcept = default;
  PackedStrings& operator=(PackedStrings&&) noexcept = default;

  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }

  std::string_view operator[](std::size_t i) const noexcept {
    if (offsets_.empty()) return {bytes_.get() + i * width_, width_};
    return {bytes_.get() + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }

  // Whether every entry has the same length; then that length is width().
  bool uniform() const noexcept { return offsets_.empty(); }
  std::size_t width() const noexcept { return width_; }

  // In a sorted list: the positions [first, last) of the entries sharing
  // the key of `s`, the only ones that can equal it.
  std::pair<std::size_t, std::size_t> Candidates(std::string_view s) const noexcept;

  // Room for `entries` more strings of `bytes` bytes in all.
  void reserve(std::size_t entries, std::size_t bytes);
  void push_back(std::string_view s);
  // Empties and gives the memory back.
  void clear() noexcept;

 private:
  struct AlignedFree {
    void operator()(char* p) const noexcept;
  };
  static std::uint64_t KeyOf(std::string_view s) noexcept;
  void growBytes(std::size_t capacity);

  // Entries start on cache-line boundaries when their width allows it.
  std::unique_ptr<char[], AlignedFree> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> offsets_;  // size() + 1 boundaries, only for mixed lengths
  std::size_t width_ = 0;
  std::size_t reservedEntries_ = 0;
};

class BasicFCache final : public ForgetfulCache {
 public:
  explicit BasicFCache(std::uint64_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void Add(std::string_view entry) override;
  std::uint64_t Capacity() const override { return capacity_; }
  void Clear() override;
  bool Get(std::string_view entry) const override;
  std::uint64_t Len() const override { return len_; }
  Error Load(const std::string& path) override;
  Error Store(const std::string& path) const override;

  // Changes the limit only; entries above it are dropped by the next Store.
  void SetCapacity(std::uint64_t capacity) { capacity_ = capacity; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  std::uint64_t capacity_;
  std::uint64_t len_ = 0;  // lines loaded plus adds accepted
  // Entries of the last Load in file order, ascending when Store wrote the file.
  PackedStrings oldElements_;
  // Entries added since the last Clear or Load.
  std::unordered_set<std::string, StringHash, std::equal_to<>> newElements_;
};

}  // namespace revozad::forgetfulCache

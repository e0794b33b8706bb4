#include "utils/forgetfulCache/forgetfulcache.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>

#include "platform/files.h"
#include "platform/readonly_file.h"

namespace revozad::forgetfulCache {

const Error ErrLineTooLong = Error::New("line too long");
const Error ErrBadCount = Error::New("invalid count line");

namespace {

// Reads lines from a file through one fixed buffer. A line ends at a line
// feed or at the end of the file; a carriage return before its end is
// dropped. A returned line stays valid until the next call.
class LineReader {
 public:
  explicit LineReader(platform::ReadOnlyFile& file)
      : file_(file), buf_(std::make_unique_for_overwrite<char[]>(kBufBytes)) {}

  // True with a line, false at the end of the file.
  Result<bool> Next(std::string_view& line) {
    for (;;) {
      const char* start = buf_.get() + pos_;
      const std::size_t avail = end_ - pos_;
      if (const void* lf = avail ? std::memchr(start, '\n', avail) : nullptr) {
        const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
        if (n + 1 > kMaxLineBytes) return Unexpected(ErrLineTooLong);
        pos_ += n + 1;
        line = DropCR({start, n});
        return true;
      }
      // The line would not fit with a line feed still to come.
      if (avail >= kMaxLineBytes) return Unexpected(ErrLineTooLong);
      if (eof_) {
        if (avail == 0) return false;
        pos_ = end_;
        line = DropCR({start, avail});
        return true;
      }
      if (pos_ > 0) {
        std::memmove(buf_.get(), start, avail);
        pos_ = 0;
        end_ = avail;
      }
      auto got = file_.Read(std::span<char>(buf_.get() + end_, kBufBytes - end_));
      if (!got) return Unexpected(got.error());
      if (*got == 0) {
        eof_ = true;
      } else {
        end_ += *got;
      }
    }
  }

 private:
  // Large enough for the longest line and many short ones per read.
  static constexpr std::size_t kBufBytes = 4 * kMaxLineBytes;

  static std::string_view DropCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  platform::ReadOnlyFile& file_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

Result<std::uint64_t> ParseCount(std::string_view line) {
  std::uint64_t value = 0;
  const char* end = line.data() + line.size();
  auto [ptr, ec] = std::from_chars(line.data(), end, value, 10);
  if (line.empty() || ec != std::errc() || ptr != end) {
    constexpr std::size_t kShown = 40;
    return Unexpected(Error::Wrap("{}: {:?}{}", ErrBadCount, line.substr(0, kShown),
                                  line.size() > kShown ? "..." : ""));
  }
  return value;
}

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Collects output and hands it to the file in large writes.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::WritableFile& file) : file_(file) { buf_.reserve(kFlushAt); }

  Error Line(std::string_view s) {
    buf_.append(s);
    buf_.push_back('\n');
    return buf_.size() >= kFlushAt ? Flush() : Error();
  }

  Error Flush() {
    Error err = file_.Write(buf_);
    buf_.clear();
    return err;
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 16;
  platform::WritableFile& file_;
  std::string buf_;
};

constexpr std::align_val_t kLine{64};

}  // namespace

void PackedStrings::AlignedFree::operator()(char* p) const noexcept {
  ::operator delete[](p, kLine);
}

std::uint64_t PackedStrings::KeyOf(std::string_view s) noexcept {
  // Shorter strings are padded with zero bytes, which keeps the order: a
  // prefix never gets a larger key than the strings it begins.
  std::uint64_t key = 0;
  const std::size_t n = std::min<std::size_t>(s.size(), 8);
  for (std::size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < n ? static_cast<unsigned char>(s[i]) : 0u);
  }
  return key;
}

std::pair<std::size_t, std::size_t> PackedStrings::Candidates(std::string_view s) const noexcept {
  const std::uint64_t key = KeyOf(s);
  const std::size_t n = keys_.size();
  // First position whose key is not below `key`.
  std::size_t first = 0;
  for (std::size_t count = n; count > 0;) {
    const std::size_t half = count / 2;
    if (keys_[first + half] < key) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (first == n || keys_[first] != key) return {first, first};
  // The run of equal keys is usually one entry long: gallop to its end.
  std::size_t lo = first;  // keys_[lo] == key
  std::size_t hi = first + 1;
  for (std::size_t step = 1; hi < n && keys_[hi] == key;) {
    lo = hi;
    step *= 2;
    hi = std::min(n, first + step);
  }
  while (hi - lo > 1) {  // keys_[lo] == key, and keys_[hi] differs or hi == n
    const std::size_t mid = lo + (hi - lo) / 2;
    if (keys_[mid] == key) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return {first, hi};
}

void PackedStrings::growBytes(std::size_t capacity) {
  std::unique_ptr<char[], AlignedFree> bigger(
      static_cast<char*>(::operator new[](capacity, kLine)));
  if (used_ > 0) std::memcpy(bigger.get(), bytes_.get(), used_);
  bytes_ = std::move(bigger);
  capacity_ = capacity;
}

void PackedStrings::reserve(std::size_t entries, std::size_t bytes) {
  reservedEntries_ = size() + entries;
  keys_.reserve(reservedEntries_);
  if (used_ + bytes > capacity_) growBytes(used_ + bytes);
}

void PackedStrings::push_back(std::string_view s) {
  const std::size_t count = size();
  if (offsets_.empty()) {
    if (count == 0) {
      width_ = s.size();
    } else if (s.size() != width_) {
      // Lengths differ from now on: record where each entry so far starts.
      offsets_.reserve(std::max(count, reservedEntries_) + 1);
      for (std::size_t i = 0; i <= count; ++i) offsets_.push_back(i * width_);
    }
  }
  if (used_ + s.size() > capacity_) growBytes(std::max(used_ + s.size(), 2 * capacity_));
  if (!s.empty()) std::memcpy(bytes_.get() + used_, s.data(), s.size());
  used_ += s.size();
  keys_.push_back(KeyOf(s));
  if (!offsets_.empty()) offsets_.push_back(used_);
}

void PackedStrings::clear() noexcept {
  bytes_.reset();
  used_ = 0;
  capacity_ = 0;
  std::vector<std::uint64_t>().swap(keys_);
  std::vector<std::uint64_t>().swap(offsets_);
  width_ = 0;
  reservedEntries_ = 0;
}

void BasicFCache::Add(std::string_view entry) {
  if (len_ >= capacity_) return;
  ++len_;
  newElements_.emplace(entry);
}

void BasicFCache::Clear() {
  len_ = 0;
  oldElements_.clear();
  decltype(newElements_)().swap(newElements_);
}

bool BasicFCache::Get(std::string_view entry) const {
  if (!newElements_.empty() && newElements_.find(entry) != newElements_.end()) return true;
  if (oldElements_.empty()) return false;
  // With one length for all, no entry of another length can match.
  if (oldElements_.uniform() && entry.size() != oldElements_.width()) return false;

  // Binary search, over the few entries whose key matches.
  const auto [first, last] = oldElements_.Candidates(entry);
  std::int64_t low = static_cast<std::int64_t>(first);
  std::int64_t high = static_cast<std::int64_t>(last) - 1;
  while (low <= high) {
    const std::int64_t middle = (low + high) / 2;
    const int c = oldElements_[static_cast<std::size_t>(middle)].compare(entry);
    if (c == 0) return true;
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return false;
}

Error BasicFCache::Load(const std::string& path) {
  // First, so that no failure below leaves entries from before.
  Clear();

  auto opened = platform::OpenReadOnly(path);
  if (!opened) return opened.error();
  platform::ReadOnlyFile& file = **opened;
  LineReader reader(file);

  std::string_view line;
  auto more = reader.Next(line);
  if (!more) return more.error();
  if (!*more) return {};  // an empty file is an empty cache

  auto count = ParseCount(line);
  if (!count) return count.error();
  const std::uint64_t n = std::min(*count, capacity_);

  for (std::uint64_t i = 0; i < n; ++i) {
    more = reader.Next(line);
    if (!more) return more.error();
    if (!*more) break;  // fewer lines than announced: keep them
    if (i == 0) {
      // Room for n entries like the first, but never more than the file can
      // hold, whatever its count line claims.
      if (auto size = file.Size()) {
        const std::uint64_t bytes = std::min(SaturatingMul(n, line.size()), *size);
        const std::uint64_t entries = std::min(n, *size);
        oldElements_.reserve(static_cast<std::size_t>(entries), static_cast<std::size_t>(bytes));
      }
    }
    oldElements_.push_back(line);
    ++len_;
  }
  return {};
}

Error BasicFCache::Store(const std::string& path) const {
  std::vector<std::string_view> fresh(newElements_.begin(), newElements_.end());
  std::sort(fresh.begin(), fresh.end());

  auto created = platform::OpenWritable(path, {});
  if (!created) return created.error();
  platform::WritableFile& file = **created;
  BufferedWriter out(file);

  if (Error err = out.Line(fmt::format("{}", std::min(len_, capacity_)))) return err;

  // Merge the two sorted lists; on a tie the new entry goes first and the old
  // one follows, so a string in both is written twice.
  std::uint64_t written = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  const std::size_t oldCount = oldElements_.size();
  while (i < oldCount && j < fresh.size() && written < capacity_) {
    const std::string_view old = oldElements_[i];
    const bool takeOld = old < fresh[j];
    if (Error err = out.Line(takeOld ? old : fresh[j])) return err;
    if (takeOld) {
      ++i;
    } else {
      ++j;
    }
    ++written;
  }
  for (; i < oldCount && written < capacity_; ++i, ++written) {
    if (Error err = out.Line(oldElements_[i])) return err;
  }
  for (; j < fresh.size() && written < capacity_; ++j, ++written) {
    if (Error err = out.Line(fresh[j])) return err;
  }
  if (Error err = out.Flush()) return err;
  // On the disk before the caller renames the file over the previous one.
  if (Error err = file.Sync()) return err;
  (void)file.Close();  // a close error after a good sync loses nothing
  return {};
}

}  // namespace revozad::forgetfulCache

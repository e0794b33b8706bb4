// Content hashes of the backup engine: the 128-bit MurmurHash3 (x64 variant)
// with seed 1. The file hash is the 32-digit text of the whole content; the
// block hash is the 64-digit text of a block's two halves hashed apart. The
// server names stored blocks by these strings, so their bytes and text forms
// are fixed: each half big-endian, h1 printed first.
//
// Nothing here allocates while hashing: whole 16-byte blocks are mixed
// straight from the caller's bytes and at most 15 pending bytes are kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace revozad::murmur3 {

// Every hash starts from this seed in both halves.
inline constexpr std::uint64_t kSeed = 1;

// The two finalised halves of a hash.
struct Value128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  friend bool operator==(const Value128&, const Value128&) = default;
};

inline std::span<const std::byte> AsBytes(std::string_view s) noexcept {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The streaming hasher as its users see it. One owner, one thread at a time.
class Hash128 {
 public:
  virtual ~Hash128() = default;

  // Adds the bytes to the hash; returns their count (it never fails).
  virtual std::size_t Write(std::span<const std::byte> data) noexcept = 0;
  std::size_t Write(std::string_view data) noexcept { return Write(AsBytes(data)); }
  std::size_t Write(const void* data, std::size_t n) noexcept {
    return Write(std::span<const std::byte>(static_cast<const std::byte*>(data), n));
  }

  // Back to the state of a new hasher.
  virtual void Reset() noexcept = 0;

  // The hash of everything written since the last reset. The hasher is not
  // changed, so more writes may follow and repeated calls agree.
  virtual Value128 Sum128() const noexcept = 0;

  // Hash width in bytes.
  int Size() const noexcept { return 16; }
  // Preferred write granularity: any length may be written.
  int BlockSize() const noexcept { return 1; }

  // `in` with the 16 hash bytes appended: h1 big-endian, then h2 big-endian.
  std::vector<std::uint8_t> Sum(std::vector<std::uint8_t> in = {}) const;
  std::string Sum(std::string in) const;

  // 32 lower-case hexadecimal digits, h1 then h2, each zero-padded to 16.
  std::string SumStr() const;
};

// A new streaming hasher in its initial state.
std::unique_ptr<Hash128> New128();

// One-shot hash of `data`: what New128, one Write and Sum128 give.
Value128 Sum128(std::span<const std::byte> data) noexcept;
inline Value128 Sum128(std::string_view data) noexcept { return Sum128(AsBytes(data)); }

// Writes the 32-digit text of `v` (h1 then h2, lower-case, zero-padded).
void FormatHex(Value128 v, std::span<char, 32> out) noexcept;

// The block hash: the block is split at size/2 (the second part takes the odd
// byte), each part hashed with Sum128, and the two 32-digit texts joined.
void BlockHash(std::span<const std::byte> block, std::span<char, 64> out) noexcept;
std::array<char, 64> BlockHash(std::span<const std::byte> block) noexcept;
inline std::array<char, 64> BlockHash(std::string_view block) noexcept {
  return BlockHash(AsBytes(block));
}

// The streaming state shared by hasher widths: the length written and the
// bytes not yet mixed. `Mixer` supplies `bmix` (mix every whole block of a
// range, return the rest) and `reset` (back to the seed) for blocks of
// `kBlock` bytes.
template <typename Mixer, std::size_t kBlock>
class digest {
 protected:
  // The pending bytes; they always sit at the start of `buf`.
  std::span<const std::byte> tail() const noexcept { return {buf.data(), tailLen}; }

  void resetDigest() noexcept {
    clen = 0;
    tailLen = 0;
    static_cast<Mixer*>(this)->reset();
  }

  std::size_t write(std::span<const std::byte> p) noexcept {
    if (p.empty()) return 0;
    const std::size_t n = p.size();
    clen += static_cast<std::int64_t>(n);
    Mixer& m = *static_cast<Mixer*>(this);
    if (tailLen > 0) {
      const std::size_t room = kBlock - tailLen;
      if (p.size() > room) {
        std::memcpy(buf.data() + tailLen, p.data(), room);
        m.bmix(std::span<const std::byte>(buf.data(), kBlock));
        p = p.subspan(room);
      } else {
        std::memcpy(buf.data() + tailLen, p.data(), p.size());
        p = std::span<const std::byte>(buf.data(), tailLen + p.size());
      }
    }
    std::span<const std::byte> rest = m.bmix(p);
    // The rest may already lie in buf (when p was buf itself).
    if (!rest.empty()) std::memmove(buf.data(), rest.data(), rest.size());
    tailLen = rest.size();
    return n;
  }

  std::int64_t clen = 0;  // bytes written since the last reset
  std::size_t tailLen = 0;
  std::array<std::byte, kBlock> buf{};
};

// The 128-bit hasher: the running halves h1 and h2 over the mixed blocks.
class digest128 final : public Hash128, private digest<digest128, 16> {
 public:
  static constexpr std::size_t kBlockWidth = 16;

  digest128() noexcept = default;

  using Hash128::Write;
  std::size_t Write(std::span<const std::byte> data) noexcept override { return write(data); }
  void Reset() noexcept override { resetDigest(); }
  Value128 Sum128() const noexcept override;

 private:
  friend class digest<digest128, kBlockWidth>;

  // Mixes every whole block of `p` into h1/h2; returns the remainder.
  std::span<const std::byte> bmix(std::span<const std::byte> p) noexcept;
  void reset() noexcept { h1 = h2 = kSeed; }

  std::uint64_t h1 = kSeed;
  std::uint64_t h2 = kSeed;
};

}  // namespace revozad::murmur3

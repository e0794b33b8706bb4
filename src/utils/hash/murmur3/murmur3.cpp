/*
 * Hashes bytes with a 128-bit two-lane mix, either in one call (the free Sum128) or as a stream
 * through digest128. Both paths share MixBlocks for whole 16-byte blocks and Finish for the last 0
 * to 15 bytes and the total length, so they give the same value for the same bytes.
 * digest128::bmix feeds the streaming base class's blocks into the running h1/h2. Sum128 finalises
 * copies of that state, leaving the hasher unchanged. Results are turned into big-endian bytes or
 * 32 hex digits, and BlockHash joins the texts of a block's two halves.
 */
#include "utils/hash/murmur3/murmur3.h"

#include <algorithm>
#include <bit>

namespace revozad::murmur3 {
namespace {

constexpr std::uint64_t kC1 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t kC2 = 0x4cf5ad432745937fULL;

// memcpy reads from any alignment, and the swap on big-endian hosts makes the same 8 bytes give
// the same value on every host.
inline std::uint64_t LoadLE64(const std::byte* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline std::uint64_t MixK1(std::uint64_t k1) noexcept {
  k1 *= kC1;
  k1 = std::rotl(k1, 31);
  return k1 * kC2;
}

inline std::uint64_t MixK2(std::uint64_t k2) noexcept {
  k2 *= kC2;
  k2 = std::rotl(k2, 33);
  return k2 * kC1;
}

inline std::uint64_t Fmix64(std::uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Mixes `nblocks` 16-byte blocks from `p`. The halves are kept in locals so
// the compiler need not reload them after every byte read.
inline void MixBlocks(std::uint64_t& h1io, std::uint64_t& h2io, const std::byte* p,
                      std::size_t nblocks) noexcept {
  std::uint64_t h1 = h1io;
  std::uint64_t h2 = h2io;
  // Each block's first 8 bytes go through k1 into h1 and the next 8 through k2 into h2; each lane
  // then adds the other, so the two stay linked.
  for (std::size_t i = 0; i < nblocks; ++i, p += 16) {
    std::uint64_t k1 = LoadLE64(p);
    std::uint64_t k2 = LoadLE64(p + 8);

    h1 ^= MixK1(k1);
    h1 = std::rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;

    h2 ^= MixK2(k2);
    h2 = std::rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  h1io = h1;
  h2io = h2;
}

// Folds the last 0 to 15 bytes in and finalises with the total length.
inline Value128 Finish(std::uint64_t h1, std::uint64_t h2, std::span<const std::byte> tail,
                       std::uint64_t length) noexcept {
  const auto byte = [&](std::size_t i) { return std::to_integer<std::uint64_t>(tail[i]); };
  const std::size_t n = tail.size();
  // Bytes 8 to n-1 form k2 with byte 8 lowest, and bytes 0 to 7 form k1 the same way. Counting
  // down puts the highest byte at the top: for n = 11, k2 = b10<<16 | b9<<8 | b8.
  if (n > 8) {
    std::uint64_t k2 = 0;
    for (std::size_t i = n; i-- > 8;) k2 = (k2 << 8) | byte(i);
    h2 ^= MixK2(k2);
  }
  if (n > 0) {
    std::uint64_t k1 = 0;
    for (std::size_t i = std::min<std::size_t>(n, 8); i-- > 0;) k1 = (k1 << 8) | byte(i);
    h1 ^= MixK1(k1);
  }

  // The length tells inputs apart that mix to the same state: one zero byte gives k1 = 0, which
  // MixK1 leaves at 0, so only the length separates it from the empty input.
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = Fmix64(h1);
  h2 = Fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Digits are filled from the right and all 16 are written, so a value of 0xabc comes out with 13
// leading zeros.
inline void Hex16(std::uint64_t v, char* out) noexcept {
  for (int i = 15; i >= 0; --i) {
    out[i] = kHexDigits[v & 0xf];
    v >>= 4;
  }
}

// Emits the most significant byte first (shift 56 down to 0). The element type is taken from the
// container, so the same code fills both std::vector<std::uint8_t> and std::string.
inline void AppendBigEndian(std::uint64_t v, auto& out) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<typename std::remove_reference_t<decltype(out)>::value_type>(
        static_cast<std::uint8_t>(v >> shift)));
  }
}

}  // namespace

// Mixes as many whole blocks as `p` holds and returns the rest, shorter than 16 bytes: 37 bytes
// give 2 blocks and a 5-byte remainder starting at offset 32.
std::span<const std::byte> digest128::bmix(std::span<const std::byte> p) noexcept {
  const std::size_t nblocks = p.size() / kBlockWidth;
  MixBlocks(h1, h2, p.data(), nblocks);
  return p.subspan(nblocks * kBlockWidth);
}

Value128 digest128::Sum128() const noexcept {
  // Finish works on copies of h1 and h2, so repeated sums agree and later writes continue from the
  // unchanged state.
  return Finish(h1, h2, tail(), static_cast<std::uint64_t>(clen));
}

std::vector<std::uint8_t> Hash128::Sum(std::vector<std::uint8_t> in) const {
  const Value128 v = Sum128();
  AppendBigEndian(v.h1, in);
  AppendBigEndian(v.h2, in);
  return in;
}

std::string Hash128::Sum(std::string in) const {
  const Value128 v = Sum128();
  AppendBigEndian(v.h1, in);
  AppendBigEndian(v.h2, in);
  return in;
}

std::string Hash128::SumStr() const {
  std::array<char, 32> text;
  FormatHex(Sum128(), text);
  return std::string(text.data(), text.size());
}

std::unique_ptr<Hash128> New128() { return std::make_unique<digest128>(); }

Value128 Sum128(std::span<const std::byte> data) noexcept {
  std::uint64_t h1 = kSeed;
  std::uint64_t h2 = kSeed;
  const std::size_t nblocks = data.size() / 16;
  // With fewer than 16 bytes, no blocks are mixed and the whole input goes to Finish as the tail.
  if (nblocks > 0) MixBlocks(h1, h2, data.data(), nblocks);
  return Finish(h1, h2, data.subspan(nblocks * 16), data.size());
}

void FormatHex(Value128 v, std::span<char, 32> out) noexcept {
  Hex16(v.h1, out.data());
  Hex16(v.h2, out.data() + 16);
}

// The first part takes size/2 bytes, rounded down: 5 bytes split into 2 and 3, and 1 byte into an
// empty part and 1.
void BlockHash(std::span<const std::byte> block, std::span<char, 64> out) noexcept {
  const std::size_t m = block.size() / 2;
  FormatHex(Sum128(block.first(m)), out.first<32>());
  FormatHex(Sum128(block.subspan(m)), out.last<32>());
}

std::array<char, 64> BlockHash(std::span<const std::byte> block) noexcept {
  std::array<char, 64> out;
  BlockHash(block, out);
  return out;
}

}  // namespace revozad::murmur3

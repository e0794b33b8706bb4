/*
 * Tests the hasher against fixed digests for every tail-length class and for whole blocks only. It
 * checks that any division of the writes gives the one-shot value, that taking a sum neither
 * changes the state nor blocks later writes, and that Reset works. It also checks that the byte
 * form matches the text, that leading zeros survive formatting, and where the block hash splits.
 * Hex and Streamed give the one-shot and the streaming paths in the same text form, so the two can
 * be compared.
 */
#include "utils/hash/murmur3/murmur3.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace revozad::murmur3 {
namespace {

// The hash of no bytes. It is expected after Reset and as the first half of a one-byte block hash.
const std::string kEmptyHash = "4610abe56eff5cb551622daa78f83583";

// Bytes i*7+3, so every length below has a distinct, non-repeating content.
std::string Pattern(size_t n) {
  // Byte i is i*7+3 cut to 8 bits: index 2 gives 17, and index 40 gives 283, which wraps to 27.
  // Because 7 is odd, values repeat only every 256 bytes.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// Formats the halves with fmt, apart from FormatHex, so comparing it with SumStr also checks
// FormatHex.
std::string Hex(Value128 v) { return fmt::format("{:016x}{:016x}", v.h1, v.h2); }

// Hashes the input in one Write and checks that the returned count is the full length.
std::string Streamed(std::string_view data) {
  auto h = New128();
  EXPECT_EQ(h->Write(data), data.size());
  return h->SumStr();
}

TEST(Murmur3Test, KnownValues) {
  // The pattern rows come from an independent implementation (seed 1); they
  // cover every tail length class and whole blocks only.
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", kEmptyHash},
      {"abc", "9c88be4e9a8a61f0ca12c88bf31b256c"},
      {Pattern(1), "2cc8f925363da79cc32d75b7d15c7b6a"},
      {Pattern(7), "6808f9de1e15846b7db619a6d8ee30e4"},
      {Pattern(8), "bfb60b05c0967312592e4010c0453ee4"},
      {Pattern(9), "778775095e2213836b1be093b96c7430"},
      {Pattern(15), "6484262ee41cf694245954ef89157e69"},
      {Pattern(16), "27ddda05861a539b63f1e019a2750c5b"},
      {Pattern(17), "139558a53b0f7ad47c024f0383021b3b"},
      {Pattern(31), "17948f222d5c5487fa93ed9a503993d8"},
      {Pattern(32), "2e83889aeeba3e259bad5cfb127d1eaa"},
      {Pattern(33), "121d636414b440e7dabec016a1ee0924"},
      {Pattern(100), "ed1ad152deadf141ae493b8c94b430e7"},
      {Pattern(255), "32277af6fe21cb76110e03f3a1006800"},
  };
  // Lengths 7, 8 and 9 cross the k1/k2 boundary of the tail, and 15, 16 and 17 cross the block
  // boundary. Each case is hashed both one-shot and streamed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Hex(Sum128(c.input)), c.want);
    EXPECT_EQ(Streamed(c.input), c.want);
  }
  // Checks the halves themselves, which ties the text's first 16 digits to h1.
  EXPECT_EQ(Sum128(""), (Value128{0x4610abe56eff5cb5ULL, 0x51622daa78f83583ULL}));
}

TEST(Murmur3Test, AnyDivisionOfWritesGivesTheSameHash) {
  // 70 bytes are 4 whole blocks and a 6-byte tail, so cuts land both inside and on block
  // boundaries.
  const std::string input = Pattern(70);
  const std::string want = Hex(Sum128(input));

  // Every split into three writes, empty pieces included.
  for (size_t i = 0; i <= input.size(); ++i) {
    // With i from 0 to 70 and j from i to 70, there are 71*72/2 = 2556 hashers, including ones
    // whose first, middle or last write is empty.
    for (size_t j = i; j <= input.size(); ++j) {
      auto h = New128();
      h->Write(std::string_view(input).substr(0, i));
      h->Write(std::string_view(input).substr(i, j - i));
      h->Write(std::string_view(input).substr(j));
      ASSERT_EQ(h->SumStr(), want) << "cuts at " << i << " and " << j;
    }
  }

  // One byte at a time, and the 5/11/21 division of 37 bytes.
  auto h = New128();
  // Every write after the first joins pending bytes, so the tail-filling branch runs 70 times.
  for (char c : input) h->Write(&c, 1);
  EXPECT_EQ(h->SumStr(), want);

  const std::string s37 = Pattern(37);
  auto g = New128();
  // Traced: 5 bytes wait in the tail; 11 more fill it exactly to 16, which is mixed from the
  // buffer; the last 21 give one direct block and 5 pending bytes.
  g->Write(s37.substr(0, 5));
  g->Write(s37.substr(5, 11));
  g->Write(s37.substr(16, 21));
  EXPECT_EQ(g->SumStr(), Hex(Sum128(s37)));
}

TEST(Murmur3Test, SumsLeaveTheStateAndWritesContinue) {
  const std::string input = Pattern(45);
  auto h = New128();
  h->Write(input.substr(0, 20));

  // After 20 bytes, one block has been mixed and 4 bytes are pending, so the sum must finalise
  // without consuming them.
  const Value128 v1 = h->Sum128();
  EXPECT_EQ(h->Sum128(), v1);
  EXPECT_EQ(h->Sum(), h->Sum());
  EXPECT_EQ(h->SumStr(), h->SumStr());
  EXPECT_EQ(h->SumStr(), Hex(Sum128(input.substr(0, 20))));

  h->Write(input.substr(20));
  EXPECT_EQ(h->SumStr(), Hex(Sum128(input)));

  // Reset clears the length and the pending bytes and returns both halves to the seed, so the
  // empty hash comes back.
  h->Reset();
  EXPECT_EQ(h->SumStr(), kEmptyHash);
  h->Write("abc");
  EXPECT_EQ(h->SumStr(), "9c88be4e9a8a61f0ca12c88bf31b256c");
}

TEST(Murmur3Test, ByteFormIsBigEndianPerHalfAndMatchesText) {
  auto h = New128();
  h->Write("abc");
  EXPECT_EQ(h->Size(), 16);
  EXPECT_EQ(h->BlockSize(), 1);

  const std::vector<uint8_t> prefix = {0xde, 0xad};
  // The prefix is kept and 16 hash bytes are appended after it: 2 + 16 = 18.
  const std::vector<uint8_t> bytes = h->Sum(prefix);
  ASSERT_EQ(bytes.size(), 18u);
  EXPECT_EQ(bytes[0], 0xde);
  EXPECT_EQ(bytes[1], 0xad);
  std::string hex;
  for (size_t i = 2; i < bytes.size(); ++i) hex += fmt::format("{:02x}", bytes[i]);
  EXPECT_EQ(hex, h->SumStr());
  // The first appended byte is the top byte of h1, matching the first two digits of the hash of
  // "abc".
  EXPECT_EQ(bytes[2], 0x9c);  // first digits of h1

  // The string overload appends the same 16 bytes after its one-character prefix.
  const std::string asString = h->Sum(std::string("x"));
  EXPECT_EQ(asString.size(), 17u);
  EXPECT_EQ(std::vector<uint8_t>(asString.begin() + 1, asString.end()),
            std::vector<uint8_t>(bytes.begin() + 2, bytes.end()));
}

TEST(Murmur3Test, TextKeepsLeadingZeros) {
  std::array<char, 32> text;
  // h1 = 1 fills its 16 digits as 15 zeros and a 1, and h2 = 0xabc fills its 16 as 13 zeros and
  // abc.
  FormatHex({0x1, 0xabcULL}, text);
  EXPECT_EQ(std::string(text.data(), 32), "00000000000000010000000000000abc");

  // Real hashes whose halves start with zero digits keep all 32 and 64 digits.
  int zeroLed = 0;
  for (size_t n = 0; n < 200; ++n) {
    const std::string input = Pattern(n);
    const Value128 v = Sum128(input);
    const std::string s = Streamed(input);
    ASSERT_EQ(s, Hex(v));
    // A half whose top 4 bits are zero prints with a leading 0; with 200 inputs and two halves
    // each, some are expected.
    if ((v.h1 >> 60) == 0 || (v.h2 >> 60) == 0) ++zeroLed;
    // Rebuilds the block hash from the two n/2 parts to check the split point for every length up
    // to 199.
    const auto block = BlockHash(input);
    ASSERT_EQ(std::string(block.data(), 64),
              Hex(Sum128(input.substr(0, n / 2))) + Hex(Sum128(input.substr(n / 2))));
  }
  EXPECT_GT(zeroLed, 0) << "no input exercised a zero-led half";
}

TEST(Murmur3Test, BlockHashSplitsAtHalf) {
  // "abc" splits at 1: "a" is hashed for the first 32 digits and "bc" for the last 32.
  const auto abc = BlockHash("abc");
  EXPECT_EQ(std::string(abc.data(), abc.size()),
            "47eae1073748cf706be0518ad2ed3728fcd2f0343cd2939ada830b914246011d");

  // One byte: the first part is empty.
  const auto one = BlockHash("z");
  EXPECT_EQ(std::string(one.data(), 64), kEmptyHash + Hex(Sum128("z")));

  // The buffer form writes the same digits.
  std::array<char, 64> out{};
  BlockHash(AsBytes("abc"), out);
  EXPECT_EQ(out, abc);
}

}  // namespace
}  // namespace revozad::murmur3

/*
 * Tests BasicFCache through a fixture that gives each test its own temporary folder, writes cache
 * files into it and reads back what Store wrote. The cases check several things: Len counts every
 * accepted Add, repeats included. Store writes a count line and then the merged entries in byte
 * order, cut to Capacity. A stored file loads back with every entry found and near-misses not
 * found. Load applies fixed rules to lines and to the count line, and file-system errors come back
 * as the system's own kinds. StaleCache builds a cache that already holds entries from both Load
 * and Add, so each Load case can show that they are gone afterwards, whether Load succeeded or
 * not.
 */
#include "utils/forgetfulCache/forgetfulcache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace revozad::forgetfulCache {
namespace {

namespace fs = std::filesystem;

class ForgetfulCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder joins the test name with a random number, so two runs of the same test, or a
    // folder left by an aborted run, do not share files.
    dir_ = fs::temp_directory_path() /
           fmt::format("fcache_{}_{}", info->name(), std::random_device{}());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string WriteFile(const std::string& name, const std::string& content) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path goes to Load.
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A cache holding entries that no test file contains, to show that Load
  // drops them whatever happens.
  BasicFCache StaleCache(std::uint64_t capacity) const {
    BasicFCache c(capacity);
    // The file announces one entry. Load returns an empty Error on success, which tests false.
    EXPECT_FALSE(c.Load(WriteFile("stale", "1\nstale-old\n")));
    c.Add("stale-new");
    EXPECT_TRUE(c.Get("stale-old") && c.Get("stale-new"));
    return c;
  }

  fs::path dir_;
};

TEST_F(ForgetfulCacheTest, AddCountsUpToCapacity) {
  BasicFCache c(2);
  c.Add("x");
  c.Add("y");
  c.Add("z");
  // With capacity 2, "x" and "y" are accepted and "z" is refused, so Len stays at 2 and "z" is not
  // found.
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Capacity(), 2u);
  EXPECT_TRUE(c.Get("x"));
  EXPECT_TRUE(c.Get("y"));
  EXPECT_FALSE(c.Get("z"));

  BasicFCache d(5);
  d.Add("a");
  d.Add("a");  // a repeat still counts
  EXPECT_EQ(d.Len(), 2u);
  d.Clear();
  EXPECT_EQ(d.Len(), 0u);
  EXPECT_FALSE(d.Get("a"));
  // A default-constructed cache takes kDefaultCapacity.
  EXPECT_EQ(BasicFCache().Capacity(), 0x100000u);
}

TEST_F(ForgetfulCacheTest, StoreWritesSortedMergeBoundedByCapacity) {
  struct Case {
    std::string name;
    std::uint64_t capacity;
    std::optional<std::string> loaded;  // file loaded first
    std::vector<std::string> adds;
    std::optional<std::uint64_t> newCapacity;
    std::string want;
  };
  // Each want begins with the number of entries written. In "refused add", a and c are loaded (Len
  // 2), b is accepted (Len 3) and d is refused, so a, b, c are written. In "lowered capacity", Len
  // is 3 but only the two smallest, a and b, fit the new limit. In "old and new alike", a re-added
  // c is written twice, so the count is 4. In "new only", 'B' sorts before 'a', "a" before "ab",
  // and byte 0xff sorts last because bytes compare unsigned.
  const std::vector<Case> cases = {
      {"empty", 10, std::nullopt, {}, std::nullopt, "0\n"},
      {"refused add", 3, "2\na\nc\n", {"b", "d"}, std::nullopt, "3\na\nb\nc\n"},
      {"lowered capacity", 5, "2\na\nc\n", {"b"}, 2, "2\na\nb\n"},
      {"old and new alike", 5, "2\na\nc\n", {"c", "0"}, std::nullopt, "4\n0\na\nc\nc\n"},
      {"new only, byte order",
       9,
       std::nullopt,
       {"b", "ab", "a", "\xff", "B"},
       std::nullopt,
       "5\nB\na\nab\nb\n\xff\n"},
      {"old beyond new", 9, "3\nm\nx\ny\n", {"a"}, std::nullopt, "4\na\nm\nx\ny\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BasicFCache c(tc.capacity);
    if (tc.loaded) {
      ASSERT_FALSE(c.Load(WriteFile("in", *tc.loaded)));
    }
    for (const auto& a : tc.adds) c.Add(a);
    if (tc.newCapacity) c.SetCapacity(*tc.newCapacity);
    const std::uint64_t lenBefore = c.Len();
    ASSERT_FALSE(c.Store(Path("out")));
    EXPECT_EQ(ReadFile(Path("out")), tc.want);
    EXPECT_EQ(c.Len(), lenBefore);  // storing changes nothing
  }

  // This is the refused-add case checked directly: "d" is neither kept nor counted, and Len stays
  // at Capacity.
  BasicFCache refused(3);
  ASSERT_FALSE(refused.Load(WriteFile("in", "2\na\nc\n")));
  refused.Add("b");
  refused.Add("d");
  EXPECT_FALSE(refused.Get("d"));
  EXPECT_EQ(refused.Len(), 3u);
}

TEST_F(ForgetfulCacheTest, StoredFileLoadsBack) {
  // The fixed seed makes the 3000 hashes repeat across runs. Each one is 64 hex characters built
  // from four 64-bit numbers.
  std::mt19937_64 rng(7);
  auto hash = [&] {
    return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
  };
  std::vector<std::string> hashes(3000);
  for (auto& h : hashes) h = hash();

  // Uniform-length entries, and entries of mixed lengths (one empty) where
  // the length changes only late in the sorted order.
  std::vector<std::string> mixed(hashes.begin(), hashes.begin() + 500);
  mixed.push_back("");
  mixed.push_back("zz");
  mixed.push_back("zzz-longer");
  // Long runs that share their first 8 bytes, and short strings that differ
  // from each other only by trailing zero bytes.
  for (int i = 0; i < 300; ++i) mixed.push_back(fmt::format("shared-8{}", i * 37));
  mixed.push_back("a");
  mixed.push_back(std::string("a\0", 2));
  mixed.push_back(std::string("a\0\0", 3));
  for (const auto* set : {&hashes, &mixed}) {
    BasicFCache c;
    // Half arrive through a file, half through Add.
    std::vector<std::string> first(set->begin(), set->begin() + set->size() / 2);
    std::sort(first.begin(), first.end());
    std::string file = fmt::format("{}\n", first.size());
    for (const auto& s : first) file += s + "\n";
    ASSERT_FALSE(c.Load(WriteFile("in", file)));
    for (size_t i = set->size() / 2; i < set->size(); ++i) c.Add((*set)[i]);
    ASSERT_FALSE(c.Store(Path("out")));

    BasicFCache back;
    ASSERT_FALSE(back.Load(Path("out")));
    // Len equals the set size because the default capacity of 0x100000 is far above the 3000 (or
    // about 800) entries.
    EXPECT_EQ(back.Len(), set->size());
    for (const auto& s : *set) ASSERT_TRUE(back.Get(s)) << s;
    // Later draws from the same generator continue the sequence, so these hashes are not in the
    // set.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(back.Get(hash()));
    EXPECT_FALSE(back.Get("z"));
    // "shared-8" and "shared-81" share their first 8 bytes with the long run of entries, and
    // "shared-81" is a prefix of some of them (such as "shared-8185"), yet neither equals any
    // entry.
    EXPECT_FALSE(back.Get("shared-8"));
    EXPECT_FALSE(back.Get("shared-81"));
    // Four bytes, "a" and three zero bytes, match none of the stored one-, two- and three-byte
    // variants.
    EXPECT_FALSE(back.Get(std::string("a\0\0\0", 4)));
    // One character longer and one shorter than a stored 64-character hash: the length must match
    // as well as the shared bytes.
    EXPECT_FALSE(back.Get(hashes[0] + "0"));
    EXPECT_FALSE(back.Get(hashes[0].substr(0, 63)));
  }
}

TEST_F(ForgetfulCacheTest, LoadLineRules) {
  const std::string max(kMaxLineBytes - 1, 'm');  // fits with its line feed
  const std::string over(kMaxLineBytes, 'o');     // does not
  struct Case {
    std::string name;
    std::string content;
    std::uint64_t capacity;
    std::optional<Error> wantErr;  // nullopt: success
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // "fewer than announced" keeps what is there, and "more than announced" ignores lines past the
  // count. "more than capacity" stops after Capacity lines. A CR just before the LF is stripped, a
  // CR elsewhere is kept, and a last line without an LF still counts. The count is 2^64 - 1 at
  // most. In "longest line with CR", 65534 bytes plus CR and LF make exactly kMaxLineBytes, so the
  // CR counts toward the limit.
  const std::vector<Case> cases = {
      {"empty file", "", 10, std::nullopt, {}, {""}},
      {"fewer than announced", "10\na\nb\nc\n", 10, std::nullopt, {"a", "b", "c"}, {}},
      {"more than capacity", "3\na\nb\nc\n", 2, std::nullopt, {"a", "b"}, {"c"}},
      {"more than announced", "1\na\nb\n", 10, std::nullopt, {"a"}, {"b"}},
      {"CR LF and no final LF",
       "3\r\na\r\nb\r\nc",
       10,
       std::nullopt,
       {"a", "b", "c"},
       {"a\r", "c\r"}},
      {"lone CR kept", "1\na\rb\n", 10, std::nullopt, {"a\rb"}, {"ab"}},
      {"largest count", "18446744073709551615\na\n", 10, std::nullopt, {"a"}, {}},
      {"leading zeros", "002\na\nb\n", 10, std::nullopt, {"a", "b"}, {}},
      {"plus sign", "+2\na\nb\n", 10, ErrBadCount, {}, {"a"}},
      {"minus sign", "-2\na\n", 10, ErrBadCount, {}, {"a"}},
      {"leading space", " 2\na\n", 10, ErrBadCount, {}, {"a"}},
      {"trailing space", "2 \na\n", 10, ErrBadCount, {}, {"a"}},
      {"garbage", "2x\na\n", 10, ErrBadCount, {}, {"a"}},
      {"hex", "0x2\na\n", 10, ErrBadCount, {}, {"a"}},
      {"empty count", "\na\n", 10, ErrBadCount, {}, {"a"}},
      {"count overflows", "18446744073709551616\na\n", 10, ErrBadCount, {}, {"a"}},
      {"longest line", "2\n" + max + "\nz\n", 10, std::nullopt, {max, "z"}, {}},
      {"longest line with CR",
       "1\n" + max.substr(1) + "\r\n",
       10,
       std::nullopt,
       {max.substr(1)},
       {}},
      {"line too long", "3\na\n" + over + "\nb\n", 10, ErrLineTooLong, {"a"}, {"b"}},
      {"last line too long", "3\na\n" + over, 10, ErrLineTooLong, {"a"}, {}},
      {"count line too long", std::string(kMaxLineBytes, '1') + "\n", 10, ErrLineTooLong, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BasicFCache c = StaleCache(tc.capacity);
    Error err = c.Load(WriteFile("cache", tc.content));
    if (tc.wantErr) {
      EXPECT_TRUE(err.Is(*tc.wantErr)) << err;
    } else {
      EXPECT_FALSE(err) << err;
    }
    // In error cases too: after ErrLineTooLong, Len counts the lines read before the long one, and
    // after ErrBadCount it is 0.
    EXPECT_EQ(c.Len(), tc.present.size());
    for (const auto& s : tc.present) EXPECT_TRUE(c.Get(s)) << s.substr(0, 20);
    for (const auto& s : tc.absent) EXPECT_FALSE(c.Get(s)) << s.substr(0, 20);
    // Stale entries are gone after every Load, including a failed one.
    EXPECT_FALSE(c.Get("stale-old"));
    EXPECT_FALSE(c.Get("stale-new"));
  }
}

TEST_F(ForgetfulCacheTest, FileSystemErrorsComeBackUnwrapped) {
  BasicFCache c = StaleCache(10);
  // A missing file gives a not-exist error and still empties the cache: Len is 0 and the stale
  // entries are gone.
  Error err = c.Load(Path("missing"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsNotExist()) << err;
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_FALSE(c.Get("stale-old"));
  EXPECT_FALSE(c.Get("stale-new"));

  // A folder opens but cannot be read as lines.
  fs::create_directories(dir_ / "folder");
  c = StaleCache(10);
  err = c.Load(Path("folder"));
  EXPECT_TRUE(err);
  EXPECT_FALSE(c.Get("stale-old"));

  c.Add("x");
  // The folders on the path do not exist, so Store reports the system's not-exist error.
  err = c.Store(Path("no/such/dir/cache"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsNotExist()) << err;
}

}  // namespace
}  // namespace revozad::forgetfulCache

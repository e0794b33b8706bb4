// The control server's parts that need no server: parameter decoding, the
// request guard, the password check, the greylist forms, the registry's
// file form and the folder copy.
#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "deamons/gincrest/folders.h"
#include "deamons/gincrest/forms.h"
#include "deamons/gincrest/guard.h"
#include "deamons/gincrest/password.h"
#include "deamons/gincrest/registry.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "platform/files.h"

namespace revozad::gincrest {
namespace {

namespace stdfs = std::filesystem;

TEST(FormsTest, QueryUnescapeDecodesPlusAndEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // "+" decodes to a space while "%2B" gives a literal plus. A lone "%", a short escape or non-hex
  // digits fail, and empty input stays empty.
  const Case cases[] = {
      {"a+b", "a b"},         {"%2B", "+"},         {"%2fx%2F", "/x/"},    {"%C3%A9", "\xC3\xA9"},
      {"100%", std::nullopt}, {"%4", std::nullopt}, {"%zz", std::nullopt}, {"", ""},
  };
  for (const Case& c : cases) {
    auto got = QueryUnescape(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  // The error message quotes the bad escape, here "%zz".
  EXPECT_EQ(QueryUnescape("a%zzb").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(FormsTest, ParseQueryKeepsTheFirstValueAndSkipsBadPairs) {
  // Trace: "id" keeps 1 over 2; "x=%zz" is dropped with its key; "bad;pair=3" is dropped; the
  // empty piece between "&&" is skipped; "flag" is kept with no '='; "a+b%26c" gives "a b&c".
  auto q = ParseQuery("id=1&id=2&x=%zz&bad;pair=3&&flag&cpass=a+b%26c");
  EXPECT_EQ(FirstValue(q, "id"), "1");
  EXPECT_EQ(FirstValue(q, "x"), "");  // skipped
  EXPECT_FALSE(q.contains("x"));
  EXPECT_FALSE(q.contains("bad;pair"));
  EXPECT_TRUE(q.contains("flag"));
  EXPECT_EQ(FirstValue(q, "cpass"), "a b&c");
  EXPECT_EQ(FirstValue(q, "missing"), "");
}

TEST(FormsTest, CleanPathFollowsThePlatformRules) {
  using platform::PathStyle;
  struct Case {
    PathStyle style;
    std::string in, out;
  };
  // ".." at a root is dropped ("/../x" gives "/x"), while a relative path keeps the ".." it cannot
  // resolve. Windows output uses backslashes, and a bare drive root keeps its separator.
  const Case cases[] = {
      {PathStyle::kPosix, "/data/a/../b/", "/data/b"},
      {PathStyle::kPosix, "/data//./x", "/data/x"},
      {PathStyle::kPosix, "/../x", "/x"},
      {PathStyle::kPosix, "rel/../../x", "../x"},
      {PathStyle::kWindows, "C:/Users/a/../b/", "C:\\Users\\b"},
      {PathStyle::kWindows, "C:\\", "C:\\"},
      {PathStyle::kWindows, "c:\\x\\.\\y\\\\", "c:\\x\\y"},
      {PathStyle::kWindows, "\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {PathStyle::kWindows, "\\..\\x", "\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in, c.style), c.out) << c.in;
}

TEST(GuardTest, OnlyLoopbackHostsAndOriginsPass) {
  // Each spelling passes with or without a port, in any letter case for localhost.
  for (const char* ok :
       {"127.0.0.1", "127.0.0.1:56001", "localhost", "LocalHost:80", "[::1]", "[::1]:56001"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
  // The whole name must match: suffixes, other IPv6 addresses, an empty port or a second port all
  // fail.
  for (const char* bad :
       {"", "evil.example", "localhost.evil.example", "127.0.0.1.nip.io",
        "127.0.0.1:", "127.0.0.1:80x", "[::1]x", "[::2]:1", "localhost:80:80", "10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(bad)) << bad;
  }
  for (const char* ok : {"http://localhost", "https://127.0.0.1:8443", "http://[::1]:3000"}) {
    EXPECT_TRUE(IsLoopbackOrigin(ok)) << ok;
  }
  // "null", another scheme, and any path after the host are rejected.
  for (const char* bad : {"null", "", "file://", "http://evil.example", "ftp://localhost",
                          "http://localhost/path", "http://localhost.evil.example"}) {
    EXPECT_FALSE(IsLoopbackOrigin(bad)) << bad;
  }
}

TEST(PasswordTest, MatchesOnlyTheRightPasswordAgainstABcryptHash) {
  // A bcrypt salt with cost 4, the lowest, keeps the hashing fast.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  // crypt_data is a large struct, so it is kept on the heap.
  auto data = std::make_unique<crypt_data>();
  const std::string hash = crypt_rn("s3cret", salt, data.get(), sizeof *data);

  EXPECT_TRUE(CheckPassword(hash, "s3cret"));
  EXPECT_FALSE(CheckPassword(hash, "s3cre"));
  EXPECT_FALSE(CheckPassword(hash, ""));
  // Compared as a C string, "s3cret\0x" would equal "s3cret"; the check must use the full length.
  EXPECT_FALSE(CheckPassword(hash, std::string("s3cret\0x", 8)));
  EXPECT_FALSE(CheckPassword(hash.substr(0, hash.size() - 1), "s3cret"));  // malformed
  // An empty stored hash never matches.
  EXPECT_FALSE(CheckPassword("", "s3cret"));
  // A hash of another scheme is not accepted, even when it matches.
  const std::string md5 = crypt_rn("s3cret", "$1$abcdefgh", data.get(), sizeof *data);
  EXPECT_FALSE(CheckPassword(md5, "s3cret"));
}

// Encoding follows the field order username, user, repositories, first. Repository keys come out
// sorted, so "a" precedes "b" though it was inserted second.
TEST(RegistryTest, EncodesInFieldOrderAndDecodesLeniently) {
  FilesConfigData data;
  data.Username = "alice";
  data.user = {"10.0.0.1", "7000"};
  data.Repos["b"] = {"b", "two", "/two", "Paused"};
  data.Repos["a"] = {"a", "one", "/one", "Idle"};
  data.FirstStart = true;
  auto text = EncodeFilesConfig(data);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"username":"alice","user":{"serverIp":"10.0.0.1","serverPort":"7000"},)"
                   R"("repositories":{"a":{"Id":"a","Name":"one","Path":"/one","Status":"Idle"},)"
                   R"("b":{"Id":"b","Name":"two","Path":"/two","Status":"Paused"}},"first":true})");
  auto back = DecodeFilesConfig(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);

  // Decoding accepts a key in another letter case ("UserName"), reads nulls as empty and ignores
  // unknown keys.
  auto loose = DecodeFilesConfig(
      R"({"UserName":"bob","user":null,"repositories":null,"first":null,"extra":[1]})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Username, "bob");
  EXPECT_TRUE(loose->Repos.empty());
  // The document "null" decodes to the default data.
  EXPECT_TRUE(DecodeFilesConfig("null"));

  // Rejected: empty text, a non-object top level, and members of the wrong JSON type.
  for (const char* bad : {"", "[]", R"({"username":5})", R"({"repositories":[]})",
                          R"({"repositories":{"a":{"Path":1}}})", R"({"first":"yes"})"}) {
    EXPECT_FALSE(DecodeFilesConfig(bad)) << bad;
  }
}

TEST(RegistryTest, UserNamesMustBeOneFolderName) {
  // Spaces, a leading dot and non-ASCII letters are allowed in one folder name.
  for (const char* ok : {"alice", "Bob Smith", "a.b", ".hidden", "ñandú"}) {
    EXPECT_FALSE(CheckUserName(ok)) << ok;
  }
  // Rejected: empty or blank names, dot-only names even when padded, either separator, a drive
  // prefix and absolute paths.
  for (const char* bad : {"", " ", ".", "..", " .. ", "...", "a/b", "a\\b", "C:", "/abs"}) {
    EXPECT_TRUE(CheckUserName(bad)) << bad;
  }
  // An embedded NUL byte is rejected.
  EXPECT_TRUE(CheckUserName(std::string("a\0b", 3)));
}

class FoldersTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after the process id and the test. The log cache is turned on so
  // tests can read what was logged.
  void SetUp() override {
    log::testing::Reset();
    log::SetCache(true);
    dir_ = stdfs::temp_directory_path() /
           ("gincrest_parts_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    stdfs::remove_all(dir_);
    log::testing::Reset();
  }
  stdfs::path dir_;
};

TEST_F(FoldersTest, MakeFolderCreatesOwnerOnlyParents) {
  const stdfs::path p = dir_ / "a" / "b";
  // A trailing slash is accepted; an empty Error means success.
  ASSERT_FALSE(MakeFolder(p.string() + "/"));
  for (const stdfs::path& f : {dir_ / "a", p}) {
    // Both levels created get owner-only (0700) permissions.
    EXPECT_EQ(stdfs::status(f).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << f;
  }
  EXPECT_FALSE(MakeFolder(p.string()));  // exists: fine
  std::ofstream(dir_ / "file") << "x";
  // Creating a folder below a regular file fails.
  EXPECT_TRUE(MakeFolder((dir_ / "file" / "sub").string()));
}

TEST_F(FoldersTest, WriteFileReplacingLeavesNoTemporaryFile) {
  const std::string p = (dir_ / "f").string();
  // The stale ".tmp" is longer than the new content, so leftover bytes would show if it were
  // reused.
  std::ofstream(p + ".tmp") << "stale content that is longer";
  ASSERT_FALSE(WriteFileReplacing(p, "new", true));
  EXPECT_EQ(*platform::ReadWholeFile(p), "new");
  EXPECT_FALSE(stdfs::exists(p + ".tmp"));
  // The written file ends up readable and writable by the owner only (0600).
  EXPECT_EQ(stdfs::status(p).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(FoldersTest, CopyDirectoryCopiesTheTreeIntoAnExistingFolder) {
  const stdfs::path src = dir_ / "src", dest = dir_ / "dest";
  stdfs::create_directories(src / "u" / "deep");
  stdfs::create_directories(dest);
  // dest is 0700 and src 0755, which shows whether the copy overwrites the target's own
  // permissions.
  stdfs::permissions(dest, stdfs::perms::owner_all);
  stdfs::permissions(src, stdfs::perms::owner_all | stdfs::perms::group_read |
                              stdfs::perms::group_exec | stdfs::perms::others_read |
                              stdfs::perms::others_exec);
  std::ofstream(src / "Files.conf") << "registry";
  std::ofstream(src / "u" / "deep" / "k.pem") << "key";
  stdfs::permissions(src / "u", stdfs::perms::owner_all);
  // The existing, longer Files.conf must be replaced completely.
  std::ofstream(dest / "Files.conf") << "older and longer content";

  EXPECT_TRUE(CopyDirectory(src.string(), dest.string()));
  EXPECT_EQ(*platform::ReadWholeFile((dest / "Files.conf").string()), "registry");
  EXPECT_EQ(*platform::ReadWholeFile((dest / "u" / "deep" / "k.pem").string()), "key");
  EXPECT_EQ(stdfs::status(dest / "u").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // The existing target keeps its own permissions.
  EXPECT_EQ(stdfs::status(dest).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

TEST_F(FoldersTest, CopyDirectoryStopsAtTheFirstFailureAndKeepsWhatWasCopied) {
  const stdfs::path src = dir_ / "src", dest = dir_ / "dest";
  stdfs::create_directories(src);
  // A folder already occupies the target of file "b", so that copy fails. The expectations hold
  // only when "a" is copied before "b" and "c" after it.
  stdfs::create_directories(dest / "b");  // a folder where the file "b" goes
  std::ofstream(src / "a") << "A";
  std::ofstream(src / "b") << "B";
  std::ofstream(src / "c") << "C";
  EXPECT_FALSE(CopyDirectory(src.string(), dest.string()));
  EXPECT_TRUE(stdfs::exists(dest / "a"));
  EXPECT_FALSE(stdfs::exists(dest / "c"));
  auto lines = log::GetCache();
  ASSERT_TRUE(lines);
  std::string all;
  for (const auto& l : *lines) all += l;
  // The open failure and the walk failure are both logged, with the destination path in the first.
  EXPECT_NE(all.find("Couldn't open the destination file " + (dest / "b").string() + ": "),
            std::string::npos);
  EXPECT_NE(all.find("Error walking the config directory: "), std::string::npos);

  // A missing source folder also returns false.
  EXPECT_FALSE(CopyDirectory((dir_ / "missing").string(), dest.string()));
}

}  // namespace
}  // namespace revozad::gincrest

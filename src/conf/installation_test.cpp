/*
 * Tests loading against files written into a per-process temporary folder that each test creates
 * and removes. They check path resolution, the defaults for absent keys, and that every failure
 * message names the offending file.
 */
#include "conf/installation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"

namespace revozad::conf {
namespace {

namespace fsys = std::filesystem;

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() / ("installation_test_" + std::to_string(::getpid()));
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  // Writes text into the test folder and returns the full path; a false result from Write counts
  // as success here.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    auto f = platform::OpenWritable(path, {});
    EXPECT_TRUE(f);
    EXPECT_FALSE((*f)->Write(text));
    return path;
  }
  fsys::path dir_;
};

TEST_F(InstallationTest, PathsResolveAgainstTheSettingsFolder) {
  std::string path = Write("installation.json", R"({
    "login_client_cert": "id/cert.pem", "login_client_key": "/abs/key.pem",
    "server_trust_anchors": "", "default_account_host": "acc.example", "unknown": 1})");
  // The unknown key is ignored, the relative cert path gains the folder, and the absolute key path
  // and the empty anchors path stay as written.
  auto s = LoadInstallationFrom(path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->LoginClientCert, (dir_ / "id/cert.pem").string());
  EXPECT_EQ(s->LoginClientKey, "/abs/key.pem");
  EXPECT_EQ(s->ServerTrustAnchors, "");  // empty: the system store
  EXPECT_EQ(s->AccountTrustAnchors, "");
  EXPECT_EQ(s->DefaultAccountHost, "acc.example");
  EXPECT_EQ(*ReadTrustAnchors(""), "");

  // Fails because id/cert.pem was never written; the message must carry the resolved path.
  auto id = ReadLoginIdentity(*s);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().Message().find("id/cert.pem"), std::string::npos) << id.error();
}

TEST_F(InstallationTest, BadSettingsFilesNameTheFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"empty.json", ""},
      {"garbage.json", "{not json"},
      {"array.json", "[]"},
      {"wrongtype.json", R"({"login_client_cert": 5})"},
  };
  for (auto [name, text] : cases) {
    std::string path = Write(name, text);
    auto s = LoadInstallationFrom(path);
    ASSERT_FALSE(s) << name;
    EXPECT_NE(s.error().Message().find(path), std::string::npos) << s.error();
  }
  // A missing file must still report IsNotExist through the added context, besides naming the
  // file.
  auto missing = LoadInstallationFrom((dir_ / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_NE(missing.error().Message().find("none.json"), std::string::npos);
}

}  // namespace
}  // namespace revozad::conf

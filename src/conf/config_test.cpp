/*
 * Tests the configuration code through its public calls: record files written and read in a fresh
 * temporary folder, the hash chain kept by Store, the exact JSON text, and decoding of server
 * JSON. FullConfig gives every field a distinct nonzero value so an equality check catches any
 * field a path drops, and StringFile takes the place of a file so Store can be checked without
 * disk. Broken record files are made by decoding a stored record as CBOR, editing its array of
 * declaration and values, and encoding it again.
 */
#include "conf/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "utils/crypt/crypt.h"

namespace revozad::conf {

// Readable failure messages for record comparisons.
void PrintTo(const Config& c, std::ostream* os) { *os << c.ToJSON().value_or("<no JSON>"); }

namespace {

using nlohmann::json;

// Every field set to a value of its own, so a field lost anywhere shows.
Config FullConfig() {
  Config c;
  c.ServerIP = "10.1.2.3";
  c.ServerPort = "8100";
  c.ServerPemFile = "server.pem";
  c.ServerKeyFile = "server.key";
  c.ServerEncryption = "tls";
  c.Commissioner = "comm";
  c.DefaultRecovery = "C:/Recovered";
  c.BlockStorageAddr = "blocks:9000";
  c.BlockStorageMagic = "magic-1";
  c.ServerBlocksDir = "/srv/blocks";
  c.DatabaseString = "dsn";
  c.DatabaseDriver = "sqlite";
  c.LocalPort = "56001";
  c.LocalListening = "127.0.0.1";
  c.Permissive = true;
  c.RestApiPort = 8443;
  c.RestApiAddr = "accounts.example";
  c.RestStaticDir = "static";
  // The quote and newline exercise escaping in the JSON form.
  c.AuthToken = "tok\"en\n";
  c.ConfigPath = "/x/Files.conf";
  c.KeyPath = "key.pem";
  c.BlockSize = 1 << 20;
  // A negative value checks that int64 fields keep their sign both ways.
  c.ScanInterval = -7;
  c.LogFile = "revozad.log";
  c.NetworkMaxTime = 30;
  c.NetworkPacketSize = 20480;
  c.Throttling = true;
  // A non-ASCII pattern checks that UTF-8 text passes through both forms unchanged.
  c.Exclusions = std::vector<std::string>{"*.tmp", "Ñandú/*"};
  c.ConfigHash = "0123456789abcdef0123456789abcdef";
  c.CPassword = "$2a$10$hash";
  c.TouchDBOnLogin = "yes";
  c.ServiceStatus = "hold";
  c.SlackToken = "slack";
  c.RepoHost = "repo.example";
  c.RepoPort = "8200";
  c.RepoMagic = "repo-magic";
  return c;
}

// An in-memory destination for Store.
class StringFile final : public platform::WritableFile {
 public:
  // A set fail is returned from every write with nothing appended, so a test can check that Store
  // passes the write error on.
  Error Write(std::string_view data) override {
    if (fail) return fail;
    bytes.append(data);
    return {};
  }
  Error Sync() override { return {}; }
  Error Close() override { return {}; }

  std::string bytes;
  Error fail;
};

// Takes the Config by value, so the caller's ConfigHash is not changed by Store.
std::string Stored(Config c) {
  StringFile out;
  Error err = c.Store(out);
  EXPECT_FALSE(err) << err;
  return out.bytes;
}

// Rewrites a stored record through its decoded form.
std::string Mutated(const std::string& bytes, const std::function<void(json&)>& change) {
  // A record file decodes as CBOR to an array whose item 0 holds the type and field declarations
  // and item 1 the values by field name.
  json record = json::from_cbor(bytes);
  change(record);
  std::string out;
  json::to_cbor(record, out);
  return out;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each test a new empty folder that TearDown
    // removes.
    std::string tmpl = (std::filesystem::temp_directory_path() / "conf_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  // Writes straight to path with default options, used to plant arbitrary bytes where LoadConfig
  // will read.
  void WriteFile(const std::string& path, const std::string& bytes) {
    auto f = platform::OpenWritable(path, {});
    ASSERT_TRUE(f) << f.error();
    ASSERT_FALSE((*f)->Write(bytes));
    ASSERT_FALSE((*f)->Close());
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, StoreAndLoadKeepEveryFieldInAnOwnerOnlyFile) {
  Config c = FullConfig();
  std::string path = PathOf("Files.conf");
  ASSERT_FALSE(StoreConfigInPath(c, path));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<Config> loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // Equality holds because StoreConfigInPath set ConfigHash on c itself, the same hash written
  // into the file.
  EXPECT_EQ(*loaded, c);
}

TEST_F(ConfigFileTest, SparseRecordLoadsWithEverythingElseZero) {
  Config c;
  c.ServerIP = "10.0.0.9";
  c.AuthToken = "secret";
  std::string path = PathOf("Files.conf");
  ASSERT_FALSE(StoreConfigInPath(c, path));

  Result<Config> loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error();
  Config want;
  want.ServerIP = "10.0.0.9";
  want.AuthToken = "secret";
  // Store gave c a ConfigHash, and that hash is the only other value the file holds.
  want.ConfigHash = c.ConfigHash;
  EXPECT_EQ(*loaded, want);
  EXPECT_FALSE(loaded->Exclusions.has_value());

  // The descriptor names all fields; the values leave the zero ones out.
  auto bytes = platform::ReadWholeFile(path);
  ASSERT_TRUE(bytes);
  json record = json::from_cbor(*bytes);
  EXPECT_EQ(record[0]["type"], "Config");
  // 36 is the number of fields VisitFields lists; indexes 14, 15 and 27 are the first bool, the
  // first int64 and the list field.
  ASSERT_EQ(record[0]["fields"].size(), 36u);
  EXPECT_EQ(record[0]["fields"][0], json({"ServerIP", "string"}));
  EXPECT_EQ(record[0]["fields"][14], json({"Permissive", "bool"}));
  EXPECT_EQ(record[0]["fields"][15], json({"RestApiPort", "int64"}));
  EXPECT_EQ(record[0]["fields"][27], json({"Exclusions", "[]string"}));
  EXPECT_EQ(record[0]["fields"][35], json({"RepoMagic", "string"}));
  // JSON objects compare without regard to key order; only the three nonzero fields are present.
  EXPECT_EQ(
      record[1],
      json({{"ServerIP", "10.0.0.9"}, {"AuthToken", "secret"}, {"ConfigHash", c.ConfigHash}}));
}

TEST_F(ConfigFileTest, StoreReplacesOldContent) {
  std::string path = PathOf("Files.conf");
  Config big = FullConfig();
  ASSERT_FALSE(StoreConfigInPath(big, path));
  Config small;
  small.ServerIP = "h";
  // The second record is much shorter, so any bytes of the first left behind would make the load
  // fail or differ.
  ASSERT_FALSE(StoreConfigInPath(small, path));
  Result<Config> loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, small);
}

TEST_F(ConfigFileTest, FailedStoreKeepsTheOldFileWhole) {
  std::string path = PathOf("Files.conf");
  Config good = FullConfig();
  ASSERT_FALSE(StoreConfigInPath(good, path));
  // A folder where the temporary sibling must go makes the store fail.
  std::filesystem::create_directory(path + ".tmp");
  Config other;
  other.ServerIP = "elsewhere";
  EXPECT_TRUE(StoreConfigInPath(other, path));
  std::filesystem::remove(path + ".tmp");
  Result<Config> loaded = LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, good);
  // With the blocking folder gone the same store succeeds, moves its sibling into place and leaves
  // no .tmp behind.
  ASSERT_FALSE(StoreConfigInPath(other, path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(LoadConfig(path)->ServerIP, "elsewhere");
}

TEST_F(ConfigFileTest, StoreConfigUsesTheRecordsOwnPath) {
  Config unnamed = FullConfig();
  unnamed.ConfigPath.clear();
  // Kept to show that the path check comes before Store changes anything.
  std::string hash_before = unnamed.ConfigHash;
  Error err = StoreConfig(unnamed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ConfigPath not set");
  EXPECT_EQ(unnamed.ConfigHash, hash_before) << "nothing may be stored";
  // No sibling was created, so the temp folder is still empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  Config named = FullConfig();
  named.ConfigPath = PathOf("Files.conf");
  ASSERT_FALSE(StoreConfig(named));
  Result<Config> loaded = LoadConfig(named.ConfigPath);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, named);
}

TEST_F(ConfigFileTest, CreationFailureIsReturnedUnchanged) {
  Config c = FullConfig();
  Error err = StoreConfigInPath(c, PathOf("no/such/dir/Files.conf"));
  ASSERT_TRUE(err);
  // The open error comes back as it was, still of the not-exist kind and starting with open, with
  // no wrapping.
  EXPECT_TRUE(err.IsNotExist()) << err;
  EXPECT_EQ(err.Message().rfind("open ", 0), 0u) << err;
}

TEST(ConfigStoreTest, EachStoreHashesTheJSONHoldingThePreviousHash) {
  Config c;
  c.ServerIP = "h";
  // JSON taken while ConfigHash is still empty, which is what the first hash must cover.
  std::string json_before_first = *c.ToJSON();
  StringFile out;
  ASSERT_FALSE(c.Store(out));
  const std::string first = c.ConfigHash;
  EXPECT_EQ(first, crypt::MD5String(json_before_first));

  std::string json_before_second = *c.ToJSON();
  // The second JSON carries the first hash, so each store's hash chains to the one before.
  ASSERT_NE(json_before_second.find("\"config_hash\":\"" + first + "\""), std::string::npos);
  StringFile again;
  ASSERT_FALSE(c.Store(again));
  EXPECT_NE(c.ConfigHash, first);
  EXPECT_EQ(c.ConfigHash, crypt::MD5String(json_before_second));

  // The written record carries the new hash.
  Result<Config> read = ReadConfig(again.bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->ConfigHash, c.ConfigHash);
}

TEST(ConfigStoreTest, WriteFailureIsReturned) {
  Config c = FullConfig();
  StringFile out;
  out.fail = Error::New("disk full");
  // Is matches the write's own error, so Store hands back the failure from Write rather than a new
  // one.
  EXPECT_TRUE(c.Store(out).Is(out.fail));
}

TEST(ConfigJSONTest, ExactTextInFieldOrder) {
  Config c;
  c.ServerIP = "10.0.0.1";
  c.Permissive = true;
  c.RestApiPort = 8443;
  c.AuthToken = "t\"k";
  c.BlockSize = -1;
  // The expected text is split so only the exclusions slot changes per case; there are no spaces
  // because ToJSON dumps compactly.
  const std::string head =
      R"({"server":"10.0.0.1","server_port":"","pem_file":"","key_file":"",)"
      R"("server_encryption":"","commissioner":"","default_recovery":"",)"
      R"("block_storage_addr":"","block_storage_magic":"","server_blocksdir":"",)"
      R"("database_string":"","database_driver":"","local_port":"","local_listening":"",)"
      R"("permissive":true,"rest_api_port":8443,"rest_api_address":"","rest_static_dir":"",)"
      R"("auth_token":"t\"k","conf_path":"","key_path":"","block_size":-1,"scan_interval":0,)"
      R"("log_file":"","network_max_time":0,"network_packet_size":0,"throttling":false,)";
  const std::string tail =
      R"(,"config_hash":"","cpassword":"","touch_db_on_login":"","service_status":"",)"
      R"("slack_token":"","repo_host":"","repo_port":"","repo_magic":""})";
  struct Case {
    std::optional<std::vector<std::string>> exclusions;
    std::string want;
  };
  // Unset, empty and filled lists must give null, [] and an array; the backslash is doubled by
  // JSON escaping.
  const Case cases[] = {
      {std::nullopt, R"("exclusions":null)"},
      {std::vector<std::string>{}, R"("exclusions":[])"},
      {std::vector<std::string>{"*.tmp", "a\\b"}, R"("exclusions":["*.tmp","a\\b"])"},
  };
  for (const Case& tc : cases) {
    c.Exclusions = tc.exclusions;
    Result<std::string> text = c.ToJSON();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, head + tc.want + tail);
  }
}

TEST(ConfigJSONTest, RoundTripThroughJSON) {
  Config c = FullConfig();
  // FullConfig sets Exclusions, so this round trip also covers a nonempty list.
  Result<Config> back = FromJSON(*c.ToJSON());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConfigJSONTest, KeysIgnoreCaseAndUnknownKeysAreSkipped) {
  // Keys fold case, null keeps the zero value, an unknown nested value is skipped, both int64
  // limits are accepted, and repo_host wins over REPO_HOST as the exact match.
  Result<Config> got = FromJSON(R"({
    "SERVER": "h", "Auth_Token": "t", "EXCLUSIONS": ["a"], "Rest_Api_Port": -5,
    "permissive": true, "service_status": null, "no_such_key": {"x": [1, 2.5]},
    "scan_interval": 9223372036854775807, "network_max_time": -9223372036854775808,
    "repo_host": "exact", "REPO_HOST": "folded"
  })");
  ASSERT_TRUE(got) << got.error();
  Config want;
  want.ServerIP = "h";
  want.AuthToken = "t";
  want.Exclusions = std::vector<std::string>{"a"};
  want.RestApiPort = -5;
  want.Permissive = true;
  want.ScanInterval = INT64_MAX;
  want.NetworkMaxTime = INT64_MIN;
  want.RepoHost = "exact";
  EXPECT_EQ(*got, want);
}

TEST(ConfigJSONTest, DecodesAValueNestedInALargerAnswer) {
  json answer =
      json::parse(R"({"status": "ok", "configuration": {"server": "h", "block_size": 4}})");
  // Passing the nested value itself rather than its text avoids a second parse.
  Result<Config> got = FromJSONValue(answer["configuration"]);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ServerIP, "h");
  EXPECT_EQ(got->BlockSize, 4);
}

TEST(ConfigJSONTest, NullPatternDecodesAsEmptyPattern) {
  Result<Config> c = FromJSON(R"({"exclusions": ["*.tmp", null]})");
  ASSERT_TRUE(c) << c.error();
  // The null element keeps its place as an empty string.
  EXPECT_EQ(c->Exclusions, (std::vector<std::string>{"*.tmp", ""}));
}

TEST(ConfigJSONTest, WrongTypesAreErrorsNamingTheKey) {
  struct Case {
    const char* json;
    const char* key;
  };
  // Each case puts one wrongly typed value under a key; the error must quote the key as written,
  // Server_Port keeping its case.
  const Case cases[] = {
      {R"({"server": 1})", "server"},
      {R"({"Server_Port": 5})", "Server_Port"},
      {R"({"permissive": "true"})", "permissive"},
      {R"({"throttling": 0})", "throttling"},
      {R"({"rest_api_port": "443"})", "rest_api_port"},
      {R"({"rest_api_port": 1.5})", "rest_api_port"},
      {R"({"block_size": 2.0})", "block_size"},
      {R"({"scan_interval": 9223372036854775808})", "scan_interval"},
      {R"({"network_max_time": -9223372036854775809})", "network_max_time"},
      {R"({"exclusions": "*.tmp"})", "exclusions"},
      {R"({"exclusions": ["a", 1]})", "exclusions"},
      {R"({"cpassword": {}})", "cpassword"},
  };
  for (const Case& tc : cases) {
    Result<Config> got = FromJSON(tc.json);
    ASSERT_FALSE(got) << tc.json;
    EXPECT_NE(got.error().Message().find(std::string("\"") + tc.key + "\""), std::string::npos)
        << got.error();
  }
}

TEST(ConfigJSONTest, DocumentsThatAreNoConfigurationAreErrors) {
  // Empty, unfinished and trailing-garbage text fail to parse; null, an array, a string and a
  // number parse but are not objects.
  for (const char* text : {"", "{", "null", "[]", "\"server\"", "42", R"({"server": "a"} x)"}) {
    EXPECT_FALSE(FromJSON(text)) << text;
  }
}

TEST_F(ConfigFileTest, BadFilesGiveAnErrorAndNoRecord) {
  Config c;
  c.ServerIP = "h";
  c.RestApiPort = 443;
  c.Exclusions = std::vector<std::string>{"a"};
  const std::string good = Stored(c);

  // Fixed seed, so the random bytes are the same on every run.
  std::mt19937 rng(42);
  std::string random(64, '\0');
  for (char& b : random) b = static_cast<char>(rng());
  std::string deep(1000000, '\x81');  // arrays of one element, nested
  deep.push_back('\xf6');

  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: the file does not exist
  };
  // Each case changes one thing about the good bytes: a missing, truncated or extended file, a
  // wrong record type, a bad declaration or a bad value.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty", std::string()},
      {"cut after one byte", good.substr(0, 1)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"cut before the last byte", good.substr(0, good.size() - 1)},
      {"random bytes", random},
      {"trailing garbage", good + "x"},
      {"a second record", good + good},
      {"nested too deeply", deep},
      {"plain CBOR text",
       [] {
         // A valid CBOR item that is only a string, not the two-item record array.
         std::string out;
         json::to_cbor("Config", out);
         return out;
       }()},
      {"another type", Mutated(good, [](json& r) { r[0]["type"] = "Tree"; })},
      {"no type", Mutated(good, [](json& r) { r[0].erase("type"); })},
      {"values alone", Mutated(good, [](json& r) { r = r[1]; })},
      {"three items", Mutated(good, [](json& r) { r.push_back(json::object()); })},
      {"fields not a list", Mutated(good, [](json& r) { r[0]["fields"] = "ServerIP"; })},
      {"malformed field", Mutated(good, [](json& r) { r[0]["fields"][0] = {"ServerIP"}; })},
      {"field declared twice", Mutated(good,
                                       [](json& r) {
                                         r[0]["fields"].push_back({"ServerIP", "string"});
                                       })},
      {"kind changed", Mutated(good,
                               [](json& r) {
                                 r[0]["fields"][1] = {"ServerPort", "int64"};
                               })},
      {"value of another type", Mutated(good, [](json& r) { r[1]["ServerIP"] = 5; })},
      {"int64 out of range",
       Mutated(good, [](json& r) { r[1]["RestApiPort"] = 9223372036854775808ull; })},
      {"list of numbers", Mutated(good,
                                  [](json& r) {
                                    r[1]["Exclusions"] = {1, 2};
                                  })},
      {"value of undeclared field", Mutated(good, [](json& r) { r[1]["Ghost"] = "boo"; })},
  };
  for (const Case& tc : cases) {
    std::string path = PathOf("Files.conf");
    // Removed first so the missing case finds no file left by an earlier case.
    std::filesystem::remove(path);
    if (tc.bytes) WriteFile(path, *tc.bytes);
    Result<Config> got = LoadConfig(path);
    ASSERT_FALSE(got) << tc.name;
    // LoadConfig wraps every failure with the same prefix, whatever step failed.
    EXPECT_EQ(got.error().Message().rfind("Error reading configuration file ", 0), 0u)
        << tc.name << ": " << got.error();
  }
  // The same bytes unmodified are fine, so the cases above fail for their change alone.
  WriteFile(PathOf("Files.conf"), good);
  EXPECT_TRUE(LoadConfig(PathOf("Files.conf")));
}

TEST(ConfigRecordTest, UnknownFieldsAreSkippedAndUndeclaredOnesStayZero) {
  Config c = FullConfig();
  StringFile out;
  ASSERT_FALSE(c.Store(out));
  // Adds a declared field of a kind this code does not know, with a value, and drops ServerPort
  // from both the declarations and the values.
  std::string changed = Mutated(out.bytes, [](json& r) {
    r[0]["fields"].push_back({"Future", "map[string]int"});
    r[1]["Future"] = {{"a", 1}};
    // An older writer that had no ServerPort field.
    r[0]["fields"].erase(1);
    r[1].erase("ServerPort");
  });
  // ReadConfig must ignore Future entirely and leave ServerPort empty, while every other field
  // keeps its value.
  Result<Config> got = ReadConfig(changed);
  ASSERT_TRUE(got) << got.error();
  Config want = c;
  want.ServerPort.clear();
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace revozad::conf

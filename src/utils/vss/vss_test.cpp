/*
 * Drives the snapshot sequence in utils/vss (Initialize, Discovery, PreBackup, GetProps,
 * CloseBackup, Terminate) against the scripted FakeVssApi. The tests check the exact call record,
 * the slots used for each reported version, the error texts, the log lines, and that every
 * handed-out object is given back. The VssTest fixture owns the fake and turns on the log cache,
 * and runSnapshot runs the whole sequence and returns the first Error. The table-driven tests
 * reset the fake with a fresh FakeVssApi for each case. Further tests cover UTF-16 and BSTR
 * decoding, the version text and, last, the POSIX service that makes a real snapshot folder.
 */
#include "utils/vss/vss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/log_testing.h"
#include "utils/vss/vss_fake.h"

namespace revozad::vss {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace platform;

// Short timings passed in through options(), so the polling loops in these tests end quickly.
constexpr Timing kFastTiming{std::chrono::milliseconds(30), std::chrono::milliseconds(1)};

class VssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a reset log with caching on, so logMessages reads only this test's
    // lines.
    log::testing::Reset();
    log::SetCache(true);
  }
  void TearDown() override { log::testing::Reset(); }

  // Points the library at this fixture's fake. The table tests reassign the fake in place, so this
  // address stays valid across cases.
  Options options() { return Options{&api, kFastTiming}; }

  // The message part of each cached log line.
  static std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const auto& line : log::GetCache().value_or(std::vector<std::string>{})) {
      std::size_t pos = 0;
      // Moves past the fourth ';'. The search starts at index 1, so a ';' in the first position is
      // not counted, and a line with fewer than four keeps its whole text.
      for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = line.find(';', pos + 1);
      std::string message = pos == std::string::npos ? line : line.substr(pos + 1);
      while (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(message);
    }
    return out;
  }

  // One whole snapshot in the fixed order, stopping at the first failure.
  Error runSnapshot(const std::string& volume = "C:\\", std::uint32_t timeout = kInfinite) {
    // Any failing step returns at once without Terminate, leaving the components to be released
    // when they are destroyed here.
    auto components = Initialize(options());
    if (!components) return components.error();
    auto id = (*components)->Discovery(volume);
    if (!id) return id.error();
    if (Error err = (*components)->PreBackup(timeout)) return err;
    auto props = (*components)->GetProps(*id);
    if (!props) return props.error();
    // Taken before CloseBackup, because the check below shows that closing empties the record.
    prefix = GetPrefix(*props);
    if (Error err = (*components)->CloseBackup(*props, timeout)) return err;
    EXPECT_EQ(GetPrefix(*props), "");  // the record no longer points at freed strings
    return (*components)->Terminate();
  }

  fake::FakeVssApi api;
  std::string prefix;
};

// The calls of one asynchronous operation that finishes at once.
std::vector<std::string> withWait(std::vector<std::string> calls, const std::string& method,
                                  const std::string& wait = "Wait(4294967295)") {
  // Appends the start call, its wait, one poll and the release, which is what a script with no
  // pending polls produces. The default wait text is what the first test records for kInfinite.
  calls.push_back(method);
  calls.push_back(wait);
  calls.push_back("QueryStatus");
  calls.push_back("ReleaseAsync");
  return calls;
}

TEST_F(VssTest, SnapshotRunsTheCallsInTheirFixedOrder) {
  // An Error that converts to false means success.
  ASSERT_FALSE(runSnapshot());

  std::vector<std::string> want = {"CoInitialize", "CoInitializeSecurity(-1,6,2,0)",
                                   "CreateVssBackupComponents", "InitializeForBackup",
                                   "SetBackupState(0,0,1,0)"};
  want = withWait(want, "GatherWriterMetadata");
  want.insert(want.end(),
              {"StartSnapshotSet", "IsVolumeSupported(C:\\)", "AddToSnapshotSet(C:\\)"});
  want = withWait(want, "PrepareForBackup");
  want = withWait(want, "GatherWriterStatus");
  // The writer check after PrepareForBackup. With no writers scripted, the count is zero and no
  // GetWriterStatus call follows.
  want.insert(want.end(), {"GetWriterStatusCount", "FreeWriterStatus"});
  want = withWait(want, "DoSnapshotSet");
  // DoSnapshotSet and BackupComplete are each followed by a writer status gather and a free.
  want = withWait(want, "GatherWriterStatus");
  want.insert(want.end(),
              {"FreeWriterStatus", "GetSnapshotProperties", "VssFreeSnapshotProperties"});
  want = withWait(want, "BackupComplete");
  want = withWait(want, "GatherWriterStatus");
  want.insert(want.end(), {"FreeWriterStatus", "Release", "CoUninitialize"});
  EXPECT_THAT(api.calls, ElementsAreArray(want));

  // The fake's default devicePath, converted to UTF-8.
  EXPECT_EQ(prefix, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7");
  EXPECT_THAT(logMessages(),
              ElementsAre("Initializing for backup", "Setting context", "Setting state",
                          "Waiting for writer metadata", "Initialized VSS successfully"));
  EXPECT_TRUE(api.Clean());
}

TEST_F(VssTest, VersionChoosesLayoutAndWait) {
  struct Case {
    unsigned major, minor;
    std::string waitAfterStart;  // how PreBackup's waits with 5000 ms reach the service
    // Slots of InitializeForBackup, GatherWriterMetadata, PrepareForBackup,
    // BackupComplete, DoSnapshotSet, GetSnapshotProperties, IsVolumeSupported.
    std::vector<std::size_t> slots;
    // Whether the writer status count is read after PrepareForBackup.
    bool writerCheck;
  };
  const std::vector<Case> cases = {
      {5, 1, "Wait()", {5, 8, 13, 26, 35, 40, 42}, false},
      {5, 2, "Wait(4294967295)", {5, 9, 14, 27, 38, 42, 44}, true},
      {6, 1, "Wait(5000)", {5, 9, 14, 27, 38, 42, 44}, true},
      {10, 0, "Wait(5000)", {5, 9, 14, 27, 38, 42, 44}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    // Assigning a fresh fake clears calls, slots and scripts while keeping the address options()
    // hands out.
    api = fake::FakeVssApi();
    api.SetVersion(c.major, c.minor);
    EXPECT_EQ(GetVersion(api),
              "Windows " + std::to_string(c.major) + "." + std::to_string(c.minor));
    // A finite timeout of 5000 ms, so versions that pass the timeout through record Wait(5000).
    ASSERT_FALSE(runSnapshot("C:\\", 5000));

    std::vector<std::size_t> slots;
    for (const char* m :
         {"InitializeForBackup", "GatherWriterMetadata", "PrepareForBackup", "BackupComplete",
          "DoSnapshotSet", "GetSnapshotProperties", "IsVolumeSupported"}) {
      // at() throws if a method was never called, which fails the case.
      slots.push_back(api.slots.at(m));
    }
    EXPECT_EQ(slots, c.slots);

    // From PrepareForBackup on, the first test's run has six waits: PrepareForBackup's own, three
    // writer status gathers, DoSnapshotSet and BackupComplete.
    auto start = std::find(api.calls.begin(), api.calls.end(), "PrepareForBackup");
    std::vector<std::string> waits;
    std::copy_if(start, api.calls.end(), std::back_inserter(waits),
                 [](const std::string& s) { return s.starts_with("Wait"); });
    EXPECT_EQ(waits, std::vector<std::string>(6, c.waitAfterStart));
    // The XP edition checks no writers and frees no status when closing.
    EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "GetWriterStatusCount"),
              c.writerCheck ? 1 : 0);
    // Three frees with the writer check (after it, after DoSnapshotSet and after BackupComplete),
    // two without.
    EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "FreeWriterStatus"),
              c.writerCheck ? 3 : 2);
    EXPECT_TRUE(api.Clean());
  }
}

TEST_F(VssTest, EachFailureHasItsTextAndLeavesNothingBehind) {
  struct Case {
    std::string method;
    HRESULT hr;
    std::string text;
    std::string log;  // the line PreBackup logs before the text, if any
    // Adds one writer so that GetWriterStatus is reached, since with no writers the count is zero.
    bool withWriter = false;
  };
  // GetWriterStatusCount's error carries the bare description; its prefix appears only in the log
  // line.
  const std::string bad =
      "The backup components object is not initialized, this method has been called during a "
      "restore operation, or this method has not been called within the correct sequence.";
  const std::string oom = "The caller is out of memory or other system resources.";
  // Codes a step has no text for come out in an "Unknown error" form, worded differently by
  // different steps, as these cases show.
  const std::vector<Case> cases = {
      {"CoInitialize", kEUnexpected, "Error while initializing COM: Unexpected error.", ""},
      {"CoInitialize", kEFail, "Error while initializing COM: Unknown error 0x80004005", ""},
      {"CoInitializeSecurity", kRpcENoGoodSecurityPackages,
       "Error while initializing security: The asAuthSvc parameter was not NULL, and none of the "
       "authentication services in the list could be registered. Check the results saved in "
       "asAuthSvc for authentication service\u2013specific error codes.",
       ""},
      {"CoInitializeSecurity", kEAccessDenied,
       "Error while initializing security: Unknown error 0x80070005", ""},
      {"CreateVssBackupComponents", kEAccessDenied,
       "Could not create backup components: The caller does not have sufficient backup "
       "privileges or is not an administrator.",
       ""},
      {"CreateVssBackupComponents", kVssEBadState,
       "Could not create backup components: Unknown error code 0x80042301", ""},
      {"InitializeForBackup", kVssEInvalidXmlDocument,
       "Could not initialize for backup: The XML document is not valid.", ""},
      {"SetBackupState", kEInvalidArg,
       "Could not set backup state: One or more arguments are invalid.", ""},
      {"GatherWriterMetadata", kVssEWriterInfrastructure,
       "Could not gather writer metadata: The writer infrastructure is not operating properly.",
       ""},
      {"StartSnapshotSet", kVssESnapshotSetInProgress,
       "Could not start snapshot set: The creation of a shadow copy is in progress, and only one "
       "shadow copy creation operation can be in progress at one time.",
       ""},
      {"IsVolumeSupported", kVssENestedVolumeLimit,
       "Could not check if volume C:\\ is supported: The specified volume is nested too deeply "
       "to participate in the VSS operation.",
       ""},
      {"AddToSnapshotSet", kVssEMaximumNumberOfSnapshotsReached,
       "Could not add C:\\ to snapshot set: The volume or remote file share has been added to "
       "the maximum number of shadow copy sets.",
       ""},
      {"PrepareForBackup", kEOutOfMemory, "Could not prepare for backup: " + oom,
       "Could not prepare for backup: "},
      {"GatherWriterStatus", kEAccessDenied,
       "Could not gather writer status: The caller does not have sufficient backup privileges or "
       "is not an administrator.",
       "Could not gather writer status: "},
      {"GetWriterStatusCount", kVssEBadState, bad, "Could not get writer status count: "},
      {"GetWriterStatusCount", kVssEMaximumNumberOfSnapshotsReached,
       "Unknown error code 0x80042317", "Could not get writer status count: "},
      {"GetWriterStatus", kVssEWriterNotResponding,
       "Could not get writer status: The writer is not responding.", "", true},
      {"GetWriterStatus", kEOutOfMemory,
       "Could not get writer status: Unknown error code 0x8007000E", "", true},
      {"FreeWriterStatus", kEOutOfMemory, "Could not free writer status: " + oom,
       "Could not free writer status: "},
      {"DoSnapshotSet", kVssEInsufficientStorage,
       "Could not do snapshot set: The system or provider has insufficient storage space.",
       "Could not do snapshot set: "},
      {"GetSnapshotProperties", kVssEObjectNotFound,
       "Could not get snapshot properties: pwszVolumeName does not correspond to an existing "
       "volume or remote file share.",
       ""},
      {"BackupComplete", kVssEUnexpectedWriterError,
       "Could not mark backup complete: An unexpected error occurred during communication with "
       "writers.",
       ""},
      {"BackupComplete", kFalse, "Could not mark backup complete: Unknown error code 0x1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.text);
    api = fake::FakeVssApi();
    // Turned off and back on for each case, so the lines checked below come from this case's run.
    log::SetCache(false);
    log::SetCache(true);
    // Needed by the GetWriterStatus cases only.
    if (c.withWriter) api.writers.push_back({});
    // Answer, not AnswerOnce: every call of the method fails, so a step called more than once
    // fails at its first call.
    api.Answer(c.method, c.hr);
    Error err = runSnapshot();
    EXPECT_EQ(err.Message(), c.text);
    auto messages = logMessages();
    // Steps that log show prefix plus text as the last message; for the others, the last message
    // must not contain the text.
    if (!c.log.empty()) {
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), c.log + c.text);
    } else if (!messages.empty()) {
      EXPECT_THAT(messages.back(), ::testing::Not(HasSubstr(c.text)));
    }
    // Must hold after a failure at any step, including steps past Initialize that have objects
    // handed out.
    EXPECT_TRUE(api.Clean());
  }
}

TEST_F(VssTest, AddToSnapshotSetNamesTheVolume) {
  api.Answer("AddToSnapshotSet", kVssEMaximumNumberOfSnapshotsReached);
  auto components = Initialize(options());
  ASSERT_TRUE(components.has_value()) << components.error();
  // D: rather than C:, so the test shows the volume in the text comes from the argument.
  auto id = (*components)->Discovery("D:\\");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(),
            "Could not add D:\\ to snapshot set: The volume or remote file share has been added "
            "to the maximum number of shadow copy sets.");
}

TEST_F(VssTest, UnsupportedVolumeStopsDiscovery) {
  api.volumeSupported = false;
  Error err = runSnapshot("\\");
  EXPECT_EQ(err.Message(), "Volume not supported");
  // The support check runs once, and AddToSnapshotSet is never reached.
  EXPECT_EQ(std::count(api.calls.begin(), api.calls.end(), "IsVolumeSupported(\\)"), 1);
  EXPECT_EQ(std::count_if(api.calls.begin(), api.calls.end(),
                          [](const std::string& s) { return s.starts_with("AddToSnapshotSet"); }),
            0);
  EXPECT_TRUE(api.Clean());
}

TEST_F(VssTest, WriterThatIsNotReadyStopsTheSnapshot) {
  const GUID instance{0x0A0B0C0D, 0x1, 0x2, {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87}};
  const GUID writer{0xDEADBEEF, 0xABCD, 0x0123, {0, 1, 2, 3, 4, 5, 6, 7}};
  // Each GUID is shown with 0x-prefixed fields and its last eight bytes grouped as two and six,
  // instance first and writer second.
  const std::string ids =
      "(0x0A0B0C0D-0001-0002-F0E1-D2C3B4A59687 : 0xDEADBEEF-ABCD-0123-0001-020304050607)";
  struct Case {
    std::int32_t state;
    HRESULT failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1, kVssEWriterErrorTimeout,
       "Writer Writer \u00e9 " + ids + " is not ready: VSS_WRITER_STATE=1 HRESULT=0x800423F2\n"},
      {5, 0, "Writer Writer \u00e9 " + ids + " is not ready: VSS_WRITER_STATE=5 HRESULT=0x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    api = fake::FakeVssApi();
    // The third writer is not stable either, so the text matches only if the check stops at the
    // second writer.
    api.writers = {{{}, {}, u"Stable", kVssWriterStateStable, kOk},
                   {instance, writer, u"Writer \u00e9", c.state, c.failure},
                   {{}, {}, u"Third", 9, kEFail}};
    Error err = runSnapshot();
    EXPECT_EQ(err.Message(), c.text);
    // The first writer that is not ready ends the check; the status is freed.
    auto at = std::find(api.calls.begin(), api.calls.end(), "GetWriterStatus(1)");
    ASSERT_NE(at, api.calls.end());
    EXPECT_EQ(std::find(api.calls.begin(), api.calls.end(), "GetWriterStatus(2)"), api.calls.end());
    // The order is GetWriterStatus(1), SysFreeString, FreeWriterStatus: the name is freed first
    // and the status two entries on.
    EXPECT_EQ(std::find(at, api.calls.end(), "FreeWriterStatus") - at, 2);  // after SysFreeString
    // The failed check ends the run before DoSnapshotSet.
    EXPECT_EQ(std::find(api.calls.begin(), api.calls.end(), "DoSnapshotSet"), api.calls.end());
    EXPECT_TRUE(api.Clean());
  }
}

TEST_F(VssTest, AsyncOperationOutcomes) {
  struct Case {
    std::string method;
    fake::AsyncScript script;
    std::string text;               // "" for success
    std::vector<std::string> logs;  // lines that must appear, in this order
    // The exact number of pending log lines, or -1 to require only at least one.
    int pendingLines;
  };
  // The first case never stops pending and so runs into the time limit. The BackupComplete case
  // fails QueryStatus itself, which leaves the status unwritten. The last case pends three times
  // and then succeeds, giving three pending lines.
  const std::vector<Case> cases = {
      {"GatherWriterMetadata",
       {.pendingPolls = -1},
       "Async op timed out",
       {"Waiting for writer metadata", "ASync op timed out"},
       -1},
      {"PrepareForBackup",
       {.status = kVssSAsyncCancelled},
       "Async op was cancelled",
       {"ASync op was cancelled", "Could not prepare for backup wait: Async op was cancelled"},
       0},
      {"DoSnapshotSet",
       {.status = 0},
       "Async op returned unexpected value",
       {"ASync op returned unexpected value: 0x",
        "Could not do snapshot set wait: Async op returned unexpected value"},
       0},
      {"GatherWriterStatus",
       {.status = kVssSAsyncPending + 0x100},
       "Async op returned unexpected value",
       {"ASync op returned unexpected value: 0x42409",
        "Could not gather writer status wait: Async op returned unexpected value"},
       0},
      {"BackupComplete",
       {.queryResult = kVssEUnexpected},
       "Could not query status for async operation 0x80042302",
       {"ASync op failed with value: 0"},
       0},
      {"PrepareForBackup", {.pendingPolls = 3}, "", {"Initialized VSS successfully"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.text);
    api = fake::FakeVssApi();
    log::SetCache(false);
    log::SetCache(true);
    // Only the named method's operations follow this script; every other operation finishes at
    // once.
    api.async[c.method] = c.script;
    Error err = runSnapshot();
    EXPECT_EQ(err.Message(), c.text);

    auto messages = logMessages();
    auto from = messages.begin();
    for (const auto& want : c.logs) {
      // Each wanted line is searched for from the previous match, so the lines must appear in this
      // order. A miss sets from to end and fails the later lines too.
      from = std::find(from, messages.end(), want);
      EXPECT_NE(from, messages.end()) << want;
    }
    auto pending =
        std::count(messages.begin(), messages.end(), "ASync op still pending, sleeping for 1 sec");
    if (c.pendingLines >= 0) {
      EXPECT_EQ(pending, c.pendingLines);
    } else {
      EXPECT_GE(pending, 1);  // polled until the (scaled) limit passed
    }
    EXPECT_TRUE(api.Clean());
  }
}

TEST_F(VssTest, ComAlreadySetUpIsNoFailure) {
  // A second snapshot in the process sees security already set; COM may
  // already be initialised on the thread. Both still need undoing.
  api.Answer("CoInitialize", kFalse);
  // A kRpcETooLate answer from security setup must not fail the run.
  api.Answer("CoInitializeSecurity", kRpcETooLate);
  EXPECT_FALSE(runSnapshot());
  // COM is still undone even though CoInitialize answered kFalse.
  EXPECT_EQ(api.calls.back(), "CoUninitialize");
  EXPECT_TRUE(api.Clean());
}

TEST_F(VssTest, DroppingAnUnfinishedSnapshotReleasesIt) {
  {
    auto components = Initialize(options());
    ASSERT_TRUE(components.has_value());
    auto id = (*components)->Discovery("C:\\");
    ASSERT_TRUE(id.has_value());
    ASSERT_FALSE((*components)->PreBackup(kInfinite));
    // Still held here; released only when the scope ends.
    EXPECT_EQ(api.liveComponents, 1);
  }
  EXPECT_EQ(api.calls.back(), "CoUninitialize");
  EXPECT_TRUE(api.Clean());
}

// TEST, not TEST_F: it builds its own fake and does not reset the log.
TEST(VssText, DevicePathIsCutAtTheLimit) {
  fake::FakeVssApi api;
  // One unit more than the 1024 the prefix keeps.
  api.devicePath = std::u16string(1025, u'x');
  auto components = Initialize({&api, kFastTiming});
  ASSERT_TRUE(components.has_value());
  auto id = (*components)->Discovery("C:\\");
  ASSERT_TRUE(id.has_value());
  ASSERT_FALSE((*components)->PreBackup(kInfinite));
  auto props = (*components)->GetProps(*id);
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(GetPrefix(*props), std::string(1024, 'x'));
  // Never terminated; the components are released when destroyed at the end of the test.
  EXPECT_FALSE((*components)->CloseBackup(*props, kInfinite));
}

TEST(VssText, Utf16Decoding) {
  const std::u16string exact(1024, u'y');
  struct Case {
    std::u16string in;
    std::string out;
  };
  // The lone-surrogate literal is split because a hex escape takes every hex digit after it, and b
  // is a hex digit. Lone surrogates of either kind decode to U+FFFD.
  const std::vector<Case> cases = {
      {u"C:\\Users\\\u00e9", "C:\\Users\\\u00e9"},
      {u"\U0001F600", "\U0001F600"},  // a surrogate pair
      {u"a\xD800"
       u"b",
       "a\uFFFD"
       "b"},                  // lone high surrogate
      {u"\xDC00", "\uFFFD"},  // lone low surrogate
      {exact, std::string(1024, 'y')},
      {u"ab\0cd", "ab"},  // stops at NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VSS_PWSZtoString(c.in.c_str()), c.out);
  }
  // A null pointer gives an empty string.
  EXPECT_EQ(VSS_PWSZtoString(nullptr), "");

  // A BSTR's length comes from its prefix, NUL units included.
  BSTR b = AllocBstr(std::u16string(u"ab\0\u00e9d", 5));
  // Five UTF-16 units become six bytes, because é takes two in UTF-8, and the NUL is kept.
  EXPECT_EQ(BSTRToString(b), std::string("ab\0\u00e9d", 6));
  FreeBstr(b);
  EXPECT_EQ(BSTRToString(nullptr), "");
}

TEST(VssVersion, VersionText) {
  fake::FakeVssApi api;
  api.SetVersion(6, 2);
  EXPECT_EQ(GetVersion(api), "Windows 6.2");

  // The no-argument GetVersion reads the running kernel, so the expected text is built from the
  // first two numbers of uname's release.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(u.release, "%u.%u", &major, &minor), 2);
  EXPECT_EQ(GetVersion(), "Linux " + std::to_string(major) + "." + std::to_string(minor));
}

// The POSIX service behind the same sequence: a real snapshot folder that
// goes when the snapshot ends.
TEST(VssPosix, SnapshotFolderLivesUntilTerminate) {
  // Loads the real service; a non-empty Error stops the test here.
  ASSERT_FALSE(Load());
  std::string device;
  for (int round = 0; round < 2; ++round) {  // the second sees security already set
    auto components = Initialize();
    ASSERT_TRUE(components.has_value()) << components.error();
    auto id = (*components)->Discovery("/");
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_FALSE((*components)->PreBackup(kInfinite));
    auto props = (*components)->GetProps(*id);
    ASSERT_TRUE(props.has_value()) << props.error();
    device = GetPrefix(*props);
    // While the snapshot is open, the prefix names an existing directory.
    EXPECT_TRUE(std::filesystem::is_directory(device)) << device;
    ASSERT_FALSE((*components)->CloseBackup(*props, kInfinite));
    ASSERT_FALSE((*components)->Terminate());
    // Terminate removes the folder.
    EXPECT_FALSE(std::filesystem::exists(device)) << device;
  }

  auto components = Initialize();
  ASSERT_TRUE(components.has_value());
  // A path that does not start at the root is refused at the support check with the not-found
  // text.
  auto id = (*components)->Discovery("relative\\");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(),
            "Could not check if volume relative\\ is supported: pwszVolumeName does not "
            "correspond to an existing volume or remote file share.");
}

}  // namespace
}  // namespace revozad::vss

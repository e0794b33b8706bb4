// Test support: a scripted shadow-copy service. Any call can be made to
// answer any HRESULT, asynchronous operations can stay pending, be cancelled
// or report any status, writers can report any state, and the version can be
// any Windows version. Every call is recorded in order, with the virtual table
// slot it came through, and live objects are counted so that tests can check
// that everything handed out was given back.
//
//   vss::fake::FakeVssApi api;
//   api.SetVersion(5, 1);
//   api.Answer("DoSnapshotSet", platform::kVssEInsufficientStorage);
//   api.async["PrepareForBackup"] = {.pendingPolls = -1};
//   auto c = vss::Initialize({.api = &api});
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "platform/vss.h"

namespace revozad::vss::fake {

// Stands in for platform::VssApi in tests. FakeVssApi holds both the script (per-method answers,
// async scripts, writers, version, device path) and the record (call list, slots, live counts),
// and every object it hands out reports back into it. CreateVssBackupComponents makes a
// FakeComponents that keeps a reference to the api; each of its methods records its name and slot
// and takes the next scripted answer, and the methods that start an operation hand out a FakeAsync
// built from that method's AsyncScript. Both kinds count themselves live when built and uncount on
// their final Release, while device strings and writer names stay counted until the matching free
// call, so Clean() is true only once everything has been given back. The api must outlive every
// object it hands out, since each one holds a reference to it.
struct FakeWriter {
  platform::GUID instanceId;
  platform::GUID writerId;
  std::u16string name;
  std::int32_t state = platform::kVssWriterStateStable;
  platform::HRESULT failure = platform::kOk;
};

// How the operations that one method starts answer QueryStatus.
struct AsyncScript {
  int pendingPolls = 0;  // answer PENDING this many times first; negative: for ever
  platform::HRESULT status = platform::kVssSAsyncFinished;  // then this
  platform::HRESULT queryResult =
      platform::kOk;  // QueryStatus's own answer; a failure sets no status
};

// The snapshot identifier the fake hands out.
inline constexpr platform::GUID kFakeSnapshotId{
    0x1234ABCD, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

class FakeVssApi final : public platform::VssApi {
 public:
  // Starts at 6.2, so tests that never call SetVersion see that version.
  FakeVssApi() { SetVersion(6, 2); }

  // --- the script ---

  // The version GetVersion reports, with a build number in the upper bits.
  void SetVersion(unsigned major, unsigned minor) {
    // Major goes in the low byte and minor in the next, each masked to 8 bits: SetVersion(5, 1)
    // gives 0x0105 in the low 16 bits, and a major of 256 would read as 0.
    version = (major & 0xFF) | ((minor & 0xFF) << 8) | (2600u << 16);
  }
  // Every later call of `method` answers `hr`.
  void Answer(const std::string& method, platform::HRESULT hr) { answers[method] = hr; }
  // The next call of `method` answers `hr`; later ones answer as before.
  void AnswerOnce(const std::string& method, platform::HRESULT hr) {
    // Queued in call order, so two AnswerOnce calls for one method are answered in the order given
    // before the method falls back to Answer's value or kOk.
    onceAnswers[method].push_back(hr);
  }

  // Set by the constructor through SetVersion; GetVersion returns it unchanged.
  std::uint32_t version = 0;
  std::string systemName = "Windows";
  // Read with operator[] when an operation starts, so a method with no entry gets a default
  // AsyncScript (no pending polls, finished status), and an entry is added for it.
  std::map<std::string, AsyncScript> async;  // by the method that starts the operation
  // GetWriterStatusCount reports how many there are, and GetWriterStatus reads them by index.
  std::vector<FakeWriter> writers;
  // What IsVolumeSupported writes into *supported, as 1 or 0, when its answer is kOk.
  bool volumeSupported = true;
  // Copied into a fresh NUL-terminated array by each successful GetSnapshotProperties.
  std::u16string devicePath = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";

  // --- what happened ---

  // "Method" or "Method(arguments)", in call order. Asynchronous operations
  // add "Wait(ms)" (or "Wait()"), "QueryStatus" and "ReleaseAsync".
  std::vector<std::string> calls;
  std::map<std::string, std::size_t> slots;  // the slot each method last came through
  // Raised by each FakeComponents constructor and lowered when its last reference is released.
  int liveComponents = 0;
  // Raised by each FakeAsync constructor and lowered by its Release.
  int liveAsyncs = 0;
  int liveProps = 0;  // property records whose strings were not freed
  int liveNames = 0;  // writer names not freed
  int comDepth = 0;   // successful CoInitialize calls not undone

  // Nothing handed out is still held and COM is back where it started.
  bool Clean() const {
    return liveComponents == 0 && liveAsyncs == 0 && liveProps == 0 && liveNames == 0 &&
           comDepth == 0;
  }

  // Takes the next queued once-answer if one is left, else the standing answer, else kOk. After
  // Answer(m, A) and AnswerOnce(m, B), calls of m answer B once and then A for every later call.
  platform::HRESULT NextAnswer(const std::string& method) {
    if (auto it = onceAnswers.find(method); it != onceAnswers.end() && !it->second.empty()) {
      platform::HRESULT hr = it->second.front();
      it->second.pop_front();
      return hr;
    }
    auto it = answers.find(method);
    return it == answers.end() ? platform::kOk : it->second;
  }

  // --- platform::VssApi ---

  platform::HRESULT CoInitialize(void*) override {
    calls.push_back("CoInitialize");
    platform::HRESULT hr = NextAnswer("CoInitialize");
    // kFalse counts as a success just as kOk does, so either one needs a CoUninitialize for
    // Clean() to hold.
    if (hr == platform::kOk || hr == platform::kFalse) ++comDepth;
    return hr;
  }
  void CoUninitialize() override {
    calls.push_back("CoUninitialize");
    // Lowers the depth regardless of what came before; Clean() needs it back at exactly zero.
    --comDepth;
  }
  platform::HRESULT CoInitializeSecurity(void* sd, std::int32_t authServiceCount, void* services,
                                         void* reserved1, std::uint32_t authnLevel,
                                         std::uint32_t impLevel, void* authList,
                                         std::uint32_t capabilities, void* reserved3) override {
    // Collapses the five pointer arguments into one flag. The record gains ",pointers" if any of
    // them is non-null, so "CoInitializeSecurity(-1,6,2,0)" means all five were null.
    bool nulls = sd == nullptr && services == nullptr && reserved1 == nullptr &&
                 authList == nullptr && reserved3 == nullptr;
    calls.push_back("CoInitializeSecurity(" + std::to_string(authServiceCount) + "," +
                    std::to_string(authnLevel) + "," + std::to_string(impLevel) + "," +
                    std::to_string(capabilities) + (nulls ? "" : ",pointers") + ")");
    return NextAnswer("CoInitializeSecurity");
  }
  platform::HRESULT CreateVssBackupComponents(platform::VssBackupComponents** out) override;
  // prop must be non-null. Only a non-null device string is freed and uncounted, and it is nulled
  // afterwards, so freeing the same record twice lowers liveProps only once.
  void VssFreeSnapshotProperties(platform::VSS_SNAPSHOT_PROP* prop) override {
    calls.push_back("VssFreeSnapshotProperties");
    if (prop->m_pwszSnapshotDeviceObject != nullptr) {
      delete[] prop->m_pwszSnapshotDeviceObject;
      prop->m_pwszSnapshotDeviceObject = nullptr;
      --liveProps;
    }
  }
  // A null BSTR is recorded but is neither freed nor uncounted.
  void SysFreeString(platform::BSTR text) override {
    calls.push_back("SysFreeString");
    if (text != nullptr) {
      platform::FreeBstr(text);
      --liveNames;
    }
  }
  std::uint32_t GetVersion() override { return version; }
  std::string_view SystemName() override { return systemName; }

 private:
  std::map<std::string, platform::HRESULT> answers;
  std::map<std::string, std::deque<platform::HRESULT>> onceAnswers;
};

// One asynchronous operation. It deletes itself on Release, and its private destructor makes that
// the only way it goes away.
class FakeAsync final : public platform::VssAsync {
 public:
  // Keeps its own copy of the script, so changing api.async afterwards does not alter an operation
  // already started.
  FakeAsync(FakeVssApi& api, AsyncScript script) : api_(api), script_(script) { ++api_.liveAsyncs; }
  std::uint32_t Release() override {
    api_.calls.push_back("ReleaseAsync");
    --api_.liveAsyncs;
    delete this;
    return 0;
  }
  // Returns at once. Only the timeout is recorded, as "Wait()" when none is given.
  platform::HRESULT Wait(std::optional<std::uint32_t> ms) override {
    api_.calls.push_back(ms ? "Wait(" + std::to_string(*ms) + ")" : "Wait()");
    return platform::kOk;
  }
  platform::HRESULT QueryStatus(platform::HRESULT* status, std::int32_t* reserved) override {
    api_.calls.push_back(reserved == nullptr ? "QueryStatus" : "QueryStatus(reserved)");
    // A failing queryResult returns before *status is written and does not use up a pending poll.
    if (script_.queryResult != platform::kOk) return script_.queryResult;
    // Only pending answers are counted. With pendingPolls 3, the first three polls answer PENDING
    // and every later poll answers status; a negative count never stops.
    if (script_.pendingPolls < 0 || polls_ < script_.pendingPolls) {
      ++polls_;
      *status = platform::kVssSAsyncPending;
    } else {
      *status = script_.status;
    }
    return platform::kOk;
  }

 private:
  ~FakeAsync() = default;
  FakeVssApi& api_;
  AsyncScript script_;
  int polls_ = 0;
};

// Backup components handed out by CreateVssBackupComponents. It starts with one reference and has
// no AddRef, so its first Release deletes it. Each method goes through call() for recording and
// answering.
class FakeComponents final : public platform::VssBackupComponents {
 public:
  explicit FakeComponents(FakeVssApi& api) : api_(api) { ++api_.liveComponents; }

  std::uint32_t Release() override {
    api_.calls.push_back("Release");
    if (--refs_ > 0) return refs_;
    --api_.liveComponents;
    delete this;
    return 0;
  }
  platform::HRESULT InitializeForBackup(std::size_t slot, platform::BSTR xml) override {
    // Records only whether an XML document was passed, not its contents.
    return call("InitializeForBackup", slot, xml == nullptr ? "" : "xml");
  }
  platform::HRESULT SetBackupState(std::size_t slot, bool select, bool bootable, std::int32_t type,
                                   bool partial) override {
    // Each bool is recorded as 0 or 1, giving for example "SetBackupState(0,0,1,0)".
    return call("SetBackupState", slot,
                std::to_string(select) + "," + std::to_string(bootable) + "," +
                    std::to_string(type) + "," + std::to_string(partial));
  }
  platform::HRESULT GatherWriterMetadata(std::size_t slot, platform::VssAsync** out) override {
    return start("GatherWriterMetadata", slot, out);
  }
  platform::HRESULT StartSnapshotSet(std::size_t slot, platform::GUID* id) override {
    platform::HRESULT hr = call("StartSnapshotSet", slot);
    // This set id differs from kFakeSnapshotId, which only AddToSnapshotSet hands out.
    if (hr == platform::kOk) *id = platform::GUID{0xAAAA, 1, 2, {}};
    return hr;
  }
  platform::HRESULT IsVolumeSupported(std::size_t slot, const platform::GUID& provider,
                                      const char16_t* volume, std::int32_t* supported) override {
    platform::HRESULT hr = call("IsVolumeSupported", slot, describe(volume, provider));
    // The output is written only when the scripted answer is kOk; a failing answer leaves
    // *supported untouched.
    if (hr == platform::kOk) *supported = api_.volumeSupported ? 1 : 0;
    return hr;
  }
  platform::HRESULT AddToSnapshotSet(std::size_t slot, const char16_t* volume,
                                     const platform::GUID& provider, platform::GUID* id) override {
    platform::HRESULT hr = call("AddToSnapshotSet", slot, describe(volume, provider));
    // Every added volume gets the same kFakeSnapshotId, the only id GetSnapshotProperties
    // recognises.
    if (hr == platform::kOk) *id = kFakeSnapshotId;
    return hr;
  }
  platform::HRESULT PrepareForBackup(std::size_t slot, platform::VssAsync** out) override {
    return start("PrepareForBackup", slot, out);
  }
  platform::HRESULT GatherWriterStatus(std::size_t slot, platform::VssAsync** out) override {
    return start("GatherWriterStatus", slot, out);
  }
  platform::HRESULT GetWriterStatusCount(std::size_t slot, std::uint32_t* count) override {
    platform::HRESULT hr = call("GetWriterStatusCount", slot);
    if (hr == platform::kOk) *count = static_cast<std::uint32_t>(api_.writers.size());
    return hr;
  }
  platform::HRESULT GetWriterStatus(std::size_t slot, std::uint32_t index,
                                    platform::GUID* instanceId, platform::GUID* writerId,
                                    platform::BSTR* name, std::int32_t* state,
                                    platform::HRESULT* failure) override {
    platform::HRESULT hr = call("GetWriterStatus", slot, std::to_string(index));
    // The scripted answer is checked before the index, so a scripted failure wins even for an
    // index past the end. Otherwise such an index gets kEInvalidArg, and no name is allocated.
    if (hr != platform::kOk) return hr;
    if (index >= api_.writers.size()) return platform::kEInvalidArg;
    const FakeWriter& w = api_.writers[index];
    *instanceId = w.instanceId;
    *writerId = w.writerId;
    *name = platform::AllocBstr(w.name);
    // Each allocated name stays live until the caller passes it to SysFreeString.
    ++api_.liveNames;
    *state = w.state;
    *failure = w.failure;
    return hr;
  }
  platform::HRESULT FreeWriterStatus(std::size_t slot) override {
    return call("FreeWriterStatus", slot);
  }
  platform::HRESULT DoSnapshotSet(std::size_t slot, platform::VssAsync** out) override {
    return start("DoSnapshotSet", slot, out);
  }
  platform::HRESULT GetSnapshotProperties(std::size_t slot, const platform::GUID& id,
                                          platform::VSS_SNAPSHOT_PROP* prop) override {
    platform::HRESULT hr = call("GetSnapshotProperties", slot);
    if (hr != platform::kOk) return hr;
    // Any other id, such as the one StartSnapshotSet gives, is not found, and nothing is
    // allocated.
    if (!(id == kFakeSnapshotId)) return platform::kVssEObjectNotFound;
    *prop = platform::VSS_SNAPSHOT_PROP{};
    prop->m_SnapshotId = id;
    // Allocates size() + 1 units so the copy ends in NUL; VssFreeSnapshotProperties frees the
    // array with delete[].
    auto* device = new char16_t[api_.devicePath.size() + 1];
    std::copy(api_.devicePath.begin(), api_.devicePath.end(), device);
    device[api_.devicePath.size()] = 0;
    prop->m_pwszSnapshotDeviceObject = device;
    // Counted until VssFreeSnapshotProperties frees this string.
    ++api_.liveProps;
    return hr;
  }
  platform::HRESULT BackupComplete(std::size_t slot, platform::VssAsync** out) override {
    return start("BackupComplete", slot, out);
  }

 private:
  // Private, so the object can only be destroyed through Release.
  ~FakeComponents() = default;

  // The volume is shown in UTF-8, followed by ",provider" only when the provider is not kGuidNull.
  static std::string describe(const char16_t* volume, const platform::GUID& provider) {
    return platform::Utf16ToUtf8(volume) + (provider == platform::kGuidNull ? "" : ",provider");
  }

  platform::HRESULT call(const std::string& method, std::size_t slot,
                         const std::string& args = "") {
    // Only the latest slot per method is kept, so a method called several times shows the slot of
    // its last call.
    api_.slots[method] = slot;
    // Empty arguments give the bare method name, so StartSnapshotSet is recorded without
    // parentheses.
    api_.calls.push_back(args.empty() ? method : method + "(" + args + ")");
    return api_.NextAnswer(method);
  }

  platform::HRESULT start(const std::string& method, std::size_t slot, platform::VssAsync** out) {
    platform::HRESULT hr = call(method, slot);
    // An async object is made only on kOk. On failure *out is not written, and there is nothing to
    // release.
    if (hr == platform::kOk) *out = new FakeAsync(api_, api_.async[method]);
    return hr;
  }

  FakeVssApi& api_;
  // Starts at one for the reference CreateVssBackupComponents hands out.
  std::uint32_t refs_ = 1;
};

inline platform::HRESULT FakeVssApi::CreateVssBackupComponents(
    platform::VssBackupComponents** out) {
  calls.push_back("CreateVssBackupComponents");
  platform::HRESULT hr = NextAnswer("CreateVssBackupComponents");
  // Defined after FakeComponents because it needs the complete type; *out is written only on a kOk
  // answer.
  if (hr == platform::kOk) *out = new FakeComponents(*this);
  return hr;
}

}  // namespace revozad::vss::fake

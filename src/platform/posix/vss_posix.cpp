// The shadow-copy service on POSIX: the same objects and answers as on
// Windows, backed by the snapshot store (a snapshot folder whose files are
// point-in-time copies made as they are opened). There are no writers. The
// objects answer through any edition's virtual table, so `slot` is unused.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

#include "platform/posix/snapshot_store.h"
#include "platform/utf16.h"
#include "platform/vss.h"

namespace revozad::platform {
namespace {

// COM initialisations of the calling thread not yet undone.
thread_local int comInitializations = 0;
// Shared by all threads: only the first CoInitializeSecurity in the process succeeds.
std::atomic<bool> securityInitialized{false};

// The generator is shared, hence the lock. Data1 takes the low 32 bits of the first draw, Data2
// and Data3 its next two 16-bit pieces, and Data4 the eight bytes of the second draw, lowest
// first.
GUID newGuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  GUID id;
  std::uint64_t a = rng();
  std::uint64_t b = rng();
  id.Data1 = static_cast<std::uint32_t>(a);
  id.Data2 = static_cast<std::uint16_t>(a >> 32);
  id.Data3 = static_cast<std::uint16_t>(a >> 48);
  for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
  return id;
}

// The caller owns the result, a NUL-terminated array from new[]; VssFreeSnapshotProperties
// releases it with delete[].
VSS_PWSZ newString(const std::string& text) {
  std::u16string units = Utf8ToUtf16(text);
  auto* out = new char16_t[units.size() + 1];
  std::copy(units.begin(), units.end(), out);
  out[units.size()] = 0;
  return out;
}

// An operation that has already finished when it is handed out.
class FinishedAsync final : public VssAsync {
 public:
  // The first Release deletes the object, so each one has a single owner.
  std::uint32_t Release() override {
    delete this;
    return 0;
  }
  // The wait limit is ignored since the work is already done.
  HRESULT Wait(std::optional<std::uint32_t>) override { return kOk; }
  HRESULT QueryStatus(HRESULT* status, std::int32_t*) override {
    if (status == nullptr) return kEInvalidArg;
    *status = kVssSAsyncFinished;
    return kOk;
  }
};

// Hands the caller a new object it must Release; a null out-pointer fails before anything is
// allocated.
HRESULT finished(VssAsync** async) {
  if (async == nullptr) return kEInvalidArg;
  *async = new FinishedAsync;
  return kOk;
}

// An absolute, existing folder can be snapshotted.
bool isVolume(const std::string& volume) {
  struct stat st {};
  return !volume.empty() && volume[0] == '/' && ::stat(volume.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

class PosixBackupComponents final : public VssBackupComponents {
 public:
  // refs_ starts at 1; the last Release deletes the snapshot folder when one was taken, then the
  // object.
  std::uint32_t Release() override {
    if (--refs_ > 0) return refs_;
    if (!device_.empty()) posix::RemoveSnapshot(device_);
    delete this;
    return 0;
  }

  // Allowed once, only from the first step, and only with no XML document.
  HRESULT InitializeForBackup(std::size_t, BSTR xml) override {
    if (step_ != Step::kCreated) return kVssEBadState;
    if (xml != nullptr) return kVssEInvalidXmlDocument;
    step_ = Step::kInitialized;
    return kOk;
  }

  // Accepted at any step after initialisation and has no effect.
  HRESULT SetBackupState(std::size_t, bool, bool, std::int32_t, bool) override {
    return step_ == Step::kCreated ? kVssEBadState : kOk;
  }

  HRESULT GatherWriterMetadata(std::size_t, VssAsync** async) override {
    if (step_ == Step::kCreated) return kVssEBadState;
    return finished(async);
  }

  // A second call after the set has started gives SnapshotSetInProgress rather than BadState.
  HRESULT StartSnapshotSet(std::size_t, GUID* snapshotSetId) override {
    if (snapshotSetId == nullptr) return kEInvalidArg;
    if (step_ != Step::kInitialized) {
      return step_ == Step::kCreated ? kVssEBadState : kVssESnapshotSetInProgress;
    }
    setId_ = newGuid();
    *snapshotSetId = setId_;
    step_ = Step::kSetStarted;
    return kOk;
  }

  // Only the null provider is known; a volume must be an absolute, existing folder.
  HRESULT IsVolumeSupported(std::size_t, const GUID& providerId, const char16_t* volumeName,
                            std::int32_t* supported) override {
    if (volumeName == nullptr || supported == nullptr) return kEInvalidArg;
    if (step_ == Step::kCreated) return kVssEBadState;
    if (!(providerId == kGuidNull)) return kVssEProviderNotRegistered;
    if (!isVolume(Utf16ToUtf8(volumeName))) return kVssEObjectNotFound;
    *supported = 1;
    return kOk;
  }

  HRESULT AddToSnapshotSet(std::size_t, const char16_t* volumeName, const GUID& providerId,
                           GUID* snapshotId) override {
    if (volumeName == nullptr || snapshotId == nullptr) return kEInvalidArg;
    // A set holds one volume: a second add reports the maximum reached.
    if (step_ == Step::kVolumeAdded) return kVssEMaximumNumberOfVolumesReached;
    if (step_ != Step::kSetStarted) return kVssEBadState;
    if (!(providerId == kGuidNull)) return kVssEProviderNotRegistered;
    std::string volume = Utf16ToUtf8(volumeName);
    if (!isVolume(volume)) return kVssEObjectNotFound;
    volume_ = volume;
    snapshotId_ = newGuid();
    *snapshotId = snapshotId_;
    step_ = Step::kVolumeAdded;
    return kOk;
  }

  // The step advances only when the async object was handed out.
  HRESULT PrepareForBackup(std::size_t, VssAsync** async) override {
    if (step_ != Step::kVolumeAdded) return kVssEBadState;
    HRESULT hr = finished(async);
    if (hr == kOk) step_ = Step::kPrepared;
    return hr;
  }

  HRESULT GatherWriterStatus(std::size_t, VssAsync** async) override {
    if (step_ == Step::kCreated) return kVssEBadState;
    return finished(async);
  }

  // Always zero, matching the absence of writers.
  HRESULT GetWriterStatusCount(std::size_t, std::uint32_t* count) override {
    if (count == nullptr) return kEInvalidArg;
    if (step_ == Step::kCreated) return kVssEBadState;
    *count = 0;
    return kOk;
  }

  HRESULT GetWriterStatus(std::size_t, std::uint32_t, GUID*, GUID*, BSTR*, std::int32_t*,
                          HRESULT*) override {
    return kEInvalidArg;  // there are no writers to ask about
  }

  HRESULT FreeWriterStatus(std::size_t) override {
    return step_ == Step::kCreated ? kVssEBadState : kOk;
  }

  HRESULT DoSnapshotSet(std::size_t, VssAsync** async) override {
    if (async == nullptr) return kEInvalidArg;
    // Only from the prepared step, so each object takes at most one snapshot; the store's errno is
    // mapped to the matching HRESULT, anything else unexpected.
    if (step_ != Step::kPrepared) return kVssEBadState;
    auto device = posix::CreateSnapshot(volume_);
    if (!device) {
      int code = device.error().Code().value();
      if (code == ENOSPC || code == EDQUOT) return kVssEInsufficientStorage;
      if (code == EACCES || code == EPERM) return kEAccessDenied;
      return kVssEUnexpected;
    }
    device_ = *device;
    created_ = std::chrono::system_clock::now();
    step_ = Step::kSnapshotTaken;
    return finished(async);
  }

  HRESULT GetSnapshotProperties(std::size_t, const GUID& snapshotId,
                                VSS_SNAPSHOT_PROP* prop) override {
    if (prop == nullptr) return kEInvalidArg;
    // step_ < kSnapshotTaken relies on the declaration order of Step; the strings set here are
    // owned by the caller and freed through VssFreeSnapshotProperties, and the timestamp is whole
    // seconds since the epoch.
    if (step_ < Step::kSnapshotTaken || !(snapshotId == snapshotId_)) return kVssEObjectNotFound;
    *prop = VSS_SNAPSHOT_PROP{};
    prop->m_SnapshotId = snapshotId_;
    prop->m_SnapshotSetId = setId_;
    prop->m_lSnapshotsCount = 1;
    prop->m_pwszSnapshotDeviceObject = newString(device_);
    prop->m_pwszOriginalVolumeName = newString(volume_);
    prop->m_tsCreationTimestamp =
        std::chrono::duration_cast<std::chrono::seconds>(created_.time_since_epoch()).count();
    return kOk;
  }

  HRESULT BackupComplete(std::size_t, VssAsync** async) override {
    // Leaves the snapshot in place; its folder goes only with the final Release.
    if (step_ < Step::kSnapshotTaken) return kVssEBadState;
    return finished(async);
  }

 private:
  // Order matters: comparisons such as step_ < kSnapshotTaken follow the declaration order.
  enum class Step { kCreated, kInitialized, kSetStarted, kVolumeAdded, kPrepared, kSnapshotTaken };

  // Private so the object is destroyed only through Release.
  ~PosixBackupComponents() = default;

  std::uint32_t refs_ = 1;
  Step step_ = Step::kCreated;
  GUID setId_;
  GUID snapshotId_;
  std::string volume_;
  std::string device_;  // the snapshot folder once taken
  std::chrono::system_clock::time_point created_;
};

class PosixVssApi final : public VssApi {
 public:
  // Counted per thread: the first call on a thread gives kOk, later ones kFalse.
  HRESULT CoInitialize(void*) override { return ++comInitializations == 1 ? kOk : kFalse; }

  void CoUninitialize() override {
    // Extra calls beyond the count are ignored.
    if (comInitializations > 0) --comInitializations;
  }

  HRESULT CoInitializeSecurity(void*, std::int32_t, void*, void*, std::uint32_t, std::uint32_t,
                               void*, std::uint32_t, void*) override {
    // Needs a COM initialisation on the calling thread; later calls in the process get
    // RPC_E_TOO_LATE.
    if (comInitializations == 0) return kCoENotInitialized;
    return securityInitialized.exchange(true) ? kRpcETooLate : kOk;
  }

  HRESULT CreateVssBackupComponents(VssBackupComponents** components) override {
    if (components == nullptr) return kEInvalidArg;
    if (comInitializations == 0) return kCoENotInitialized;
    *components = new PosixBackupComponents;
    return kOk;
  }

  void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* prop) override {
    if (prop == nullptr) return;
    // All six strings are freed and set to null, so a second call on the same properties deletes
    // nothing twice.
    for (VSS_PWSZ* s : {&prop->m_pwszSnapshotDeviceObject, &prop->m_pwszOriginalVolumeName,
                        &prop->m_pwszOriginatingMachine, &prop->m_pwszServiceMachine,
                        &prop->m_pwszExposedName, &prop->m_pwszExposedPath}) {
      delete[] * s;
      *s = nullptr;
    }
  }

  void SysFreeString(BSTR text) override { FreeBstr(text); }

  // The kernel release, "6.1.0-18-amd64" giving 6 and 1.
  std::uint32_t GetVersion() override {
    struct utsname u {};
    if (::uname(&u) != 0) return 0;
    unsigned major = 0;
    unsigned minor = 0;
    // Fewer than one number parsed gives 0; with only a major, minor stays 0. Major fills the low
    // byte and minor the next, so "6.1.0" gives 6 + 1*256 = 262.
    if (std::sscanf(u.release, "%u.%u", &major, &minor) < 1) return 0;
    return (major & 0xFF) | ((minor & 0xFF) << 8);
  }

  std::string_view SystemName() override { return "Linux"; }
};

}  // namespace

// A function-local static: one instance for the process, and this never fails.
Result<VssApi*> SystemVssApi() {
  static PosixVssApi api;
  return &api;
}

}  // namespace revozad::platform

/*
 * Drives the shadow-copy backup components object through a VssApi, calling each method by its
 * virtual-table slot. The slots are found at compile time from per-edition name tables, giving one
 * Layout for the XP edition and one for later ones. Each wrapper checks that the object is still
 * held, makes the call, and turns a failing HRESULT into an Error, whose text comes from a shared
 * table only for the codes that call lists. Asynchronous calls return an IVssASync, which
 * WaitAndCheckForAsyncOperation polls until it finishes, is cancelled or times out. Initialize
 * sets up COM and security, creates the object, picks the layout by version text and runs the
 * setup calls; PreBackup and CloseBackup then run the snapshot steps in a fixed order.
 */
#include "utils/vss/vss.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <thread>
#include <utility>

#include "log/log.h"
#include "platform/utf16.h"

namespace revozad::vss {
namespace {

using namespace platform;  // the HRESULT names

// The backup components interface's virtual table, entry by entry, in the
// layout of today's SDK (Windows Server 2003 and later) ...
constexpr std::string_view kLaterTable[] = {"QueryInterface",
                                            "AddRef",
                                            "Release",
                                            "GetWriterComponentsCount",
                                            "GetWriterComponents",
                                            "InitializeForBackup",
                                            "SetBackupState",
                                            "InitializeForRestore",
                                            "SetRestoreState",
                                            "GatherWriterMetadata",
                                            "GetWriterMetadataCount",
                                            "GetWriterMetadata",
                                            "FreeWriterMetadata",
                                            "AddComponent",
                                            "PrepareForBackup",
                                            "AbortBackup",
                                            "GatherWriterStatus",
                                            "GetWriterStatusCount",
                                            "FreeWriterStatus",
                                            "GetWriterStatus",
                                            "SetBackupSucceeded",
                                            "SetBackupOptions",
                                            "SetSelectedForRestore",
                                            "SetRestoreOptions",
                                            "SetAdditionalRestores",
                                            "SetPreviousBackupStamp",
                                            "SaveAsXML",
                                            "BackupComplete",
                                            "AddAlternativeLocationMapping",
                                            "AddRestoreSubcomponent",
                                            "SetFileRestoreStatus",
                                            "AddNewTarget",
                                            "SetRangesFilePath",
                                            "PreRestore",
                                            "PostRestore",
                                            "SetContext",
                                            "StartSnapshotSet",
                                            "AddToSnapshotSet",
                                            "DoSnapshotSet",
                                            "DeleteSnapshots",
                                            "ImportSnapshots",
                                            "BreakSnapshotSet",
                                            "GetSnapshotProperties",
                                            "Query",
                                            "IsVolumeSupported",
                                            "DisableWriterClasses",
                                            "EnableWriterClasses",
                                            "DisableWriterInstances",
                                            "ExposeSnapshot",
                                            "RevertToSnapshot",
                                            "QueryRevertStatus"};

// ... and in the Windows XP edition, which lacks SetRestoreState, AddNewTarget,
// SetRangesFilePath and the two revert methods, and has RemountReadWrite.
constexpr std::string_view kXPTable[] = {"QueryInterface",
                                         "AddRef",
                                         "Release",
                                         "GetWriterComponentsCount",
                                         "GetWriterComponents",
                                         "InitializeForBackup",
                                         "SetBackupState",
                                         "InitializeForRestore",
                                         "GatherWriterMetadata",
                                         "GetWriterMetadataCount",
                                         "GetWriterMetadata",
                                         "FreeWriterMetadata",
                                         "AddComponent",
                                         "PrepareForBackup",
                                         "AbortBackup",
                                         "GatherWriterStatus",
                                         "GetWriterStatusCount",
                                         "FreeWriterStatus",
                                         "GetWriterStatus",
                                         "SetBackupSucceeded",
                                         "SetBackupOptions",
                                         "SetSelectedForRestore",
                                         "SetRestoreOptions",
                                         "SetAdditionalRestores",
                                         "SetPreviousBackupStamp",
                                         "SaveAsXML",
                                         "BackupComplete",
                                         "AddAlternativeLocationMapping",
                                         "AddRestoreSubcomponent",
                                         "SetFileRestoreStatus",
                                         "PreRestore",
                                         "PostRestore",
                                         "SetContext",
                                         "StartSnapshotSet",
                                         "AddToSnapshotSet",
                                         "DoSnapshotSet",
                                         "DeleteSnapshots",
                                         "ImportSnapshots",
                                         "RemountReadWrite",
                                         "BreakSnapshotSet",
                                         "GetSnapshotProperties",
                                         "Query",
                                         "IsVolumeSupported",
                                         "DisableWriterClasses",
                                         "EnableWriterClasses",
                                         "DisableWriterInstances",
                                         "ExposeSnapshot"};

// A linear search by name. Because the function is consteval, reaching the throw fails the build,
// so a name missing from a table can never become a wrong slot at run time.
template <std::size_t N>
consteval std::size_t slotOf(const std::string_view (&table)[N], std::string_view method) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == method) return i;
  }
  throw "method missing from the virtual table";
}

// Slots fill detail::Layout by position, so this list must follow its member order. For example,
// GatherWriterMetadata is slot 8 in the XP table but 9 in the later one, because XP lacks
// SetRestoreState before it.
template <std::size_t N>
consteval detail::Layout layoutOf(const std::string_view (&t)[N]) {
  return detail::Layout{slotOf(t, "InitializeForBackup"),   slotOf(t, "SetBackupState"),
                        slotOf(t, "GatherWriterMetadata"),  slotOf(t, "StartSnapshotSet"),
                        slotOf(t, "IsVolumeSupported"),     slotOf(t, "AddToSnapshotSet"),
                        slotOf(t, "PrepareForBackup"),      slotOf(t, "GatherWriterStatus"),
                        slotOf(t, "GetWriterStatusCount"),  slotOf(t, "GetWriterStatus"),
                        slotOf(t, "FreeWriterStatus"),      slotOf(t, "DoSnapshotSet"),
                        slotOf(t, "GetSnapshotProperties"), slotOf(t, "BackupComplete")};
}

// Both layouts are computed at compile time: StartSnapshotSet is slot 33 for XP and 36 for later
// editions, and DoSnapshotSet is 35 and 38.
constexpr detail::Layout kLayoutXP = layoutOf(kXPTable);
constexpr detail::Layout kLayout2003 = layoutOf(kLaterTable);

// Built on the first call and never destroyed, so it remains usable while statics are torn down.
// Keys are the HRESULT bit patterns as unsigned values.
const std::map<std::uint32_t, std::string_view>& errorDescription() {
  static const auto* table = new std::map<std::uint32_t, std::string_view>{
      {0x80042301,
       "The backup components object is not initialized, this method has been called during a "
       "restore operation, or this method has not been called within the correct sequence."},
      {0x80042311, "The XML document is not valid."},
      {0x80042302, "Unexpected error."},
      {0x80042316,
       "The creation of a shadow copy is in progress, and only one shadow copy creation "
       "operation can be in progress at one time."},
      {0x80042312,
       "The maximum number of volumes or remote file shares have been added to the shadow copy "
       "set."},
      {0x80042317,
       "The volume or remote file share has been added to the maximum number of shadow copy "
       "sets."},
      {0x8004232C,
       "The specified volume is nested too deeply to participate in the VSS operation."},
      {0x80042308,
       "pwszVolumeName does not correspond to an existing volume or remote file share."},
      {0x80042304, "ProviderId does not correspond to a registered provider."},
      {0x80042306, "Expected provider error."},
      {0x8004230C,
       "The value of the ProviderId parameter is GUID_NULL and no VSS provider indicates that it "
       "supports the specified volume or remote file share."},
      {0x8004230E, "The volume or remote file share is not supported by the specified provider."},
      {0x8004230F, "The provider returned an unexpected error code."},
      {0x8004231F, "The system or provider has insufficient storage space."},
      {0x80042313, "The system was unable to flush I/O writes."},
      {0x80042314, "The system was unable to hold I/O writes"},
      {0x80042327,
       "The provider encountered an error that requires the user to restart the computer."},
      {0x80042328,
       "The system was unable to freeze the Distributed Transaction Coordinator (DTC) or the "
       "Kernel Transaction Manager (KTM)."},
      {0x80042329,
       "The system was unable to thaw the Distributed Transaction Coordinator (DTC) or the "
       "Kernel Transaction Manager (KTM)."},
      {0x80042315, "An unexpected error occurred during communication with writers."},
      {0x800423F0,
       "The shadow copy contains only a subset of the volumes needed by the writer to correctly "
       "back up the application component."},
      {0x800423F1, "The writer ran out of memory or other system resources."},
      {0x800423F2,
       "The writer operation failed because of a time-out between the Freeze and Thaw events."},
      {0x800423F3,
       "The writer failed due to an error that would likely not occur if the entire backup, "
       "restore, or shadow copy creation process was restarted."},
      {0x800423F4,
       "The writer operation failed because of an error that might recur if another shadow copy "
       "is created."},
      {0x80042319, "The writer is not responding."},
      {0x80042409,
       "The writer status is not available for one or more writers. A writer may have reached "
       "the maximum number of available backup and restore sessions."},
      {0x80042318, "The writer infrastructure is not operating properly."},
      {0x8007000E, "The caller is out of memory or other system resources."},
      {0x80070005,
       "The caller does not have sufficient backup privileges or is not an administrator."},
      {0x8000FFFF, "Unexpected error."},
      {0x80070057, "One or more arguments are invalid."},
      {0x8001011A,
       "The asAuthSvc parameter was not NULL, and none of the authentication services in the list "
       "could be registered. Check the results saved in asAuthSvc for authentication "
       "service\u2013specific error codes."},
  };
  return *table;
}

// "%.X": upper-case hexadecimal without leading zeros, nothing at all for 0.
std::string hexNoZero(std::uint32_t value) {
  // For example, 0x8004230F gives "8004230F", and 0 gives an empty string, so describe then prints
  // just "0x".
  return value == 0 ? std::string() : fmt::format("{:X}", value);
}

// The table's text when `hr` is one the call lists, else "<unknown>0x<hex>".
std::string describe(HRESULT hr, std::initializer_list<HRESULT> listed,
                     std::string_view unknown = "Unknown error code ") {
  // The table's keys are unsigned, so the signed HRESULT is converted before the lookup.
  auto code = static_cast<std::uint32_t>(hr);
  // A code is described only if the call lists it. A code the table knows but this call does not
  // list, such as kEAccessDenied for SetBackupState, still gets the unknown form.
  for (HRESULT l : listed) {
    if (l != hr) continue;
    const auto& table = errorDescription();
    if (auto it = table.find(code); it != table.end()) return std::string(it->second);
  }
  // For example, an unlisted 0x80040005 gives "Unknown error code 0x80040005", and Initialize's
  // shorter prefix gives "Unknown error 0x80040005".
  return fmt::format("{}0x{}", unknown, hexNoZero(code));
}

std::string guidText(const GUID& id) {
  // Upper-case digits without braces: Data1 as 8 digits, Data2 and Data3 as 4 each, then the first
  // 2 bytes of Data4 and the other 6 after a dash.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     id.Data1, id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                     id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
}

// These errors, like the others below, are each built on first use, and the same instance is
// returned from then on.
const Error& errReleased() {
  static const Error err = Error::New("The backup components object has been released");
  return err;
}
const Error& errVolumeNotSupported() {
  static const Error err = Error::New("Volume not supported");
  return err;
}
const Error& errAsyncCancelled() {
  static const Error err = Error::New("Async op was cancelled");
  return err;
}
const Error& errAsyncTimedOut() {
  static const Error err = Error::New("Async op timed out");
  return err;
}
const Error& errAsyncUnexpected() {
  static const Error err = Error::New("Async op returned unexpected value");
  return err;
}

// SystemVssApi runs once per process, and its result, success or error, is kept. Load, GetVersion
// and Initialize therefore all see the same outcome.
const Result<VssApi*>& systemApi() {
  static const Result<VssApi*> api = SystemVssApi();
  return api;
}

// The size limit of a device object path.
constexpr std::size_t kMaxPathUnits = 1024;

}  // namespace

// An empty Error when the system API could be obtained, otherwise the error kept from that
// attempt.
Error Load() {
  const auto& api = systemApi();
  return api ? Error() : api.error();
}

std::string GetVersion(VssApi& api) {
  // The low byte is the major number and the next byte the minor: v = 0x0105 gives "5.1". Wait and
  // Initialize compare the whole text against "Windows 5.1", so the format must not change.
  std::uint32_t v = api.GetVersion();
  return fmt::format("{} {}.{}", api.SystemName(), v & 0xFF, (v >> 8) & 0xFF);
}

std::string GetVersion() {
  const auto& api = systemApi();
  // Without the system API, the text is "unknown", which matches neither edition check.
  return api ? GetVersion(**api) : std::string("unknown");
}

std::string VSS_PWSZtoString(const char16_t* text) {
  if (text == nullptr) return {};
  std::size_t n = 0;
  while (n < kMaxPathUnits && text[n] != 0) ++n;
  return Utf16ToUtf8(std::u16string_view(text, n));
}

std::string BSTRToString(BSTR text) {
  if (text == nullptr) return {};
  std::uint32_t bytes = 0;
  // A BSTR keeps its length in bytes in the 4 bytes just before the text. Halving it gives UTF-16
  // units, and embedded zero units are kept.
  std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof bytes, sizeof bytes);
  return Utf16ToUtf8(std::u16string_view(text, bytes / 2));
}

// --- IVssASync ---

IVssASync::IVssASync(IVssASync&& other) noexcept
    : async_(std::exchange(other.async_, nullptr)), api_(other.api_), timing_(other.timing_) {}

// The self check stops the object from releasing the pointer it is about to take; otherwise the
// object's own pointer is released before the other's is taken over.
IVssASync& IVssASync::operator=(IVssASync&& other) noexcept {
  if (this != &other) {
    Release();
    async_ = std::exchange(other.async_, nullptr);
    api_ = other.api_;
    timing_ = other.timing_;
  }
  return *this;
}

// Returns kEUnexpected once empty, after a move or Release. The "Windows 5.1" text makes Wait get
// no timeout argument, "Windows 5.2" makes it get kInfinite, and any other version gets the
// caller's timeout.
HRESULT IVssASync::Wait(std::uint32_t timeout) {
  if (async_ == nullptr) return kEUnexpected;
  std::string version = GetVersion(*api_);
  if (version == "Windows 5.1") return async_->Wait(std::nullopt);
  if (version == "Windows 5.2") return async_->Wait(kInfinite);
  return async_->Wait(timeout);
}

HRESULT IVssASync::QueryStatus(HRESULT* status) {
  if (async_ == nullptr) return kEUnexpected;
  return async_->QueryStatus(status, nullptr);
}

// The pointer is cleared before Release is called, so a second Release does nothing.
void IVssASync::Release() {
  if (async_ != nullptr) std::exchange(async_, nullptr)->Release();
}

// Loops over Wait and QueryStatus. Finished returns success, cancelled and any status other than
// pending return their own errors, and a failing query returns its HRESULT in hex. While the
// status is pending, it checks the elapsed time and then sleeps for asyncPollPeriod.
Error WaitAndCheckForAsyncOperation(IVssASync& async, std::uint32_t timeout) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    (void)async.Wait(timeout);  // the status below tells how it ended
    HRESULT status = 0;
    HRESULT hr = async.QueryStatus(&status);
    if (hr != kOk) {
      log::Technical("ASync op failed with value: {}", status);
      return Error::Format("Could not query status for async operation 0x{}",
                           hexNoZero(static_cast<std::uint32_t>(hr)));
    }
    if (status == kVssSAsyncFinished) return {};
    if (status == kVssSAsyncCancelled) {
      log::Technical("ASync op was cancelled");
      return errAsyncCancelled();
    }
    if (status != kVssSAsyncPending) {
      log::Technical("ASync op returned unexpected value: 0x{}",
                     hexNoZero(static_cast<std::uint32_t>(status)));
      return errAsyncUnexpected();
    }
    // Time is measured from entry and includes the time spent in Wait. The check comes only after
    // a pending status, so every operation gets at least one Wait.
    if (std::chrono::steady_clock::now() - start > async.timing().asyncTimeout) {
      log::Technical("ASync op timed out");
      return errAsyncTimedOut();
    }
    log::Technical("ASync op still pending, sleeping for 1 sec");
    std::this_thread::sleep_for(async.timing().asyncPollPeriod);
  }
}

// --- IVssBackupComponents ---

IVssBackupComponents::IVssBackupComponents(VssBackupComponents* object, VssApi* api, Timing timing,
                                           const detail::Layout& layout)
    : object_(object), api_(api), timing_(timing), layout_(layout) {}

// Any error from Terminate is dropped, because a destructor cannot return one.
IVssBackupComponents::~IVssBackupComponents() { (void)Terminate(); }

// Safe to repeat: Release runs only while the object is held, and the flag is cleared before
// CoUninitialize so that call happens at most once.
Error IVssBackupComponents::Terminate() {
  if (object_ != nullptr) Release();
  if (comInitialized_) {
    comInitialized_ = false;
    api_->CoUninitialize();
  }
  return {};
}

// Returns the object's own Release count, or 0 when it was already released.
std::uint32_t IVssBackupComponents::Release() {
  if (object_ == nullptr) return 0;
  return std::exchange(object_, nullptr)->Release();
}

Error IVssBackupComponents::InitializeForBackup() {
  if (object_ == nullptr) return errReleased();
  // Every wrapped call passes its slot from this object's layout first, which selects the XP or
  // the later table entry.
  HRESULT hr = object_->InitializeForBackup(layout_.InitializeForBackup, nullptr);
  if (hr == kOk) return {};
  return Error::Format("Could not initialize for backup: {}",
                       describe(hr, {kEUnexpected, kVssEBadState, kVssEUnexpected,
                                     kVssEInvalidXmlDocument, kEAccessDenied, kEOutOfMemory}));
}

Error IVssBackupComponents::SetBackupState() {
  if (object_ == nullptr) return errReleased();
  // No component selection, no bootable system state, a full backup and no partial file support.
  HRESULT hr =
      object_->SetBackupState(layout_.SetBackupState, false, false, kVssBackupTypeFull, false);
  if (hr == kOk) return {};
  return Error::Format("Could not set backup state: {}",
                       describe(hr, {kEUnexpected, kVssEBadState, kVssEUnexpected,
                                     kVssEInvalidXmlDocument, kEOutOfMemory, kEInvalidArg}));
}

namespace {

// The common shape of the methods that start an asynchronous operation.
Result<IVssASync> startAsync(VssBackupComponents* object, VssApi* api, Timing timing,
                             HRESULT (VssBackupComponents::*method)(std::size_t, VssAsync**),
                             std::size_t slot, std::string_view what,
                             std::initializer_list<HRESULT> listed) {
  // On failure, any operation object the call handed back is released before the error is built.
  // On success, the wrapper keeps api and timing so that Wait can check the version and polling
  // can use the time limits.
  if (object == nullptr) return Unexpected(errReleased());
  VssAsync* async = nullptr;
  // Calls the member through the pointer, with the slot of this method in the current layout.
  HRESULT hr = (object->*method)(slot, &async);
  if (hr != kOk) {
    if (async != nullptr) async->Release();
    return Unexpected(Error::Format("{}{}", what, describe(hr, listed)));
  }
  return IVssASync(async, api, timing);
}

}  // namespace

Result<IVssASync> IVssBackupComponents::GatherWriterMetadata() {
  return startAsync(object_, api_, timing_, &VssBackupComponents::GatherWriterMetadata,
                    layout_.GatherWriterMetadata, "Could not gather writer metadata: ",
                    {kEUnexpected, kVssEBadState, kVssEUnexpected, kVssEWriterInfrastructure,
                     kEAccessDenied, kEOutOfMemory, kEInvalidArg});
}

Result<GUID> IVssBackupComponents::StartSnapshotSet() {
  if (object_ == nullptr) return Unexpected(errReleased());
  GUID id;
  HRESULT hr = object_->StartSnapshotSet(layout_.StartSnapshotSet, &id);
  // On success, the new snapshot set's id.
  if (hr == kOk) return id;
  return Unexpected(
      Error::Format("Could not start snapshot set: {}",
                    describe(hr, {kEUnexpected, kVssEBadState, kVssEUnexpected,
                                  kVssESnapshotSetInProgress, kEOutOfMemory, kEInvalidArg})));
}

Result<bool> IVssBackupComponents::IsVolumeSupported(const std::string& volume) {
  if (object_ == nullptr) return Unexpected(errReleased());
  std::u16string name = Utf8ToUtf16(volume);
  std::int32_t supported = 0;
  // The null provider id asks whether any provider supports the volume. The UTF-16 copy lives
  // until the call returns.
  HRESULT hr =
      object_->IsVolumeSupported(layout_.IsVolumeSupported, kGuidNull, name.c_str(), &supported);
  if (hr == kOk) return supported != 0;
  return Unexpected(
      Error::Format("Could not check if volume {} is supported: {}", volume,
                    describe(hr, {kEUnexpected, kVssEBadState, kVssEUnexpected, kVssEObjectNotFound,
                                  kVssENestedVolumeLimit, kEAccessDenied, kEOutOfMemory})));
}

// Returns the snapshot id that GetSnapshotProperties later takes.
Result<GUID> IVssBackupComponents::AddToSnapshotSet(const std::string& volume) {
  if (object_ == nullptr) return Unexpected(errReleased());
  std::u16string name = Utf8ToUtf16(volume);
  GUID id;
  HRESULT hr = object_->AddToSnapshotSet(layout_.AddToSnapshotSet, name.c_str(), kGuidNull, &id);
  if (hr == kOk) return id;
  return Unexpected(Error::Format(
      "Could not add {} to snapshot set: {}", volume,
      describe(hr, {kEUnexpected, kVssEBadState, kVssEUnexpected, kVssEProviderNotRegistered,
                    kVssEProviderVeto, kVssEObjectNotFound, kVssEVolumeNotSupported,
                    kVssEVolumeNotSupportedByProvider, kVssEUnexpectedProviderError,
                    kVssEMaximumNumberOfVolumesReached, kVssEMaximumNumberOfSnapshotsReached,
                    kVssENestedVolumeLimit, kEAccessDenied, kEOutOfMemory, kEInvalidArg})));
}

Result<IVssASync> IVssBackupComponents::PrepareForBackup() {
  return startAsync(object_, api_, timing_, &VssBackupComponents::PrepareForBackup,
                    layout_.PrepareForBackup, "Could not prepare for backup: ",
                    {kEUnexpected, kVssEBadState, kVssEUnexpected, kEOutOfMemory, kEInvalidArg});
}

Result<IVssASync> IVssBackupComponents::GatherWriterStatus() {
  return startAsync(
      object_, api_, timing_, &VssBackupComponents::GatherWriterStatus, layout_.GatherWriterStatus,
      "Could not gather writer status: ",
      {kEUnexpected, kVssEBadState, kVssEUnexpected, kEAccessDenied, kEOutOfMemory, kEInvalidArg});
}

Result<std::uint32_t> IVssBackupComponents::GetWriterStatusCount() {
  if (object_ == nullptr) return Unexpected(errReleased());
  std::uint32_t count = 0;
  HRESULT hr = object_->GetWriterStatusCount(layout_.GetWriterStatusCount, &count);
  if (hr == kOk) return count;
  // Unlike the other wrappers, the error carries only the description, with no message in front.
  return Unexpected(
      Error::New(describe(hr, {kEUnexpected, kVssEBadState, kVssEUnexpected, kEInvalidArg})));
}

Result<WriterStatus> IVssBackupComponents::GetWriterStatus(std::uint32_t index) {
  if (object_ == nullptr) return Unexpected(errReleased());
  WriterStatus status;
  BSTR name = nullptr;
  // The callee allocates the name string. It is freed with SysFreeString on both the failing and
  // the succeeding path.
  HRESULT hr = object_->GetWriterStatus(layout_.GetWriterStatus, index, &status.instanceId,
                                        &status.writerId, &name, &status.state, &status.failure);
  if (hr != kOk) {
    if (name != nullptr) api_->SysFreeString(name);
    return Unexpected(Error::Format(
        "Could not get writer status: {}",
        describe(
            hr, {kVssEWriterNotResponding, kVssEWriterErrorInconsistentSnapshot,
                 kVssEWriterErrorOutOfResources, kVssEWriterErrorTimeout, kVssEWriterErrorRetryable,
                 kVssEWriterErrorNonRetryable, kVssEWriterStatusNotAvailable})));
  }
  // The name is converted before the string is freed, so status.name holds its own copy.
  status.name = BSTRToString(name);
  std::fwrite(status.name.data(), 1, status.name.size(), stdout);
  std::fflush(stdout);
  api_->SysFreeString(name);
  return status;
}

Error IVssBackupComponents::FreeWriterStatus() {
  if (object_ == nullptr) return errReleased();
  HRESULT hr = object_->FreeWriterStatus(layout_.FreeWriterStatus);
  if (hr == kOk) return {};
  return Error::Format("Could not free writer status: {}",
                       describe(hr, {kVssEBadState, kEOutOfMemory}));
}

Result<IVssASync> IVssBackupComponents::DoSnapshotSet() {
  return startAsync(
      object_, api_, timing_, &VssBackupComponents::DoSnapshotSet, layout_.DoSnapshotSet,
      "Could not do snapshot set: ",
      {kEUnexpected, kVssEBadState, kVssEUnexpected, kVssEProviderVeto, kVssEFlushWritesTimeout,
       kVssEHoldWritesTimeout, kVssEInsufficientStorage, kVssERebootRequired,
       kVssETransactionFreezeTimeout, kVssETransactionThawTimeout, kVssENestedVolumeLimit,
       kEAccessDenied, kEOutOfMemory, kEInvalidArg});
}

Error IVssBackupComponents::GetSnapshotProperties(const GUID& snapshotId, VSS_SNAPSHOT_PROP* prop) {
  if (object_ == nullptr) return errReleased();
  // `prop` is filled by the callee, and its strings must later be freed with
  // VssFreeSnapshotProperties, as GetProps and CloseBackup do.
  HRESULT hr = object_->GetSnapshotProperties(layout_.GetSnapshotProperties, snapshotId, prop);
  if (hr == kOk) return {};
  return Error::Format(
      "Could not get snapshot properties: {}",
      describe(
          hr, {kEUnexpected, kVssEBadState, kVssEUnexpected, kVssEProviderVeto, kVssEObjectNotFound,
               kVssEUnexpectedProviderError, kEAccessDenied, kEOutOfMemory, kEInvalidArg}));
}

Result<IVssASync> IVssBackupComponents::BackupComplete() {
  return startAsync(object_, api_, timing_, &VssBackupComponents::BackupComplete,
                    layout_.BackupComplete, "Could not mark backup complete: ",
                    {kEUnexpected, kVssEBadState, kVssEUnexpected, kVssEUnexpectedWriterError,
                     kEOutOfMemory, kEInvalidArg});
}

// Runs StartSnapshotSet, then IsVolumeSupported, then AddToSnapshotSet. An unsupported volume ends
// with errVolumeNotSupported before anything is added; success returns the volume's snapshot id.
Result<GUID> IVssBackupComponents::Discovery(const std::string& volume) {
  if (auto set = StartSnapshotSet(); !set) return Unexpected(set.error());
  auto supported = IsVolumeSupported(volume);
  if (!supported) return Unexpected(supported.error());
  if (!*supported) return Unexpected(errVolumeNotSupported());
  return AddToSnapshotSet(volume);
}

Result<VSS_SNAPSHOT_PROP> IVssBackupComponents::GetProps(const GUID& snapshotId) {
  VSS_SNAPSHOT_PROP props;
  if (Error err = GetSnapshotProperties(snapshotId, &props)) {
    // On success, the caller owns the strings in the returned properties; CloseBackup frees them.
    api_->VssFreeSnapshotProperties(&props);  // whatever a failing call left behind
    return Unexpected(err);
  }
  return props;
}

// Errors from starting the operation are passed on unchanged. The operation is released explicitly
// only after a successful wait.
Error IVssBackupComponents::waitAndRelease(Result<IVssASync> async, std::uint32_t timeout) {
  if (!async) return async.error();
  if (Error err = WaitAndCheckForAsyncOperation(*async, timeout)) return err;
  async->Release();
  return {};
}

// --- the two layouts ---

IVssBackupComponentsXP::IVssBackupComponentsXP(VssBackupComponents* object, VssApi* api,
                                               Timing timing)
    : IVssBackupComponents(object, api, timing, kLayoutXP) {}

// Prepares, gathers and frees writer status, creates the snapshot, then gathers and frees status
// again. No writer's state is checked in between.
Error IVssBackupComponentsXP::PreBackup(std::uint32_t timeout) {
  if (Error err = waitAndRelease(PrepareForBackup(), timeout)) return err;
  if (Error err = waitAndRelease(GatherWriterStatus(), timeout)) return err;
  if (Error err = FreeWriterStatus()) return err;
  if (Error err = waitAndRelease(DoSnapshotSet(), timeout)) return err;
  if (Error err = waitAndRelease(GatherWriterStatus(), timeout)) return err;
  return FreeWriterStatus();
}

Error IVssBackupComponentsXP::CloseBackup(VSS_SNAPSHOT_PROP& props, std::uint32_t timeout) {
  // The properties are freed and then zeroed, so the caller's struct keeps no pointers into freed
  // memory. BackupComplete and a final status gather follow.
  api_->VssFreeSnapshotProperties(&props);
  props = VSS_SNAPSHOT_PROP{};
  if (Error err = waitAndRelease(BackupComplete(), timeout)) return err;
  return waitAndRelease(GatherWriterStatus(), timeout);
}

IVssBackupComponents2003::IVssBackupComponents2003(VssBackupComponents* object, VssApi* api,
                                                   Timing timing)
    : IVssBackupComponents(object, api, timing, kLayout2003) {}

Error IVssBackupComponents2003::PreBackup(std::uint32_t timeout) {
  // Each step logs its own failure; the wait's log names the step too.
  auto step = [&](Result<IVssASync> async, std::string_view what) -> Error {
    if (!async) {
      log::Technical("Could not {}: {}", what, async.error());
      return async.error();
    }
    if (Error err = WaitAndCheckForAsyncOperation(*async, timeout)) {
      log::Technical("Could not {} wait: {}", what, err);
      return err;
    }
    async->Release();
    return {};
  };
  auto freeStatus = [&]() -> Error {
    if (Error err = FreeWriterStatus()) {
      log::Technical("Could not free writer status: {}", err);
      return err;
    }
    return {};
  };

  if (Error err = step(PrepareForBackup(), "prepare for backup")) return err;
  if (Error err = step(GatherWriterStatus(), "gather writer status")) return err;
  auto count = GetWriterStatusCount();
  if (!count) {
    log::Technical("Could not get writer status count: {}", count.error());
    return count.error();
  }
  // Every writer must be stable and report no failure. The first writer that does not ends
  // PreBackup after the status is freed; an error from that free is dropped so that the writer's
  // own error is reported.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto writer = GetWriterStatus(i);
    if (!writer) {
      (void)FreeWriterStatus();
      return writer.error();
    }
    // For example, a writer in a non-stable state gets its name, both ids in GUID text, the
    // numeric state and the failure in hex.
    if (writer->state != kVssWriterStateStable || writer->failure != 0) {
      (void)FreeWriterStatus();
      return Error::Format(
          "Writer {} (0x{} : 0x{}) is not ready: VSS_WRITER_STATE={} HRESULT=0x{}\n", writer->name,
          guidText(writer->instanceId), guidText(writer->writerId), writer->state,
          hexNoZero(static_cast<std::uint32_t>(writer->failure)));
    }
  }
  // The status gathered before the snapshot is freed before DoSnapshotSet starts.
  if (Error err = freeStatus()) return err;
  if (Error err = step(DoSnapshotSet(), "do snapshot set")) return err;
  if (Error err = step(GatherWriterStatus(), "gather writer status")) return err;
  return freeStatus();
}

// Same as the XP form, and then frees the writer status gathered at the end.
Error IVssBackupComponents2003::CloseBackup(VSS_SNAPSHOT_PROP& props, std::uint32_t timeout) {
  api_->VssFreeSnapshotProperties(&props);
  props = VSS_SNAPSHOT_PROP{};
  if (Error err = waitAndRelease(BackupComplete(), timeout)) return err;
  if (Error err = waitAndRelease(GatherWriterStatus(), timeout)) return err;
  return FreeWriterStatus();
}

// --- start of a snapshot ---

Result<std::unique_ptr<IVssBackupComponents>> Initialize(const Options& options) {
  // An API given in the options is used instead of the system one, which is looked up only when
  // none is given.
  VssApi* api = options.api;
  if (api == nullptr) {
    const auto& system = systemApi();
    if (!system) return Unexpected(system.error());
    api = *system;
  }

  HRESULT hr = api->CoInitialize(nullptr);
  // kFalse is accepted as well as kOk: COM was already initialized on this thread, and the call
  // still counts toward the matching CoUninitialize.
  if (hr != kOk && hr != kFalse) {
    return Unexpected(
        Error::Format("Error while initializing COM: {}",
                      describe(hr, {kEUnexpected, kEOutOfMemory, kEInvalidArg}, "Unknown error ")));
  }
  hr = api->CoInitializeSecurity(nullptr, -1, nullptr, nullptr, kRpcAuthnLevelPktPrivacy,
                                 kRpcImpLevelIdentify, nullptr, kEoacNone, nullptr);
  // kRpcETooLate means the process security is already set, and it is accepted. Any other failure
  // undoes the CoInitialize above before returning.
  if (hr != kOk && hr != kRpcETooLate) {
    api->CoUninitialize();
    return Unexpected(
        Error::Format("Error while initializing security: {}",
                      describe(hr, {kRpcENoGoodSecurityPackages, kEOutOfMemory, kEInvalidArg},
                               "Unknown error ")));
  }
  VssBackupComponents* object = nullptr;
  hr = api->CreateVssBackupComponents(&object);
  // A success that returns no object is reported as kEUnexpected, which the table describes as
  // "Unexpected error.".
  if (hr != kOk || object == nullptr) {
    if (object != nullptr) object->Release();
    api->CoUninitialize();
    if (hr == kOk) hr = kEUnexpected;
    return Unexpected(Error::Format("Could not create backup components: {}",
                                    describe(hr, {kEUnexpected, kVssEUnexpected, kEAccessDenied,
                                                  kEOutOfMemory, kEInvalidArg})));
  }

  // From here on the object undoes COM and releases itself on failure.
  std::unique_ptr<IVssBackupComponents> components;
  // The XP layout is chosen only for the exact text "Windows 5.1"; every other version uses the
  // later layout.
  if (GetVersion(*api) == "Windows 5.1") {
    components = std::make_unique<IVssBackupComponentsXP>(object, api, options.timing);
  } else {
    components = std::make_unique<IVssBackupComponents2003>(object, api, options.timing);
  }

  log::Technical("Initializing for backup");
  // The order is InitializeForBackup, SetContext, SetBackupState, then the writer metadata gather.
  // An early return destroys `components`, which releases the object.
  if (Error err = components->InitializeForBackup()) return Unexpected(err);
  log::Technical("Setting context");
  if (Error err = components->SetContext()) return Unexpected(err);
  log::Technical("Setting state");
  if (Error err = components->SetBackupState()) return Unexpected(err);
  auto metadata = components->GatherWriterMetadata();
  if (!metadata) return Unexpected(metadata.error());
  log::Technical("Waiting for writer metadata");
  // kInfinite is passed to each Wait, but the loop's asyncTimeout check still applies whenever the
  // status is pending.
  if (Error err = WaitAndCheckForAsyncOperation(*metadata, kInfinite)) return Unexpected(err);
  metadata->Release();
  log::Technical("Initialized VSS successfully");
  return components;
}

std::string GetPrefix(const VSS_SNAPSHOT_PROP& props) {
  // The snapshot's device object path, read up to its terminator or 1024 units.
  return VSS_PWSZtoString(props.m_pwszSnapshotDeviceObject);
}

}  // namespace revozad::vss

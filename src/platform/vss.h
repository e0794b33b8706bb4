// The volume shadow-copy service, shaped like the COM objects it is on Windows:
// a backup components object and asynchronous operations whose methods answer
// HRESULTs, reached through the libraries' entry points. utils/vss holds the
// calling sequence and the error texts; this header only says what each
// object can be asked.
//
// On Windows the backup components methods are reached through the virtual
// table of the interface edition in use, so each method takes the index
// (`slot`) of its entry in that table. Implementations that are not the
// system's may ignore it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "errors/errors.h"

namespace revozad::platform {

using HRESULT = std::int32_t;

constexpr HRESULT Hr(std::uint32_t value) { return static_cast<HRESULT>(value); }

// The HRESULTs the agent names, with their documented values. Written in
// camel case: the usual all-caps names are macros on Windows.
inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kEUnexpected = Hr(0x8000FFFF);
inline constexpr HRESULT kEFail = Hr(0x80004005);
inline constexpr HRESULT kEAccessDenied = Hr(0x80070005);
inline constexpr HRESULT kEOutOfMemory = Hr(0x8007000E);
inline constexpr HRESULT kEInvalidArg = Hr(0x80070057);
inline constexpr HRESULT kCoENotInitialized = Hr(0x800401F0);
inline constexpr HRESULT kRpcETooLate = Hr(0x80010119);
inline constexpr HRESULT kRpcENoGoodSecurityPackages = Hr(0x8001011A);

inline constexpr HRESULT kVssEBadState = Hr(0x80042301);
inline constexpr HRESULT kVssEUnexpected = Hr(0x80042302);
inline constexpr HRESULT kVssEProviderNotRegistered = Hr(0x80042304);
inline constexpr HRESULT kVssEProviderVeto = Hr(0x80042306);
inline constexpr HRESULT kVssEObjectNotFound = Hr(0x80042308);
inline constexpr HRESULT kVssEVolumeNotSupported = Hr(0x8004230C);
inline constexpr HRESULT kVssEVolumeNotSupportedByProvider = Hr(0x8004230E);
inline constexpr HRESULT kVssEUnexpectedProviderError = Hr(0x8004230F);
inline constexpr HRESULT kVssEInvalidXmlDocument = Hr(0x80042311);
inline constexpr HRESULT kVssEMaximumNumberOfVolumesReached = Hr(0x80042312);
inline constexpr HRESULT kVssEFlushWritesTimeout = Hr(0x80042313);
inline constexpr HRESULT kVssEHoldWritesTimeout = Hr(0x80042314);
inline constexpr HRESULT kVssEUnexpectedWriterError = Hr(0x80042315);
inline constexpr HRESULT kVssESnapshotSetInProgress = Hr(0x80042316);
inline constexpr HRESULT kVssEMaximumNumberOfSnapshotsReached = Hr(0x80042317);
inline constexpr HRESULT kVssEWriterInfrastructure = Hr(0x80042318);
inline constexpr HRESULT kVssEWriterNotResponding = Hr(0x80042319);
inline constexpr HRESULT kVssEInsufficientStorage = Hr(0x8004231F);
inline constexpr HRESULT kVssERebootRequired = Hr(0x80042327);
inline constexpr HRESULT kVssETransactionFreezeTimeout = Hr(0x80042328);
inline constexpr HRESULT kVssETransactionThawTimeout = Hr(0x80042329);
inline constexpr HRESULT kVssENestedVolumeLimit = Hr(0x8004232C);
inline constexpr HRESULT kVssEWriterErrorInconsistentSnapshot = Hr(0x800423F0);
inline constexpr HRESULT kVssEWriterErrorOutOfResources = Hr(0x800423F1);
inline constexpr HRESULT kVssEWriterErrorTimeout = Hr(0x800423F2);
inline constexpr HRESULT kVssEWriterErrorRetryable = Hr(0x800423F3);
inline constexpr HRESULT kVssEWriterErrorNonRetryable = Hr(0x800423F4);
inline constexpr HRESULT kVssEWriterStatusNotAvailable = Hr(0x80042409);

// Status values of an asynchronous operation (success codes).
inline constexpr HRESULT kVssSAsyncPending = 0x00042309;
inline constexpr HRESULT kVssSAsyncFinished = 0x0004230A;
inline constexpr HRESULT kVssSAsyncCancelled = 0x0004230B;

// Other documented values the calls take or give.
inline constexpr std::int32_t kVssWriterStateStable = 1;
inline constexpr std::int32_t kVssBackupTypeFull = 1;
inline constexpr std::uint32_t kRpcAuthnLevelPktPrivacy = 6;
inline constexpr std::uint32_t kRpcImpLevelIdentify = 2;
inline constexpr std::uint32_t kEoacNone = 0;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
  }
};

// The null identifier: lets the service choose the provider.
inline constexpr GUID kGuidNull{};

// UTF-16 strings of the service. A BSTR has its length in bytes in the 32 bits
// before the first unit.
using VSS_PWSZ = char16_t*;
using BSTR = char16_t*;

// The snapshot properties record. The strings belong to the service and are
// released with VssApi::VssFreeSnapshotProperties.
struct VSS_SNAPSHOT_PROP {
  GUID m_SnapshotId;
  GUID m_SnapshotSetId;
  std::int32_t m_lSnapshotsCount = 0;
  VSS_PWSZ m_pwszSnapshotDeviceObject = nullptr;
  VSS_PWSZ m_pwszOriginalVolumeName = nullptr;
  VSS_PWSZ m_pwszOriginatingMachine = nullptr;
  VSS_PWSZ m_pwszServiceMachine = nullptr;
  VSS_PWSZ m_pwszExposedName = nullptr;
  VSS_PWSZ m_pwszExposedPath = nullptr;
  GUID m_ProviderId;
  std::int32_t m_lSnapshotAttributes = 0;
  std::int64_t m_tsCreationTimestamp = 0;
  std::int32_t m_eStatus = 0;
};

// One asynchronous operation of the service. It ends with Release.
class VssAsync {
 public:
  // Gives up the caller's reference; returns the references left.
  virtual std::uint32_t Release() = 0;
  // Waits for the operation to end. nullopt calls the first edition of the
  // interface, whose Wait takes no argument.
  virtual HRESULT Wait(std::optional<std::uint32_t> milliseconds) = 0;
  virtual HRESULT QueryStatus(HRESULT* status, std::int32_t* reserved) = 0;

 protected:
  ~VssAsync() = default;
};

// One backup components object. It ends with Release.
class VssBackupComponents {
 public:
  virtual std::uint32_t Release() = 0;

  virtual HRESULT InitializeForBackup(std::size_t slot, BSTR xml) = 0;
  virtual HRESULT SetBackupState(std::size_t slot, bool selectComponents,
                                 bool backupBootableSystemState, std::int32_t backupType,
                                 bool partialFileSupport) = 0;
  virtual HRESULT GatherWriterMetadata(std::size_t slot, VssAsync** async) = 0;
  virtual HRESULT StartSnapshotSet(std::size_t slot, GUID* snapshotSetId) = 0;
  virtual HRESULT IsVolumeSupported(std::size_t slot, const GUID& providerId,
                                    const char16_t* volumeName, std::int32_t* supported) = 0;
  virtual HRESULT AddToSnapshotSet(std::size_t slot, const char16_t* volumeName,
                                   const GUID& providerId, GUID* snapshotId) = 0;
  virtual HRESULT PrepareForBackup(std::size_t slot, VssAsync** async) = 0;
  virtual HRESULT GatherWriterStatus(std::size_t slot, VssAsync** async) = 0;
  virtual HRESULT GetWriterStatusCount(std::size_t slot, std::uint32_t* count) = 0;
  virtual HRESULT GetWriterStatus(std::size_t slot, std::uint32_t index, GUID* instanceId,
                                  GUID* writerId, BSTR* writerName, std::int32_t* state,
                                  HRESULT* failure) = 0;
  virtual HRESULT FreeWriterStatus(std::size_t slot) = 0;
  virtual HRESULT DoSnapshotSet(std::size_t slot, VssAsync** async) = 0;
  virtual HRESULT GetSnapshotProperties(std::size_t slot, const GUID& snapshotId,
                                        VSS_SNAPSHOT_PROP* prop) = 0;
  virtual HRESULT BackupComplete(std::size_t slot, VssAsync** async) = 0;

 protected:
  ~VssBackupComponents() = default;
};

// The entry points of the libraries behind the service.
class VssApi {
 public:
  virtual ~VssApi() = default;

  virtual HRESULT CoInitialize(void* reserved) = 0;
  virtual void CoUninitialize() = 0;
  virtual HRESULT CoInitializeSecurity(void* securityDescriptor, std::int32_t authServiceCount,
                                       void* authServices, void* reserved1,
                                       std::uint32_t authnLevel, std::uint32_t impLevel,
                                       void* authList, std::uint32_t capabilities,
                                       void* reserved3) = 0;

  virtual HRESULT CreateVssBackupComponents(VssBackupComponents** components) = 0;
  virtual void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* prop) = 0;

  virtual void SysFreeString(BSTR text) = 0;

  // The system version packed as kernel32's GetVersion does: major version in
  // the lowest byte, minor version in the next.
  virtual std::uint32_t GetVersion() = 0;
  // The name of the system whose version GetVersion gives ("Windows").
  virtual std::string_view SystemName() = 0;
};

// The system's entry points, looked up once; the same object on every call.
// Fails when a library or an entry point is missing.
Result<VssApi*> SystemVssApi();

// BSTR storage for implementations that are not the system's: a 32-bit byte
// count, the units and a NUL, released with FreeBstr.
inline BSTR AllocBstr(std::u16string_view text) {
  auto bytes = static_cast<std::uint32_t>(text.size() * sizeof(char16_t));
  auto* block = static_cast<char*>(std::malloc(sizeof bytes + bytes + sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, sizeof bytes);
  std::memcpy(block + sizeof bytes, text.data(), bytes);
  std::memset(block + sizeof bytes + bytes, 0, sizeof(char16_t));
  return reinterpret_cast<BSTR>(block + sizeof bytes);
}

inline void FreeBstr(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<char*>(text) - sizeof(std::uint32_t));
}

}  // namespace revozad::platform

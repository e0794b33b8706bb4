// What the control server needs from a backup engine. The registry's
// engines are reached only through this interface: the backup engine
// behind an adapter in production, scripted engines in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conf/config.h"
#include "data/greylist/greylist.h"
#include "deamons/singleclient/singleclient.h"
#include "errors/errors.h"

namespace revozad::gincrest {

using singleclient::FolderModification;
using singleclient::NetStatus;
using singleclient::State;

// One file being uploaded, as "/status" shows it.
struct UploadDescriptor {
  std::string Path;           // "path": full local path
  std::int64_t Uploaded = 0;  // "uploaded": bytes handed to the server or found there
  std::uint64_t Size = 0;     // "size"
  bool operator==(const UploadDescriptor&) const = default;
};

// What an engine answers for a call it does not offer; the endpoints answer
// it with 503 {"error": "not available"}.
const Error& ErrNotAvailable();

class EngineControl {
 public:
  virtual ~EngineControl() = default;

  // The engine's main routine, run on a thread of its own.
  virtual void Run() = 0;
  // Ends Run and the engine's threads (tests and teardown only).
  virtual void Stop() = 0;

  virtual void SetStatus(const State& status) = 0;
  virtual State GetStatus() const = 0;
  virtual NetStatus GetNetStatus() const = 0;
  // Bytes the current scan found to upload.
  virtual std::int64_t GetToUpload() const = 0;
  // The files being uploaded (none while disconnected).
  virtual Result<std::vector<UploadDescriptor>> GetUploads() const = 0;
  // The most recent uploads, newest first.
  virtual Result<std::vector<FolderModification>> GetLastMods() const = 0;
  // A new selection tree; none stores "no selection".
  virtual Error SetGreylist(std::shared_ptr<const greylist::GreyList> tree) = 0;
  // The stored selection tree; none when there is none.
  virtual Result<std::unique_ptr<greylist::GreyList>> GetGreylist() const = 0;
};

// Makes the engine of one repository: its identifier, its folder, the user
// configuration folder and the installation configuration.
using EngineFactory = std::function<std::unique_ptr<EngineControl>(
    const std::string& repoID, const std::string& repoPath, const std::string& installPath,
    conf::Config config)>;

// Engines of the backup engine package, trusting the backup server through
// the installation's trust anchors.
std::unique_ptr<EngineControl> NewSingleClientEngine(const std::string& repoID,
                                                     const std::string& repoPath,
                                                     const std::string& installPath,
                                                     conf::Config config);

}  // namespace revozad::gincrest

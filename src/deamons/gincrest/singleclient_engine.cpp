// The backup engine behind EngineControl.
#include "conf/installation.h"
#include "deamons/gincrest/engine.h"
#include "log/log.h"

namespace revozad::gincrest {

// Built once on the first call; every later call returns the same object.
const Error& ErrNotAvailable() {
  static const Error err = Error::New("not available");
  return err;
}

namespace {

// Forwards each EngineControl call to the owned SingleClient. Only the upload list is converted
// field by field, and SetGreylist always reports success.
class SingleClientEngine : public EngineControl {
 public:
  explicit SingleClientEngine(std::unique_ptr<singleclient::SingleClient> engine)
      : engine_(std::move(engine)) {}

  void Run() override { engine_->Run(); }
  void Stop() override { engine_->Stop(); }
  void SetStatus(const State& status) override { engine_->SetStatus(status); }
  State GetStatus() const override { return engine_->GetStatus(); }
  NetStatus GetNetStatus() const override { return engine_->GetNetStatus(); }
  std::int64_t GetToUpload() const override { return engine_->GetToUpload(); }

  // Copies each engine upload into the control API's descriptor, keeping Path, Uploaded and Size
  // in that order; the result never carries an error.
  Result<std::vector<UploadDescriptor>> GetUploads() const override {
    std::vector<UploadDescriptor> out;
    for (const singleclient::UploadDescriptor& u : engine_->GetUploads()) {
      out.push_back(UploadDescriptor{u.Path, u.Uploaded, u.Size});
    }
    return out;
  }
  Result<std::vector<FolderModification>> GetLastMods() const override {
    return engine_->GetLastMods();
  }
  // The engine's SetGreylist returns nothing: a marshal or save failure inside it is only logged
  // there, and an empty error is returned here.
  Error SetGreylist(std::shared_ptr<const greylist::GreyList> tree) override {
    engine_->SetGreylist(std::move(tree));
    return {};
  }
  Result<std::unique_ptr<greylist::GreyList>> GetGreylist() const override {
    return engine_->GetGreylist();
  }

 private:
  std::unique_ptr<singleclient::SingleClient> engine_;
};

}  // namespace

// The engine is built even when the installation settings or the trust anchors cannot be read;
// then only the error is logged and options.connect keeps its default trust anchors.
std::unique_ptr<EngineControl> NewSingleClientEngine(const std::string& repoID,
                                                     const std::string& repoPath,
                                                     const std::string& installPath,
                                                     conf::Config config) {
  singleclient::Options options;
  auto settings = conf::LoadInstallation();
  if (!settings) {
    log::Errorf("Could not load the installation settings: {}", settings.error());
  } else if (auto anchors = conf::ReadTrustAnchors(settings->ServerTrustAnchors); !anchors) {
    log::Errorf("Could not load the installation settings: {}", anchors.error());
  } else {
    options.connect.trustAnchorsPEM = std::move(*anchors);
  }
  return std::make_unique<SingleClientEngine>(
      singleclient::New(repoID, repoPath, installPath, std::move(config), std::move(options)));
}

}  // namespace revozad::gincrest

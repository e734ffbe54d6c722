#include "ServiceCore.h"

#include "MailDelivery.h"

namespace tarnvale::service {

namespace {
const std::string& prepared(const DataDirectory& dir, bool clean) {
    dir.prepare(clean);
    return dir.root();
}
}  // namespace

ServiceCore::ServiceCore(const ServiceConfig& config, bool for_serving)
    : config_(config),
      dir_(config.data_dir),
      db_((prepared(dir_, for_serving), dir_.databasePath())),
      blobs_(db_, dir_),
      accounts_(db_),
      storage_(db_, blobs_),
      uploads_(db_, dir_, blobs_, config.upload_expiry_seconds),
      mails_(db_, dir_, config.mail_from) {
    accounts_.ensureDefaultPlans();
    if (for_serving) {
        blobs_.collectGarbage();
        uploads_.releaseClaims();
        uploads_.expireAbandoned();
    }
}

ServiceCore::~ServiceCore() {
    if (delivery_) delivery_->stop();
}

void ServiceCore::startMailDelivery(const SmtpSettings& settings) {
    delivery_ = std::make_unique<MailDelivery>(db_, dir_, settings);
    mails_.setSpool([this]() { delivery_->wake(); });
    delivery_->start();
}

}  // namespace tarnvale::service

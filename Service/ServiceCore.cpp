#include "ServiceCore.h"

#include "MailDelivery.h"

namespace tarnvale::service {

namespace {
// With a shared storage directory, left-overs are only what nobody touched for this long:
// other instances may be writing the rest.
constexpr int64_t SHARED_LEFTOVER_SECONDS = 3600;
constexpr int64_t SHARED_ORPHAN_BLOB_SECONDS = 600;
// Advisory lock key under which one instance at a time cleans up at start.
constexpr int64_t CLEANUP_LOCK = 0x7461726e02;

std::string databaseLocation(const ServiceConfig& config, const DataDirectory& dir,
                             bool for_serving) {
    const bool shared = Database::isServerUrl(config.database);
    dir.prepare(for_serving, shared ? SHARED_LEFTOVER_SECONDS : 0);
    return config.database.empty() ? dir.databasePath() : config.database;
}
}  // namespace

ServiceCore::ServiceCore(const ServiceConfig& config, bool for_serving)
    : config_(config),
      dir_(config.data_dir, config.storage_dir),
      db_(databaseLocation(config, dir_, for_serving), config.workers + 4),
      blobs_(db_, dir_),
      accounts_(db_),
      storage_(db_, blobs_),
      uploads_(db_, dir_, blobs_, config.upload_expiry_seconds),
      mails_(db_, dir_, config.mail_from) {
    accounts_.ensureDefaultPlans();
    if (for_serving) {
        // Instances over one database clean up one at a time, and leave alone what others
        // may be writing.
        db_.exclusively(CLEANUP_LOCK, [this]() {
            blobs_.collectGarbage(db_.shared() ? SHARED_ORPHAN_BLOB_SECONDS : 0);
            uploads_.releaseClaims();
            uploads_.expireAbandoned();
        });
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

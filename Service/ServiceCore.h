#pragma once

#include <memory>

#include "AccountStore.h"
#include "BlobStore.h"
#include "DataDirectory.h"
#include "Database.h"
#include "MailStore.h"
#include "ServiceConfig.h"
#include "StorageStore.h"
#include "UploadStore.h"

namespace tarnvale::service {

class MailDelivery;
struct SmtpSettings;

// Everything that works on one data directory: the database and the stores built on it.
class ServiceCore {
public:
    // Opens (or creates) the data directory. With for_serving, the temporary folder is emptied,
    // unreferenced blobs are removed and undelivered mails are delivered.
    ServiceCore(const ServiceConfig& config, bool for_serving);
    ~ServiceCore();

    // Delivers the outbox's messages over SMTP from now on, on a thread of its own that the
    // destructor stops.
    void startMailDelivery(const SmtpSettings& settings);

    const ServiceConfig& config() const { return config_; }
    const DataDirectory& dataDirectory() const { return dir_; }
    Database& database() { return db_; }
    AccountStore& accounts() { return accounts_; }
    StorageStore& storage() { return storage_; }
    UploadStore& uploads() { return uploads_; }
    MailStore& mails() { return mails_; }
    BlobStore& blobs() { return blobs_; }

private:
    ServiceConfig config_;
    DataDirectory dir_;
    Database db_;
    BlobStore blobs_;
    AccountStore accounts_;
    StorageStore storage_;
    UploadStore uploads_;
    MailStore mails_;
    std::unique_ptr<MailDelivery> delivery_;
};

}  // namespace tarnvale::service

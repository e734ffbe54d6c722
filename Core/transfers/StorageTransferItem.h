#pragma once

#include <memory>

#include "transfers/AbstractTransferItem.h"

namespace tarnvale::core {
class StorageContext;
}
namespace tarnvale::core::api {
class StorageSendingContext;
}

namespace tarnvale::ui::models {

// A transfer whose files become entries of a storage folder once they are up.
// Title "Folder: "<folder name>"", no details.
class StorageTransferItem : public AbstractTransferItem {
    Q_OBJECT

public:
    // Takes ownership of the context (a StorageContext, or null for a restored item); the
    // context's folder stays with whoever gave it.
    explicit StorageTransferItem(core::IContext* context);
    ~StorageTransferItem() override;

    qint16 getType() const override { return TRANSFER_TO_STORAGE; }
    // "Folder: "<name>", <file> and N more".
    QString getDisplayTitle() const override;
    core::StorageContext* getStorageContext() const;

public slots:
    void postUploading(const QString& uploading_id) override;
    void handleApiResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result);

protected:
    void writeContext(QDataStream* stream) const override;
    bool readContext(QDataStream* stream) override;
    void updateTitles() override;

private:
    void setupService();

    std::unique_ptr<core::api::StorageSendingContext> sending_context_;
};

}  // namespace tarnvale::ui::models

/*
 * Connects a storage-folder transfer to the service. The constructor replaces the given
 * StorageContext with a copy, made by saving it to a buffer and loading that into a new
 * StorageContext. The titles come from the copy's folder name. After the upload, postUploading
 * puts the uploading id and the files into a StorageSendingContext, kept in sending_context_, and
 * asks the service to upload them. Every API result then goes to the shared post-upload handling,
 * and writeContext and readContext store the context for the cache.
 */
#include "transfers/StorageTransferItem.h"

#include <QBuffer>
#include <QDataStream>

#include "StorageContext.h"
#include "TarnvaleService.h"
#include "api/StorageSendingContext.h"
#include "api/entities/Folder.h"
#include "api/uploading/File.h"

namespace tarnvale::ui::models {

namespace {

// A context whose folder belongs to it: the item must not depend on a folder that the
// folder chooser may delete while the transfer runs.
std::unique_ptr<core::StorageContext> selfContainedCopy(const core::StorageContext& original) {
    // The copy is written and read with the stream version the cache file uses (Qt_4_6), so it
    // goes through the same record format.
    QByteArray record;
    {
        // The writing stream ends with its scope before the record is read back.
        QDataStream out(&record, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        original.saveToStream(&out);
    }
    QDataStream in(record);
    in.setVersion(QDataStream::Qt_4_6);
    auto copy = std::make_unique<core::StorageContext>(nullptr);
    copy->loadFromStream(&in);
    return copy;
}

}  // namespace

StorageTransferItem::StorageTransferItem(core::IContext* context_in)
    : AbstractTransferItem(nullptr) {
    // From here the given context is owned and is deleted when the constructor returns, after the
    // copy is made. A context that is not a StorageContext is deleted too and leaves the item with
    // none.
    std::unique_ptr<core::IContext> given(context_in);
    if (auto* storage = dynamic_cast<core::StorageContext*>(given.get())) {
        context = selfContainedCopy(*storage);
    }
    setupService();
    if (getStorageContext()) {
        updateTitles();
    }
}

StorageTransferItem::~StorageTransferItem() = default;

void StorageTransferItem::setupService() {
    connect(service(), &core::TarnvaleService::apiResultAvailable, this,
            &StorageTransferItem::handleApiResult);
}

core::StorageContext* StorageTransferItem::getStorageContext() const {
    return dynamic_cast<core::StorageContext*>(context.get());
}

void StorageTransferItem::updateTitles() {
    const core::StorageContext* storage = getStorageContext();
    const core::api::entities::Folder* folder = storage ? storage->getFolder() : nullptr;
    // A missing context or folder gives Folder: "".
    title = QStringLiteral("Folder: \"%1\"").arg(folder ? folder->getName() : QString());
    title_details.clear();
}

QString StorageTransferItem::getDisplayTitle() const {
    const QString files = getFilesSummary();
    // For example, Folder: "Docs" with the summary a.txt and 2 more gives Folder: "Docs", a.txt
    // and 2 more. An empty summary leaves the title alone.
    return files.isEmpty() ? title : QStringLiteral("%1, %2").arg(title, files);
}

void StorageTransferItem::postUploading(const QString& uploading_id) {
    auto sending = std::make_unique<core::api::StorageSendingContext>(getStorageContext());
    sending->setUploadingId(uploading_id);
    for (core::api::entities::File* file : std::as_const(files_collection)) {
        sending->addFile(file);
    }
    sending_context_ = std::move(sending);
    post_upload_call_id = service()->callUploadFiles(sending_context_.get());
    // No call made: the id becomes 0 so nothing matches it, and the transfer fails as not logged
    // in.
    if (post_upload_call_id == core::TarnvaleService::UNDEFINED) {
        post_upload_call_id = 0;
        handleUploadingError(core::TarnvaleService::ERROR_NOT_LOGGED);
    }
}

void StorageTransferItem::handleApiResult(int id,
                                          core::api::commands::AbstractApiCommandResult* result) {
    // No link is taken from the answer, unlike the mail item.
    processPostUploadResult(id, result);
}

void StorageTransferItem::writeContext(QDataStream* stream) const {
    if (const core::StorageContext* storage = getStorageContext()) {
        storage->saveToStream(stream);
    } else {
        // An empty StorageContext keeps the record readable when there is no context.
        core::StorageContext(nullptr).saveToStream(stream);
    }
}

bool StorageTransferItem::readContext(QDataStream* stream) {
    auto storage = std::make_unique<core::StorageContext>(nullptr);
    storage->loadFromStream(stream);
    if (stream->status() != QDataStream::Ok) {
        return false;
    }
    context = std::move(storage);
    return true;
}

}  // namespace tarnvale::ui::models

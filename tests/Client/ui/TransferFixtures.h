#pragma once

// Real transfer items over real files, put into the states the views draw. The items are the
// client's own classes; the fixture only sets the figures an upload would have reached, so
// a test needs no service and no waiting.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "MailContext.h"
#include "StorageContext.h"
#include "api/entities/Folder.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "transfers/MailTransferItem.h"
#include "transfers/StorageTransferItem.h"

namespace fixtures {

template <typename Item>
class ShownItem : public Item {
public:
    using Item::Item;

    // Progress as the uploader would have reported it.
    void setProgress(qint64 uploaded, qint64 speed) {
        this->uploaded_bytes = uploaded;
        this->uploading_speed = speed;
    }
    // The uploader preparing its chunks at the given percent.
    void setPreparing(int percent) {
        this->status = tarnvale::core::api::uploading::ChunksFileUploader::INIT_STATE;
        this->preparing_progress_ = percent;
    }
    // Running, as far as the views can tell, without an uploader thread.
    void setRunningFlag(bool running) {
        this->is_started = this->is_started || running;
        this->is_running = running;
    }
    // The send call's answer carried this link.
    void setSentLink(const QString& link) { this->setLink(link); }
    // The final call has succeeded.
    void setFinished() {
        this->is_running = false;
        this->is_finished = true;
        this->uploaded_bytes = this->getTotalSize();
        this->uploading_speed = 0;
    }
};

using MailItem = ShownItem<tarnvale::ui::models::MailTransferItem>;
using StorageItem = ShownItem<tarnvale::ui::models::StorageTransferItem>;

// A folder of files of the given sizes, and items made of them.
class Files {
public:
    QString make(const QString& name, qint64 size) {
        const QString path = dir_.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray(int(size), 'x'));
        }
        return path;
    }

    QString path() const { return dir_.path(); }

    MailItem* mailItem(const QString& subject, const QList<qint64>& sizes) {
        auto* item = new MailItem(new tarnvale::core::MailContext(
            QStringLiteral("ann@example.org"), subject, QStringLiteral("Hello")));
        addFiles(item, sizes);
        return item;
    }

    StorageItem* storageItem(const QString& folder_name, const QList<qint64>& sizes) {
        folders_.push_back(
            std::make_unique<tarnvale::core::api::entities::Folder>(folder_name, QString()));
        auto* item = new StorageItem(new tarnvale::core::StorageContext(folders_.back().get()));
        addFiles(item, sizes);
        return item;
    }

private:
    void addFiles(tarnvale::ui::models::AbstractTransferItem* item, const QList<qint64>& sizes) {
        for (qint64 size : sizes) {
            const QString path = make(QStringLiteral("file%1.bin").arg(counter_++), size);
            item->addFile(new tarnvale::core::api::entities::File(
                path, QStringLiteral("description %1").arg(counter_)));
        }
    }

    QTemporaryDir dir_;
    int counter_ = 0;
    std::vector<std::unique_ptr<tarnvale::core::api::entities::Folder>> folders_;
};

}  // namespace fixtures

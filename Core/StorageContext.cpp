/*
 * Writes the target folder as a fixed record and rebuilds a folder from one, under the same format
 * guard in both directions. A folder built by a load is owned here.
 */
#include "StorageContext.h"

#include <QDataStream>

#include "api/entities/Folder.h"

namespace tarnvale::core {

using api::entities::Folder;

StorageContext::StorageContext(Folder* folder) : folder_(folder) {}

StorageContext::~StorageContext() = default;

void StorageContext::saveToStream(QDataStream* stream) const {
    StreamFormatGuard guard(stream);
    // A context with no folder writes an empty folder's values, so the record always has its four
    // fields.
    const Folder empty_folder{QString(), QString()};
    const Folder* folder = folder_ ? folder_ : &empty_folder;
    *stream << qint32(folder->getId()) << qint32(folder->getParentFolderId()) << folder->getName()
            << folder->getDescription();
}

void StorageContext::loadFromStream(QDataStream* stream) {
    StreamFormatGuard guard(stream);
    qint32 id = 0;
    qint32 parent_id = 0;
    QString name;
    QString description;
    *stream >> id >> parent_id >> name >> description;

    auto folder = std::make_unique<Folder>(name, description);
    folder->setId(id);
    folder->setParenId(parent_id);
    folder_ = folder.get();
    // Replacing owned_folder_ deletes the folder made by any earlier load.
    owned_folder_ = std::move(folder);
}

}  // namespace tarnvale::core

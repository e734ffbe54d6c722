#pragma once

#include <memory>

#include "IContext.h"

class QDataStream;

namespace tarnvale::core {

namespace api::entities {
class Folder;
}

// The storage form: the target folder.
//
// A folder handed to the constructor is not owned. A folder made by loadFromStream belongs
// to this context and is deleted with it (and by a later load): never delete getFolder()
// of a loaded context.
class StorageContext : public IContext {
public:
    explicit StorageContext(api::entities::Folder* folder);
    ~StorageContext() override;

    StorageContext(const StorageContext&) = delete;
    StorageContext& operator=(const StorageContext&) = delete;

    api::entities::Folder* getFolder() const { return folder_; }

    // The record: folder id, parent folder id (qint32), folder name, folder description
    // (QString), nothing else. A context without folder writes those of an empty folder.
    void saveToStream(QDataStream* stream) const;
    // Reads the record and points the context at a new folder with those values.
    void loadFromStream(QDataStream* stream);

private:
    api::entities::Folder* folder_;
    std::unique_ptr<api::entities::Folder> owned_folder_;
};

}  // namespace tarnvale::core

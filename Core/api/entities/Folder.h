#pragma once

#include <QString>

#include "api/entities/EntityWithId.h"

namespace tarnvale::core::api::entities {

// A folder of the user's online storage. The id is the service's folder id (0 before the
// service assigned one); the parent id is 0 for the root folder and by default.
class Folder : public EntityWithId {
public:
    Folder(const QString& name, const QString& description)
        : name_(name), description_(description) {}

    void setParenId(int parent_id) { parent_id_ = parent_id; }
    QString getName() const { return name_; }
    QString getDescription() const { return description_; }
    int getParentFolderId() const { return parent_id_; }

private:
    QString name_;
    QString description_;
    int parent_id_ = 0;
};

}  // namespace tarnvale::core::api::entities

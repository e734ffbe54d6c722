#pragma once

#include <QList>

#include "api/commands/AbstractApiCommandResult.h"
#include "api/entities/EntityWithId.h"

namespace tarnvale::core::api::commands {

// A result whose data is a QList<EntityWithId*>* (contacts, folders). While the result
// owns the list it owns the entries too and deletes both; a receiver that calls
// takeData<QList<EntityWithId*>>() takes the list and its entries.
class EntityListResult : public AbstractApiCommandResult {
public:
    using EntityList = QList<EntityWithId*>;

    explicit EntityListResult(EntityList* list) { setOwnedData<EntityList>(list); }
    ~EntityListResult() override {
        if (ownsData()) {
            if (EntityList* list = getData<EntityList>()) {
                qDeleteAll(*list);
                list->clear();
            }
        }
    }
};

}  // namespace tarnvale::core::api::commands

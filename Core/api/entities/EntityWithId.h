#pragma once

namespace tarnvale::core::api {

// Base of every entity the service identifies by a number. The id is 0 until set.
// Lists of entities are handed around and deleted as EntityWithId*, hence the virtual
// destructor.
class EntityWithId {
public:
    EntityWithId() = default;
    virtual ~EntityWithId() = default;

    int getId() const { return id_; }
    void setId(int id) { id_ = id; }

protected:
    int id_ = 0;
};

}  // namespace tarnvale::core::api

#pragma once

#include <QString>

namespace tarnvale::core::api::commands {

// What a caller hands to a command: one string and one argument object. The object is not
// owned and must outlive the request built from it.
class ApiCommandArguments {
public:
    ApiCommandArguments() = default;
    explicit ApiCommandArguments(void* data) : data_(data) {}
    explicit ApiCommandArguments(const QString& string_data) : string_data_(string_data) {}

    QString getString() const { return string_data_; }
    void setString(const QString& string_data) { string_data_ = string_data; }
    void setData(void* data) { data_ = data; }

    template <typename T>
    T* getData() const
    {
        return static_cast<T*>(data_);
    }

private:
    QString string_data_;
    void* data_ = nullptr;
};

}  // namespace tarnvale::core::api::commands

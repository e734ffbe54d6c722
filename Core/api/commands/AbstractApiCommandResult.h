#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace tarnvale::core::api::commands {

// Every answer of the service reaches the client as one result: an error (messages and
// codes), an empty answer, or the data a command read from the answer.
//
// Ownership: the command manager owns each result and deletes it right after
// apiResultAvailable has been emitted, so every receiver can read it during the emission.
// A data object set with setOwnedData() belongs to the result and goes with it; a receiver
// that wants to keep it calls takeData<T>(), after which it is the receiver's.
class AbstractApiCommandResult {
public:
    AbstractApiCommandResult() = default;
    virtual ~AbstractApiCommandResult();

    AbstractApiCommandResult(const AbstractApiCommandResult&) = delete;
    AbstractApiCommandResult& operator=(const AbstractApiCommandResult&) = delete;

    void markAsError() { has_error_ = true; }
    bool hasError() const { return has_error_; }
    void markAsEmpty() { is_empty_ = true; }
    bool isEmpty() const { return is_empty_; }

    void addErrorMessage(const QString& message);
    QString getErrorMessages() const;
    QStringList getErrorMessageList() const { return error_messages_; }
    void addErrorCode(int code) { error_codes_.append(code); }
    bool hasErrorCode(int code) const { return error_codes_.contains(code); }
    QList<int> getErrorCodes() const { return error_codes_; }

    void setString(const QString& string_data) { string_data_ = string_data; }
    QString getString() const { return string_data_; }

    // A data object the result doesn't own.
    void setData(void* data);
    void* getVoid() const { return data_; }

    template <typename T>
    T* getData() const
    {
        return static_cast<T*>(data_);
    }

    // A data object the result owns until someone takes it.
    template <typename T>
    void setOwnedData(T* data)
    {
        setData(nullptr);
        data_ = data;
        deleter_ = [](void* p) { delete static_cast<T*>(p); };
    }

    // Hands the data object over to the caller. Later calls give the same pointer but no
    // longer transfer anything: the first taker owns it.
    template <typename T>
    T* takeData()
    {
        deleter_ = nullptr;
        return static_cast<T*>(data_);
    }

    bool ownsData() const { return deleter_ != nullptr; }

private:
    bool has_error_ = false;
    bool is_empty_ = false;
    QStringList error_messages_;
    void* data_ = nullptr;
    QString string_data_;
    QList<int> error_codes_;
    void (*deleter_)(void*) = nullptr;
};

}  // namespace tarnvale::core::api::commands

#pragma once

#include <QBuffer>
#include <functional>

// An in-memory archive device that calls a hook once, on the first write of
// at least `threshold` bytes (entry data, as opposed to headers).
class HookBuffer : public QBuffer {
public:
    HookBuffer(qint64 threshold, std::function<void()> hook);

    bool fired() const { return fired_; }

protected:
    qint64 writeData(const char* data, qint64 len) override;

private:
    qint64 threshold_;
    std::function<void()> hook_;
    bool fired_ = false;
};

/*
 * Stores each write the way QBuffer does; the first write of at least the threshold bytes then
 * runs the hook, once.
 */
#include "HookBuffer.h"

HookBuffer::HookBuffer(qint64 threshold, std::function<void()> hook)
    : threshold_(threshold), hook_(std::move(hook)) {}

qint64 HookBuffer::writeData(const char* data, qint64 len) {
    const qint64 written = QBuffer::writeData(data, len);
    if (!fired_ && len >= threshold_) {
        fired_ = true;
        hook_();
    }
    return written;
}

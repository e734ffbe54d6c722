/*
 * Mail transfer item for tests: its state and byte fields are set directly, and its clock returns
 * now_ms, so time-based rules run at chosen times.
 */
#pragma once

#include "transfers/MailTransferItem.h"

// A mail transfer whose clock and figures the test sets by hand.
class TestTransferItem : public tarnvale::ui::models::MailTransferItem {
public:
    using MailTransferItem::MailTransferItem;

    qint64 now_ms = 0;

    void setRunning(bool running) {
        is_running = running;
        // has_run_ stays set once true, and setRunning(false) never clears it.
        has_run_ = has_run_ || running;
    }
    void setFinished(bool finished) { is_finished = finished; }
    void setUploaded(qint64 bytes) { uploaded_bytes = bytes; }
    void setTotal(qint64 bytes) { total_size = bytes; }
    void setSpeed(qint64 speed) { uploading_speed = speed; }

protected:
    qint64 currentTimeMs() const override { return now_ms; }
};

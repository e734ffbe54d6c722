#pragma once

#include <memory>

#include "transfers/AbstractTransferItem.h"

namespace tarnvale::core {
class MailContext;
}
namespace tarnvale::core::api {
class MailSendingContext;
}

namespace tarnvale::ui::models {

// A transfer whose files are sent by e-mail once they are up. Title "Subject: "<subject>""
// ("Subject: (no subject)" without one), details: the recipients. The send call's answer
// gives the mail's download link (getLink()).
class MailTransferItem : public AbstractTransferItem {
    Q_OBJECT

public:
    // The title of a mail without a subject.
    static const QString NO_SUBJECT_TITLE;

    // Takes ownership of the context (a MailContext, or null for a restored item).
    explicit MailTransferItem(core::IContext* context);
    ~MailTransferItem() override;

    qint16 getType() const override { return TRANSFER_TO_MAIL; }
    core::MailContext* getMailContext() const;

public slots:
    void postUploading(const QString& uploading_id) override;
    void handleApiResult(int id, tarnvale::core::api::commands::AbstractApiCommandResult* result);

protected:
    void writeContext(QDataStream* stream) const override;
    bool readContext(QDataStream* stream) override;
    void updateTitles() override;

private:
    void setupService();

    std::unique_ptr<core::api::MailSendingContext> sending_context_;
};

}  // namespace tarnvale::ui::models

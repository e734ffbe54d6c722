/*
 * Connects a mail-sending transfer to the service. The constructor routes the service's API
 * results to this item and builds the titles when it has a MailContext. After the upload,
 * postUploading puts the uploading id and the item's files into a MailSendingContext, keeps it in
 * sending_context_ and asks the service to send. handleApiResult takes the link from a successful
 * answer to that call, then passes every result on. writeContext and readContext store the mail
 * context for the cache.
 */
#include "transfers/MailTransferItem.h"

#include <QDataStream>

#include "MailContext.h"
#include "TarnvaleService.h"
#include "api/MailSendingContext.h"
#include "api/commands/AbstractApiCommandResult.h"
#include "api/uploading/File.h"

namespace tarnvale::ui::models {

const QString MailTransferItem::NO_SUBJECT_TITLE = QStringLiteral("Subject: (no subject)");

// A null context, as on the restore path, leaves the titles unset here.
MailTransferItem::MailTransferItem(core::IContext* context) : AbstractTransferItem(context) {
    setupService();
    if (getMailContext()) {
        updateTitles();
    }
}

MailTransferItem::~MailTransferItem() = default;

void MailTransferItem::setupService() {
    connect(service(), &core::TarnvaleService::apiResultAvailable, this,
            &MailTransferItem::handleApiResult);
}

core::MailContext* MailTransferItem::getMailContext() const {
    return dynamic_cast<core::MailContext*>(context.get());
}

void MailTransferItem::updateTitles() {
    const core::MailContext* mail = getMailContext();
    const QString subject = mail ? mail->getSubject() : QString();
    // A subject of only spaces counts as none: "  " gives NO_SUBJECT_TITLE. " Hi " gives Subject:
    // " Hi " with its spaces kept, because only the test trims.
    title = subject.trimmed().isEmpty() ? NO_SUBJECT_TITLE
                                        : QStringLiteral("Subject: \"%1\"").arg(subject);
    title_details = mail ? mail->getRecipients() : QString();
}

void MailTransferItem::postUploading(const QString& uploading_id) {
    auto sending = std::make_unique<core::api::MailSendingContext>(getMailContext());
    sending->setUploadingId(uploading_id);
    for (core::api::entities::File* file : std::as_const(files_collection)) {
        sending->addFile(file);
    }
    // The request is built inside the call; the context is kept until the next final call
    // all the same.
    sending_context_ = std::move(sending);
    post_upload_call_id = service()->callSendFiles(sending_context_.get());
    // UNDEFINED means no call was made. The id is reset to 0 so no result can match it, and the
    // transfer fails as not logged in.
    if (post_upload_call_id == core::TarnvaleService::UNDEFINED) {
        post_upload_call_id = 0;
        handleUploadingError(core::TarnvaleService::ERROR_NOT_LOGGED);
    }
}

void MailTransferItem::handleApiResult(int id,
                                       core::api::commands::AbstractApiCommandResult* result) {
    // The answer of the send call carries the mail's download page.
    if (id > 0 && id == post_upload_call_id && result && !result->hasError()) {
        setLink(result->getString().trimmed());
    }
    processPostUploadResult(id, result);
}

void MailTransferItem::writeContext(QDataStream* stream) const {
    if (const core::MailContext* mail = getMailContext()) {
        mail->saveToStream(stream);
    } else {
        // With no context an empty MailContext is written, so every record keeps the same shape
        // for readContext.
        core::MailContext().saveToStream(stream);
    }
}

bool MailTransferItem::readContext(QDataStream* stream) {
    auto mail = std::make_unique<core::MailContext>();
    mail->loadFromStream(stream);
    // On a failed read the current context stays as it was.
    if (stream->status() != QDataStream::Ok) {
        return false;
    }
    context = std::move(mail);
    return true;
}

}  // namespace tarnvale::ui::models

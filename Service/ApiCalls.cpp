/*
 * Turns each signed-in API call into an XML answer: it reads fields from FormData, checks them
 * against the user's Plan and the service config, and delegates to the stores reached through
 * ServiceCore. Refusals are thrown as ApiError, and every answer that succeeds is wrapped by
 * XmlAnswer::success. Files reach it in one of two ways. Either they come as multipart parts,
 * which adoptParts moves into the blob store before a database transaction records them, or they
 * come from an earlier chunked upload (initUpload, uploadChunk, getState, finalize), whose files
 * uploadToStorage or send take over by upload_id. Its only state of its own is a counter of chunk
 * uploads.
 */
#include "ApiCalls.h"

#include <algorithm>

#include "ApiError.h"
#include "Crypto.h"
#include "FormData.h"
#include "ServiceCore.h"
#include "TextUtils.h"
#include "XmlAnswer.h"

namespace tarnvale::service {

namespace {
// Answer of the calls that return no data: a success envelope whose data element holds 1.
std::string ok() {
    return XmlAnswer::success(XmlNode("data", "1"));
}

// Shared by getRootFolder and createFolder (element "data") and by getFolders (one "stdClass" per
// folder); only the element name differs.
XmlNode folderNode(const std::string& element, const Folder& f) {
    XmlNode node(element);
    node.addInt("folder_id", f.id);
    node.add("name", f.name);
    node.add("description", f.description);
    node.addInt("parent_id", f.parent_id);
    return node;
}

// Any field for which getInt yields no value is refused as INVALID_REQUEST, and the message names
// that field.
int64_t requireInt(const FormData& form, const std::string& name) {
    const auto value = form.getInt(name);
    if (!value)
        throw ApiError(ApiError::INVALID_REQUEST, "The field " + name + " must be a number.");
    return *value;
}

// Names, descriptions and mail text pass through TextUtils::toUtf8 before they reach the stores.
std::string text(const FormData& form, const std::string& name) {
    return TextUtils::toUtf8(form.get(name));
}
}  // namespace

ApiCalls::ApiCalls(ServiceCore& core) : core_(core) {}

// Read from the config on each call and handed to every storage call that counts or checks used
// space.
int64_t ApiCalls::uploadExpiry() const {
    return core_.config().upload_expiry_seconds;
}

int64_t ApiCalls::usedBytes(int64_t user_id) {
    return core_.storage().usedBytes(user_id, uploadExpiry());
}

// An id that matches no user answers NOT_LOGGED_IN instead of an empty user.
std::string ApiCalls::getUser(int64_t user_id) {
    const auto user = core_.accounts().userById(user_id);
    if (!user) throw ApiError(ApiError::NOT_LOGGED_IN, "You are not logged in.");
    XmlNode data("data");
    data.addInt("user_id", user->id);
    data.add("firstname", user->first_name);
    data.add("lastname", user->last_name);
    data.add("email", user->email);
    return XmlAnswer::success(data);
}

std::string ApiCalls::getPlan(int64_t user_id) {
    const Plan plan = core_.accounts().planOfUser(user_id);
    XmlNode data("data");
    data.addInt("plan_id", plan.id);
    data.add("name", plan.name);
    data.addInt("storage", plan.storage_bytes);
    data.addInt("max_files", plan.max_files);
    data.addInt("max_bytes", plan.max_bytes);
    return XmlAnswer::success(data);
}

std::string ApiCalls::getAccount(int64_t user_id) {
    const Plan plan = core_.accounts().planOfUser(user_id);
    XmlNode data("data");
    // The plan flags go out as 0 or 1 integers, not as text.
    data.addInt("is_download_limitable", plan.download_limitable ? 1 : 0);
    data.addInt("is_group", plan.is_group ? 1 : 0);
    data.addInt("used_storage", usedBytes(user_id));
    return XmlAnswer::success(data);
}

// A user without contacts gets an empty data element, not an error.
std::string ApiCalls::getContacts(int64_t user_id) {
    XmlNode data("data");
    for (const auto& c : core_.accounts().contacts(user_id)) {
        XmlNode contact("Tarnvale_Contact");
        contact.addInt("contact_id", c.id);
        contact.add("email", c.email);
        contact.add("firstname", c.first_name);
        contact.add("lastname", c.last_name);
        data.add(std::move(contact));
    }
    return XmlAnswer::success(data);
}

std::string ApiCalls::getVersion() {
    XmlNode data("data");
    data.add("version", core_.config().client_version);
    return XmlAnswer::success(data);
}

std::string ApiCalls::getRootFolder(int64_t user_id) {
    return XmlAnswer::success(folderNode("data", core_.storage().rootFolder(user_id)));
}

std::string ApiCalls::getFolders(int64_t user_id, const FormData& form) {
    std::optional<int64_t> parent;
    // Without parent_folder_id the storage gets nullopt. When the field is present it must be
    // numeric, so "parent_folder_id=abc" is refused instead of being treated as absent.
    if (form.has("parent_folder_id")) parent = requireInt(form, "parent_folder_id");
    XmlNode data("data");
    for (const auto& f : core_.storage().folders(user_id, parent))
        data.add(folderNode("stdClass", f));
    return XmlAnswer::success(data);
}

std::string ApiCalls::createFolder(int64_t user_id, const FormData& form) {
    const Folder folder =
        core_.storage().createFolder(user_id, requireInt(form, "parent_folder_id"),
                                     text(form, "name"), text(form, "description"));
    return XmlAnswer::success(folderNode("data", folder));
}

std::string ApiCalls::deleteFolder(int64_t user_id, const FormData& form) {
    core_.storage().deleteFolder(user_id, requireInt(form, "folder_id"));
    return ok();
}

std::string ApiCalls::getFiles(int64_t user_id, const FormData& form) {
    const int64_t folder_id = requireInt(form, "folder_id");
    bool owned = false;
    // Ownership check: folder_id must appear in the list storage returns for no parent. A folder
    // of another user therefore answers NOT_FOUND, just like one that does not exist.
    for (const auto& f : core_.storage().folders(user_id, std::nullopt))
        owned = owned || f.id == folder_id;
    if (!owned) throw ApiError(ApiError::NOT_FOUND, "The folder does not exist.");
    XmlNode data("data");
    for (const auto& f : core_.storage().files(user_id, folder_id)) {
        XmlNode file("File");
        file.addInt("file_id", f.id);
        file.add("name", f.name);
        file.add("description", f.description);
        file.addInt("size", f.size);
        data.add(std::move(file));
    }
    return XmlAnswer::success(data);
}

// The checks run in order (negative size, per-upload limit, storage left) and the first that fails
// sets the message. Example: max_bytes 100, storage 1000, used 950, total 60. The size is within
// 100, but 950+60 > 1000, so the answer is 0 with "50 bytes are left of 1000.". The envelope is
// always a success; a message element is added even when it is empty.
std::string ApiCalls::isAbleToUpload(int64_t user_id, const FormData& form) {
    const int64_t total = requireInt(form, "total_size");
    const Plan plan = core_.accounts().planOfUser(user_id);
    const int64_t used = usedBytes(user_id);
    std::string message;
    bool allowed = true;
    if (total < 0) {
        allowed = false;
        message = "The size is not valid.";
    } else if (total > plan.max_bytes) {
        allowed = false;
        message = "Your plan " + plan.name + " uploads at most " + std::to_string(plan.max_bytes) +
                  " bytes at once.";
    } else if (used + total > plan.storage_bytes) {
        allowed = false;
        message = "Not enough storage space: " + std::to_string(plan.storage_bytes - used) +
                  " bytes are left of " + std::to_string(plan.storage_bytes) + ".";
    }
    return XmlAnswer::success(XmlNode("data", allowed ? "1" : "0"), {XmlNode("message", message)});
}

std::string ApiCalls::isAbleToSend(int64_t user_id, const FormData& form) {
    const int64_t count = requireInt(form, "number_of_files");
    const int64_t total = requireInt(form, "total_size");
    const Plan plan = core_.accounts().planOfUser(user_id);
    std::string message;
    bool allowed = true;
    // Example: number_of_files 0 is refused here whatever the sizes are, before the plan limits
    // are compared.
    if (count < 1 || total < 0) {
        allowed = false;
        message = "Please choose at least one file.";
    } else if (count > plan.max_files) {
        allowed = false;
        message = "Your plan " + plan.name + " sends at most " + std::to_string(plan.max_files) +
                  " files in one mail.";
    } else if (total > plan.max_bytes) {
        allowed = false;
        message = "Your plan " + plan.name + " sends at most " + std::to_string(plan.max_bytes) +
                  " bytes in one mail.";
    } else if (const int64_t used = usedBytes(user_id); total > plan.storage_bytes - used) {
        allowed = false;
        message = "Not enough storage space: " +
                  std::to_string(std::max<int64_t>(0, plan.storage_bytes - used)) +
                  " bytes are left of " + std::to_string(plan.storage_bytes) + ".";
    }
    return XmlAnswer::success(XmlNode("data", allowed ? "1" : "0"), {XmlNode("message", message)});
}

// Each blob id is pushed to adopted_blobs right after its file is moved. If a later part fails,
// the caller still has every file moved so far and can remove it. A part without a filename is
// named after its form field, and that field also keys its description, e.g. "description[file1]".
std::vector<StoredFile> ApiCalls::adoptParts(const FormData& form, std::vector<ReceivedFile>& files,
                                             std::vector<std::string>& adopted_blobs) {
    std::vector<StoredFile> out;
    for (auto& f : files) {
        StoredFile stored;
        // Multipart writers escape a quote in a file name as %22 (the desktop client and
        // browsers alike); CR and LF escapes are dropped with the other control characters.
        std::string filename = f.filename.empty() ? f.field : f.filename;
        // Replaces every occurrence, searching again from the start after each replacement.
        for (size_t pos; (pos = filename.find("%22")) != std::string::npos;)
            filename.replace(pos, 3, "\"");
        stored.name = TextUtils::safeFileName(filename);
        stored.description = form.getDescription("description[" + f.field + "]");
        stored.size = f.size;
        stored.md5 = f.md5;
        stored.blob_id = core_.blobs().adoptFile(f.temp_path);
        adopted_blobs.push_back(stored.blob_id);
        out.push_back(stored);
    }
    return out;
}

// An empty value counts as missing.
std::string ApiCalls::requireUploadId(const FormData& form) {
    const std::string id = form.get("upload_id");
    if (id.empty()) throw ApiError(ApiError::INVALID_REQUEST, "The field upload_id is missing.");
    return id;
}

// Two paths. Without upload_id the files come as parts of this request. With upload_id the files
// of that chunked upload are placed into folder_id.
std::string ApiCalls::uploadToStorage(int64_t user_id, const FormData& form,
                                      std::vector<ReceivedFile>& files) {
    const int64_t folder_id = requireInt(form, "folder_id");
    const Plan plan = core_.accounts().planOfUser(user_id);
    const std::string upload_id = form.get("upload_id");
    if (upload_id.empty()) {
        if (files.empty()) throw ApiError(ApiError::INVALID_REQUEST, "No files were sent.");
        // The file count is compared with plan.max_files before any part is moved.
        if (static_cast<int64_t>(files.size()) > plan.max_files) {
            throw ApiError(ApiError::LIMIT_EXCEEDED, "Too many files for your plan.");
        }
        std::vector<std::string> blobs;
        // commit is the last step inside the try, so any exception removes the files already moved
        // under blobs/ and is rethrown.
        try {
            const auto stored = adoptParts(form, files, blobs);
            Transaction tx(core_.database());
            // Each blob row is inserted before placeFiles, in the same transaction as the
            // placement.
            for (const auto& f : stored) core_.blobs().insertRow(f.blob_id, f.size, f.md5);
            core_.storage().placeFiles(user_id, plan, folder_id, stored, uploadExpiry());
            tx.commit();
        } catch (...) {
            core_.blobs().removeFiles(blobs);
            throw;
        }
        return ok();
    }
    // takeFiles and placeFiles run in one transaction. The descriptions are keyed by position,
    // e.g. "description[0]" for the first file taken.
    Transaction tx(core_.database());
    auto stored = core_.uploads().takeFiles(user_id, upload_id);
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i].description = form.getDescription("description[" + std::to_string(i) + "]");
    }
    // The upload is handed on now: its files count in the folder, no longer as an upload.
    core_.storage().placeFiles(user_id, plan, folder_id, stored, uploadExpiry());
    tx.commit();
    return ok();
}

// Validates the mail options first, then stores the files and the mail in one transaction, and
// only after the commit delivers the mail and answers with its id and download link.
std::string ApiCalls::send(int64_t user_id, const FormData& form,
                           std::vector<ReceivedFile>& files) {
    const Plan plan = core_.accounts().planOfUser(user_id);
    MailDraft draft;
    draft.subject = text(form, "subject");
    draft.message = text(form, "message");
    draft.recipients = MailStore::parseRecipients(text(form, "recipients"));
    draft.password = text(form, "password");
    // A password is only accepted on group plans.
    if (!draft.password.empty() && !plan.is_group) {
        throw ApiError(ApiError::NOT_ALLOWED, "Your plan does not protect mails with a password.");
    }
    if (form.has("downloads_limit")) {
        draft.downloads_limit = requireInt(form, "downloads_limit");
        if (draft.downloads_limit < 0)
            throw ApiError(ApiError::INVALID_REQUEST, "The download limit is negative.");
    }
    if (form.has("expiration_limit")) {
        draft.expiry_days = requireInt(form, "expiration_limit");
        if (draft.expiry_days < 0)
            throw ApiError(ApiError::INVALID_REQUEST, "The expiry is negative.");
    }
    // A value of 0 means not set, so this check runs before expiry_days gets its default and the
    // default itself is never refused.
    if ((draft.downloads_limit != 0 || draft.expiry_days != 0) && !plan.download_limitable) {
        throw ApiError(ApiError::NOT_ALLOWED, "Your plan does not set download limits or expiry.");
    }
    // Example: with max_mail_days 30, an expiration_limit of 31 is refused and 30 passes.
    if (draft.expiry_days > core_.config().max_mail_days) {
        throw ApiError(ApiError::LIMIT_EXCEEDED, "Files stay available for at most " +
                                                     std::to_string(core_.config().max_mail_days) +
                                                     " days.");
    }
    if (draft.expiry_days == 0) draft.expiry_days = core_.config().default_mail_days;
    // Only the hash is computed here, and only for a non-empty password.
    if (!draft.password.empty()) draft.password_hash = Crypto::hashPassword(draft.password);

    const std::string upload_id = form.get("upload_id");
    int64_t mail_id = 0;
    if (upload_id.empty()) {
        if (files.empty()) throw ApiError(ApiError::INVALID_REQUEST, "No files were sent.");
        int64_t total = 0;
        for (const auto& f : files) total += f.size;
        // Both limits apply to the sum of all part sizes, so three files of 40 bytes against
        // max_bytes 100 are refused.
        if (static_cast<int64_t>(files.size()) > plan.max_files || total > plan.max_bytes) {
            throw ApiError(ApiError::LIMIT_EXCEEDED, "These files exceed your plan's mail limits.");
        }
        std::vector<std::string> blobs;
        try {
            draft.files = adoptParts(form, files, blobs);
            Transaction tx(core_.database());
            // The space check runs inside the transaction, before any row is written, so a refusal
            // leaves nothing committed and the catch removes the moved files.
            core_.storage().requireSpace(user_id, plan, total, uploadExpiry());
            for (const auto& f : draft.files) core_.blobs().insertRow(f.blob_id, f.size, f.md5);
            mail_id = core_.mails().insertMail(user_id, draft);
            tx.commit();
        } catch (...) {
            core_.blobs().removeFiles(blobs);
            throw;
        }
    } else {
        Transaction tx(core_.database());
        // The files are taken before the space check, so the check can use the upload's sizes.
        // Taking and checking share one transaction.
        draft.files = core_.uploads().takeFiles(user_id, upload_id);
        // The upload is handed on now: its files count with the mail, no longer as an upload.
        int64_t total = 0;
        for (const auto& f : draft.files) total += f.size;
        core_.storage().requireSpace(user_id, plan, total, uploadExpiry());
        for (size_t i = 0; i < draft.files.size(); ++i) {
            draft.files[i].description =
                form.getDescription("description[" + std::to_string(i) + "]");
        }
        mail_id = core_.mails().insertMail(user_id, draft);
        tx.commit();
    }
    // Runs after the commit, so a mail is delivered only once it is stored.
    core_.mails().deliver(mail_id);
    XmlNode data("data");
    data.addInt("mail_id", mail_id);
    // The link is built from the mail's token, not from its numeric id.
    data.add("link", core_.mails().downloadUrl(core_.mails().tokenOf(mail_id)));
    return XmlAnswer::success(data);
}

// Records a chunked upload and answers with its id, or refuses it when the declared total_size
// does not fit the user's storage space.
std::string ApiCalls::initUpload(int64_t user_id, const FormData& form) {
    const Plan plan = core_.accounts().planOfUser(user_id);
    // An open upload counts against the storage space from its declaration on. Checked before
    // (to refuse early) and after recording it, against the uploads declared before it, so
    // that uploads declared side by side cannot pass the plan together.
    if (const auto total = form.getInt("total_size"); total && *total >= 0) {
        Transaction tx(core_.database(), Transaction::Mode::Read);
        core_.storage().requireSpace(user_id, plan, *total, uploadExpiry());
    }
    const std::string upload_id = core_.uploads().init(user_id, plan, form);
    try {
        Transaction tx(core_.database(), Transaction::Mode::Read);
        // An absent or unreadable total_size counts as 0 in the second check.
        core_.storage().requireSpace(user_id, plan, form.getInt("total_size").value_or(0),
                                     uploadExpiry(), upload_id);
    } catch (const ApiError&) {
        // Only an ApiError from the check disposes of the recorded upload before being rethrown.
        core_.uploads().dispose(user_id, upload_id);
        throw;
    }
    return XmlAnswer::success(XmlNode("data", upload_id));
}

std::string ApiCalls::uploadChunk(int64_t user_id, const FormData& form,
                                  std::vector<ReceivedFile>& files) {
    // The counter is shared by all requests and counts every call, refused ones included. With
    // fail_chunk 3, the third call throws INJECTED_FAULT before its part is looked at; 0 or a
    // negative value turns this off.
    const int64_t n = ++chunk_uploads_;
    if (core_.config().fail_chunk > 0 && n == core_.config().fail_chunk) {
        throw ApiError(ApiError::INJECTED_FAULT,
                       "Injected failure of chunk upload " + std::to_string(n) + ".");
    }
    // Only the first part named "chunk" is stored; any other parts are ignored.
    const auto part = std::find_if(files.begin(), files.end(),
                                   [](const ReceivedFile& f) { return f.field == "chunk"; });
    if (part == files.end())
        throw ApiError(ApiError::INVALID_REQUEST, "The chunk part is missing.");
    // upload_id, file_id and chunk_id are all required; any one of them missing refuses the chunk.
    core_.uploads().storeChunk(user_id, requireUploadId(form), requireInt(form, "file_id"),
                               requireInt(form, "chunk_id"), *part);
    return ok();
}

std::string ApiCalls::getState(int64_t user_id, const FormData& form) {
    const auto missing = core_.uploads().missingChunks(user_id, requireUploadId(form));
    XmlNode chunks("chunks");
    for (const auto& [file_id, chunk_id] : missing) {
        XmlNode c("File_Chunk");
        c.addInt("file_id", file_id);
        c.addInt("chunk_id", chunk_id);
        chunks.add(std::move(c));
    }
    XmlNode data("data");
    data.add(std::move(chunks));
    // state is 1 only when no chunk is missing, e.g. once every chunk of every file has been
    // stored.
    data.addInt("state", missing.empty() ? 1 : 0);
    return XmlAnswer::success(data);
}

std::string ApiCalls::finalize(int64_t user_id, const FormData& form) {
    // The upload must belong to user_id; the uploads store receives both.
    core_.uploads().finalize(user_id, requireUploadId(form));
    return ok();
}

std::string ApiCalls::dispose(int64_t user_id, const FormData& form) {
    // Same upload check as finalize, through requireUploadId.
    core_.uploads().dispose(user_id, requireUploadId(form));
    return ok();
}

}  // namespace tarnvale::service

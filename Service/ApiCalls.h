#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HttpTypes.h"
#include "ReceivedFile.h"

namespace tarnvale::service {

class FormData;
class ServiceCore;

// The answers of the /client/call_api/... calls for a signed-in user. Each returns the XML
// document of the call; refusals are thrown as ApiError and become envelope errors.
class ApiCalls {
public:
    explicit ApiCalls(ServiceCore& core);

    std::string getUser(int64_t user_id);
    std::string getPlan(int64_t user_id);
    std::string getAccount(int64_t user_id);
    std::string getContacts(int64_t user_id);
    std::string getVersion();

    std::string getRootFolder(int64_t user_id);
    std::string getFolders(int64_t user_id, const FormData& form);
    std::string createFolder(int64_t user_id, const FormData& form);
    std::string deleteFolder(int64_t user_id, const FormData& form);
    // Not used by the desktop client: lists the files of an owned folder.
    std::string getFiles(int64_t user_id, const FormData& form);
    std::string isAbleToUpload(int64_t user_id, const FormData& form);
    std::string uploadToStorage(int64_t user_id, const FormData& form,
                                std::vector<ReceivedFile>& files);

    std::string isAbleToSend(int64_t user_id, const FormData& form);
    std::string send(int64_t user_id, const FormData& form, std::vector<ReceivedFile>& files);

    std::string initUpload(int64_t user_id, const FormData& form);
    std::string uploadChunk(int64_t user_id, const FormData& form,
                            std::vector<ReceivedFile>& files);
    std::string getState(int64_t user_id, const FormData& form);
    std::string finalize(int64_t user_id, const FormData& form);
    std::string dispose(int64_t user_id, const FormData& form);

private:
    // Files that came as multipart parts under their aliases, with "description[alias]".
    std::vector<StoredFile> adoptParts(const FormData& form, std::vector<ReceivedFile>& files,
                                       std::vector<std::string>& adopted_blobs);
    std::string requireUploadId(const FormData& form);
    int64_t uploadExpiry() const;
    // The bytes that count against the user's storage space.
    int64_t usedBytes(int64_t user_id);

    ServiceCore& core_;
    std::atomic<int64_t> chunk_uploads_{0};
};

}  // namespace tarnvale::service

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Database.h"
#include "ReceivedFile.h"
#include "UploadAssembler.h"

namespace tarnvale::service {

class BlobStore;
class DataDirectory;
class FormData;
struct Plan;

// The resumable chunk protocol: declared uploads, their chunks on disk, assembly of whole files.
// States of an upload: OPEN (chunks arrive), FINALIZED (files assembled), USED (handed to a mail
// or a folder). Each file of an upload is built in place in its part file: every chunk is
// written once, at chunk id x max_chunk_size, and a finalized file's part file becomes its blob.
// Requests that would write the same chunk, or finalize the same upload, take turns through a
// claim in the chunk's or the upload's database row, never through process memory. Every call
// here may block on the disk and the database: the server runs them on its worker pool.
class UploadStore {
public:
    static constexpr int64_t MAX_CHUNK_SIZE = 10 * 1024 * 1024;
    static constexpr int64_t MAX_FILES = 10000;
    enum State { OPEN = 0, FINALIZED = 1, USED = 2 };

    using Background = std::function<void(std::function<void()>)>;

    UploadStore(Database& db, const DataDirectory& dir, BlobStore& blobs, int64_t expiry_seconds);
    // Where work that no answer waits for runs (the whole-file digests); inline by default.
    void setBackground(Background background) { background_ = std::move(background); }
    // At start, when this process alone serves the data directory: claims of a process that
    // stopped are let go at once instead of after their time runs out.
    void releaseClaims();

    // Validates the declaration (totals, names, digests, chunks tiling every file at
    // max_chunk_size boundaries) against the plan and returns a new upload id.
    std::string init(int64_t user_id, const Plan& plan, const FormData& form);
    // The largest chunk the user's open uploads may receive (for the request body limit).
    int64_t largestOpenChunk(int64_t user_id);
    // Stores one chunk whose bytes wait in `part` (in memory, or in its temporary file): refused
    // unless size and MD5 match the declaration, and then nothing stored changes. The bytes are
    // written into the file's part file and flushed to disk before the chunk counts as stored;
    // a chunk that is already stored is left as it is. When the file's whole-file digest stands
    // right before the chunk, bytes in memory continue it in the same pass as the chunk's own
    // digest, and the new state is stored with the chunk; otherwise the digest goes on in the
    // background.
    void storeChunk(int64_t user_id, const std::string& upload_id, int64_t file_id,
                    int64_t chunk_id, const ReceivedFile& part);
    // Chunks not stored yet, in file and chunk order.
    std::vector<std::pair<int64_t, int64_t>> missingChunks(int64_t user_id,
                                                           const std::string& upload_id);
    // Completes every file's digest, checks its size and whole-file MD5 and makes it a blob.
    void finalize(int64_t user_id, const std::string& upload_id);
    // Removes the upload's state and any of its files that no mail or folder uses.
    void dispose(int64_t user_id, const std::string& upload_id);
    // Inside an open transaction: the files of a finalized upload, which becomes USED.
    std::vector<StoredFile> takeFiles(int64_t user_id, const std::string& upload_id);
    // Removes uploads idle for longer than the expiry time; returns how many.
    int expireAbandoned();

private:
    struct UploadRow {
        int64_t state = 0;
        int64_t last_activity = 0;
    };
    // Inside an open transaction: the upload if it exists, is the user's and has not expired.
    UploadRow loadOwned(int64_t user_id, const std::string& upload_id);
    void removeUpload(const std::string& upload_id);
    // Takes the claim of a row for `owner`, waiting while someone else holds a live one.
    // `claim_sql` sets the claim (?1 owner, ?2 now) where the row's claim is free or older than
    // ?3; `keys` binds the row's keys from ?4 on. `settled` tells whether there is nothing left
    // to do. True when claimed, false when settled.
    bool takeTurn(const char* claim_sql, const std::function<void(Database::Statement&)>& keys,
                  const std::string& owner, const std::function<bool()>& settled,
                  const char* busy_message);

    Database& db_;
    const DataDirectory& dir_;
    BlobStore& blobs_;
    int64_t expiry_seconds_;
    UploadAssembler assembler_;
    Background background_;
};

}  // namespace tarnvale::service

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ClaimSet.h"
#include "DigestLead.h"
#include "ReceivedFile.h"
#include "UploadAssembler.h"

namespace tarnvale::service {

class BlobStore;
class ChunkBuffer;
class DataDirectory;
class Database;
class FormData;
struct Plan;

// The resumable chunk protocol: declared uploads, their chunks on disk, assembly of whole files.
// States of an upload: OPEN (chunks arrive), FINALIZED (files assembled), USED (handed to a mail
// or a folder). Each file of an upload is built in place in its part file: every chunk is
// written once, at chunk id x max_chunk_size, and a finalized file's part file becomes its blob.
class UploadStore {
public:
    static constexpr int64_t MAX_CHUNK_SIZE = 10 * 1024 * 1024;
    static constexpr int64_t MAX_FILES = 10000;
    enum State { OPEN = 0, FINALIZED = 1, USED = 2 };

    UploadStore(Database& db, const DataDirectory& dir, BlobStore& blobs, int64_t expiry_seconds);

    // Validates the declaration (totals, names, digests, chunks tiling every file at
    // max_chunk_size boundaries) against the plan and returns a new upload id.
    std::string init(int64_t user_id, const Plan& plan, const FormData& form);
    // The largest chunk the user's open uploads may receive (for the request body limit).
    int64_t largestOpenChunk(int64_t user_id);
    // Stores one chunk whose bytes wait in `bytes` (when received into memory) or in `part`'s
    // temporary file: refused unless size and MD5 match the declaration. The bytes are written
    // into the file's part file and flushed to disk before the chunk counts as stored; a chunk
    // that is already stored is left as it is.
    void storeChunk(int64_t user_id, const std::string& upload_id, int64_t file_id,
                    int64_t chunk_id, const ReceivedFile& part, std::shared_ptr<ChunkBuffer> bytes);
    // What is ready for the chunk a file part named `filename` ("chunk_<file>_<chunk>")
    // announces, when exactly one open upload of the user still misses that chunk: the file's
    // running digest, to carry through the chunk's bytes as they arrive, and a claim on the
    // chunk's place in the part file, to write them to. The name is only the client's word:
    // storeChunk() keeps either only for the chunk it was meant for.
    ChunkLead chunkLead(int64_t user_id, const std::string& filename);
    // Chunks not stored yet, in file and chunk order.
    std::vector<std::pair<int64_t, int64_t>> missingChunks(int64_t user_id,
                                                           const std::string& upload_id);
    // Completes every file (chunks that older versions stored as files of their own are copied
    // into place first), checks its size and whole-file MD5 and makes it a blob.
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

    Database& db_;
    const DataDirectory& dir_;
    BlobStore& blobs_;
    int64_t expiry_seconds_;
    ClaimSet claims_;            // (upload, file, chunk) being stored; (upload, -1, -1) finalizing
    UploadAssembler assembler_;  // last: its worker stops before the rest goes
};

}  // namespace tarnvale::service

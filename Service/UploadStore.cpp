/*
 * Keeps chunked uploads in three database tables (uploads, upload_files, upload_chunks) and a
 * per-upload directory holding one part file for each declared file. init checks the declared
 * files, sizes, chunk sizes and MD5s from the form and records them. storeChunk checks each chunk
 * against its declared size and MD5, writes it at its offset in the file's part file and marks it
 * stored, carrying a running MD5 of the whole file forward either inline or through the
 * assembler's follower. finalize verifies every file, links the part files into the blob store and
 * sets state 1, and takeFiles hands the files out once and sets state 2. Concurrent requests and
 * instances take turns through timestamped claim columns, which takeTurn sets and their owner or
 * releaseClaims clears.
 */
#include "UploadStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "AccountStore.h"
#include "ApiError.h"
#include "BlobStore.h"
#include "Crypto.h"
#include "DataDirectory.h"
#include "Database.h"
#include "FormData.h"
#include "Md5Lanes.h"
#include "PartFile.h"
#include "TextUtils.h"
#include "md5.h"

namespace fs = std::filesystem;

namespace tarnvale::service {

namespace {
// Wall-clock seconds; every created, last_activity and claim_time value is written with it and
// compared against it.
int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Canonical decimal index: digits only, no leading zero (except "0" itself).
bool parseIndex(std::string_view text, int64_t& out) {
    // The nine-digit cap keeps the value below 1e9, so std::stoll cannot overflow and chunk_id *
    // max_chunk_size stays well inside int64. "0" and "12" pass, while "07", "-1", "" and "+3" are
    // refused.
    if (text.empty() || text.size() > 9) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out = std::stoll(std::string(text));
    return true;
}

// Splits "files[1][chunks][2][md5]" into {"1","chunks","2","md5"}; false when malformed.
bool splitKey(const std::string& key, std::vector<std::string>& parts) {
    // Position 5 is the '[' right after "files". For "files[1][chunks][2][md5]" each pass copies
    // the text between one '[' and the next ']' and resumes after the ']'. Any character between
    // groups other than '[' fails, so "files[1]x" is refused. "files[]" yields an empty part,
    // which parseIndex later rejects.
    if (!TextUtils::startsWith(key, "files[")) return false;
    size_t pos = 5;
    while (pos < key.size()) {
        if (key[pos] != '[') return false;
        const size_t close = key.find(']', pos);
        if (close == std::string::npos) return false;
        parts.push_back(key.substr(pos + 1, close - pos - 1));
        pos = close + 1;
    }
    // With the "files[" prefix the loop runs at least once, so a true result always has parts[0]
    // for the caller to read.
    return !parts.empty();
}

// Collects one chunk's fields as they arrive in any order. The has_ flags let the later check tell
// a missing field from a zero or empty one.
struct DeclaredChunk {
    bool has_size = false;
    bool has_md5 = false;
    int64_t size = 0;
    std::string md5;
};

// Collects one file's fields. chunks is keyed by chunk index, so iteration and the inserted rows
// run in ascending chunk order.
struct DeclaredFile {
    bool has_name = false;
    bool has_size = false;
    bool has_md5 = false;
    std::string name;
    int64_t size = 0;
    std::string md5;
    std::map<int64_t, DeclaredChunk> chunks;
};

// Every malformed-form error in init is INVALID_REQUEST and goes through here.
ApiError invalid(const std::string& message) {
    return ApiError(ApiError::INVALID_REQUEST, message);
}
}  // namespace

// background_ runs each job at once on the calling thread, so the follower work queued in
// storeChunk finishes before storeChunk returns.
UploadStore::UploadStore(Database& db, const DataDirectory& dir, BlobStore& blobs,
                         int64_t expiry_seconds)
    : db_(db),
      dir_(dir),
      blobs_(blobs),
      expiry_seconds_(expiry_seconds),
      assembler_(db, dir),
      background_([](std::function<void()> job) { job(); }) {}

void UploadStore::releaseClaims() {
    // Alone on its data, the service holds no claim at start. Instances that share the
    // database release only the claims that ran out: the others may be holding the rest.
    const int64_t before = db_.shared() ? now() - UploadAssembler::CLAIM_SECONDS : now() + 1;
    // All three tables are cleared in one transaction, so they are released together or not at
    // all.
    Transaction tx(db_);
    db_.prepare("UPDATE uploads SET claim=NULL WHERE claim IS NOT NULL AND claim_time<?")
        .bind(1, before)
        .run();
    db_.prepare(
           "UPDATE upload_files SET digest_claim=NULL WHERE digest_claim IS NOT NULL AND "
           "digest_claim_time<?")
        .bind(1, before)
        .run();
    db_.prepare("UPDATE upload_chunks SET claim=NULL WHERE claim IS NOT NULL AND claim_time<?")
        .bind(1, before)
        .run();
    tx.commit();
}

// claim_sql must use ?1 for the owner, ?2 for the current time and ?3 for the expiry cutoff, and
// keys binds the row from ?4 on. It returns true when this caller's UPDATE changed a row, and
// false when settled() reports that the work was already done by someone else.
bool UploadStore::takeTurn(const char* claim_sql,
                           const std::function<void(Database::Statement&)>& keys,
                           const std::string& owner, const std::function<bool()>& settled,
                           const char* busy_message) {
    auto take = [&]() {
        // Each attempt commits its own short transaction, so no lock is held while sleeping
        // between attempts.
        Transaction tx(db_);
        auto st = db_.prepare(claim_sql);
        st.bind(1, owner).bind(2, now()).bind(3, now() - UploadAssembler::CLAIM_SECONDS);
        keys(st);
        st.run();
        const bool taken = db_.changes() > 0;
        tx.commit();
        return taken;
    };
    // The holder works without waiting on anything; its turn ends within moments, or its
    // claim runs out after CLAIM_SECONDS when it went away.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(UploadAssembler::CLAIM_SECONDS + 5);
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (take()) return true;
        // settled is asked only after a failed attempt, so a caller that wins the claim never pays
        // for the extra read.
        if (settled()) return false;
        if (std::chrono::steady_clock::now() > deadline)
            throw ApiError(ApiError::WRONG_STATE, busy_message);
        std::this_thread::sleep_for(pause);
        // Backoff doubles from 2 ms (2, 4, 8, 16, 32) and then stays at 50 ms until the deadline.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::string UploadStore::init(int64_t user_id, const Plan& plan, const FormData& form) {
    const auto total = form.getInt("total_size");
    const auto count = form.getInt("number_of_files");
    const auto chunk = form.getInt("max_chunk_size");
    if (!total || !count || !chunk) {
        throw invalid("total_size, number_of_files and max_chunk_size must be decimal numbers.");
    }
    // max_chunk_size is checked first because every chunk count and offset below divides or
    // multiplies by it.
    if (*chunk < 1 || *chunk > MAX_CHUNK_SIZE) {
        throw invalid("max_chunk_size must be between 1 byte and 10 MiB.");
    }
    if (*count < 1) throw invalid("An upload needs at least one file.");
    // The file count must fit both the plan's limit and the service-wide MAX_FILES.
    if (*count > plan.max_files || *count > MAX_FILES) {
        throw ApiError(
            ApiError::LIMIT_EXCEEDED,
            "Your plan allows at most " + std::to_string(plan.max_files) + " files at once.");
    }
    if (*total < 0) throw invalid("total_size must not be negative.");
    if (*total > plan.max_bytes) {
        throw ApiError(
            ApiError::LIMIT_EXCEEDED,
            "Your plan allows at most " + std::to_string(plan.max_bytes) + " bytes at once.");
    }

    // Fields that do not start with "files" are ignored. Any that do must have one of the shapes
    // files[i][name|size|md5] or files[i][chunks][j][size|md5].
    std::map<int64_t, DeclaredFile> files;
    for (const auto& [key, value] : form.fields()) {
        if (!TextUtils::startsWith(key, "files")) continue;
        std::vector<std::string> parts;
        int64_t file_id = 0;
        if (!splitKey(key, parts) || !parseIndex(parts[0], file_id)) {
            throw invalid("Malformed field name: " + key);
        }
        // file_id is never negative here, because parseIndex accepts digits only.
        if (file_id >= *count) throw invalid("A file id is outside the declared files: " + key);
        // The entry is created on first mention. Completeness is checked after all fields are
        // read.
        DeclaredFile& f = files[file_id];
        if (parts.size() == 2 && parts[1] == "name") {
            f.has_name = true;
            f.name = value;
        } else if (parts.size() == 2 && parts[1] == "size") {
            const auto size = TextUtils::parseInt(value);
            if (!size || *size < 0) throw invalid("Malformed file size in " + key);
            f.has_size = true;
            f.size = *size;
        } else if (parts.size() == 2 && parts[1] == "md5") {
            if (!TextUtils::isMd5Hex(value)) throw invalid("Malformed MD5 in " + key);
            f.has_md5 = true;
            f.md5 = TextUtils::toLower(value);
        } else if (parts.size() == 4 && parts[1] == "chunks") {
            int64_t chunk_id = 0;
            if (!parseIndex(parts[2], chunk_id)) throw invalid("Malformed field name: " + key);
            // A chunk entry appears as soon as either of its fields is seen. The size and MD5 are
            // both required later.
            DeclaredChunk& c = f.chunks[chunk_id];
            if (parts[3] == "size") {
                const auto size = TextUtils::parseInt(value);
                if (!size || *size < 0) throw invalid("Malformed chunk size in " + key);
                c.has_size = true;
                c.size = *size;
            } else if (parts[3] == "md5") {
                if (!TextUtils::isMd5Hex(value)) throw invalid("Malformed MD5 in " + key);
                c.has_md5 = true;
                c.md5 = TextUtils::toLower(value);
            } else {
                throw invalid("Malformed field name: " + key);
            }
        } else {
            throw invalid("Malformed field name: " + key);
        }
    }

    // Every index from 0 to count-1 must be declared with a name, a size and an MD5, and the sizes
    // must add up to total_size.
    int64_t sum = 0;
    for (int64_t i = 0; i < *count; ++i) {
        const auto it = files.find(i);
        if (it == files.end()) throw invalid("File " + std::to_string(i) + " is not declared.");
        const DeclaredFile& f = it->second;
        if (!f.has_name || !f.has_size || !f.has_md5) {
            throw invalid("File " + std::to_string(i) + " needs a name, a size and an MD5.");
        }
        sum += f.size;
        // Chunks at max_chunk_size boundaries, rounded up. Example: size 25 with chunk 10 gives 3
        // chunks, and a size-0 file gives none, so an empty file has no chunk rows at all.
        const int64_t expected = (f.size + *chunk - 1) / *chunk;
        // Chunk indices are unique map keys. With exactly `expected` of them, all below `expected`
        // (checked next), they can only be 0..expected-1, with no gaps.
        if (static_cast<int64_t>(f.chunks.size()) != expected) {
            throw invalid("The chunks of file " + std::to_string(i) +
                          " do not cover its size at max_chunk_size boundaries.");
        }
        for (const auto& [chunk_id, c] : f.chunks) {
            if (chunk_id >= expected) {
                throw invalid("Chunk " + std::to_string(chunk_id) + " of file " +
                              std::to_string(i) + " lies beyond the end of the file.");
            }
            // Only the last chunk may be short. Example: size 25, chunk 10, chunk 2 gives min(10,
            // 25-20) = 5 bytes.
            const int64_t want = std::min(*chunk, f.size - chunk_id * *chunk);
            if (!c.has_size || !c.has_md5 || c.size != want) {
                throw invalid("Chunk " + std::to_string(chunk_id) + " of file " +
                              std::to_string(i) + " must be " + std::to_string(want) +
                              " bytes long and carry an MD5.");
            }
        }
    }
    if (sum != *total) throw invalid("total_size is not the sum of the file sizes.");

    const std::string upload_id = Crypto::randomHex(16);
    const int64_t t = now();
    // The upload, file and chunk rows go in together, so a failure part-way leaves no partial
    // upload behind.
    Transaction tx(db_);
    db_.prepare(
           "INSERT INTO uploads(id, user_id, state, total_size, number_of_files, max_chunk_size, "
           "created, last_activity) VALUES(?,?,0,?,?,?,?,?)")
        .bind(1, upload_id)
        .bind(2, user_id)
        .bind(3, *total)
        .bind(4, *count)
        .bind(5, *chunk)
        .bind(6, t)
        .bind(7, t)
        .run();
    // Both statements are prepared once and reset after each run, so one statement serves every
    // file and every chunk.
    auto insert_file = db_.prepare(
        "INSERT INTO upload_files(upload_id, file_id, name, size, md5) VALUES(?,?,?,?,?)");
    auto insert_chunk = db_.prepare(
        "INSERT INTO upload_chunks(upload_id, file_id, chunk_id, size, md5) VALUES(?,?,?,?,?)");
    for (const auto& [file_id, f] : files) {
        insert_file.bind(1, upload_id)
            .bind(2, file_id)
            .bind(3, TextUtils::safeFileName(f.name))
            .bind(4, f.size)
            .bind(5, f.md5);
        insert_file.run();
        insert_file.reset();
        for (const auto& [chunk_id, c] : f.chunks) {
            insert_chunk.bind(1, upload_id)
                .bind(2, file_id)
                .bind(3, chunk_id)
                .bind(4, c.size)
                .bind(5, c.md5);
            insert_chunk.run();
            insert_chunk.reset();
        }
    }
    tx.commit();
    // The directory is made after the commit. storeChunk and finalize create it again in case it
    // is absent.
    fs::create_directories(dir_.uploadDir(upload_id));
    return upload_id;
}

// Largest max_chunk_size among the user's uploads in state 0, or 0 when there are none. It counts
// expired rows that have not been removed yet.
int64_t UploadStore::largestOpenChunk(int64_t user_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    auto st = db_.prepare(
        "SELECT COALESCE(MAX(max_chunk_size),0) FROM uploads WHERE user_id=? AND state=0");
    st.bind(1, user_id);
    st.step();
    return st.getInt(0);
}

// Callers open the transaction around it. Finalized and used uploads never expire here; only open
// ones do.
UploadStore::UploadRow UploadStore::loadOwned(int64_t user_id, const std::string& upload_id) {
    auto st = db_.prepare("SELECT user_id, state, last_activity FROM uploads WHERE id=?");
    st.bind(1, upload_id);
    // Someone else's upload reads exactly like an unknown one.
    if (!DataDirectory::isSafeId(upload_id) || !st.step() || st.getInt(0) != user_id) {
        throw ApiError(ApiError::NOT_FOUND, "Unknown upload.");
    }
    UploadRow row{st.getInt(1), st.getInt(2)};
    // Example: with expiry 3600 and last_activity 1000, the upload counts as expired once now()
    // exceeds 4600.
    if (row.state == OPEN && row.last_activity + expiry_seconds_ < now()) {
        throw ApiError(ApiError::NOT_FOUND, "The upload has expired.");
    }
    return row;
}

namespace {
// A chunk's own digest, from its bytes in memory.
std::string digestOf(const ReceivedBytes& bytes) {
    Md5Stream md5;
    md5.update(bytes.data, bytes.size);
    return md5.finishHex();
}

// The chunk's own digest and, in the same pass, the file's running digest continued over the
// chunk (`file` holds the state before it and gets the state after it).
std::string digestWithFile(const ReceivedBytes& bytes, md5::MD5Context& file) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data);
    const size_t blocks = bytes.size / 64;
    const size_t rest = bytes.size % 64;
    if (file.count % 64 == 0) {
        // Both digests start at a block boundary: the two-lane kernel takes them side by side.
        md5::Md5BlockState chunk_state;
        md5::Md5BlockState file_state;
        std::copy(file.state, file.state + 4, file_state.h);
        file_state.bytes = file.count;
        md5::Md5Lanes::feedBoth(chunk_state, file_state, data, blocks);
        // The chunk's own digest finishes over its trailing `rest` bytes, which are fewer than 64.
        std::string hex = md5::Md5Lanes::finishHex(chunk_state, data + blocks * 64, rest);
        std::copy(file_state.h, file_state.h + 4, file.state);
        // feedBoth leaves bytes at the count after the whole blocks. Adding `rest` and buffering
        // those bytes makes `file` the state after the whole chunk. Example: a 100-byte chunk on a
        // file at 0 gives one block, 36 bytes in the buffer and a count of 100.
        file.count = file_state.bytes + rest;
        std::memcpy(file.buffer, data + blocks * 64, rest);
        return hex;
    }
    // The file's count is off a block boundary. Example: with 100-byte chunks, the next chunk
    // starts at count 100, and 100 % 64 = 36. The file digest and the chunk digest then take
    // separate passes.
    Md5Stream whole;
    whole.restoreState(file);
    whole.update(bytes.data, bytes.size);
    whole.saveState(file);
    return digestOf(bytes);
}
}  // namespace

// Bytes arrive either in memory (part.memory) or in a temporary file (part.temp_path, with
// part.md5 computed on arrival). The sequence is: read and check the declared row, take the
// chunk's claim, verify the MD5, write at the chunk's offset, mark the chunk stored, then hand the
// file digest on.
void UploadStore::storeChunk(int64_t user_id, const std::string& upload_id, int64_t file_id,
                             int64_t chunk_id, const ReceivedFile& part) {
    const ReceivedBytes* bytes = part.memory.get();
    int64_t max_chunk_size = 0;
    std::string declared_md5;
    bool stored = false;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        const UploadRow row = loadOwned(user_id, upload_id);
        if (row.state != OPEN)
            throw ApiError(ApiError::WRONG_STATE, "The upload is already finalized.");
        auto st = db_.prepare(
            "SELECT c.size, c.md5, c.stored, u.max_chunk_size FROM upload_chunks c "
            "JOIN uploads u ON u.id=c.upload_id "
            "WHERE c.upload_id=? AND c.file_id=? AND c.chunk_id=?");
        st.bind(1, upload_id).bind(2, file_id).bind(3, chunk_id);
        if (!st.step()) throw ApiError(ApiError::INVALID_REQUEST, "This chunk was not declared.");
        // The size is checked before any digest is computed, so a wrong-length body is refused
        // cheaply.
        if (st.getInt(0) != part.size) {
            throw ApiError(ApiError::CHECKSUM_MISMATCH,
                           "The chunk is " + std::to_string(part.size) + " bytes long, declared " +
                               std::to_string(st.getInt(0)) + ".");
        }
        declared_md5 = st.getText(1);
        stored = st.getInt(2) != 0;
        max_chunk_size = st.getInt(3);
    }
    // Bytes in memory are digested once they are this request's to store (below), together
    // with the file's running digest where that fits; a file part received into a temporary
    // file was digested on arrival.
    if (!bytes || stored) {
        const std::string md5 = bytes ? digestOf(*bytes) : part.md5;
        if (md5 != declared_md5) {
            throw ApiError(ApiError::CHECKSUM_MISMATCH,
                           "The chunk does not match its declared MD5.");
        }
    }
    // The same bytes again (their MD5 says so): stored bytes are never written twice.
    if (stored) return;

    // One request at a time writes a chunk: it holds the chunk row's claim. A second request
    // for the same chunk waits for its turn and then finds the chunk stored.
    const std::string owner = assembler_.newOwner();
    bool gone = false;
    // The UPDATE only takes an unstored chunk that is unclaimed or whose claim ran out. settled
    // ends the wait when the row is gone or another request stored it.
    const bool claimed = takeTurn(
        "UPDATE upload_chunks SET claim=?1, claim_time=?2 WHERE (claim IS NULL OR claim_time<?3) "
        "AND stored=0 AND upload_id=?4 AND file_id=?5 AND chunk_id=?6",
        [&](Database::Statement& st) { st.bind(4, upload_id).bind(5, file_id).bind(6, chunk_id); },
        owner,
        [&]() {
            Transaction tx(db_, Transaction::Mode::Read);
            auto st = db_.prepare(
                "SELECT stored FROM upload_chunks WHERE upload_id=? AND file_id=? AND chunk_id=?");
            st.bind(1, upload_id).bind(2, file_id).bind(3, chunk_id);
            gone = !st.step();
            return gone || st.getInt(0) != 0;
        },
        "Another request is storing this chunk; please try again.");
    if (gone) throw ApiError(ApiError::NOT_FOUND, "Unknown upload.");
    if (!claimed) {  // stored by the request that had the turn
        // In-memory bytes have not been checked yet on this path. A wrong body still gets
        // CHECKSUM_MISMATCH even though the chunk is now stored.
        if (bytes && digestOf(*bytes) != declared_md5) {
            throw ApiError(ApiError::CHECKSUM_MISMATCH,
                           "The chunk does not match its declared MD5.");
        }
        return;
    }

    // Clears the claim only while this owner still holds it, so a claim another request took after
    // this one ran out stays in place.
    auto release = [&]() {
        try {
            Transaction tx(db_);
            db_.prepare(
                   "UPDATE upload_chunks SET claim=NULL WHERE upload_id=? AND file_id=? AND "
                   "chunk_id=? AND claim=?")
                .bind(1, upload_id)
                .bind(2, file_id)
                .bind(3, chunk_id)
                .bind(4, owner)
                .run();
            tx.commit();
        } catch (const std::exception&) {
            // the claim runs out on its own
        }
    };

    // When the file's running digest stands right before this chunk, the chunk continues it in
    // the same pass that checks the chunk's own MD5, and the new state is stored with the chunk.
    bool continues = false;
    md5::MD5Context file_state{};
    if (bytes) {
        try {
            Transaction tx(db_, Transaction::Mode::Read);
            auto st = db_.prepare(
                "SELECT digest_chunks, digest_state FROM upload_files WHERE upload_id=? AND "
                "file_id=? AND blob_id IS NULL");
            st.bind(1, upload_id).bind(2, file_id);
            // The digest continues only when it covers exactly the chunks before this one and the
            // file has no blob yet.
            if (st.step() && st.getInt(0) == chunk_id) {
                if (chunk_id == 0) {
                    md5::MD5Init(&file_state);
                    continues = true;
                } else {
                    // The stored state must also have consumed exactly the bytes before this
                    // chunk. Example: chunk 3 with 1,048,576-byte chunks needs a count of
                    // 3,145,728.
                    continues =
                        UploadAssembler::decodeContext(st.getText(1), file_state) &&
                        file_state.count == static_cast<uint64_t>(chunk_id * max_chunk_size);
                }
            }
        } catch (const std::exception&) {
            continues = false;  // the follower takes the chunk from the disk
        }
        const std::string md5 = continues ? digestWithFile(*bytes, file_state) : digestOf(*bytes);
        // On a mismatch nothing has been written, so releasing the claim lets a correct retry
        // store the chunk.
        if (md5 != declared_md5) {
            release();
            throw ApiError(ApiError::CHECKSUM_MISMATCH,
                           "The chunk does not match its declared MD5.");
        }
    }

    // The chunk's bytes reach the disk before it counts as stored: one flush per chunk, so a
    // power cut can't leave a stored chunk that reads back wrong. Bytes in memory go straight
    // into the slot; a temporary file is copied there.
    bool written = false;
    try {
        const std::string target = dir_.partPath(upload_id, file_id);
        fs::create_directories(dir_.uploadDir(upload_id));
        // Chunks sit at fixed offsets. Example: chunk 2 with max_chunk_size 10 starts at byte 20,
        // so chunks can arrive in any order.
        const int64_t offset = chunk_id * max_chunk_size;
        if (bytes) {
            written = PartFile::writeAt(target, offset, bytes->data, bytes->size);
        } else {
            int64_t copied = 0;
            written =
                PartFile::copyInto(target, offset, part.temp_path, copied) && copied == part.size;
        }
    } catch (const std::exception&) {
        written = false;
    }
    if (!written) {
        release();
        throw ApiError(ApiError::INTERNAL, "The service cannot store the file.");
    }
    bool exists = false;
    bool advanced = false;
    bool next_stored = false;
    {
        // Marking the chunk stored also clears this request's claim in the same statement. When no
        // row changes, the upload was removed while the bytes were being written.
        Transaction tx(db_);
        db_.prepare(
               "UPDATE upload_chunks SET stored=1, claim=NULL WHERE upload_id=? AND file_id=? "
               "AND chunk_id=?")
            .bind(1, upload_id)
            .bind(2, file_id)
            .bind(3, chunk_id)
            .run();
        exists = db_.changes() > 0;
        db_.prepare("UPDATE uploads SET last_activity=? WHERE id=?")
            .bind(1, now())
            .bind(2, upload_id)
            .run();
        // The digest moves forward only if digest_chunks still equals chunk_id, a compare-and-set
        // against the follower.
        if (exists && continues) {
            // Only from the state the digest was continued from: a follower that moved the
            // file's digest meanwhile keeps its own.
            db_.prepare(
                   "UPDATE upload_files SET digest_chunks=?, digest_state=? WHERE upload_id=? AND "
                   "file_id=? AND digest_chunks=? AND blob_id IS NULL")
                .bind(1, chunk_id + 1)
                .bind(2, UploadAssembler::encodeContext(file_state))
                .bind(3, upload_id)
                .bind(4, file_id)
                .bind(5, chunk_id)
                .run();
            advanced = db_.changes() > 0;
            auto st = db_.prepare(
                "SELECT stored FROM upload_chunks WHERE upload_id=? AND file_id=? AND chunk_id=?");
            st.bind(1, upload_id).bind(2, file_id).bind(3, chunk_id + 1);
            // When the next chunk is already stored it could not continue the digest on arrival,
            // so the follower must catch up through it.
            next_stored = st.step() && st.getInt(0) != 0;
        }
        tx.commit();
    }
    if (!exists) {  // disposed meanwhile
        std::error_code ec;
        // The bytes just written are removed together with the rest of the directory, and removal
        // errors are ignored.
        fs::remove_all(dir_.uploadDir(upload_id), ec);
        throw ApiError(ApiError::NOT_FOUND, "Unknown upload.");
    }
    // The follower digests the stored chunks the file's digest has not reached yet.
    if (advanced && !next_stored) return;
    background_([this, upload_id, file_id]() {
        try {
            assembler_.advance(upload_id, file_id);
        } catch (const std::exception&) {
            // finalize digests what the follower did not
        }
    });
}

// Lists the (file_id, chunk_id) pairs still to be sent, in file then chunk order. The list is
// empty both when everything has arrived and when the upload is no longer open.
std::vector<std::pair<int64_t, int64_t>> UploadStore::missingChunks(int64_t user_id,
                                                                    const std::string& upload_id) {
    Transaction tx(db_, Transaction::Mode::Read);
    const UploadRow row = loadOwned(user_id, upload_id);
    std::vector<std::pair<int64_t, int64_t>> out;
    if (row.state != OPEN) return out;
    auto st = db_.prepare(
        "SELECT file_id, chunk_id FROM upload_chunks WHERE upload_id=? AND stored=0 "
        "ORDER BY file_id, chunk_id");
    st.bind(1, upload_id);
    while (st.step()) out.emplace_back(st.getInt(0), st.getInt(1));
    return out;
}

void UploadStore::finalize(int64_t user_id, const std::string& upload_id) {
    struct FileToBuild {
        int64_t file_id;
        int64_t size;
        std::string md5;
    };
    {
        Transaction tx(db_, Transaction::Mode::Read);
        const UploadRow row = loadOwned(user_id, upload_id);
        // State 1 and state 2 both return quietly, so a repeated finalize succeeds.
        if (row.state != OPEN) return;  // finalizing twice is harmless
    }
    // A second finalize of the same upload waits for its turn, then finds it finalized.
    const std::string owner = assembler_.newOwner();
    // The settled check calls loadOwned, so an upload that is removed or expires while this call
    // waits surfaces as NOT_FOUND from takeTurn.
    const bool claimed = takeTurn(
        "UPDATE uploads SET claim=?1, claim_time=?2 WHERE (claim IS NULL OR claim_time<?3) AND "
        "state=0 AND id=?4 AND user_id=?5",
        [&](Database::Statement& st) { st.bind(4, upload_id).bind(5, user_id); }, owner,
        [&]() {
            Transaction tx(db_, Transaction::Mode::Read);
            return loadOwned(user_id, upload_id).state != OPEN;
        },
        "The upload is being finalized; please try again.");
    if (!claimed) return;
    // The destructor releases the claim on every exit, including the throws below. After a
    // successful commit the claim is already NULL, so its UPDATE matches nothing. The references
    // it holds outlive it in this scope.
    struct Release {
        UploadStore& store;
        const std::string& upload_id;
        const std::string& owner;
        ~Release() {
            try {
                Transaction tx(store.db_);
                store.db_.prepare("UPDATE uploads SET claim=NULL WHERE id=? AND claim=?")
                    .bind(1, upload_id)
                    .bind(2, owner)
                    .run();
                tx.commit();
            } catch (const std::exception&) {
                // the claim runs out on its own
            }
        }
    } release{*this, upload_id, owner};

    std::vector<FileToBuild> todo;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        const UploadRow row = loadOwned(user_id, upload_id);
        // Checked again under the claim, because another finalize may have completed between the
        // first check and the claim.
        if (row.state != OPEN) return;
        auto missing =
            db_.prepare("SELECT COUNT(*) FROM upload_chunks WHERE upload_id=? AND stored=0");
        missing.bind(1, upload_id);
        missing.step();
        if (missing.getInt(0) > 0) {
            throw ApiError(ApiError::WRONG_STATE,
                           std::to_string(missing.getInt(0)) + " chunks are still missing.");
        }
        auto st = db_.prepare(
            "SELECT file_id, size, md5 FROM upload_files WHERE upload_id=? ORDER BY file_id");
        st.bind(1, upload_id);
        while (st.step()) todo.push_back({st.getInt(0), st.getInt(1), st.getText(2)});
    }

    const auto cannot_write = []() {
        return ApiError(ApiError::INTERNAL, "Could not write the assembled file.");
    };
    fs::create_directories(dir_.uploadDir(upload_id));
    for (const auto& f : todo) {
        const std::string path = dir_.partPath(upload_id, f.file_id);
        // O_CREAT matters for size-0 files: they have no chunks, so no part file was written for
        // them.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw cannot_write();
        struct stat info {};
        bool ok = ::fstat(fd, &info) == 0;
        if (ok && info.st_size > f.size) {  // never written past its end; guard all the same
            ok = ::ftruncate(fd, f.size) == 0 && ::fdatasync(fd) == 0;
            info.st_size = f.size;
        }
        // Continues from what the follower digested while the chunks arrived. Should that
        // not add up, the file is digested whole once more before it is refused: a damaged
        // state in the database never rejects a right file.
        ok = ok && info.st_size == f.size;
        bool matches = false;
        // Pass 0 may resume from the follower's saved state, as reported through `continued`. A
        // second pass, from the start, runs only if the first one resumed and did not match. There
        // are at most two passes.
        for (int from_start = 0; ok && !matches && from_start < 2; ++from_start) {
            Md5Stream md5;
            bool continued = false;
            ok = assembler_.complete(upload_id, f.file_id, fd, info.st_size, md5, from_start != 0,
                                     continued);
            matches = ok && md5.finishHex() == f.md5;
            if (!continued) break;
        }
        ::close(fd);
        // The claim is released and the stored chunks are kept, so the upload stays open for
        // another finalize.
        if (!ok || !matches) {
            throw ApiError(
                ApiError::CHECKSUM_MISMATCH,
                "File " + std::to_string(f.file_id) + " does not match its declared size and MD5.");
        }
    }

    // The part files become the blobs under a second name; they leave uploads/ only once the
    // database knows the blobs, so a stop in between loses nothing.
    std::vector<std::pair<int64_t, std::string>> blob_ids;
    try {
        for (const auto& f : todo)
            blob_ids.emplace_back(f.file_id, blobs_.linkFile(dir_.partPath(upload_id, f.file_id)));
    } catch (const std::exception&) {
        std::vector<std::string> ids;
        for (const auto& b : blob_ids) ids.push_back(b.second);
        blobs_.removeFiles(ids);
        throw cannot_write();
    }
    bool committed = false;
    {
        Transaction tx(db_);
        auto st = db_.prepare(
            (std::string("SELECT state FROM uploads WHERE id=? AND user_id=?") + db_.forUpdate())
                .c_str());
        st.bind(1, upload_id).bind(2, user_id);
        // The blob rows, the file links and state 1 commit only if the upload is still open.
        // Otherwise the transaction is dropped without a commit.
        if (st.step() && st.getInt(0) == OPEN) {
            for (size_t i = 0; i < blob_ids.size(); ++i) {
                blobs_.insertRow(blob_ids[i].second, todo[i].size, todo[i].md5);
                db_.prepare("UPDATE upload_files SET blob_id=? WHERE upload_id=? AND file_id=?")
                    .bind(1, blob_ids[i].second)
                    .bind(2, upload_id)
                    .bind(3, blob_ids[i].first)
                    .run();
            }
            db_.prepare("UPDATE uploads SET state=1, claim=NULL, last_activity=? WHERE id=?")
                .bind(1, now())
                .bind(2, upload_id)
                .run();
            tx.commit();
            committed = true;
        }
    }
    if (!committed) {  // disposed (or expired) meanwhile: nothing was finalized
        std::vector<std::string> ids;
        for (const auto& b : blob_ids) ids.push_back(b.second);
        blobs_.removeFiles(ids);
        throw ApiError(ApiError::NOT_FOUND, "Unknown upload.");
    }
    std::error_code ec;
    // Only the upload's own names are removed, since the blobs live under their linked names.
    // Errors are ignored.
    fs::remove_all(dir_.uploadDir(upload_id), ec);
}

// Returns one StoredFile per file, in file_id order, with an empty second field, then sets state
// 2, so a second call reports that the upload has already been used.
std::vector<StoredFile> UploadStore::takeFiles(int64_t user_id, const std::string& upload_id) {
    // Two instances given the same upload at once take turns; the second finds it used.
    db_.prepare((std::string("SELECT id FROM uploads WHERE id=?") + db_.forUpdate()).c_str())
        .bind(1, upload_id)
        .run();
    // loadOwned's expiry applies only to open uploads, so a finalized upload can be taken
    // regardless of its age.
    const UploadRow row = loadOwned(user_id, upload_id);
    if (row.state == OPEN)
        throw ApiError(ApiError::WRONG_STATE, "The upload is not finalized yet.");
    if (row.state == USED)
        throw ApiError(ApiError::WRONG_STATE, "The upload has already been used.");
    auto st = db_.prepare(
        "SELECT name, blob_id, size, md5 FROM upload_files WHERE upload_id=? ORDER BY file_id");
    st.bind(1, upload_id);
    std::vector<StoredFile> out;
    while (st.step())
        out.push_back({st.getText(0), "", st.getText(1), st.getInt(2), st.getText(3)});
    db_.prepare("UPDATE uploads SET state=2, last_activity=? WHERE id=?")
        .bind(1, now())
        .bind(2, upload_id)
        .run();
    return out;
}

// Does not check the owner; callers do. Chunk, file and upload rows go first, and then blobs that
// nothing references any more are dropped, all in one transaction.
void UploadStore::removeUpload(const std::string& upload_id) {
    std::vector<std::string> dropped;
    {
        Transaction tx(db_);
        std::vector<std::string> blob_ids;
        auto st = db_.prepare(
            "SELECT blob_id FROM upload_files WHERE upload_id=? AND blob_id IS NOT NULL");
        st.bind(1, upload_id);
        while (st.step()) blob_ids.push_back(st.getText(0));
        db_.prepare("DELETE FROM upload_chunks WHERE upload_id=?").bind(1, upload_id).run();
        db_.prepare("DELETE FROM upload_files WHERE upload_id=?").bind(1, upload_id).run();
        db_.prepare("DELETE FROM uploads WHERE id=?").bind(1, upload_id).run();
        dropped = blobs_.dropUnreferenced(blob_ids);
        tx.commit();
    }
    // Blob files are deleted only after the commit, so a failed commit leaves no row pointing at a
    // missing file.
    blobs_.removeFiles(dropped);
    std::error_code ec;
    fs::remove_all(dir_.uploadDir(upload_id), ec);
}

// Same ownership check as loadOwned but without the state or expiry checks, so expired, finalized
// and used uploads can all be disposed.
void UploadStore::dispose(int64_t user_id, const std::string& upload_id) {
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare("SELECT user_id FROM uploads WHERE id=?");
        st.bind(1, upload_id);
        if (!DataDirectory::isSafeId(upload_id) || !st.step() || st.getInt(0) != user_id) {
            throw ApiError(ApiError::NOT_FOUND, "Unknown upload.");
        }
    }
    removeUpload(upload_id);
}

// Selects uploads in any state, finalized and used included, whose last_activity is older than the
// cutoff. Example: with expiry 86400 at time 100000, that means before 13600.
int UploadStore::expireAbandoned() {
    std::vector<std::string> ids;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare("SELECT id FROM uploads WHERE last_activity < ?");
        st.bind(1, now() - expiry_seconds_);
        while (st.step()) ids.push_back(st.getText(0));
    }
    for (const auto& id : ids) {
        if (DataDirectory::isSafeId(id)) removeUpload(id);
    }
    // The count includes ids skipped for failing isSafeId, which are left in place.
    return static_cast<int>(ids.size());
}

}  // namespace tarnvale::service

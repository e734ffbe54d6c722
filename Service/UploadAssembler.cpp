/*
 * Keeps a whole-file MD5 moving forward over an upload's stored chunks, with all progress kept in
 * the upload_files row rather than in memory. advance() wins the row's digest claim with a
 * conditional UPDATE. It lets digestStored() hash chunk after chunk from the part file, saving the
 * chunk count and encoded state after each one. It then drops the claim, and loops if a chunk
 * became ready meanwhile. complete() resumes from the saved state for finalize, or starts over
 * when that state does not check out; encodeContext() and decodeContext() turn the state into text
 * and back.
 */
#include "UploadAssembler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "Crypto.h"
#include "DataDirectory.h"
#include "Database.h"
#include "PartFile.h"
#include "TextUtils.h"
#include "md5.h"

namespace tarnvale::service {

namespace {
int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Closes a descriptor at the end of a scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Lowercase only, as encodeContext() writes its words with %08x; an uppercase digit makes decoding
// fail.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

UploadAssembler::UploadAssembler(Database& db, const DataDirectory& dir)
    : db_(db), dir_(dir), instance_(Crypto::randomHex(8)) {}

std::string UploadAssembler::newOwner() {
    // owners_ is atomic, so concurrent calls get distinct numbers, and the instance prefix drawn
    // at construction keeps this object's owners apart from other instances'.
    return instance_ + "-" + std::to_string(++owners_);
}

// "AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDD:COUNT:TAIL": the four state words in hex, the number of
// bytes digested, and the bytes of the incomplete block in hex.
std::string UploadAssembler::encodeState(const Md5Stream& md5) {
    md5::MD5Context ctx{};
    md5.saveState(ctx);
    return encodeContext(ctx);
}

std::string UploadAssembler::encodeContext(const md5::MD5Context& ctx) {
    char words[40];
    std::snprintf(words, sizeof words, "%08x%08x%08x%08x", ctx.state[0], ctx.state[1], ctx.state[2],
                  ctx.state[3]);
    // Only count % 64 bytes of the buffer are pending; with count 100, 36 bytes become 72 hex
    // digits.
    return std::string(words) + ":" + std::to_string(ctx.count) + ":" +
           TextUtils::toHex(ctx.buffer, static_cast<size_t>(ctx.count % 64));
}

bool UploadAssembler::decodeState(const std::string& text, Md5Stream& md5, uint64_t& bytes) {
    md5::MD5Context ctx{};
    if (!decodeContext(text, ctx)) return false;
    md5.restoreState(ctx);
    bytes = ctx.count;
    return true;
}

bool UploadAssembler::decodeContext(const std::string& text, md5::MD5Context& ctx) {
    const size_t a = text.find(':');
    const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    // The four words take exactly 32 characters, so the first colon must sit at index 32, and a
    // second colon must follow it.
    if (a != 32 || b == std::string::npos) return false;
    ctx = md5::MD5Context{};
    for (int w = 0; w < 4; ++w) {
        uint32_t value = 0;
        for (int i = 0; i < 8; ++i) {
            const int v = hexValue(text[static_cast<size_t>(w * 8 + i)]);
            if (v < 0) return false;
            value = (value << 4) | static_cast<uint32_t>(v);
        }
        ctx.state[w] = value;
    }
    const auto count = TextUtils::parseInt(text.substr(a + 1, b - a - 1));
    // Refuses a count that does not parse or is negative, since it sets the tail length checked
    // below.
    if (!count || *count < 0) return false;
    ctx.count = static_cast<uint64_t>(*count);
    const std::string tail = text.substr(b + 1);
    // The tail must hold exactly the partial block: count 130 leaves 2 bytes, so 4 hex digits.
    if (tail.size() != 2 * (ctx.count % 64)) return false;
    for (size_t i = 0; i < tail.size() / 2; ++i) {
        const int hi = hexValue(tail[2 * i]);
        const int lo = hexValue(tail[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        ctx.buffer[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

void UploadAssembler::advance(const std::string& upload_id, int64_t file_id) {
    const std::string owner = newOwner();
    for (;;) {
        {
            Transaction tx(db_);
            // Claims only a file without a blob whose claim is empty or was not refreshed within
            // CLAIM_SECONDS; changes() then tells whether this owner won it.
            db_.prepare(
                   "UPDATE upload_files SET digest_claim=?, digest_claim_time=? WHERE upload_id=? "
                   "AND file_id=? AND blob_id IS NULL AND (digest_claim IS NULL OR "
                   "digest_claim_time<?)")
                .bind(1, owner)
                .bind(2, now())
                .bind(3, upload_id)
                .bind(4, file_id)
                .bind(5, now() - CLAIM_SECONDS)
                .run();
            const bool claimed = db_.changes() > 0;
            tx.commit();
            if (!claimed) return;  // another worker has the file, and comes back for the rest
        }
        try {
            // Whatever happens inside, control reaches the release below, so the claim does not
            // linger until it goes stale.
            digestStored(upload_id, file_id, owner);
        } catch (...) {
            // left to finalize
        }
        Transaction tx(db_);
        // Clears the claim only if it is still ours; a worker that took it over keeps it.
        db_.prepare(
               "UPDATE upload_files SET digest_claim=NULL WHERE upload_id=? AND file_id=? AND "
               "digest_claim=?")
            .bind(1, upload_id)
            .bind(2, file_id)
            .bind(3, owner)
            .run();
        // A chunk stored while the claim was held found the file taken and left it to us.
        auto next = db_.prepare(
            "SELECT c.stored FROM upload_files f JOIN upload_chunks c ON c.upload_id=f.upload_id "
            "AND c.file_id=f.file_id AND c.chunk_id=f.digest_chunks WHERE f.upload_id=? AND "
            "f.file_id=? AND f.digest_claim IS NULL");
        next.bind(1, upload_id).bind(2, file_id);
        // digest_chunks indexes the next chunk to digest; if that chunk is stored and the file is
        // unclaimed, the loop claims it again, because the worker that stored it returned at once
        // while we held the claim.
        const bool more = next.step() && next.getInt(0) != 0;
        tx.commit();
        if (!more) return;
    }
}

void UploadAssembler::digestStored(const std::string& upload_id, int64_t file_id,
                                   const std::string& owner) {
    int64_t next = 0;
    int64_t size = 0;
    int64_t max_chunk_size = 0;
    Md5Stream md5;
    {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare(
            "SELECT f.digest_chunks, f.digest_state, f.size, u.max_chunk_size FROM upload_files f "
            "JOIN uploads u ON u.id=f.upload_id WHERE f.upload_id=? AND f.file_id=?");
        st.bind(1, upload_id).bind(2, file_id);
        if (!st.step()) return;
        next = st.getInt(0);
        size = st.getInt(2);
        max_chunk_size = st.getInt(3);
        uint64_t bytes = 0;
        // A saved state must cover exactly its counted chunks, the last one short: with
        // max_chunk_size 4 MiB, next 3 and size 10 MiB, that is min(12, 10) = 10 MiB.
        if (next > 0 && (!decodeState(st.getText(1), md5, bytes) ||
                         bytes != static_cast<uint64_t>(std::min(next * max_chunk_size, size)))) {
            return;  // not a state to continue; finalize digests the file whole
        }
    }
    if (max_chunk_size <= 0) return;
    const int fd = ::open(dir_.partPath(upload_id, file_id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    FdCloser closer{fd};
    std::vector<char> buffer;
    for (;;) {
        const int64_t offset = next * max_chunk_size;
        const int64_t length = std::min(max_chunk_size, size - offset);
        if (length <= 0) return;
        {
            Transaction tx(db_, Transaction::Mode::Read);
            auto st = db_.prepare(
                "SELECT stored FROM upload_chunks WHERE upload_id=? AND file_id=? AND chunk_id=?");
            st.bind(1, upload_id).bind(2, file_id).bind(3, next);
            // Stops at the first chunk not yet stored, so the digest never skips a gap.
            if (!st.step() || st.getInt(0) == 0) return;
        }
        if (!PartFile::digestRange(fd, offset, length, md5, buffer)) return;
        Transaction tx(db_);
        // Saves progress only if this owner still holds the claim and digest_chunks has not moved.
        // Refreshing digest_claim_time on every chunk keeps a working claim from being taken as
        // stale.
        db_.prepare(
               "UPDATE upload_files SET digest_chunks=?, digest_state=?, digest_claim_time=? "
               "WHERE upload_id=? AND file_id=? AND digest_claim=? AND digest_chunks=?")
            .bind(1, next + 1)
            .bind(2, encodeState(md5))
            .bind(3, now())
            .bind(4, upload_id)
            .bind(5, file_id)
            .bind(6, owner)
            .bind(7, next)
            .run();
        const bool kept = db_.changes() > 0;
        tx.commit();
        if (!kept) return;  // the claim went to another worker
        ++next;
    }
}

bool UploadAssembler::complete(const std::string& upload_id, int64_t file_id, int fd, int64_t size,
                               Md5Stream& md5, bool from_start, bool& continued) {
    int64_t done = 0;
    continued = false;
    if (!from_start) {
        Transaction tx(db_, Transaction::Mode::Read);
        auto st = db_.prepare(
            "SELECT f.digest_chunks, f.digest_state, u.max_chunk_size, f.size FROM upload_files f "
            "JOIN "
            "uploads u ON u.id=f.upload_id WHERE f.upload_id=? AND f.file_id=?");
        st.bind(1, upload_id).bind(2, file_id);
        if (st.step() && st.getInt(0) > 0) {
            uint64_t bytes = 0;
            // The same coverage rule as in digestStored(); the state must also not reach past the
            // part file's given size.
            const int64_t covered = std::min(st.getInt(0) * st.getInt(2), st.getInt(3));
            if (decodeState(st.getText(1), md5, bytes) && bytes == static_cast<uint64_t>(covered) &&
                covered <= size) {
                done = covered;
                continued = true;
            } else {
                // decodeState() may already have restored a state whose count disagreed, so md5 is
                // reset before the whole file is read.
                md5.finishHex();  // starts again from the beginning
            }
        }
    }
    std::vector<char> buffer;
    // Hashes only what the stored state does not cover; with from_start, done stays 0 and the
    // whole file is read.
    return PartFile::digestRange(fd, done, size - done, md5, buffer);
}

}  // namespace tarnvale::service

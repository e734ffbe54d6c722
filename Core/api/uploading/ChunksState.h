#pragma once

#include <QList>

class QDomElement;

namespace tarnvale::core::api::uploading {

class ChunkInfo;

// The service's answer to the chunk state query: whether it holds every chunk, and which
// chunks it still needs, in the answer's order. The entries carry file id and chunk index
// only (size 0, empty digest).
//
// The service may name chunks the client never declared. Such entries are kept as sent so
// the uploader can refuse them: a numeric id stays as it was (it may be negative or too
// large), a missing, non-numeric or too large id becomes ChunkInfo::UNKNOWN_ID. Use
// hasChunksOutside() / ChunkInfo::isWithin() before using any entry.
//
// Ownership: the state owns its entries until getInvalidChunks() hands them over; after
// that call the caller owns them and the state no longer deletes them.
// getInvalidChunksView() reads them without taking them.
class ChunksState {
public:
    // Parses the answer's "data" element at once.
    explicit ChunksState(const QDomElement& data);
    ~ChunksState();

    ChunksState(const ChunksState&) = delete;
    ChunksState& operator=(const ChunksState&) = delete;

    bool isValid() const { return is_valid_; }

    // A copy of the list; the caller takes the entries over.
    QList<ChunkInfo*> getInvalidChunks();
    // The entries, still owned by the state (unless handed over before).
    const QList<ChunkInfo*>& getInvalidChunksView() const { return invalid_chunks_; }

    // True when some entry names no declared chunk; chunk_counts[f] is the number of chunks
    // declared for file f.
    bool hasChunksOutside(const QList<int>& chunk_counts) const;

private:
    bool is_valid_ = false;
    QList<ChunkInfo*> invalid_chunks_;
    bool chunks_handed_over_ = false;
};

}  // namespace tarnvale::core::api::uploading

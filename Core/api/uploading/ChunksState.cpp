#include "api/uploading/ChunksState.h"

#include <QDomElement>

#include "api/uploading/ChunkInfo.h"

namespace tarnvale::core::api::uploading {

namespace {

// A chunk's number as the service wrote it; UNKNOWN_ID when it is missing, not a decimal
// integer or outside the range of int. Reading such a value as 0 would turn it into the
// first chunk of the first file.
int readId(const QDomElement& parent, const QString& name) {
    const QDomElement element = parent.firstChildElement(name);
    if (element.isNull()) {
        return ChunkInfo::UNKNOWN_ID;
    }
    bool ok = false;
    const int value = element.text().toInt(&ok, 10);
    return ok ? value : ChunkInfo::UNKNOWN_ID;
}

}  // namespace

ChunksState::ChunksState(const QDomElement& data) {
    const QDomElement chunks = data.firstChildElement(QStringLiteral("chunks"));
    for (QDomElement chunk = chunks.firstChildElement(QStringLiteral("File_Chunk"));
         !chunk.isNull(); chunk = chunk.nextSiblingElement(QStringLiteral("File_Chunk"))) {
        invalid_chunks_.append(new ChunkInfo(readId(chunk, QStringLiteral("file_id")),
                                             readId(chunk, QStringLiteral("chunk_id")), 0,
                                             QString()));
    }
    is_valid_ = data.firstChildElement(QStringLiteral("state")).text().toInt() == 1;
}

ChunksState::~ChunksState() {
    if (!chunks_handed_over_) {
        qDeleteAll(invalid_chunks_);
    }
}

QList<ChunkInfo*> ChunksState::getInvalidChunks() {
    chunks_handed_over_ = true;
    return invalid_chunks_;
}

bool ChunksState::hasChunksOutside(const QList<int>& chunk_counts) const {
    for (const ChunkInfo* chunk : invalid_chunks_) {
        if (!chunk->isWithin(chunk_counts)) {
            return true;
        }
    }
    return false;
}

}  // namespace tarnvale::core::api::uploading

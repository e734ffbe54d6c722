#pragma once

#include <QString>
#include <QtGlobal>

namespace tarnvale::zip {

// What the writer remembers about one written entry until the central
// directory is written. Offsets and sizes are 64-bit so that entries past
// 4 GiB can be described by zip64 records.
struct ZipEntryP {
    quint64 lhOffset = 0;    // offset of the local header in the archive
    quint64 dataOffset = 0;  // not used when writing
    quint16 gpFlag = 0;
    quint16 compMethod = 0;
    quint16 modTime = 0;
    quint16 modDate = 0;
    quint32 crc = 0;
    quint64 szComp = 0;
    quint64 szUncomp = 0;
    quint16 versionMadeBy = 0;
    quint16 versionNeeded = 20;
    bool zip64Local = false;  // the local header carries a zip64 extra field
    QString comment;
    bool lhEntryChecked = false;  // not used when writing
};

}  // namespace tarnvale::zip

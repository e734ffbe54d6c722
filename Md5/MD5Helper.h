#pragma once

#include <QString>

namespace tarnvale::md5 {

class MD5Helper {
public:
    // The file's digest as 32 lower-case hexadecimal digits (qtMD5ForFile);
    // empty when the file cannot be read.
    static QString getMD5(QString file_name);
};

}  // namespace tarnvale::md5

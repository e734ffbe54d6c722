/*
 * Forwards MD5Helper::getMD5 to qtMD5ForFile, which computes the file's digest.
 */
#include "MD5Helper.h"

#include "qtmd5.h"

namespace tarnvale::md5 {

QString MD5Helper::getMD5(QString file_name) {
    return qtMD5ForFile(file_name);
}

}  // namespace tarnvale::md5

#pragma once

#include <QString>

namespace tarnvale::core::utils {

// Where "tarnvale.config", "tarnvale.log" and "tarnvale.cache" live. A portable build keeps
// them beside the executable; an install into a read-only directory (under /usr, say) keeps
// them in the per-user data location instead.
class ApplicationDirectory {
public:
    // app_dir itself when files can be created in it, otherwise the per-user application
    // data location (created if needed).
    static QString dataDirectoryFor(const QString& app_dir);

    // True when a file can actually be created in dir (permission bits alone don't say so
    // for root or for read-only mounts).
    static bool isWritableDirectory(const QString& dir);
};

}  // namespace tarnvale::core::utils

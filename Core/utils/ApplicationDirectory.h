#pragma once

#include <QString>

namespace tarnvale::core::utils {

// Where "tarnvale.config", "tarnvale.log" and "tarnvale.cache" live. A portable build keeps
// them beside the executable; an installed copy (under /usr) and a build in a read-only
// directory keep them in the per-user data directory instead, which every program of the
// client (desktop client, configurator, command-line client) shares.
class ApplicationDirectory {
public:
    // app_dir itself when it is no system directory and files can be created in it,
    // otherwise userDataDirectory() (created if needed, private to the user).
    static QString dataDirectoryFor(const QString& app_dir);

    // ~/.local/share/Tarnvale/Tarnvale Direct (XDG_DATA_HOME respected), whatever the
    // running program's own name.
    static QString userDataDirectory();

    // True for the directories installed programs live in (/usr/bin, /usr/local/bin,
    // /usr/lib/..., also when reached through a symbolic link such as /bin): root may write
    // there, but user files never belong there.
    static bool isSystemDirectory(const QString& dir);

    // True when a file can actually be created in dir (permission bits alone don't say so
    // for root or for read-only mounts).
    static bool isWritableDirectory(const QString& dir);
};

}  // namespace tarnvale::core::utils

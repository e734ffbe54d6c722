// tarnvale-send: hands files chosen in a file manager to the running client.
//
//   tarnvale-send --mail|--storage|--storage-root [--] PATH...
//
// Exit status: 0 delivered, 1 the client could not be reached, 2 wrong usage
// or a path that cannot be sent.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <cstring>

#include "CtxMenuNamedPipe.h"

namespace {

// Printed to stdout for --help and after the reason on every usage error to stderr.
const char kUsage[] =
    "Usage: tarnvale-send --mail|--storage|--storage-root [--] PATH...\n"
    "Hands files and folders to the running Tarnvale Direct client.\n"
    "  --mail          put them into the e-mail form\n"
    "  --storage       put them into the storage form\n"
    "  --storage-root  upload them into the root storage folder at once\n";

// Exit status 2 marks wrong usage, as opposed to 1 for a client that cannot be reached.
int usageError(const char* why) {
    std::fprintf(stderr, "tarnvale-send: %s\n%s", why, kUsage);
    return 2;
}

void printError(const QString& why) {
    // The message goes out in the file-system encoding, so a path quoted in it prints with the
    // same bytes the user gave.
    std::fprintf(stderr, "tarnvale-send: %s\n", QFile::encodeName(why).constData());
}

}  // namespace

int main(int argc, char** argv) {
    int code = -1;
    bool options_done = false;
    QList<QByteArray> raw_paths;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" is not an option (arg[1] is the terminator), so it is taken as a path; after
        // "--" every argument is a path, even one starting with '-'.
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            int chosen = -1;
            if (std::strcmp(arg, "--") == 0) {
                options_done = true;
                continue;
            } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (std::strcmp(arg, "--mail") == 0) {
                chosen = CtxMenuNamedPipe::SendViaEmail;
            } else if (std::strcmp(arg, "--storage") == 0) {
                chosen = CtxMenuNamedPipe::CopyToStorage;
            } else if (std::strcmp(arg, "--storage-root") == 0) {
                chosen = CtxMenuNamedPipe::CopyToStorageRoot;
            } else {
                std::fprintf(stderr, "tarnvale-send: unknown option %s\n%s", arg, kUsage);
                return 2;
            }
            // Repeating the same option is accepted, two different ones are not: "--mail --mail a"
            // sends with code 1, "--mail --storage a" exits with 2.
            if (code != -1 && code != chosen)
                return usageError("choose only one of --mail, --storage, --storage-root");
            code = chosen;
            continue;
        }
        raw_paths << QByteArray(arg);
    }
    if (code == -1) return usageError("choose one of --mail, --storage, --storage-root");
    if (raw_paths.isEmpty()) return usageError("no file or folder given");

    QStringList paths;
    for (const QByteArray& raw : raw_paths) {
        const QString path = QFile::decodeName(raw);
        if (raw.isEmpty()) return usageError("an empty path cannot be sent");
        // Round trip check: bytes the decoding cannot represent come back different, and sending
        // the decoded name would point the client at another file.
        if (QFile::encodeName(path) != raw) {
            printError(
                QStringLiteral(
                    "the name %1 is not valid in the file-system encoding and cannot be sent")
                    .arg(path));
            return 2;
        }
        // The client runs elsewhere, so relative names are resolved here.
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        // Existence is tested on the absolute name, which was resolved against this process's
        // current folder.
        if (!QFileInfo::exists(absolute)) {
            printError(QStringLiteral("no such file or folder: %1").arg(absolute));
            return 2;
        }
        // Checked on the absolute path because the current folder's part can bring in a quote the
        // argument did not have.
        if (absolute.contains(QLatin1Char('"'))) {
            printError(QStringLiteral("the path %1 contains a double quote and cannot be sent")
                           .arg(absolute));
            return 2;
        }
        paths << absolute;
    }

    QString error;
    // Refusals of the message itself (length) are the caller's mistake too.
    if (CtxMenuNamedPipe::encodeMessage(code, paths, &error).isEmpty()) {
        printError(error);
        return 2;
    }
    // Reaching this line means the message itself is acceptable, so any failure here is the client
    // being unreachable or the write failing.
    if (!CtxMenuNamedPipe::sendMessage(code, paths, &error)) {
        printError(error);
        return 1;
    }
    return 0;
}

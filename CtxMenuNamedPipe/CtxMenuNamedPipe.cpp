/*
 * Carries commands from other processes to this client over a local Unix stream socket: a code and
 * a list of file paths per connection. Senders call the static sendMessage, which builds the bytes
 * with encodeMessage (code byte, each path in double quotes, one zero terminator) and writes them.
 * On the listener thread, run() takes a lock file beside the socket, removes a stale socket, then
 * accepts clients one after another; readMessage gathers each message under a time limit,
 * parseMessage splits it, and serveClient emits sendCommand. stop() clears isRun and writes to a
 * wake pipe, so a blocking poll in run() or readMessage returns.
 */
#include "CtxMenuNamedPipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <cstring>

Q_LOGGING_CATEGORY(lcCtxMenu, "tarnvale.ctxmenu")

namespace {

// The socket's file name inside its private folder; the lock file is the socket path plus
// kLockSuffix.
const char kSocketName[] = "TarnvalePipe";
const char kLockSuffix[] = ".lock";
const char kQuote = '"';

// How long one client may take to deliver its message before it is dropped,
// so a client that connects and stays silent cannot block the channel.
constexpr int kClientTimeoutMs = 5000;

QString systemError(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// A folder this user alone can enter: a real directory (no symlink), owned by
// the user, with no rights for group or others.
bool isPrivateDirectory(const QByteArray& path, QString* why) {
    // lstat reports a symlink as itself, so a link to a directory fails the S_ISDIR test.
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) {
        if (why) *why = systemError(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (why) *why = QStringLiteral("not a directory");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        if (why) *why = QStringLiteral("owned by another user");
        return false;
    }
    // Any read, write or search bit for group or others, e.g. mode 0750, makes the folder not
    // private.
    if ((st.st_mode & 077) != 0) {
        if (why) *why = QStringLiteral("open to other users");
        return false;
    }
    return true;
}

// Named with the effective user id, so each user on the machine gets a separate folder under the
// temp directory.
QString fallbackDirectory() {
    return QDir::tempPath() + QStringLiteral("/tarnvale-") + QString::number(::geteuid());
}

// Creates the socket's folder when it is missing and checks that it is private.
bool preparePrivateDirectory(const QString& dir, QString* why) {
    const QByteArray native = QFile::encodeName(dir);
    // EEXIST is accepted because the folder may remain from an earlier run; the check below then
    // decides whether it can be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("cannot create folder %1: %2").arg(dir, systemError(errno));
        return false;
    }
    QString detail;
    if (!isPrivateDirectory(native, &detail)) {
        *why = QStringLiteral("folder %1 is not private to this user (%2)").arg(dir, detail);
        return false;
    }
    return true;
}

bool fillAddress(const QString& path, sockaddr_un* addr, QString* why) {
    const QByteArray native = QFile::encodeName(path);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the memset already supplies, so the
    // longest usable path is one byte shorter than sun_path.
    if (native.isEmpty() || native.size() >= int(sizeof addr->sun_path)) {
        *why = QStringLiteral("socket path is too long: %1").arg(path);
        return false;
    }
    std::memcpy(addr->sun_path, native.constData(), size_t(native.size()));
    return true;
}

// Waits until `fd` is readable or the wake pipe fires. Returns 1 when fd is
// readable, 0 on time-out, -1 when woken (or on a poll failure).
int waitReadable(int fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        // When both descriptors are ready, the wake pipe wins, so a stop request is not delayed by
        // waiting clients. The pipe is never drained, so after stop() every later wait returns -1
        // at once.
        if (fds[1].revents != 0) return -1;
        return 1;
    }
}

}  // namespace

CtxMenuNamedPipe::CtxMenuNamedPipe() : CtxMenuNamedPipe(socketPath()) {}

CtxMenuNamedPipe::CtxMenuNamedPipe(const QString& socket_path) : socket_path_(socket_path) {
    // With both ends set to -1, run() refuses to listen, since stop() could not interrupt its
    // wait.
    if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_fds_[0] = wake_fds_[1] = -1;
        qCWarning(lcCtxMenu) << "cannot create wake pipe:" << systemError(errno);
    }
}

CtxMenuNamedPipe::~CtxMenuNamedPipe() {
    // stop() wakes the blocking poll; the wake pipe is closed only after wait() returns, so run()
    // never polls a closed descriptor.
    stop();
    quit();
    wait();
    for (int& fd : wake_fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void CtxMenuNamedPipe::stop() {
    isRun = false;
    // The write end is non-blocking, so this never blocks even when the pipe is full.
    if (wake_fds_[1] >= 0) {
        const char byte = 1;
        // A full pipe already wakes the listener, so a failed write is fine.
        [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &byte, 1);
    }
}

QString CtxMenuNamedPipe::socketPath() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString dir;
    // XDG_RUNTIME_DIR is used only when it is absolute and already private; otherwise the
    // temp-folder name is used. Neither folder is created here: run() creates it.
    if (!runtime.isEmpty() && runtime.startsWith('/') && isPrivateDirectory(runtime, nullptr))
        dir = QFile::decodeName(runtime);
    else
        dir = fallbackDirectory();
    return dir + QLatin1Char('/') + QLatin1String(kSocketName);
}

// Example: code 3 with paths "/a" and "/b c" gives the code byte, "/a" in quotes (4 bytes), "/b c"
// in quotes (6 bytes) and a zero: 12 bytes. An empty list gives 2 bytes, the shortest message
// parseMessage accepts. An empty result always means failure.
QByteArray CtxMenuNamedPipe::encodeMessage(int code, const QStringList& paths, QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return QByteArray();
    };
    if (code < -128 || code > 255)
        return fail(QStringLiteral("command code %1 does not fit in a byte").arg(code));

    QByteArray message;
    // Codes from -128 to 255 all fit in one byte; parseMessage reads it back signed, so 255
    // arrives as -1.
    message.append(static_cast<char>(code & 0xff));
    for (const QString& path : paths) {
        if (path.isEmpty()) return fail(QStringLiteral("an empty path cannot be sent"));
        const QByteArray bytes = QFile::encodeName(path);
        if (bytes.contains(kQuote))
            return fail(
                QStringLiteral("path contains a double quote and cannot be sent: %1").arg(path));
        if (bytes.contains('\0'))
            return fail(
                QStringLiteral("path contains a zero character and cannot be sent: %1").arg(path));
        // A path with characters the file-system encoding cannot represent would reach the
        // listener altered, so it is refused instead.
        if (QFile::decodeName(bytes) != path)
            return fail(
                QStringLiteral("path cannot be written in the file-system encoding: %1").arg(path));
        message.append(kQuote).append(bytes).append(kQuote);
    }
    message.append('\0');
    // The limit counts the code byte and the terminator.
    if (message.size() > MAX_MESSAGE_SIZE)
        return fail(QStringLiteral("the paths are too long to send at once (%1 bytes, at most %2)")
                        .arg(message.size())
                        .arg(MAX_MESSAGE_SIZE));
    return message;
}

bool CtxMenuNamedPipe::parseMessage(const QByteArray& message, int* code, QStringList* paths,
                                    QString* error) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const qsizetype size = message.size();
    if (size > MAX_MESSAGE_SIZE)
        return fail(QStringLiteral("message longer than %1 bytes").arg(MAX_MESSAGE_SIZE));
    // At least the code byte and the terminator.
    if (size < 2) return fail(QStringLiteral("message too short"));
    // The code byte may itself be 0; the terminator is the first zero after it.
    const qsizetype end = message.indexOf('\0', 1);
    if (end < 0) return fail(QStringLiteral("message without terminating zero byte"));

    QStringList list;
    qsizetype p = 1;
    // Bytes between two quotes are taken as they are, so "" parses as an empty path even though
    // encodeMessage never sends one. Bytes after the terminator are ignored.
    while (p < end) {
        if (message.at(p) != kQuote)
            return fail(QStringLiteral("path not opened by a double quote at byte %1").arg(p));
        const qsizetype close = message.indexOf(kQuote, p + 1);
        if (close < 0 || close > end)
            return fail(QStringLiteral("path opened at byte %1 is not closed").arg(p));
        list << QFile::decodeName(message.mid(p + 1, close - p - 1));
        p = close + 1;
    }
    *code = static_cast<signed char>(message.at(0));
    *paths = list;
    return true;
}

bool CtxMenuNamedPipe::sendMessage(int code, const QStringList& paths, QString* error,
                                   const QString& socket_path) {
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    QString why;
    const QByteArray message = encodeMessage(code, paths, &why);
    if (message.isEmpty()) return fail(why);

    const QString path = socket_path.isEmpty() ? socketPath() : socket_path;
    sockaddr_un addr;
    if (!fillAddress(path, &addr, &why)) return fail(why);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(QStringLiteral("cannot create a socket: %1").arg(systemError(errno)));
    // A 5-second send limit, so a listener that stops reading cannot hold the sender forever; a
    // timed-out send counts as a failure below.
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        // ENOENT means there is no socket file; ECONNREFUSED means a file remains but nothing
        // accepts on it.
        if (err == ENOENT || err == ECONNREFUSED)
            return fail(
                QStringLiteral("Tarnvale Direct is not running (nothing listens on %1)").arg(path));
        return fail(QStringLiteral("cannot connect to Tarnvale Direct on %1: %2")
                        .arg(path, systemError(err)));
    }

    qsizetype sent = 0;
    while (sent < message.size()) {
        const ssize_t n =
            ::send(fd, message.constData() + sent, size_t(message.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            return fail(QStringLiteral("cannot send to Tarnvale Direct: %1").arg(systemError(err)));
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return true;
}

void CtxMenuNamedPipe::run() {
    // Does nothing unless isRun is already true when the thread starts.
    if (!isRun) return;
    auto fail = [this](const QString& why) {
        qCDebug(lcCtxMenu).noquote() << "CreatePipe failed:" << why;
        emit listenFailed(why);
    };
    if (wake_fds_[0] < 0) return fail(QStringLiteral("no wake pipe"));

    sockaddr_un addr;
    QString why;
    if (!fillAddress(socket_path_, &addr, &why)) return fail(why);
    const QString dir = QFileInfo(socket_path_).absolutePath();
    if (!preparePrivateDirectory(dir, &why)) return fail(why);

    // The lock says who owns the socket: a running client holds it for its whole
    // life and the system drops it when that client ends, even by a crash. With
    // the lock held, a socket file that is still there is stale.
    const QByteArray native = QFile::encodeName(socket_path_);
    const QByteArray lock_path = native + kLockSuffix;
    // O_NOFOLLOW makes the open fail when the lock path is a symlink.
    const int lock_fd =
        ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0)
        return fail(QStringLiteral("cannot open %1: %2")
                        .arg(QFile::decodeName(lock_path), systemError(errno)));
    // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        return fail(QStringLiteral("another running client listens on %1").arg(socket_path_));
    }

    struct stat st;
    if (::lstat(native.constData(), &st) == 0) {
        // Only a socket is removed; any other file at the path is left alone and listening is
        // refused.
        if (!S_ISSOCK(st.st_mode)) {
            ::close(lock_fd);
            return fail(QStringLiteral("%1 exists and is not a socket").arg(socket_path_));
        }
        qCDebug(lcCtxMenu).noquote() << "replacing stale socket" << socket_path_;
        ::unlink(native.constData());
    }

    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        ::close(lock_fd);
        return fail(QStringLiteral("cannot create a socket: %1").arg(systemError(errno)));
    }
    // The folder is private, so the moment between bind and chmod is not exposed.
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(native.constData(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
        // errno is saved first, because close and unlink below may overwrite it.
        why = systemError(errno);
        ::close(listen_fd);
        ::unlink(native.constData());
        ::close(lock_fd);
        return fail(QStringLiteral("cannot listen on %1: %2").arg(socket_path_, why));
    }

    listening_ = true;
    qCDebug(lcCtxMenu).noquote() << "listening on" << socket_path_;
    emit listening();

    while (isRun) {
        // A timeout of -1 waits without limit; only a client or the wake pipe ends the wait.
        const int ready = waitReadable(listen_fd, wake_fds_[0], -1);
        if (ready < 0 || !isRun) break;
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno != EINTR && errno != EAGAIN)
                qCDebug(lcCtxMenu).noquote() << "client could not connect:" << systemError(errno);
            continue;
        }
        // Clients are served one at a time on this thread, so a silent client delays the next one
        // by at most kClientTimeoutMs.
        serveClient(client);
        ::close(client);
    }

    // The socket file is removed while the lock is still held; closing the lock descriptor then
    // lets another instance take over.
    listening_ = false;
    ::close(listen_fd);
    ::unlink(native.constData());
    ::close(lock_fd);  // releases the lock
    qCDebug(lcCtxMenu) << "listener stopped";
}

bool CtxMenuNamedPipe::readMessage(int client_fd, QByteArray* message) {
    // One byte more than allowed, so an oversize message is recognised as such.
    char buffer[MAX_MESSAGE_SIZE + 1];
    qsizetype used = 0;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // The limit covers the whole message, not each read: after 3000 ms spent, the next wait
        // gets 2000 ms.
        const int left = kClientTimeoutMs - int(timer.elapsed());
        const int ready = left > 0 ? waitReadable(client_fd, wake_fds_[0], left) : 0;
        if (ready < 0) return false;  // stopping
        if (ready == 0) {
            qCDebug(lcCtxMenu) << "message refused: client sent nothing complete in time";
            return false;
        }
        const ssize_t n = ::recv(client_fd, buffer + used, sizeof buffer - size_t(used), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            qCDebug(lcCtxMenu).noquote() << "message refused: read failed:" << systemError(errno);
            return false;
        }
        // Only the bytes received so far are looked at.
        const qsizetype before = used;
        used += n;
        // The scan starts at index 1, so a zero code byte is not taken as the terminator. Example:
        // a first read of only the byte 0x00 leaves used at 1 and reading continues.
        const bool terminated =
            used > 1 && std::memchr(buffer + qMax<qsizetype>(1, before), 0,
                                    size_t(used - qMax<qsizetype>(1, before))) != nullptr;
        // n == 0 means the sender closed its side; the bytes read so far are returned even without
        // a terminator, and parseMessage then refuses them.
        if (terminated || n == 0 || used > MAX_MESSAGE_SIZE) break;
    }
    *message = QByteArray(buffer, used);
    // Whatever follows the terminator is not part of the message. Without a
    // terminator inside the limit the message stays as received and is refused.
    const qsizetype end = message->indexOf('\0', 1);
    // A 12-byte message followed by extra bytes is cut back to its 12 bytes. A terminator at index
    // MAX_MESSAGE_SIZE is left in place, so the overlong message fails the size check in
    // parseMessage.
    if (end >= 0 && end < MAX_MESSAGE_SIZE) message->truncate(end + 1);
    return true;
}

void CtxMenuNamedPipe::serveClient(int client_fd) {
    QByteArray message;
    if (!readMessage(client_fd, &message)) return;
    qCDebug(lcCtxMenu) << "message:" << message;

    int command = 0;
    QStringList files;
    QString why;
    if (!parseMessage(message, &command, &files, &why)) {
        qCDebug(lcCtxMenu).noquote() << "message refused:" << why;
        return;
    }
    // The code member changes only for values from SendViaEmail to CopyToStorage; sendCommand
    // below is emitted for every parsed message, SHOW_WINDOW and unknown codes included.
    if (command >= SendViaEmail && command <= CopyToStorage)
        code = static_cast<CommandTypes>(command);
    else if (command == SHOW_WINDOW)
        qCDebug(lcCtxMenu) << "show window request";
    else
        qCDebug(lcCtxMenu) << "Invalid Command";
    for (const QString& file : files) qCDebug(lcCtxMenu).noquote() << "path:" << file;
    emit sendCommand(command, files);
}

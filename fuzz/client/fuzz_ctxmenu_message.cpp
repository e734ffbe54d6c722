// One connection to the context-menu listener: the input is written into one end of a socket
// pair, closed, and the listener's own handling reads the other end. A message it accepts is
// emitted as sendCommand; the paths in it are read as the main window would.

#include <sys/socket.h>
#include <unistd.h>

#include <QObject>
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "CtxMenuNamedPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The listener reads at most one byte over its limit; more never changes what it sees.
    if (size > size_t(CtxMenuNamedPipe::MAX_MESSAGE_SIZE) * 2) {
        return 0;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[0], data + written, size - written);
        if (n <= 0) {
            break;
        }
        written += size_t(n);
    }
    ::shutdown(fds[0], SHUT_WR);

    static CtxMenuNamedPipe* pipe = new CtxMenuNamedPipe(QStringLiteral("/nonexistent/fuzz"));
    qsizetype seen = 0;
    const QMetaObject::Connection connection = QObject::connect(
        pipe, &CtxMenuNamedPipe::sendCommand, pipe,
        [&seen](int command, const QStringList& files) {
            seen += command;
            for (const QString& file : files) {
                seen += file.size();
            }
        },
        Qt::DirectConnection);
    pipe->serveClient(fds[1]);
    QObject::disconnect(connection);
    ::close(fds[0]);
    ::close(fds[1]);

    // What went through the listener parses the same way on its own.
    int code = 0;
    QStringList paths;
    (void)CtxMenuNamedPipe::parseMessage(
        QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), &code, &paths);
    static volatile qsizetype sink = 0;
    sink = sink + seen + code + paths.size();
    return 0;
}

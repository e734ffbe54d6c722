/*
 * Carries POSIX signals into the Qt event loop through a pipe shared by the whole process. watch()
 * creates the pipe once, attaches a QSocketNotifier to its read end and installs writeSignalToPipe
 * for each signal. handleReadable() drains the pipe on the watcher's thread and emits unixSignal
 * once per byte.
 */
#include "transfers/UnixSignalWatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>

namespace tarnvale::ui::models {

namespace {

int g_pipe[2] = {-1, -1};

void writeSignalToPipe(int signal_number) {
    // errno is saved and restored because write() may change it under the code that the signal
    // interrupted.
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    if (g_pipe[1] >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

}  // namespace

UnixSignalWatcher::UnixSignalWatcher(QObject* parent) : QObject(parent) {}

UnixSignalWatcher::~UnixSignalWatcher() {
    // The default handlers go back before the pipe is closed and g_pipe reset to -1.
    for (int signal_number : std::as_const(watched_)) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
    delete notifier_;
    if (g_pipe[0] >= 0) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
}

bool UnixSignalWatcher::watch(const QList<int>& signal_numbers) {
    if (g_pipe[0] < 0) {
        // Non-blocking, so a full pipe drops the byte instead of blocking inside the handler;
        // close-on-exec keeps the pipe out of child processes.
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_pipe[0] = g_pipe[1] = -1;
            return false;
        }
        notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
        connect(notifier_, &QSocketNotifier::activated, this, &UnixSignalWatcher::handleReadable);
    }
    bool ok = true;
    for (int signal_number : signal_numbers) {
        struct sigaction action = {};
        action.sa_handler = writeSignalToPipe;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls interrupted by the signal resume.
        action.sa_flags = SA_RESTART;
        if (::sigaction(signal_number, &action, nullptr) != 0) {
            ok = false;
            continue;
        }
        if (!watched_.contains(signal_number)) {
            watched_.append(signal_number);
        }
    }
    return ok;
}

bool UnixSignalWatcher::watchTerminationSignals() {
    return watch({SIGTERM, SIGINT, SIGHUP});
}

void UnixSignalWatcher::handleReadable() {
    unsigned char bytes[16];
    ssize_t count = 0;
    // Reads until read() fails on the emptied non-blocking pipe, so several signals that arrive
    // before the notifier fires are each emitted, in order.
    while ((count = ::read(g_pipe[0], bytes, sizeof(bytes))) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            emit unixSignal(int(bytes[i]));
        }
    }
}

}  // namespace tarnvale::ui::models

// tarnvale-cli: the command-line client over the client core.

#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "CliApplication.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnvale-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARNVALE_VERSION_STRING));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tarnvale-cli %s\n", TARNVALE_VERSION_STRING);
            return 0;
        }
    }

    // The log echoes its lines to standard output; keep the command's own output apart by
    // sending the echo to standard error (and nowhere at all without --verbose).
    std::fflush(stdout);
    const int out_fd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    int code = 0;
    {
        CliApplication cli(out_fd >= 0 ? out_fd : STDERR_FILENO);
        QObject::connect(&cli, &CliApplication::finished, &app, &QCoreApplication::exit,
                         Qt::QueuedConnection);
        QTimer::singleShot(0, &cli, [&cli]() { cli.start(QCoreApplication::arguments()); });
        code = QCoreApplication::exec();
    }
    if (out_fd >= 0) {
        ::close(out_fd);
    }
    return code;
}

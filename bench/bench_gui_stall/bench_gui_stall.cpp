// How long the GUI thread is held up while the main window prepares and uploads a large file.
//
//   bench_gui_stall [--size-mib 4096] [--connection-type 4]
//
// The offscreen main window signs in to the reference service on 127.0.0.1 and uploads one
// sparse file (made here, removed at the end) into the storage root. A 5 ms timer on the GUI
// thread notes every gap between its ticks from the click on the upload button until the
// transfer has finished. Prints the gaps and the line
//   RESULT gui max_stall_ms=<longest gap> p99_stall_ms=<99th percentile of the gaps>

#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "GuiTestSupport.h"
#include "ServiceProcess.h"
#include "transfers/TransfersListModel.h"
#include "ui_MainWindow.h"
#include "views/LayoutAnimationManager.h"
#include "views/MainWindow.h"

using tarnvale::testing::ClientSandbox;
using tarnvale::testing::ModalAnswerer;
using tarnvale::testing::ServiceProcess;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qint64 size_mib = 4096;
    int connection_type = 4;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString next = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (args.at(i) == "--size-mib") {
            size_mib = next.toLongLong(), ++i;
        } else if (args.at(i) == "--connection-type") {
            connection_type = next.toInt(), ++i;
        } else {
            std::fprintf(stderr,
                         "usage: bench_gui_stall [--size-mib 4096] [--connection-type 4]\n");
            return 2;
        }
    }

    ClientSandbox sandbox;
    ServiceProcess service;
    QTemporaryDir files;
    if (!files.isValid() || !service.start()) {
        std::fprintf(stderr, "can't start: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    service.runAdmin({"plan", "add", "Bench", "--storage", "1099511627776", "--max-files",
                      "1000000", "--max-bytes", "1099511627776"});
    service.runAdmin({"plan", "assign", ServiceProcess::demoEmail(), "Bench"});
    tarnvale::testing::configureSignedIn(service.domain(), ServiceProcess::demoEmail(),
                                         ServiceProcess::demoPassword(), service.certFingerprint());
    tarnvale::testing::configuration()->setSpeedAutodetected(false);
    tarnvale::testing::configuration()->setConnectionType(connection_type);
    ModalAnswerer answerer;

    // Sparse: no disk space, and reads come from no device.
    const QString path = files.filePath("large.bin");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size_mib << 20)) {
            std::fprintf(stderr, "can't make %s\n", qPrintable(path));
            return 1;
        }
    }

    MainWindow window;
    window.getUI()->uploadingTable->getModel()->setCacheFilePath(sandbox.filePath("bench.cache"));
    QSignalSpy signed_in(&window, &MainWindow::signInCompleted);
    window.authenticateAndShow();
    if (!signed_in.wait(60000) && signed_in.isEmpty()) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    window.getLayoutManager()->setStorageState();
    window.addEntriesToUploadForm({path});
    QElapsedTimer wait;
    wait.start();
    while (!window.getUI()->startUploadButton->isEnabled() && wait.elapsed() < 60000) {
        QTest::qWait(20);
    }
    if (!window.getUI()->startUploadButton->isEnabled()) {
        std::fprintf(stderr, "the upload button stays disabled\n");
        return 1;
    }

    // Besides the wall gap, the GUI thread's own CPU time in it: on a busy machine a long gap
    // with little CPU is the scheduler's doing (or a wait), one with much CPU is work.
    const auto threadCpuMs = []() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    // And the time it waited for a CPU while runnable (/proc schedstat): what is left of a gap
    // besides that, its CPU and the timer's own 5 ms is time the thread was blocked (a wait
    // for the disk, a lock).
    const auto runQueueMs = []() {
        QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
        if (!stat.open(QIODevice::ReadOnly)) {
            return 0.0;
        }
        const QList<QByteArray> fields = stat.readAll().split(' ');
        return fields.size() > 1 ? fields.at(1).toDouble() / 1e6 : 0.0;
    };
    QList<double> gaps;
    QList<double> busy;
    QList<double> blocked;
    double cpu_at_tick = 0;
    double queue_at_tick = 0;
    QElapsedTimer tick_clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&]() {
        const double gap = double(tick_clock.nsecsElapsed()) / 1e6;
        gaps << gap;
        tick_clock.start();
        const double cpu = threadCpuMs();
        const double queue = runQueueMs();
        busy << cpu - cpu_at_tick;
        blocked << qMax(0.0, gap - 5.0 - (cpu - cpu_at_tick) - (queue - queue_at_tick));
        cpu_at_tick = cpu;
        queue_at_tick = queue;
    });
    QSignalSpy finished(&window, &MainWindow::transferFinished);
    QElapsedTimer send_clock;
    send_clock.start();
    tick_clock.start();
    cpu_at_tick = threadCpuMs();
    queue_at_tick = runQueueMs();
    ticker.start();
    window.getUI()->startUploadButton->click();
    while (finished.isEmpty() && send_clock.elapsed() < 3600 * 1000) {
        finished.wait(1000);
        if (!answerer.texts().isEmpty()) {
            break;  // a message box: the upload failed
        }
    }
    ticker.stop();
    const double send_s = double(send_clock.nsecsElapsed()) / 1e9;
    if (finished.isEmpty()) {
        std::fprintf(stderr, "the upload did not finish: %s\n",
                     qPrintable(answerer.texts().join(" | ")));
        return 1;
    }

    std::sort(gaps.begin(), gaps.end());
    std::sort(busy.begin(), busy.end());
    std::sort(blocked.begin(), blocked.end());
    const double max_gap = gaps.isEmpty() ? 0 : gaps.last();
    const double p99 = gaps.isEmpty() ? 0 : gaps.at(int(double(gaps.size() - 1) * 0.99));
    const double median = gaps.isEmpty() ? 0 : gaps.at(gaps.size() / 2);
    int over_50 = 0;
    for (double gap : gaps) {
        over_50 += gap >= 50.0 ? 1 : 0;
    }
    std::printf(
        "upload of %lld MiB: %.1f s; %lld ticks of the 5 ms timer, median gap %.1f ms, "
        "%d gaps of 50 ms or more; load %s",
        static_cast<long long>(size_mib), send_s, static_cast<long long>(gaps.size()), median,
        over_50,
        [] {
            QFile load("/proc/loadavg");
            return load.open(QIODevice::ReadOnly) ? load.readAll() : QByteArray("?\n");
        }()
            .constData());
    const double busy_sum = std::accumulate(busy.begin(), busy.end(), 0.0);
    const double gap_sum = std::accumulate(gaps.begin(), gaps.end(), 0.0);
    std::printf("GUI thread CPU over the upload: %.1f s of %.1f s (%.0f %%)\n", busy_sum / 1e3,
                gap_sum / 1e3, gap_sum > 0 ? busy_sum * 100.0 / gap_sum : 0.0);
    std::printf("GUI thread CPU within one gap: max %.1f ms, p99 %.1f ms\n",
                busy.isEmpty() ? 0 : busy.last(),
                busy.isEmpty() ? 0 : busy.at(int(double(busy.size() - 1) * 0.99)));
    std::printf(
        "GUI thread blocked (neither running nor waiting for a CPU) beyond the timer's "
        "5 ms within one gap: max %.1f ms, p99 %.1f ms\n",
        blocked.isEmpty() ? 0 : blocked.last(),
        blocked.isEmpty() ? 0 : blocked.at(int(double(blocked.size() - 1) * 0.99)));
    std::printf("RESULT gui max_stall_ms=%.1f p99_stall_ms=%.1f\n", max_gap, p99);
    return 0;
}

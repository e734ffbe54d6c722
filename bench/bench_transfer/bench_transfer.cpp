// Sends one large file (default 1 GiB) and, separately, 2,000 files of 4 KiB through the
// client core (transfer item, chunked uploader, transport) to the reference service on
// 127.0.0.1, and runs md5sum on the large file in the same run.
//
//   bench_transfer [--size 1G] [--small-files 2000] [--connection-type 4] [--dir DIR]
//                  [--service-threads N] [--parallel-chunks N]
//
// Prints wall times and CPU seconds against md5sum's (preparation, whole send), this process's CPU
// seconds and peak RSS, the bytes it read from files, the number of chunk requests, and for the
// large file where the time went (client preparation, chunk requests, finalize, the rest). The last
// lines read
//   RESULT transfer wall_ratio=<send wall / md5sum wall> rss_mib=<peak RSS>
//   RESULT client prep_ratio=<preparation CPU / md5sum CPU> cpu_ratio=<send CPU / md5sum CPU>
//                 prep_wall_ratio=<preparation wall / md5sum wall> rss_mib=<peak RSS>

#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <numeric>

#include "E2eClient.h"
#include "MailContext.h"
#include "ServiceProcess.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "transfers/MailTransferItem.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::MailContext;
using tarnvale::core::api::entities::File;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::E2eClient;
using tarnvale::testing::ServiceProcess;
using tarnvale::ui::models::MailTransferItem;

namespace {

qint64 parseSize(QString text) {
    text = text.trimmed().toUpper();
    qint64 factor = 1;
    if (text.endsWith('K')) {
        factor = 1LL << 10;
    } else if (text.endsWith('M')) {
        factor = 1LL << 20;
    } else if (text.endsWith('G')) {
        factor = 1LL << 30;
    }
    if (factor != 1) {
        text.chop(1);
    }
    return qint64(text.toDouble() * double(factor));
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the children this process has waited for.
double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peakRssMib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Bytes this process has read through read(2) so far (page cache included).
qint64 readBytes() {
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:")) {
            return line.mid(6).trimmed().toLongLong();
        }
    }
    return -1;
}

// CPU seconds of another process, from /proc/PID/stat.
double processCpuSeconds(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the command name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / 100.0;
}

// Where the wall time of one send went, from the service's access log (each line is written
// when its answer has gone out and carries the milliseconds since its header arrived).
struct Phases {
    bool ok = false;
    double prepare_s = 0;        // start of the send to the init call (the client's digest pass)
    double chunks_s = 0;         // init answered to the last chunk answered
    double chunk_service_s = 0;  // summed time the service spent per chunk request
    double chunk_median_ms = 0;
    double finalize_s = 0;  // the finalize call on the service
    double rest_s = 0;      // after finalize: the send call, dispose and the client's ending
};

Phases phasesFromLog(const QByteArray& log, qint64 start_ms, qint64 end_ms) {
    Phases phases;
    qint64 init_end = -1;
    qint64 last_chunk_end = -1;
    qint64 finalize_end = -1;
    qint64 finalize_ms = 0;
    QList<qint64> chunk_ms;
    for (const QByteArray& line : log.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7) {
            continue;
        }
        const QDateTime when =
            QDateTime::fromString(QString::fromLatin1(fields[0]), Qt::ISODateWithMs);
        if (!when.isValid() || when.toMSecsSinceEpoch() < start_ms) {
            continue;
        }
        const qint64 at = when.toMSecsSinceEpoch();
        QByteArray took = fields[6];
        took.chop(2);  // "ms"
        const QByteArray& target = fields[3];
        if (target.startsWith("/client/call_api/uploader/init.xml") && init_end < 0) {
            init_end = at - took.toLongLong();
        } else if (target.startsWith("/client/call_api/uploader/upload.xml")) {
            last_chunk_end = at;
            chunk_ms << took.toLongLong();
        } else if (target.startsWith("/client/call_api/uploader/finalize.xml")) {
            finalize_end = at;
            finalize_ms = took.toLongLong();
        }
    }
    if (init_end < 0 || last_chunk_end < 0 || finalize_end < 0) {
        return phases;
    }
    std::sort(chunk_ms.begin(), chunk_ms.end());
    phases.ok = true;
    phases.prepare_s = double(init_end - start_ms) / 1e3;
    phases.chunks_s = double(last_chunk_end - init_end) / 1e3;
    phases.chunk_service_s = double(std::accumulate(chunk_ms.begin(), chunk_ms.end(), 0LL)) / 1e3;
    phases.chunk_median_ms = double(chunk_ms.at(chunk_ms.size() / 2));
    phases.finalize_s = double(finalize_ms) / 1e3;
    phases.rest_s = double(end_ms - finalize_end) / 1e3;
    return phases;
}

struct SendFigures {
    bool ok = false;
    QString error;
    double wall_s = 0;
    double cpu_s = 0;
    qint64 read_bytes = 0;
    int chunk_requests = 0;
    double service_cpu_s = 0;
    // From the start to the end of the preparation (chunk and file digests).
    double prep_wall_s = 0;
    double prep_cpu_s = 0;
    Phases phases;
};

// CLOCK_MONOTONIC in seconds, as `perf record -k CLOCK_MONOTONIC` stamps its samples.
double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

SendFigures send(const ServiceProcess& service, const QStringList& paths) {
    SendFigures figures;
    const double window_start = monotonicSeconds();
    const int chunks_before = E2eClient::chunkUploads(service);
    const double cpu_before = cpuSeconds();
    const double service_before = processCpuSeconds(service.pid());
    const qint64 read_before = readBytes();
    const qint64 start_ms = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer timer;
    timer.start();
    {
        MailTransferItem item(new MailContext("bench@example.org", "bench", ""));
        for (const QString& path : paths) {
            item.addFile(new File(path, ""));
        }
        QEventLoop loop;
        QObject::connect(item.getUploader(),
                         &tarnvale::core::api::uploading::ChunksFileUploader::metaComputed, &loop,
                         [&]() {
                             figures.prep_wall_s = double(timer.nsecsElapsed()) / 1e9;
                             figures.prep_cpu_s = cpuSeconds() - cpu_before;
                         });
        QObject::connect(&item, &tarnvale::ui::models::AbstractTransferItem::stateChanged, &loop,
                         [&]() {
                             if (item.isFinished() || item.hasError()) {
                                 loop.quit();
                             }
                         });
        item.start();
        loop.exec();
        figures.ok = item.isFinished();
        figures.error = item.getError();
    }
    figures.wall_s = double(timer.nsecsElapsed()) / 1e9;
    // For `perf report --time <start>,<end>` of a profile taken with -k CLOCK_MONOTONIC.
    std::printf("send window:   %.6f,%.6f\n", window_start, monotonicSeconds());
    const qint64 end_ms = QDateTime::currentMSecsSinceEpoch();
    figures.cpu_s = cpuSeconds() - cpu_before;
    figures.read_bytes = readBytes() - read_before;
    figures.service_cpu_s = processCpuSeconds(service.pid()) - service_before;
    // The access log is written as answers go out; the last line may trail a little.
    QTest::qWait(200);
    figures.chunk_requests = E2eClient::chunkUploads(service) - chunks_before;
    figures.phases = phasesFromLog(service.accessLog(), start_ms, end_ms);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 size = 1LL << 30;
    int small_files = 2000;
    int connection_type = 4;
    int parallel_chunks = 1;
    QString base_dir;
    QStringList service_args;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        const QString next = i + 1 < args.size() ? args.at(i + 1) : QString();
        if (a == "--size") {
            size = parseSize(next), ++i;
        } else if (a == "--small-files") {
            small_files = next.toInt(), ++i;
        } else if (a == "--connection-type") {
            connection_type = next.toInt(), ++i;
        } else if (a == "--dir") {
            base_dir = next, ++i;
        } else if (a == "--service-threads") {
            service_args << "--threads" << next, ++i;
        } else if (a == "--parallel-chunks") {
            parallel_chunks = next.toInt(), ++i;
        } else {
            std::fprintf(stderr,
                         "usage: bench_transfer [--size 1G] [--small-files 2000] "
                         "[--connection-type 0-4] [--dir DIR] [--service-threads N] "
                         "[--parallel-chunks N]\n");
            return 2;
        }
    }

    QTemporaryDir dir(base_dir.isEmpty() ? QDir::tempPath() + "/bench_transfer-XXXXXX"
                                         : base_dir + "/bench_transfer-XXXXXX");
    ServiceProcess service;
    if (!dir.isValid() || !service.start(service_args)) {
        std::fprintf(stderr, "can't start: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    // The demo plan caps files per transfer; the benchmark's account may send anything.
    service.runAdmin({"plan", "add", "Bench", "--storage", "1099511627776", "--max-files",
                      "1000000", "--max-bytes", "1099511627776"});
    service.runAdmin({"plan", "assign", ServiceProcess::demoEmail(), "Bench"});
    QString why;
    if (!E2eClient::connectTo(service, &why)) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(why));
        return 1;
    }
    Singleton<Configuration>::getInstance()->setConnectionType(connection_type);
    Singleton<Configuration>::getInstance()->overrideParallelChunks(parallel_chunks);
    const qint64 chunk = Configuration::chunkSizeForConnectionType(connection_type);

    const QString big = dir.filePath("big.bin");
    std::printf("writing %lld bytes to %s\n", static_cast<long long>(size), qPrintable(big));
    std::fflush(stdout);
    if (!E2eClient::writeFile(big, size, 42)) {
        std::fprintf(stderr, "can't write %s\n", qPrintable(big));
        return 1;
    }

    // md5sum on the same file, page cache as warm as for the send.
    QProcess md5sum;
    QElapsedTimer md5_timer;
    const double md5_cpu_before = childCpuSeconds();
    md5_timer.start();
    md5sum.start("md5sum", {big});
    md5sum.waitForFinished(-1);
    const double md5_wall = double(md5_timer.nsecsElapsed()) / 1e9;
    const double md5_cpu = childCpuSeconds() - md5_cpu_before;
    std::printf("md5sum:        wall %.2f s  CPU %.2f s  (%s)\n", md5_wall, md5_cpu,
                md5sum.readAllStandardOutput().left(32).constData());

    const SendFigures large = send(service, {big});
    if (!large.ok) {
        std::fprintf(stderr, "send failed: %s\n", qPrintable(large.error));
        return 1;
    }
    const double ratio = large.wall_s / md5_wall;
    std::printf(
        "send 1 file:   wall %.2f s  ratio %.2f  client CPU %.2f s  service CPU %.2f s"
        "  read %.2f x file  chunk requests %d (chunk %lld bytes)\n",
        large.wall_s, ratio, large.cpu_s, large.service_cpu_s,
        double(large.read_bytes) / double(size), large.chunk_requests,
        static_cast<long long>(chunk));
    if (large.phases.ok) {
        const Phases& p = large.phases;
        std::printf(
            "phases:        prepare %.2f s  chunks %.2f s (service %.2f s, median %.0f ms per "
            "chunk)  finalize %.2f s  send and dispose %.2f s\n",
            p.prepare_s, p.chunks_s, p.chunk_service_s, p.chunk_median_ms, p.finalize_s, p.rest_s);
    }
    const double prep_ratio = large.prep_cpu_s / md5_cpu;
    const double cpu_ratio = large.cpu_s / md5_cpu;
    const double prep_wall_ratio = large.prep_wall_s / md5_wall;
    std::printf(
        "client:        preparation wall %.2f s CPU %.2f s  whole send CPU %.2f s"
        "  (%.2f CPU s per GiB)\n",
        large.prep_wall_s, large.prep_cpu_s, large.cpu_s,
        large.cpu_s * double(1LL << 30) / double(size));
    std::printf(
        "ratios:        prep_ratio %.2f (goal <= 1.1)  cpu_ratio %.2f (goal <= 1.5)"
        "  prep_wall_ratio %.2f (goal <= 1.0)\n",
        prep_ratio, cpu_ratio, prep_wall_ratio);
    const double rss_after_large = peakRssMib();
    std::printf("client peak RSS after the large file: %.1f MiB (goal <= %.1f MiB)\n",
                rss_after_large, 64.0 + 2.0 * double(chunk) / (1 << 20));
    std::fflush(stdout);
    QFile::remove(big);

    if (small_files > 0) {
        QStringList paths;
        for (int i = 0; i < small_files; ++i) {
            const QString path = dir.filePath(QString("small-%1.bin").arg(i, 5, 10, QChar('0')));
            E2eClient::writeFile(path, 4096, quint32(i + 1000));
            paths << path;
        }
        const SendFigures small = send(service, paths);
        if (!small.ok) {
            std::fprintf(stderr, "send of small files failed: %s\n", qPrintable(small.error));
            return 1;
        }
        std::printf(
            "send %d x 4 KiB: wall %.2f s  client CPU %.2f s  service CPU %.2f s"
            "  chunk requests %d\n",
            small_files, small.wall_s, small.cpu_s, small.service_cpu_s, small.chunk_requests);
    }
    std::printf("client peak RSS: %.1f MiB\n", peakRssMib());
    if (qEnvironmentVariableIsSet("BENCH_TRANSFER_ACCESS_LOG")) {
        std::fwrite(service.accessLog().constData(), 1, size_t(service.accessLog().size()), stderr);
    }
    std::printf("RESULT transfer wall_ratio=%.2f rss_mib=%.1f\n", ratio, rss_after_large);
    std::printf("RESULT client prep_ratio=%.2f cpu_ratio=%.2f prep_wall_ratio=%.2f rss_mib=%.1f\n",
                prep_ratio, cpu_ratio, prep_wall_ratio, rss_after_large);
    return 0;
}

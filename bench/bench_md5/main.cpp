// Digest throughput on a 1 GiB file: qtMD5ForFile against `openssl md5`, plus
// the uploader's ways of digesting chunks. Prints one line per figure; the last
// line is "RESULT md5 ratio=<ours / openssl>".
//
//   bench_md5 [size in MiB, default 1024]
//
// The file is created in a temporary folder (TMPDIR) and removed afterwards.
// Every figure is the best of a few rounds over the file in the page cache;
// qtMD5ForFile and openssl alternate round by round.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

#include "Md5Hasher.h"
#include "qtmd5.h"

using namespace tarnvale::md5;

namespace {

constexpr int kRounds = 3;
constexpr int kHeadToHeadRounds = 5;

// CPU seconds (user + system) of this process, or of its waited-for children.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool createFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator gen(1234);
    gen.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    for (qint64 written = 0; written < size;) {
        // Vary every block a little so no two are the same.
        block[0] = char(written >> 20);
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n) return false;
        written += n;
    }
    return file.flush();
}

struct Timing {
    double wall = 1e30;  // best wall-clock seconds
    double cpu = 1e30;   // best CPU seconds of this process
};

// Best times of `rounds` runs; `digest` gets the last result.
Timing bestSeconds(const std::function<QString()>& run, QString* digest) {
    Timing best;
    for (int i = 0; i < kRounds; ++i) {
        const double cpu = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer timer;
        timer.start();
        *digest = run();
        best.wall = qMin(best.wall, timer.nsecsElapsed() / 1e9);
        best.cpu = qMin(best.cpu, cpuSeconds(RUSAGE_SELF) - cpu);
    }
    return best;
}

QString opensslMd5(const QString& path) {
    QProcess p;
    p.start("openssl", {"md5", "-r", path});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QString();
    return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0).trimmed();
}

// The uploader's preparation as described: read one chunk at a time, digest it.
QString chunkDigests(const QString& path, qint64 chunk_size) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QString last;
    for (;;) {
        const QByteArray bytes = file.read(chunk_size);
        if (bytes.isEmpty()) break;
        last = qtMD5(bytes);
    }
    return last;
}

void report(const char* what, double seconds, qint64 size) {
    std::printf("%-44s %8.1f MB/s  (%.3f s)\n", what, size / seconds / 1e6, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 mib = 1024;
    if (argc > 1) mib = QByteArray(argv[1]).toLongLong();
    if (mib <= 0) {
        std::fprintf(stderr, "usage: bench_md5 [size in MiB]\n");
        return 2;
    }
    const qint64 size = mib << 20;

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_md5: cannot create a temporary folder\n");
        return 1;
    }
    const QString path = dir.filePath("bench.bin");
    std::printf("file: %s, %lld MiB\n", qPrintable(path), mib);
    std::fflush(stdout);
    if (!createFile(path, size)) {
        std::fprintf(stderr, "bench_md5: cannot write %s\n", qPrintable(path));
        return 1;
    }
    const long rss_before = peakRssKiB();

    // Warm the page cache so both sides read from memory.
    QString warm;
    bestSeconds([&] { return opensslMd5(path); }, &warm);

    // Head to head: the two alternate, so a busy machine slows both alike.
    QString ours, theirs, chunked, one_pass;
    double t_ours = 1e30, t_openssl = 1e30, cpu_ours = 1e30, cpu_openssl = 1e30;
    for (int i = 0; i < kHeadToHeadRounds; ++i) {
        QElapsedTimer timer;
        double cpu = cpuSeconds(RUSAGE_SELF);
        timer.start();
        ours = qtMD5ForFile(path);
        t_ours = qMin(t_ours, timer.nsecsElapsed() / 1e9);
        cpu_ours = qMin(cpu_ours, cpuSeconds(RUSAGE_SELF) - cpu);

        cpu = cpuSeconds(RUSAGE_CHILDREN);
        timer.restart();
        theirs = opensslMd5(path);
        t_openssl = qMin(t_openssl, timer.nsecsElapsed() / 1e9);
        cpu_openssl = qMin(cpu_openssl, cpuSeconds(RUSAGE_CHILDREN) - cpu);
    }
    if (theirs.isEmpty()) {
        std::fprintf(stderr, "bench_md5: `openssl md5` did not run\n");
        return 1;
    }
    if (ours != theirs) {
        std::fprintf(stderr, "bench_md5: digests differ: ours %s, openssl %s\n", qPrintable(ours),
                     qPrintable(theirs));
        return 1;
    }
    const long rss_after_file = peakRssKiB();

    const Timing t_chunks_1 = bestSeconds([&] { return chunkDigests(path, 1 << 20); }, &chunked);
    const Timing t_chunks_10 = bestSeconds([&] { return chunkDigests(path, 10 << 20); }, &chunked);
    FileDigests digests;
    const Timing t_one_pass = bestSeconds(
        [&] {
            digests = qtMD5ForFileChunks(path, 1 << 20);
            return digests.file_md5;
        },
        &one_pass);
    if (one_pass != theirs) {
        std::fprintf(stderr, "bench_md5: one-pass file digest differs\n");
        return 1;
    }

    std::printf("digest %s (both agree)\n", qPrintable(ours));
    report("qtMD5ForFile", t_ours, size);
    report("  per CPU second", cpu_ours, size);
    report("openssl md5", t_openssl, size);
    report("  per CPU second", cpu_openssl, size);
    report("chunk digests, 1 MiB chunks (qtMD5)", t_chunks_1.wall, size);
    report("  per CPU second", t_chunks_1.cpu, size);
    report("chunk digests, 10 MiB chunks (qtMD5)", t_chunks_10.wall, size);
    report("  per CPU second", t_chunks_10.cpu, size);
    report("file + 1 MiB chunk digests in one pass", t_one_pass.wall, size);
    report("  per CPU second", t_one_pass.cpu, size);
    std::printf("peak RSS: %ld KiB after writing, %ld KiB after qtMD5ForFile (file %lld KiB)\n",
                rss_before, rss_after_file, size >> 10);
    std::printf("ratio per CPU second: %.3f\n", cpu_openssl / cpu_ours);
    std::printf("RESULT md5 ratio=%.3f\n", t_openssl / t_ours);
    return 0;
}

// Packs one mixed folder (about 200 MB of source-like text and incompressible
// .jpg files) with the project's archive writer and with Info-ZIP zip using the
// same store/deflate policy, and prints times and sizes. The last line is
//   RESULT zip time_ratio=<ours/zip> size_ratio=<ours/zip>
//
// Usage: bench_zip [rounds] [megabytes]
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>

#include "zip/Zip.h"

using tarnvale::zip::Zip;

namespace {

// Extensions the writer stores without compression; zip gets the same list.
const char* const STORED_SUFFIXES =
    ".png:.jpg:.jpeg:.mp3:.ogg:.ogm:.avi:.mov:.rm:.ra:.zip:.rar:.bz2:.gz:.7z:.z:.jar";

// Sums the user and system CPU time of who (RUSAGE_SELF for this process, RUSAGE_CHILDREN for
// children) in seconds. Callers only take differences, so only the change across a run matters.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Source-like text: indented lines of identifiers, keywords, numbers and
// punctuation, with the repetition real code has.
QByteArray sourceText(std::mt19937& rng, qint64 size) {
    // The list mixes keywords, identifiers and operators so tokens repeat the way they do in code.
    // Their order does not matter, because pick draws uniformly over all entries.
    static const char* const words[] = {
        "int",    "return",  "if",       "else",        "for",      "while",    "const",
        "auto",   "void",    "QString",  "std::vector", "size_t",   "nullptr",  "true",
        "false",  "class",   "struct",   "public:",     "private:", "template", "namespace",
        "static", "virtual", "override", "emit",        "buffer",   "length",   "offset",
        "header", "entry",   "value",    "count",       "index",    "result",   "error",
        "data",   "file",    "name",     "path",        "device",   "stream",   "archive",
        "=",      "==",      "+",        "->",          "::",       "(",        ")",
        "{",      "}",       "&&",       "||",          "<",        ">",        "0",
        "1",      "//",      "/*",       "*/",          "#include", "#define",  "qint64"};
    const int wordCount = int(sizeof(words) / sizeof(words[0]));
    std::uniform_int_distribution<int> pick(0, wordCount - 1);
    std::uniform_int_distribution<int> indent(0, 4);
    std::uniform_int_distribution<int> length(1, 12);
    std::uniform_int_distribution<int> number(0, 9999);
    std::uniform_int_distribution<int> percent(0, 99);

    QByteArray out;
    out.reserve(size + 256);
    // Each pass writes one line: an indent of 0 to 16 spaces and 1 to 12 words. The loop
    // overshoots by at most one line, which always fits in the 256 spare bytes reserved above, and
    // truncate then cuts the text to exactly size.
    while (out.size() < size) {
        out.append(QByteArray(indent(rng) * 4, ' '));
        const int n = length(rng);
        for (int i = 0; i < n; ++i) {
            if (i) out.append(' ');
            out.append(words[pick(rng)]);
            // About 20 % of words get "_" and a number below 100, about 5 % get a bare number from
            // 0 to 9999, and the rest stay plain, so the text compresses like code rather than
            // like a word list.
            const int p = percent(rng);
            if (p < 20) {
                out.append('_');
                out.append(QByteArray::number(number(rng) % 100));
            } else if (p < 25) {
                out.append(QByteArray::number(number(rng)));
            }
        }
        // Roughly 70 % of lines end in ";\n", the rest in a bare newline.
        out.append(percent(rng) < 70 ? ";\n" : "\n");
    }
    out.truncate(size);
    return out;
}

// Fills size bytes from the generator so deflate cannot shrink them, as with real photos. Each
// draw gives 32 bits, used four bytes at a time, and the last size % 4 bytes take one draw each;
// for example, size 10 takes two words and two single draws.
QByteArray randomBytes(std::mt19937& rng, qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    qint64 i = 0;
    for (; i + 4 <= size; i += 4) {
        const quint32 v = rng();
        memcpy(p + i, &v, 4);
    }
    for (; i < size; ++i) p[i] = static_cast<unsigned char>(rng());
    return out;
}

// Creates any missing parent folders first. Fails when the file cannot be opened or when fewer
// bytes than data holds were written.
bool writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// What makeTree wrote: the file count and the bytes of each kind. A zero count tells main that
// writing failed.
struct Tree {
    int files = 0;
    qint64 textBytes = 0;
    qint64 jpgBytes = 0;
};

// About 60 % text in many small and medium files, 40 % photos.
Tree makeTree(const QString& root, qint64 totalBytes) {
    // A fixed seed makes every run build the same tree, so results from separate runs are measured
    // on the same input.
    std::mt19937 rng(20261212);
    Tree tree;
    // The default 200 MiB gives about 120 MiB of text and 80 MiB of .jpg files. Each loop stops
    // after the file that reaches its target, so each kind overshoots by less than one file.
    const qint64 textTarget = totalBytes * 6 / 10;
    const qint64 jpgTarget = totalBytes - textTarget;
    std::uniform_int_distribution<int> textSize(2 * 1024, 160 * 1024);
    std::uniform_int_distribution<int> jpgSize(300 * 1024, 4 * 1024 * 1024);
    std::uniform_int_distribution<int> folder(0, 39);

    while (tree.textBytes < textTarget) {
        // Every 50th file (numbers 0, 50, 100, …) is a 2 MiB text file and the others are 2 to 160
        // KiB, which puts some medium files among many small ones.
        const int size = tree.files % 50 == 0 ? 2 * 1024 * 1024 : textSize(rng);
        const int f = folder(rng);
        // The 40 folder numbers spread over 8 module folders, and the running file count in every
        // name keeps names unique across folders.
        const QString path = QString("%1/src/module%2/part%3/file%4.cpp")
                                 .arg(root)
                                 .arg(f % 8)
                                 .arg(f)
                                 .arg(tree.files);
        // On the first failed write an empty Tree is returned, so main sees zero files.
        if (!writeFile(path, sourceText(rng, size))) return {};
        tree.textBytes += size;
        ++tree.files;
    }
    while (tree.jpgBytes < jpgTarget) {
        const int size = jpgSize(rng);
        const QString path =
            QString("%1/photos/album%2/IMG_%3.jpg").arg(root).arg(folder(rng) % 5).arg(tree.files);
        if (!writeFile(path, randomBytes(rng, size))) return {};
        tree.jpgBytes += size;
        ++tree.files;
    }
    return tree;
}

struct Run {
    double wall = 0;
    double cpu = 0;
    qint64 size = 0;
    bool ok = false;
};

// Times the project's writer inside this process, both wall clock and own CPU. closeArchive runs
// even when creating or adding failed, and the run counts as ok only if every step returned Ok.
Run packOurs(const QString& folder, const QString& archive) {
    // Removing the archive left by an earlier round makes the size read at the end belong to this
    // run.
    QFile::remove(archive);
    Run run;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer timer;
    timer.start();
    Zip zip;
    Zip::ErrorCode ec = zip.createArchive(archive, true);
    if (ec == Zip::Ok) ec = zip.addDirectory(folder, Zip::RelativePaths, Zip::AutoFull);
    const Zip::ErrorCode closed = zip.closeArchive();
    run.wall = double(timer.nsecsElapsed()) / 1e9;
    run.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    run.ok = ec == Zip::Ok && closed == Zip::Ok;
    run.size = QFileInfo(archive).size();
    return run;
}

// Runs Info-ZIP as a child process from the folder's parent, so stored names start with the
// folder's own name. -9 asks for the strongest deflate and -n gives the suffixes to store
// uncompressed.
Run packInfoZip(const QString& folder, const QString& archive) {
    QFile::remove(archive);
    Run run;
    QProcess zip;
    zip.setWorkingDirectory(QFileInfo(folder).absolutePath());
    zip.setProcessChannelMode(QProcess::ForwardedChannels);
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, so the difference
    // taken after waitForFinished is this zip run's CPU time.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    zip.start("zip",
              {"-r", "-q", "-9", "-n", STORED_SUFFIXES, archive, QFileInfo(folder).fileName()});
    zip.waitForFinished(-1);
    run.wall = double(timer.nsecsElapsed()) / 1e9;
    run.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    run.ok = zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
    run.size = QFileInfo(archive).size();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi turns a non-number into 0 and max lifts it to 1. Without arguments, the benchmark runs
    // 2 rounds on 200 MiB.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    const qint64 megabytes = argc > 2 ? std::max(1, atoi(argv[2])) : 200;

    QTemporaryDir work(QDir::temp().absoluteFilePath("bench_zip-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const QString folder = work.filePath("tree");
    QElapsedTimer timer;
    timer.start();
    // megabytes is qint64, so the product is computed in 64 bits; for example, 4096 MB does not
    // overflow int.
    const Tree tree = makeTree(folder, megabytes * 1024 * 1024);
    if (tree.files == 0) {
        std::fprintf(stderr, "cannot write the test tree\n");
        return 1;
    }
    std::printf("tree: %d files, %.1f MB text, %.1f MB jpg (made in %.1f s) in %s\n", tree.files,
                tree.textBytes / 1048576.0, tree.jpgBytes / 1048576.0, timer.elapsed() / 1000.0,
                qPrintable(folder));

    // The wall and CPU minima start at 1e30 so the first round's figures always replace them. size
    // keeps only the latest round's value.
    Run bestOurs, bestZip;
    bestOurs.wall = bestZip.wall = 1e30;
    bestOurs.cpu = bestZip.cpu = 1e30;
    for (int round = 1; round <= rounds; ++round) {
        // Alternate the order so neither side always runs on a warmer cache.
        const bool oursFirst = round % 2 == 1;
        Run ours, info;
        // Odd rounds pack with the writer first and even rounds with zip first. Any failure ends
        // the benchmark with exit status 1.
        if (oursFirst) ours = packOurs(folder, work.filePath("ours.zip"));
        info = packInfoZip(folder, work.filePath("infozip.zip"));
        if (!oursFirst) ours = packOurs(folder, work.filePath("ours.zip"));
        if (!ours.ok || !info.ok) {
            std::fprintf(stderr, "packing failed (ours %d, zip %d)\n", ours.ok, info.ok);
            return 1;
        }
        std::printf(
            "round %d: ours %.2f s (cpu %.2f s) %lld bytes | zip %.2f s (cpu %.2f s) %lld bytes\n",
            round, ours.wall, ours.cpu, static_cast<long long>(ours.size), info.wall, info.cpu,
            static_cast<long long>(info.size));
        // Flushing makes each round's line appear at once, even when stdout is a pipe and would
        // otherwise be buffered.
        std::fflush(stdout);
        bestOurs.wall = std::min(bestOurs.wall, ours.wall);
        bestOurs.cpu = std::min(bestOurs.cpu, ours.cpu);
        bestOurs.size = ours.size;
        bestZip.wall = std::min(bestZip.wall, info.wall);
        bestZip.cpu = std::min(bestZip.cpu, info.cpu);
        bestZip.size = info.size;
    }

    // cpu_ratio, like time_ratio below, is ours over zip, so a value below 1 means the writer
    // needed less; for example, 3.0 s against 4.0 s prints 0.750.
    std::printf("best of %d: ours %.2f s (cpu %.2f s), zip %.2f s (cpu %.2f s); cpu_ratio=%.3f\n",
                rounds, bestOurs.wall, bestOurs.cpu, bestZip.wall, bestZip.cpu,
                bestOurs.cpu / bestZip.cpu);
    std::printf("sizes: ours %lld bytes, zip %lld bytes\n", static_cast<long long>(bestOurs.size),
                static_cast<long long>(bestZip.size));
    // size_ratio compares the archives from the last round.
    std::printf("RESULT zip time_ratio=%.3f size_ratio=%.4f\n", bestOurs.wall / bestZip.wall,
                double(bestOurs.size) / double(bestZip.size));
    return 0;
}

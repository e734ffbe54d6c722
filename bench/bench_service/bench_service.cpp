// The reference service under load, measured from outside.
//
//   bench_service [--size-mib N] [--clients N] [--slow N] [--slow-seconds S]
//   bench_service --cluster [--size-mib N] [--clients N]
//
// It starts the built service on a fresh data directory (certificate made by scripts/make-cert)
// and runs two phases:
//   1. --clients (8) load clients each send one file of --size-mib (1024) MiB through the chunk
//      protocol in 10 MiB chunks: sign-in, init with every chunk's MD5, the chunks, finalize.
//      A further client calls get_user.xml every 50 ms on its kept-open connection.
//   2. --slow (500) connections finish their TLS handshake and then send their request header
//      a line at a time, never ending it, for --slow-seconds (20) while the same small calls
//      run.
// Then, with the machine idle, requests on fresh connections are timed from the first request
// byte to the last answer byte (the handshake excluded).
//
// Printed: p50/p99/max of the small calls per phase, total GiB/s of phase 1, the service's CPU
// seconds per GiB received divided by md5sum's CPU seconds for 1 GiB, the service's peak RSS
// (VmHWM), and the first answer's time. The last line:
//
//   RESULT service p99_ms=<phase 1> slow_p99_ms=<phase 2> first_answer_ms=<median>
//          cpu_ratio=<ratio> rss_mib=<peak>       (on one line)
//
// With --cluster, phase 1 runs twice in the same run: against one instance over SQLite, then
// through HAProxy against two instances over PostgreSQL and one storage directory, started by
// scripts/run-cluster (the load clients' connections spread over the instances). cpu_ratio
// counts both instances' CPU (PostgreSQL's and HAProxy's are printed apart). The last line:
//
//   RESULT cluster p99_ms=<phase 1> cpu_ratio=<ratio> throughput_ratio=<cluster / single>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "ClusterRun.h"
#include "ServiceProcess.h"

using tarnvale::testing::ApiClient;
using tarnvale::testing::ClusterRun;
using tarnvale::testing::ServiceProcess;

namespace {

constexpr qint64 CHUNK = 10 * 1024 * 1024;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

QByteArray pattern(qint64 size) {
    QByteArray out(static_cast<int>(size), Qt::Uninitialized);
    uint32_t x = 0x9e3779b9u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[static_cast<int>(i)] = static_cast<char>(x);
    }
    return out;
}

QString md5Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The file every client sends: `size` bytes, the 10 MiB pattern over and over.
struct BenchFile {
    qint64 size = 0;
    QByteArray chunk;  // one full chunk
    QString md5;

    qint64 chunkCount() const { return (size + CHUNK - 1) / CHUNK; }
    qint64 chunkSize(qint64 c) const { return std::min(CHUNK, size - c * CHUNK); }

    QMap<QString, QString> initFields() const {
        QMap<QString, QString> f;
        f["files[0][name]"] = "bench.bin";
        f["files[0][size]"] = QString::number(size);
        f["files[0][md5]"] = md5;
        const QString full_md5 = md5Hex(chunk);
        for (qint64 c = 0; c < chunkCount(); ++c) {
            const qint64 n = chunkSize(c);
            f[QStringLiteral("files[0][chunks][%1][size]").arg(c)] = QString::number(n);
            f[QStringLiteral("files[0][chunks][%1][md5]").arg(c)] =
                n == CHUNK ? full_md5 : md5Hex(chunk.left(static_cast<int>(n)));
        }
        f["total_size"] = QString::number(size);
        f["number_of_files"] = "1";
        f["max_chunk_size"] = QString::number(CHUNK);
        return f;
    }
};

BenchFile makeFile(qint64 size) {
    BenchFile f;
    f.size = size;
    f.chunk = pattern(CHUNK);
    QCryptographicHash whole(QCryptographicHash::Md5);
    for (qint64 c = 0; c < f.chunkCount(); ++c)
        whole.addData(QByteArrayView(f.chunk.constData(), f.chunkSize(c)));
    f.md5 = QString::fromLatin1(whole.result().toHex());
    return f;
}

// Where the load goes: a service's base URL and the certificate it presents.
struct Endpoint {
    QString url;
    QSslCertificate certificate;
};

Endpoint endpointOf(const ServiceProcess& service) {
    return {service.baseUrl(), service.certificate()};
}

// CPU seconds (user + system) of a process, from /proc.
double cpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // after the command: state is field 3, utime 14 and stime 15 (1-based over the whole line)
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double statusMib(qint64 pid, const char* key) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// md5sum's own CPU seconds for 1 GiB fed through a pipe.
double md5sumCpuPerGib() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execlp("md5sum", "md5sum", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    const QByteArray block = pattern(CHUNK);
    for (qint64 sent = 0; sent < static_cast<qint64>(GIB); sent += block.size()) {
        for (qint64 off = 0; off < block.size();) {
            const ssize_t n = ::write(fds[1], block.constData() + off, block.size() - off);
            if (n <= 0) break;
            off += n;
        }
    }
    close(fds[1]);
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

Percentiles percentiles(std::vector<double> v) {
    Percentiles p;
    p.count = v.size();
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = v.back();
    return p;
}

// Calls get_user.xml every 50 ms on one kept-open connection until told to stop.
class SmallCaller {
public:
    explicit SmallCaller(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    void start() {
        stop_ = false;
        thread_ = std::thread([this] {
            ApiClient client(endpoint_.url, endpoint_.certificate);
            if (!client.loginDemo()) {
                failures_++;
                return;
            }
            while (!stop_) {
                QElapsedTimer t;
                t.start();
                const auto reply = client.get("/client/call_api/common/get_user.xml");
                const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (reply.ok()) {
                        latencies_.push_back(ms);
                    } else {
                        failures_++;
                    }
                }
                const qint64 rest = 50 - static_cast<qint64>(ms);
                if (rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
            }
        });
    }

    std::vector<double> stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> out;
        out.swap(latencies_);
        return out;
    }
    int failures() const { return failures_; }

private:
    const Endpoint endpoint_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> latencies_;
    std::atomic<int> failures_{0};
};

// One load client: the whole chunk protocol for one file. True when finalize said yes.
bool sendFile(const Endpoint& endpoint, const BenchFile& file, QString* error) {
    ApiClient client(endpoint.url, endpoint.certificate);
    if (!client.loginDemo()) {
        *error = "sign-in failed";
        return false;
    }
    const auto init = client.postForm("/client/call_api/uploader/init.xml", file.initFields());
    if (!init.ok()) {
        *error = "init: " + QString::fromUtf8(init.body.left(300));
        return false;
    }
    const QString id = init.text("data");
    for (qint64 c = 0; c < file.chunkCount(); ++c) {
        const QByteArray bytes = file.chunkSize(c) == CHUNK
                                     ? file.chunk
                                     : file.chunk.left(static_cast<int>(file.chunkSize(c)));
        const auto reply = client.uploadChunk(id, 0, static_cast<int>(c), bytes);
        if (!reply.ok()) {
            *error = QStringLiteral("chunk %1: ").arg(c) + QString::fromUtf8(reply.body.left(300));
            return false;
        }
    }
    const auto fin = client.postForm("/client/call_api/uploader/finalize.xml", {{"upload_id", id}});
    if (!fin.ok()) {
        *error = "finalize: " + QString::fromUtf8(fin.body.left(300));
        return false;
    }
    // the data directory would otherwise hold every file
    client.postForm("/client/call_api/uploader/dispose.xml", {{"upload_id", id}});
    return true;
}

QSslConfiguration trusting(const ServiceProcess& service) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({service.certificate()});
    return tls;
}

// Milliseconds from the first request byte to the last answer byte on a fresh connection, or
// -1 when it failed.
double freshRequestMs(const ServiceProcess& service, const QByteArray& cookie) {
    QSslSocket socket;
    socket.setSslConfiguration(trusting(service));
    socket.connectToHostEncrypted("127.0.0.1", service.port());
    if (!socket.waitForEncrypted(10000)) return -1;
    const QByteArray request = "GET /client/call_api/common/get_version.xml HTTP/1.1\r\nHost: " +
                               service.domain().toLatin1() + "\r\nCookie: " + cookie +
                               "\r\nAccept: xml\r\n\r\n";
    QElapsedTimer t;
    t.start();
    socket.write(request);
    QByteArray answer;
    qint64 expected = -1;
    while (t.elapsed() < 10000) {
        if (!socket.waitForReadyRead(10000)) return -1;
        answer += socket.readAll();
        const int end = answer.indexOf("\r\n\r\n");
        if (end < 0) continue;
        if (expected < 0) {
            const int at = answer.toLower().indexOf("content-length:");
            if (at < 0 || at > end) return -1;
            expected =
                end + 4 +
                answer.mid(at + 15, answer.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        }
        if (answer.size() >= expected) {
            const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
            socket.disconnectFromHost();
            return ms;
        }
    }
    return -1;
}

// Connections that finish their handshake and then send their header a line at a time.
class SlowHeaders {
public:
    SlowHeaders(const ServiceProcess& service, int count) {
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QSslSocket>();
            socket->setSslConfiguration(trusting(service));
            QSslSocket* s = socket.get();
            QObject::connect(s, &QSslSocket::encrypted, [this, s] {
                ++encrypted_;
                s->write(
                    "GET /client/call_api/common/get_user.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            });
            s->connectToHostEncrypted("127.0.0.1", service.port());
            sockets_.push_back(std::move(socket));
        }
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            for (auto& s : sockets_) {
                if (s->isEncrypted()) s->write("X-Slow: 1\r\n");
            }
        });
        tick_.start(5000);
    }
    int encrypted() const { return encrypted_; }
    int open() const {
        int n = 0;
        for (const auto& s : sockets_) n += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return n;
    }
    void close() {
        tick_.stop();
        for (auto& s : sockets_) s->abort();
        sockets_.clear();
    }

private:
    std::vector<std::unique_ptr<QSslSocket>> sockets_;
    QTimer tick_;
    int encrypted_ = 0;
};

void runEventLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void printPhase(const char* name, const Percentiles& p, int failures) {
    std::printf("%s: get_user.xml calls=%zu failed=%d p50=%.1f ms p99=%.1f ms max=%.1f ms\n", name,
                p.count, failures, p.p50, p.p99, p.max);
}

struct LoadFigures {
    Percentiles small;
    int failures = 0;
    double gib = 0;
    double seconds = 0;
    double cpu = 0;  // the service processes' CPU seconds
    int files = 0;   // uploads that went through
    bool complete = false;

    double throughput() const { return seconds > 0 ? gib / seconds : 0; }
};

// Phase 1 against an endpoint: `clients` uploads of `file` while the small calls run; the CPU
// is that of the processes `pids`.
LoadFigures runLoad(const Endpoint& endpoint, const QList<qint64>& pids, const BenchFile& file,
                    int clients) {
    auto cpuOf = [&pids]() {
        double total = 0;
        for (const qint64 pid : pids) total += cpuSeconds(pid);
        return total;
    };
    SmallCaller caller(endpoint);
    caller.start();
    const double cpu_before = cpuOf();
    QElapsedTimer wall;
    wall.start();
    std::atomic<int> sent{0};
    std::vector<std::thread> loaders;
    std::mutex error_mutex;
    QStringList errors;
    for (int i = 0; i < clients; ++i) {
        loaders.emplace_back([&] {
            QString error;
            if (sendFile(endpoint, file, &error)) {
                ++sent;
            } else {
                std::lock_guard<std::mutex> lock(error_mutex);
                errors << error;
            }
        });
    }
    for (auto& t : loaders) t.join();
    LoadFigures f;
    f.seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    f.cpu = cpuOf() - cpu_before;
    f.small = percentiles(caller.stop());
    f.failures = caller.failures();
    for (const auto& e : errors) std::printf("load client failed: %s\n", qPrintable(e));
    f.files = sent;
    f.gib = static_cast<double>(sent) * static_cast<double>(file.size) / GIB;
    f.complete = sent == clients;
    return f;
}

void printLoad(const char* name, const LoadFigures& f, double md5sum_cpu) {
    printPhase(name, f.small, f.failures);
    const double cpu_per_gib = f.gib > 0 ? f.cpu / f.gib : 0;
    std::printf(
        "%s: %.2f GiB in %.1f s = %.3f GiB/s; service CPU %.1f s = %.2f s per GiB; ratio to "
        "md5sum %.2f\n",
        name, f.gib, f.seconds, f.throughput(), f.cpu, cpu_per_gib,
        md5sum_cpu > 0 ? cpu_per_gib / md5sum_cpu : 0);
    std::fflush(stdout);
}

// Processes whose command line names a file under dir (PostgreSQL's, HAProxy's).
QList<qint64> processesUnder(const QString& dir, const QString& name) {
    QList<qint64> out;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        QFile comm("/proc/" + entry + "/comm");
        if (!cmdline.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = cmdline.readAll();
        if (comm.readAll().trimmed().startsWith(name.toUtf8()) && line.contains(dir.toUtf8()))
            out << pid;
    }
    return out;
}

int runClusterComparison(const BenchFile& file, int clients, double md5sum_cpu) {
    ServiceProcess single;
    if (!single.start()) {
        std::fprintf(stderr, "bench_service: the service did not start: %s\n",
                     qPrintable(single.errorString()));
        return 1;
    }
    std::printf("one instance over SQLite (pid %lld): %d clients x %.0f MiB\n",
                static_cast<long long>(single.pid()), clients, double(file.size) / 1048576.0);
    std::fflush(stdout);
    const LoadFigures one = runLoad(endpointOf(single), {single.pid()}, file, clients);
    printLoad("single", one, md5sum_cpu);
    single.stop();

    ClusterRun cluster;
    QString why;
    if (!cluster.start(2, &why)) {
        std::fprintf(stderr, "bench_service: %s\n", qPrintable(why));
        return 1;
    }
    const QList<qint64> pids = cluster.instancePids();
    const Endpoint through{"https://" + cluster.domain(), cluster.certificate()};
    const QString dir = cluster.directory();
    const QList<qint64> others = processesUnder(dir, "postgres") + processesUnder(dir, "haproxy");
    auto othersCpu = [&others]() {
        double total = 0;
        for (const qint64 pid : others) total += std::max(0.0, cpuSeconds(pid));
        return total;
    };
    std::printf("two instances over PostgreSQL behind HAProxy (pids %s)\n",
                qPrintable(cluster.value("TARNVALE_INSTANCE_PIDS")));
    std::fflush(stdout);
    const double others_before = othersCpu();
    const LoadFigures two = runLoad(through, pids, file, clients);
    const double others_used = othersCpu() - others_before;
    printLoad("cluster", two, md5sum_cpu);
    std::printf(
        "cluster: PostgreSQL and HAProxy CPU %.1f s (PostgreSQL backends that ended "
        "are not counted)\n",
        others_used);
    cluster.stop();

    const double ratio = one.throughput() > 0 ? two.throughput() / one.throughput() : 0;
    const double cpu_per_gib = two.gib > 0 ? two.cpu / two.gib : 0;
    std::printf("throughput: cluster %.3f GiB/s, one instance %.3f GiB/s, ratio %.2f\n",
                two.throughput(), one.throughput(), ratio);
    std::printf("RESULT cluster p99_ms=%.1f cpu_ratio=%.2f throughput_ratio=%.2f\n", two.small.p99,
                md5sum_cpu > 0 ? cpu_per_gib / md5sum_cpu : 0, ratio);
    return one.complete && two.complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 size_mib = 1024;
    int clients = 8;
    int slow = 500;
    int slow_seconds = 20;
    bool cluster = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--size-mib" && has_value) {
            size_mib = args[++i].toLongLong();
        } else if (a == "--clients" && has_value) {
            clients = args[++i].toInt();
        } else if (a == "--slow" && has_value) {
            slow = args[++i].toInt();
        } else if (a == "--slow-seconds" && has_value) {
            slow_seconds = args[++i].toInt();
        } else if (a == "--cluster") {
            cluster = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_service [--size-mib N] [--clients N] [--slow N] "
                         "[--slow-seconds S]\n"
                         "       bench_service --cluster [--size-mib N] [--clients N]\n");
            return 2;
        }
    }
    if (size_mib < 1 || clients < 1 || slow < 0 || slow_seconds < 1) return 2;

    std::printf("md5sum of 1 GiB ...\n");
    std::fflush(stdout);
    const double md5sum_cpu = md5sumCpuPerGib();
    std::printf("md5sum: %.2f CPU s per GiB\n", md5sum_cpu);

    const BenchFile file = makeFile(size_mib * 1024 * 1024);
    if (cluster) return runClusterComparison(file, clients, md5sum_cpu);
    ServiceProcess service;
    if (!service.start()) {
        std::fprintf(stderr, "bench_service: the service did not start: %s\n",
                     qPrintable(service.errorString()));
        return 1;
    }
    const qint64 pid = service.pid();
    std::printf("service pid %lld, %d clients x %lld MiB in 10 MiB chunks\n",
                static_cast<long long>(pid), clients, static_cast<long long>(size_mib));
    std::fflush(stdout);

    // Phase 1: uploads and small calls.
    const LoadFigures load = runLoad(endpointOf(service), {pid}, file, clients);
    const double gib = load.gib;
    const double cpu_per_gib = gib > 0 ? load.cpu / gib : 0;
    const double cpu_ratio = md5sum_cpu > 0 ? cpu_per_gib / md5sum_cpu : 0;
    const Percentiles& phase1 = load.small;
    printPhase("phase 1 (uploads)", phase1, load.failures);
    std::printf(
        "phase 1: %d of %d files, %.2f GiB in %.1f s = %.3f GiB/s; service CPU %.1f s "
        "= %.2f s per GiB; ratio to md5sum %.2f\n",
        load.files, clients, gib, load.seconds, load.throughput(), load.cpu, cpu_per_gib,
        cpu_ratio);
    std::printf("phase 1: service RSS %.1f MiB, peak %.1f MiB\n", statusMib(pid, "VmRSS:"),
                statusMib(pid, "VmHWM:"));
    std::fflush(stdout);

    // Phase 2: slow-header connections and small calls.
    SmallCaller caller(endpointOf(service));
    SlowHeaders holders(service, slow);
    QElapsedTimer handshakes;
    handshakes.start();
    while (holders.encrypted() < slow && handshakes.elapsed() < 60000) runEventLoopFor(100);
    caller.start();
    runEventLoopFor(slow_seconds * 1000);
    const Percentiles phase2 = percentiles(caller.stop());
    const int still_open = holders.open();
    std::printf("phase 2: %d of %d slow connections made, %d still open after %d s\n",
                holders.encrypted(), slow, still_open, slow_seconds);
    printPhase("phase 2 (slow headers)", phase2, caller.failures());
    std::printf("phase 2: service RSS %.1f MiB, peak %.1f MiB\n", statusMib(pid, "VmRSS:"),
                statusMib(pid, "VmHWM:"));
    holders.close();
    runEventLoopFor(2000);

    // Idle: fresh connections.
    ApiClient signer(service);
    const auto login = signer.postForm(
        "/client/login",
        {{"email", ServiceProcess::demoEmail()}, {"password", ServiceProcess::demoPassword()}});
    const QByteArray set_cookie = login.header("Set-Cookie");
    const QByteArray cookie = set_cookie.left(set_cookie.indexOf(';'));
    std::vector<double> fresh;
    for (int i = 0; i < 20; ++i) {
        const double ms = freshRequestMs(service, cookie);
        if (ms >= 0) fresh.push_back(ms);
    }
    const Percentiles first = percentiles(fresh);
    std::printf(
        "idle: first answer on a fresh connection (handshake excluded) over %zu: "
        "p50=%.2f ms max=%.2f ms\n",
        first.count, first.p50, first.max);
    const double rss_peak = statusMib(pid, "VmHWM:");
    std::printf("service peak RSS (VmHWM) %.1f MiB\n", rss_peak);
    std::printf(
        "RESULT service p99_ms=%.1f slow_p99_ms=%.1f first_answer_ms=%.2f cpu_ratio=%.2f "
        "rss_mib=%.1f\n",
        phase1.p99, phase2.p99, first.p50, cpu_ratio, rss_peak);
    service.stop();
    return load.complete ? 0 : 1;
}

// Uplink saturation of the client core over a rate-limited link.
//
//   bench_uplink [--size-mib 1024] [--rates 100mbit,1gbit] [--connection-type 4]
//                [--parallel-chunks 1]
//
// Runs bench_uplink.sh (as root), which builds two network namespaces joined by a veth pair
// shaped with tbf, starts the reference service and an HTTPS sink in one, and in the other
// runs this program again with --client (the client core sends the file) and curl (one POST
// of the same bytes to the sink). The script prints the figures and the line
//   RESULT uplink ratio_100m=<…> ratio_1g=<…> whole_100m=<…> whole_1g=<…>
// where a ratio is the chunk phase's throughput (bytes ÷ first chunk request to last chunk
// answer) over curl's, and whole is the whole send's throughput (preparation included) over
// curl's.
//
// Client role (inside the namespace):
//   bench_uplink --client --domain HOST:PORT --fingerprint SHA256 --file PATH
//                [--connection-type 4] [--parallel-chunks 1]
// prints "CLIENT chunk_bytes=<n> chunk_s=<s> whole_s=<s> prep_s=<s> cpu_s=<s>".

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <cstdio>

#include "E2eClient.h"
#include "MailContext.h"
#include "TarnvaleService.h"
#include "api/uploading/ChunksFileUploader.h"
#include "api/uploading/File.h"
#include "transfers/MailTransferItem.h"
#include "utils/Configuration.h"
#include "utils/Singleton.h"

using tarnvale::core::MailContext;
using tarnvale::core::TarnvaleService;
using tarnvale::core::api::entities::File;
using tarnvale::core::api::uploading::ChunksFileUploader;
using tarnvale::core::utils::Configuration;
using tarnvale::core::utils::Singleton;
using tarnvale::testing::E2eClient;
using tarnvale::ui::models::AbstractTransferItem;
using tarnvale::ui::models::MailTransferItem;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QString option(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

int runClient(const QStringList& args) {
    QString why;
    if (!E2eClient::connectTo(option(args, "--domain"), option(args, "--fingerprint"), &why)) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(why));
        return 1;
    }
    Singleton<Configuration>::getInstance()->setConnectionType(
        option(args, "--connection-type", "4").toInt());
    // Never saved: the scratch configuration stays as the other settings left it.
    Singleton<Configuration>::getInstance()->overrideParallelChunks(
        option(args, "--parallel-chunks", "1").toInt());
    const QString path = option(args, "--file");

    QElapsedTimer clock;
    double prep_s = -1;
    double chunk_start_s = -1;
    double last_result_s = -1;
    double before_last_result_s = -1;
    double chunk_end_s = -1;
    const double cpu_before = cpuSeconds();

    MailTransferItem item(new MailContext("uplink@example.org", "uplink", ""));
    item.addFile(new File(path, ""));
    ChunksFileUploader* uploader = item.getUploader();
    QObject::connect(uploader, &ChunksFileUploader::metaComputed, uploader,
                     [&]() { prep_s = double(clock.nsecsElapsed()) / 1e9; });
    // Every answer's arrival; the chunk phase ends with the answer of the last chunk, which is
    // followed by the state query whose answer leads to "Finalize".
    QObject::connect(Singleton<TarnvaleService>::getInstance(),
                     &TarnvaleService::apiResultAvailable, uploader, [&]() {
                         before_last_result_s = last_result_s;
                         last_result_s = double(clock.nsecsElapsed()) / 1e9;
                     });
    QObject::connect(uploader, &ChunksFileUploader::statusChanged, uploader,
                     [&](const QString& status) {
                         const double now = double(clock.nsecsElapsed()) / 1e9;
                         if (status.startsWith("Uploading chunk") && chunk_start_s < 0) {
                             chunk_start_s = now;
                         } else if (status == "Finalize" && chunk_end_s < 0) {
                             chunk_end_s = before_last_result_s;
                         }
                     });
    QEventLoop loop;
    QObject::connect(&item, &AbstractTransferItem::stateChanged, &loop, [&]() {
        if (item.isFinished() || item.hasError()) {
            loop.quit();
        }
    });
    clock.start();
    item.start();
    loop.exec();
    const double whole_s = double(clock.nsecsElapsed()) / 1e9;
    if (!item.isFinished()) {
        std::fprintf(stderr, "send failed: %s\n", qPrintable(item.getError()));
        return 1;
    }
    std::printf("CLIENT chunk_bytes=%lld chunk_s=%.3f whole_s=%.3f prep_s=%.3f cpu_s=%.3f\n",
                static_cast<long long>(QFileInfo(path).size()), chunk_end_s - chunk_start_s,
                whole_s, prep_s, cpuSeconds() - cpu_before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--client")) {
        return runClient(args);
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_uplink needs root (network namespaces, tc)\n");
        return 2;
    }
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList script_args{QStringLiteral(TARNVALE_UPLINK_SCRIPT),  "--self",
                            QCoreApplication::applicationFilePath(), "--service",
                            QStringLiteral(TARNVALE_SERVICE_BINARY), "--make-cert",
                            QStringLiteral(TARNVALE_MAKE_CERT)};
    script_args << args.mid(1);
    script.start("bash", script_args);
    script.waitForFinished(-1);
    return script.exitStatus() == QProcess::NormalExit ? script.exitCode() : 1;
}

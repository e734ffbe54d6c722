// The service's settings file: parsing, merging into the command line, and the real binary
// started with --config.
#include <QtTest>
#include <string>
#include <utility>
#include <vector>

#include "ServiceConfigFile.h"
#include "ServiceProcess.h"

using tarnvale::service::ServiceConfigFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

// Registers these vector types with Qt's meta-type system so that QTest data columns and QFETCH
// can carry them: Pairs holds option and value as parse returns them, Strings a command line as
// expand takes and returns it.
Q_DECLARE_METATYPE(Pairs)
Q_DECLARE_METATYPE(Strings)

namespace {

// Shaped like the service's own usage text, with an option of another command that `serve`
// must not take and a description that mentions an option again.
const char* USAGE = R"(Usage:
  tarnvale-service serve --listen HOST:PORT --data DIR --cert FILE --key FILE [options]
      --config FILE           read options from FILE
      --threads N             worker threads (default 4)
      --demo                  create the demo account first
      --drop-count K          ... once --threads is reached
      --header-timeout=SECONDS
      --max-connections <n>   at most n at once
      [--verbose]
  tarnvale-service user add EMAIL PASSWORD [--first F] [--plan P] [--data DIR]
  tarnvale-service demo [--data DIR]
)";

// The option sets every test below hands to parse and expand: only those that USAGE lists on its
// `serve` lines, as optionsComeFromTheCommandsUsage checks.
ServiceConfigFile::Options serveOptions() {
    return ServiceConfigFile::optionsFromUsage(USAGE, "serve");
}

// Runs parse on text under the file name service.conf and returns the Error's message, or an empty
// string when nothing is thrown, so that data rows can compare messages by their start.
QString errorOf(const std::string& text) {
    try {
        ServiceConfigFile::parse(text, "service.conf", serveOptions());
    } catch (const ServiceConfigFile::Error& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

}  // namespace

class TestServiceConfigFile : public QObject {
    Q_OBJECT

private slots:
    void optionsComeFromTheCommandsUsage() {
        const auto options = serveOptions();
        // The expected sets show how optionsFromUsage reads USAGE. An option followed by a word,
        // by =VALUE or by <n> is valued. One with nothing after it (--demo) or written in brackets
        // (--verbose) is a switch. --config is in neither set. --threads, named again in a
        // description, counts once, and the user and demo lines add nothing.
        QCOMPARE(options.valued,
                 (std::set<std::string>{"--listen", "--data", "--cert", "--key", "--threads",
                                        "--drop-count", "--header-timeout", "--max-connections"}));
        QCOMPARE(options.switches, (std::set<std::string>{"--demo", "--verbose"}));
        // For "user" only that line's bracketed options count, --data among them although serve
        // also has it; EMAIL and PASSWORD have no dashes and are not options.
        const auto user = ServiceConfigFile::optionsFromUsage(USAGE, "user");
        QCOMPARE(user.valued, (std::set<std::string>{"--first", "--plan", "--data"}));
    }

    void parsesLines_data() {
        QTest::addColumn<QString>("text");
        // Each row gives the file's text and the pairs parse should return, in file order, with
        // each key given its "--" prefix.
        QTest::addColumn<Pairs>("expected");

        QTest::newRow("key = value") << "listen = 0.0.0.0:8443\n"
                                     << Pairs{{"--listen", "0.0.0.0:8443"}};
        QTest::newRow("comments and blank lines")
            << "# settings\n\n   # indented comment\nthreads=8\n\t\ndata = /var/lib/x\n"
            << Pairs{{"--threads", "8"}, {"--data", "/var/lib/x"}};
        // An unquoted value ends where a # follows whitespace; the next row shows that a # inside
        // a word stays part of the value.
        QTest::newRow("comment after a value") << "threads = 8   # two per core\n"
                                               << Pairs{{"--threads", "8"}};
        QTest::newRow("hash inside a word stays") << "key = /etc/a#b.pem\n"
                                                  << Pairs{{"--key", "/etc/a#b.pem"}};
        QTest::newRow("double quotes keep spaces and hashes")
            << "cert = \"/etc/my certs/#1.pem\"  # the certificate\n"
            << Pairs{{"--cert", "/etc/my certs/#1.pem"}};
        QTest::newRow("escapes in double quotes") << "data = \"a\\\"b\\\\c\"\n"
                                                  << Pairs{{"--data", "a\"b\\c"}};
        QTest::newRow("single quotes are literal") << "data = 'a\\b # c'\n"
                                                   << Pairs{{"--data", "a\\b # c"}};
        QTest::newRow("windows line ends") << "threads = 2\r\nlisten = h:1\r\n"
                                           << Pairs{{"--threads", "2"}, {"--listen", "h:1"}};
        // A switch set true yields its option with an empty value, and "false" leaves it out
        // altogether, as the row two lines down expects.
        QTest::newRow("switch true") << "demo = true\n" << Pairs{{"--demo", ""}};
        QTest::newRow("switch yes, any case") << "demo = YES\n" << Pairs{{"--demo", ""}};
        QTest::newRow("switch false is left out") << "demo = false\nthreads = 1\n"
                                                  << Pairs{{"--threads", "1"}};
        QTest::newRow("no final newline") << "threads = 3" << Pairs{{"--threads", "3"}};
        QTest::newRow("empty file") << "" << Pairs{};
    }
    void parsesLines() {
        QFETCH(QString, text);
        QFETCH(Pairs, expected);
        // Comparing whole vectors checks the order of the pairs as well as their values.
        QCOMPARE(ServiceConfigFile::parse(text.toStdString(), "service.conf", serveOptions()),
                 expected);
    }

    void refusesMistakesWithTheirLine_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");

        QTest::newRow("unknown key") << "# c\n\nthreads = 2\nlisen = 1.2.3.4:5\n"
                                     << "service.conf:4: unknown option \"lisen\"";
        // first is valued only for the user command, so serve's option set refuses it.
        QTest::newRow("option of another command") << "first = Ann\n"
                                                   << "service.conf:1: unknown option \"first\"";
        QTest::newRow("no equals sign") << "threads 4\n"
                                        << "service.conf:1: expected \"key = value\"";
        QTest::newRow("no key") << " = 4\n"
                                << "service.conf:1: a key is missing";
        QTest::newRow("no value") << "data =   # later\n"
                                  << "service.conf:1: \"data\" needs a value";
        // A duplicate is reported on its later line, and the message names the line where the key
        // was first set.
        QTest::newRow("set twice") << "threads = 1\n\nthreads = 2\n"
                                   << "service.conf:3: \"threads\" is already set on line 1";
        QTest::newRow("unclosed quote") << "cert = \"/etc/x.pem\n"
                                        << "service.conf:1: the quoted value of \"cert\" is not";
        QTest::newRow("text after quotes") << "cert = \"a\" b\n"
                                           << "service.conf:1: unexpected text after";
        QTest::newRow("switch with another word") << "demo = maybe\n"
                                                  << "service.conf:1: \"demo\" takes true or false";
        // config is not among serve's options, yet it gets its own message rather than "unknown
        // option".
        QTest::newRow("nested settings file") << "config = /etc/other.conf\n"
                                              << "service.conf:1: a settings file can't name";
    }
    void refusesMistakesWithTheirLine() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const QString got = errorOf(text.toStdString());
        // startsWith lets a row give only the start of a longer message; on failure the full
        // message is printed.
        QVERIFY2(got.startsWith(error), qPrintable(got));
    }

    void commandLineWinsOverTheFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("service.conf");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("listen = 0.0.0.0:8443\ndata = /var/lib/tarnvale\nthreads = 8\ndemo = yes\n");
        file.close();

        const Strings expanded = ServiceConfigFile::expand(
            {"serve", "--threads", "2", "--config", path.toStdString(), "--listen", "127.0.0.1:0"},
            serveOptions());
        QCOMPARE(expanded, (Strings{"serve", "--threads", "2", "--listen", "127.0.0.1:0", "--data",
                                    "/var/lib/tarnvale", "--demo"}));

        // A switch given on the command line is not repeated.
        QCOMPARE(ServiceConfigFile::expand({"serve", "--demo", "--config", path.toStdString()},
                                           serveOptions()),
                 (Strings{"serve", "--demo", "--listen", "0.0.0.0:8443", "--data",
                          "/var/lib/tarnvale", "--threads", "8"}));
    }

    void withoutConfigTheArgumentsStay() {
        const Strings args{"serve", "--data", "--config", "--demo"};
        // Here --config stands where --data takes its value, so the test expects expand to treat
        // it as that value and return the list unchanged.
        QCOMPARE(ServiceConfigFile::expand(args, serveOptions()), args);
    }

    void refusesAMissingOrRepeatedFile() {
        // Three cases that must throw: a path that cannot be read, --config with no path after it,
        // and --config given twice.
        QVERIFY_THROWS_EXCEPTION(ServiceConfigFile::Error,
                                 ServiceConfigFile::expand(
                                     {"serve", "--config", "/nonexistent/x.conf"}, serveOptions()));
        QVERIFY_THROWS_EXCEPTION(ServiceConfigFile::Error,
                                 ServiceConfigFile::expand({"serve", "--config"}, serveOptions()));
        QVERIFY_THROWS_EXCEPTION(
            ServiceConfigFile::Error,
            ServiceConfigFile::expand({"serve", "--config", "a", "--config", "b"}, serveOptions()));
    }

    // The real binary, as the systemd unit starts it: everything from the file, one option
    // overridden on the command line.
    void serviceStartsFromItsSettingsFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess cert;
        // TARNVALE_MAKE_CERT_SCRIPT names a script that bash runs to write a certificate and key
        // into the temporary directory. It gets up to 60 s and must exit with 0.
        cert.start("bash",
                   {TARNVALE_MAKE_CERT_SCRIPT, dir.filePath("cert.pem"), dir.filePath("key.pem")});
        QVERIFY(cert.waitForFinished(60000));
        QCOMPARE(cert.exitCode(), 0);

        QFile conf(dir.filePath("service.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(
            QStringLiteral("# as installed\n"
                           "listen = 192.0.2.1:9\n"
                           "data = \"%1\"\n"
                           "cert = %2\n"
                           "key = %3\n"
                           "threads = 2\n"
                           "demo = true\n")
                .arg(dir.filePath("data data"), dir.filePath("cert.pem"), dir.filePath("key.pem"))
                .toUtf8());
        conf.close();

        QProcess service;
        // Merged channels let one readAll gather both stdout and stderr.
        service.setProcessChannelMode(QProcess::MergedChannels);
        service.start(tarnvale::testing::ServiceProcess::binaryPath(),
                      {"serve", "--config", conf.fileName(), "--listen", "127.0.0.1:0"});
        QVERIFY(service.waitForStarted(30000));
        QByteArray output;
        QDeadlineTimer deadline(60000);
        // Reads output in waits of up to one second until the listening line appears, 60 s pass,
        // or the process stops; the check after the loop prints whatever was gathered.
        while (!output.contains("listening on 127.0.0.1:") && !deadline.hasExpired() &&
               service.state() == QProcess::Running) {
            service.waitForReadyRead(1000);
            output += service.readAll();
        }
        QVERIFY2(output.contains("listening on 127.0.0.1:"), output.constData());
        // These come only from the file: demo = true made the service create the demo account, and
        // service.db inside "data data" shows that the quoted path with its space reached it.
        QVERIFY2(output.contains("demo account"), output.constData());
        QVERIFY(QFileInfo::exists(dir.filePath("data data/service.db")));
        service.terminate();
        QVERIFY(service.waitForFinished(60000));

        // A mistake in the file stops the start with its line, as a usage error.
        QVERIFY(conf.open(QIODevice::Append));
        conf.write("workerz = 3\n");
        conf.close();
        QProcess refused;
        refused.setProcessChannelMode(QProcess::MergedChannels);
        refused.start(tarnvale::testing::ServiceProcess::binaryPath(),
                      {"serve", "--config", conf.fileName()});
        QVERIFY(refused.waitForFinished(60000));
        // Exit code 2 marks the refusal as a usage error; the message must carry the file name and
        // the number of the offending line.
        QCOMPARE(refused.exitCode(), 2);
        const QByteArray message = refused.readAll();
        QVERIFY2(message.contains("service.conf:8: unknown option \"workerz\""),
                 message.constData());
    }
};

// QTEST_GUILESS_MAIN runs the slots without a GUI application; the moc include is needed because a
// Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestServiceConfigFile)
#include "tst_service_config_file.moc"

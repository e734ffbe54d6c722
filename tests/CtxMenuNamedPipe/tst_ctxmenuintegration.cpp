// The file-manager actions as installed by `cmake --install`: each one is run
// the way its file manager runs it and must reach a real listener with the
// right command and the selected paths.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>
#include <memory>

#include "CtxMenuNamedPipe.h"

namespace {

// One file-manager action: its shown name and the command line that runs it.
struct Action {
    QString name;
    QString command;  // with %F, as the file manager holds it
};

// Returns an empty string when the file cannot be opened, which the parsers below turn into no
// groups or no actions.
QString readText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

// Group name -> key -> value of a desktop-entry file.
QMap<QString, QMap<QString, QString>> readDesktopFile(const QString& path) {
    QMap<QString, QMap<QString, QString>> groups;
    // Keys seen before any [group] header are filed under the empty group name.
    QString group;
    for (const QString& raw : readText(path).split('\n')) {
        const QString line = raw.trimmed();
        // Blank lines and # comments carry no data.
        if (line.isEmpty() || line.startsWith('#')) continue;
        // A [Name] line switches the current group; the brackets are stripped.
        if (line.startsWith('[') && line.endsWith(']')) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        // eq > 0 drops lines without '=' or with an empty key; a repeated key keeps its last
        // value.
        if (eq > 0) groups[group][line.left(eq).trimmed()] = line.mid(eq + 1).trimmed();
    }
    return groups;
}

// Walks the XML once: an <action> start resets the current entry, <name> and <command> fill it,
// and the </action> end appends it, so an action without a closing tag is lost. Actions read
// before an XML error are still returned.
QList<Action> readThunarActions(const QString& xml_text, QString* error) {
    QList<Action> actions;
    QXmlStreamReader xml(xml_text);
    Action current;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("action"))
            current = Action();
        else if (xml.isStartElement() && xml.name() == QLatin1String("name"))
            current.name = xml.readElementText();
        else if (xml.isStartElement() && xml.name() == QLatin1String("command"))
            current.command = xml.readElementText();
        else if (xml.isEndElement() && xml.name() == QLatin1String("action"))
            actions << current;
    }
    // The error text is written only when the caller passed somewhere to put it.
    if (xml.hasError() && error) *error = xml.errorString();
    return actions;
}

// Wraps the text in single quotes for /bin/sh; each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
QString shellQuote(const QString& s) {
    QString q = s;
    q.replace('\'', "'\\''");
    return '\'' + q + '\'';
}

}  // namespace

// Installs the ctxmenu component once into a temporary prefix, then for each test starts a fresh
// listener on a socket in a private run folder and records what it delivers.
class TestCtxMenuIntegration : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void actionReachesClient_data();
    void actionReachesClient();
    void failureReported();
    void perUserSetupMergesAndRemoves();

private:
    // The install prefix sits inside tmp_, which lives for the whole test case.
    QString prefix() const { return tmp_.filePath("usr"); }
    QList<Action> actionsOf(const QString& integration, QString* error);
    QProcessEnvironment environment() const;

    QTemporaryDir tmp_;
    // Folder given to the helpers as XDG_RUNTIME_DIR; the listener's socket is created in it.
    QString run_dir_;
    // Folder holding the files the actions are run on.
    QString work_;
    std::unique_ptr<CtxMenuNamedPipe> pipe_;
    // Command code and file list of each delivered message, in arrival order; cleared in init.
    QList<QPair<int, QStringList>> received_;
};

void TestCtxMenuIntegration::initTestCase() {
    QVERIFY(tmp_.isValid());
    QProcess install;
    // TARNVALE_CMAKE_COMMAND and TARNVALE_BUILD_DIR are build-time macros naming the cmake program
    // and the build tree to install from.
    install.start(TARNVALE_CMAKE_COMMAND, {"--install", TARNVALE_BUILD_DIR, "--component",
                                           "ctxmenu", "--prefix", prefix()});
    QVERIFY(install.waitForFinished(60000));
    // On failure, cmake's error output becomes the test message.
    QVERIFY2(install.exitCode() == 0, install.readAllStandardError().constData());

    run_dir_ = tmp_.filePath("run");
    QVERIFY(QDir().mkpath(run_dir_));
    // The listener refuses a socket folder that others can open, so the folder must be 0700.
    QCOMPARE(::chmod(QFile::encodeName(run_dir_).constData(), 0700), 0);

    work_ = tmp_.filePath("work");
    // A space in a folder name and a non-ASCII file name exercise the quoting and UTF-8 handling
    // of every action.
    QVERIFY(QDir().mkpath(work_ + "/dir with space"));
    QFile f(work_ + QString::fromUtf8("/my café.txt"));
    QVERIFY(f.open(QIODevice::WriteOnly));
}

void TestCtxMenuIntegration::init() {
    received_.clear();
    // A new listener per test, so nothing left over from an earlier test can arrive.
    pipe_ = std::make_unique<CtxMenuNamedPipe>(run_dir_ + "/TarnvalePipe");
    // The lambda runs on the test thread, whose event loop the QTRY_* macros spin while they wait.
    connect(
        pipe_.get(), &CtxMenuNamedPipe::sendCommand, this,
        [this](int command, const QStringList& files) { received_ << qMakePair(command, files); });
    pipe_->start();
    // start() returns before the socket exists, so the test waits until it is ready to accept.
    QTRY_VERIFY(pipe_->isListening());
}

void TestCtxMenuIntegration::cleanup() {
    // Destroying the listener stops it before the next test starts its own.
    pipe_.reset();
}

QProcessEnvironment TestCtxMenuIntegration::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the helpers at run_dir_, from which the socket path is derived.
    env.insert("XDG_RUNTIME_DIR", run_dir_);
    // The children do not get the test runner's session bus address.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    return env;
}

// Reads one integration's installed files into actions. Shape problems are written to *error,
// which must not be null, while reading goes on, and a later problem overwrites an earlier one. An
// unknown integration yields no actions.
QList<Action> TestCtxMenuIntegration::actionsOf(const QString& integration, QString* error) {
    QList<Action> actions;
    if (integration == "dolphin") {
        const auto groups =
            readDesktopFile(prefix() + "/share/kio/servicemenus/tarnvale-direct.desktop");
        const auto entry = groups.value("Desktop Entry");
        // A service menu must be of type Service and offered for every MIME type.
        if (entry.value("Type") != "Service" || !entry.value("MimeType").contains("all/all"))
            *error = "not a service menu for every file";
        // Actions lists group ids separated by ';', where a trailing ';' gives no empty id; each
        // id names a [Desktop Action id] group.
        for (const QString& id : entry.value("Actions").split(';', Qt::SkipEmptyParts)) {
            const auto group = groups.value("Desktop Action " + id);
            actions << Action{group.value("Name"), group.value("Exec")};
        }
    } else if (integration == "desktop") {
        const QDir dir(prefix() + "/share/applications");
        // One desktop file per action; each must be an application whose Exec takes a file list.
        for (const QString& file : dir.entryList({"tarnvale-direct-*.desktop"}, QDir::Files)) {
            const auto entry = readDesktopFile(dir.filePath(file)).value("Desktop Entry");
            if (entry.value("Type") != "Application" || !entry.value("Exec").contains("%F"))
                *error = file + " is not an application taking files";
            actions << Action{entry.value("Name"), entry.value("Exec")};
        }
    } else if (integration == "thunar") {
        // The installed file holds only <action> elements, so it is wrapped in a single root
        // element to form one XML document.
        actions = readThunarActions(
            "<actions>" + readText(prefix() + "/share/tarnvale-direct/thunar/uca-tarnvale.xml") +
                "</actions>",
            error);
    } else if (integration == "nautilus") {
        const QDir dir(prefix() + "/share/tarnvale-direct/nautilus-scripts");
        // Each regular file in the folder is one script: its name is the menu entry and its path
        // the command.
        for (const QFileInfo& script : dir.entryInfoList(QDir::Files)) {
            if (!script.isExecutable()) *error = script.fileName() + " is not executable";
            actions << Action{script.fileName(), script.absoluteFilePath()};
        }
    }
    return actions;
}

// Four integrations times three actions give twelve rows; the codes are those the listener must
// receive: 1 for mail, 3 for storage and 2 for storage root.
void TestCtxMenuIntegration::actionReachesClient_data() {
    QTest::addColumn<QString>("integration");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("command");
    for (const QString integration : {"dolphin", "desktop", "thunar", "nautilus"}) {
        QTest::addRow("%s: mail", qPrintable(integration)) << integration << "Send via e-mail" << 1;
        QTest::addRow("%s: storage", qPrintable(integration))
            << integration << "Copy to storage" << 3;
        QTest::addRow("%s: storage root", qPrintable(integration))
            << integration << "Copy to storage root" << 2;
    }
}

void TestCtxMenuIntegration::actionReachesClient() {
    QFETCH(QString, integration);
    QFETCH(QString, name);
    QFETCH(int, command);

    QString error;
    const QList<Action> actions = actionsOf(integration, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Each integration installs exactly the three actions.
    QCOMPARE(actions.size(), 3);
    const auto it = std::find_if(actions.begin(), actions.end(),
                                 [&](const Action& a) { return a.name == name; });
    QVERIFY2(it != actions.end(), qPrintable("no action named " + name));

    // Names as a file manager shows them in the open folder; below, their absolute forms, which
    // are what the listener must receive.
    const QStringList names{QString::fromUtf8("my café.txt"), "dir with space"};
    QStringList absolute;
    for (const QString& n : names) absolute << work_ + "/" + n;

    QProcess run;
    run.setProcessEnvironment(environment());
    run.setWorkingDirectory(work_);
    if (integration == "nautilus") {
        // Nautilus runs the script in the shown folder with the selected names.
        run.start(it->command, names);
    } else {
        // %F: each selected path as a separate argument.
        QStringList quoted;
        // Each path is quoted on its own, so spaces and non-ASCII names stay single arguments,
        // e.g. '.../work/dir with space'.
        for (const QString& p : absolute) quoted << shellQuote(p);
        QString line = it->command;
        // Without %F the action would not receive the selection at all.
        QVERIFY(line.contains("%F"));
        line.replace("%F", quoted.join(' '));
        // The substituted line runs through /bin/sh -c, so the quoting above takes effect.
        run.start("/bin/sh", {"-c", line});
    }
    QVERIFY(run.waitForFinished(20000));
    // A failing helper shows its error output as the test message.
    QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());

    // Exactly one message arrives: the selected files travel together, not one message per file.
    QTRY_COMPARE(received_.size(), 1);
    QCOMPARE(received_[0].first, command);
    // The listener gets absolute paths in selection order, also for nautilus, whose script was
    // given relative names.
    QCOMPARE(received_[0].second, absolute);
}

void TestCtxMenuIntegration::failureReported() {
    pipe_.reset();  // no client listening
    QProcess run;
    run.setProcessEnvironment(environment());
    // The helper is called directly; -- ends the options before the path.
    run.start(prefix() + "/libexec/tarnvale-direct/tarnvale-send-notify",
              {"--mail", "--", work_ + "/dir with space"});
    QVERIFY(run.waitForFinished(20000));
    // Exit code 1 and a "not running" message mark an absent client.
    QCOMPARE(run.exitCode(), 1);
    QVERIFY(run.readAllStandardError().contains("not running"));
}

// Runs the per-user setup against a fake home that already holds one user-made Thunar action. It
// checks that setup adds the three actions beside it, that a second run does not add them twice,
// and that removal leaves the user's action alone.
void TestCtxMenuIntegration::perUserSetupMergesAndRemoves() {
    const QString home = tmp_.filePath("home");
    const QString uca = home + "/.config/Thunar/uca.xml";
    QVERIFY(QDir().mkpath(home + "/.config/Thunar"));
    {
        QFile f(uca);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A user's own action, which setup must keep.
        f.write(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n"
            "\t<name>Open Terminal Here</name>\n\t<unique-id>1-1</unique-id>\n"
            "\t<command>term %f</command>\n</action>\n</actions>\n");
    }
    QProcessEnvironment env = environment();
    env.insert("HOME", home);
    // With both XDG variables removed, the config and data folders are derived from HOME as
    // ~/.config and ~/.local/share.
    env.remove("XDG_CONFIG_HOME");
    env.remove("XDG_DATA_HOME");
    auto integrate = [&](const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(prefix() + "/bin/tarnvale-integrate", args);
        // Success means the tool ended within 20 s with exit code 0.
        return p.waitForFinished(20000) && p.exitCode() == 0;
    };
    auto names = [&](QString* error) {
        QStringList out;
        // uca.xml already has an <actions> root, so it is parsed without wrapping.
        for (const Action& a : readThunarActions(readText(uca), error)) out << a.name;
        return out;
    };

    QVERIFY(integrate({}));
    QVERIFY(integrate({}));  // a second run replaces, never duplicates
    QString error;
    // The user's action stays first, and the new ones follow in menu order.
    QCOMPARE(names(&error), (QStringList{"Open Terminal Here", "Send via e-mail", "Copy to storage",
                                         "Copy to storage root"}));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QString scripts = home + "/.local/share/nautilus/scripts/Tarnvale Direct";
    // Each Nautilus script must exist and be executable in the per-user scripts folder.
    for (const char* name : {"Send via e-mail", "Copy to storage", "Copy to storage root"})
        QVERIFY2(QFileInfo(scripts + "/" + name).isExecutable(), name);

    QVERIFY(integrate({"--remove"}));
    QCOMPARE(names(&error), QStringList{"Open Terminal Here"});
    QVERIFY(error.isEmpty());
    // Removal deletes the whole Tarnvale Direct scripts folder.
    QVERIFY(!QFileInfo::exists(scripts));
}

QTEST_GUILESS_MAIN(TestCtxMenuIntegration)
#include "tst_ctxmenuintegration.moc"

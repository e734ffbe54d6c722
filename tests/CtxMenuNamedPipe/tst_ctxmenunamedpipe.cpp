/*
 * Tests the context-menu channel: a listener that is started and waited on like a thread, serves
 * clients of a Unix socket one at a time and turns each message into a sendCommand signal, plus
 * the static helpers that derive the socket path and encode and send messages. A message is one
 * code byte, then each path enclosed in double quotes, then a zero byte; the tests write such
 * bytes through a raw socket client, sometimes split over several writes, and check what the
 * Receiver on the test thread gets. The channel's debug lines are captured by a message handler
 * installed once in initTestCase, so tests can check why a message was refused. init gives every
 * test a fresh temporary folder and empty records, and cleanup deletes that folder after the
 * test's own listener has been destroyed. The last tests run the tarnvale-send tool as a separate
 * process against a live listener.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <memory>

#include "CtxMenuNamedPipe.h"

namespace {

// Debug lines of the channel's logging category, from any thread.
QMutex g_log_mutex;
// Guarded by g_log_mutex because the handler can be called from the listener's thread while the
// test reads.
QStringList g_log;
// The handler active before this one; messages are passed on to it so that normal output still
// appears.
QtMessageHandler g_previous_handler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Only lines of the exact category tarnvale.ctxmenu are kept; messages without a category are
    // skipped.
    if (context.category && std::strcmp(context.category, "tarnvale.ctxmenu") == 0) {
        QMutexLocker lock(&g_log_mutex);
        g_log << text;
    }
    if (g_previous_handler) g_previous_handler(type, context, text);
}

// Hands over the recorded lines and empties the log, so each check sees only lines since the
// previous call; init calls it to drop what earlier tests left.
QStringList takeLog() {
    QMutexLocker lock(&g_log_mutex);
    QStringList out = g_log;
    g_log.clear();
    return out;
}

// True when any line contains the text as a substring.
bool logContains(const QStringList& log, const QString& part) {
    for (const QString& line : log)
        if (line.contains(part)) return true;
    return false;
}

// A plain socket client: connects, writes the pieces (pausing between them so
// they arrive in separate reads), closes.
bool rawSend(const QString& path, const QList<QByteArray>& pieces) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // addr is zero-filled first, so the copied path is followed by a zero byte as long as it is
    // shorter than sun_path.
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    // Returns false when nothing accepts on the path, which staleSocketReplaced relies on.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    for (int i = 0; i < pieces.size(); ++i) {
        // The 30 ms pause lets the listener read each piece before the next one arrives.
        if (i > 0) QThread::msleep(30);
        // The listener may hang up on an oversize message; that is expected.
        ::send(fd, pieces[i].constData(), size_t(pieces[i].size()), MSG_NOSIGNAL);
    }
    ::close(fd);
    // True only means the connection was made; whether the writes went through is not checked.
    return true;
}

// The bytes of a string literal, embedded zero bytes included.
template <size_t N>
QByteArray bytes(const char (&text)[N]) {
    // N - 1 drops the zero that ends the literal itself but keeps any written inside it: the
    // literal \x03\0 gives two bytes, 0x03 and 0x00.
    return QByteArray(text, qsizetype(N - 1));
}

QList<QByteArray> splitInto(const QByteArray& data, int parts) {
    QList<QByteArray> out;
    // Pieces are size / parts long, at least 1, and the last piece takes the rest: 18 bytes in 3
    // parts give 6 + 6 + 6, and 10000 bytes in 4 parts give four pieces of 2500. Empty data gives
    // no pieces.
    const qsizetype step = qMax<qsizetype>(1, data.size() / parts);
    for (qsizetype pos = 0; pos < data.size(); pos += step)
        out << data.mid(pos, out.size() == parts - 1 ? -1 : step);
    return out;
}

// One delivered message, and whether the slot ran on the Receiver's own thread.
struct Received {
    int command;
    QStringList files;
    bool on_receiver_thread;
};

// Lives on the test (GUI) thread and records what the listener delivers.
class Receiver : public QObject {
    Q_OBJECT
public:
    QList<Received> received;
public slots:
    // The tests require the thread check to be true, so emissions from the listener's thread must
    // reach this slot on the test thread.
    void handleCtxMenuCommands(int command, QStringList files) {
        received << Received{command, files, QThread::currentThread() == thread()};
    }
};

// lstat reports the entry itself, so a symlink gives its own mode; 0 when the path is missing.
// Only the permission bits (07777) are returned.
mode_t modeOf(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// 0 when the path is missing; a changed number means the file was replaced.
ino_t inodeOf(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_ino;
}

}  // namespace

// Fixture for the listener and sender tests; each test starts its own listeners through
// startListener and drops them at its end.
class TestCtxMenuNamedPipe : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void messagesDelivered_data();
    void messagesDelivered();
    void badMessagesRefused_data();
    void badMessagesRefused();
    void twoClientsOneAfterTheOther();

    void socketIsPrivate();
    void sharedFolderRefused();
    void staleSocketReplaced();
    void runningListenerNotStolen();
    void stopWakesBlockedListener();

    void socketPathFollowsRuntimeDir();
    void sendMessageRoundTripAndErrors();

    void senderEndToEnd_data();
    void senderEndToEnd();

private:
    std::unique_ptr<CtxMenuNamedPipe> startListener(const QString& path);

    // Recreated in init, so each test gets its own folder and socket path.
    std::unique_ptr<QTemporaryDir> tmp_;
    QString run_dir_;  // private folder of the socket
    // A socket inside run_dir_; init does not create run_dir_ itself.
    QString socket_path_;
    // Lives on the test thread, so its slot is called there.
    Receiver receiver_;
};

void TestCtxMenuNamedPipe::initTestCase() {
    g_previous_handler = qInstallMessageHandler(recordMessage);
}

void TestCtxMenuNamedPipe::init() {
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    run_dir_ = tmp_->filePath("run");
    socket_path_ = run_dir_ + "/TarnvalePipe";
    receiver_.received.clear();
    takeLog();
}

void TestCtxMenuNamedPipe::cleanup() {
    tmp_.reset();
}

std::unique_ptr<CtxMenuNamedPipe> TestCtxMenuNamedPipe::startListener(const QString& path) {
    auto pipe = std::make_unique<CtxMenuNamedPipe>(path);
    // Connected before start, so no message can be emitted before the connection exists.
    connect(pipe.get(), &CtxMenuNamedPipe::sendCommand, &receiver_,
            &Receiver::handleCtxMenuCommands);
    pipe->start(QThread::InheritPriority);
    return pipe;
}

void TestCtxMenuNamedPipe::messagesDelivered_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("invalidCommand");

    // Code 1, quoted C:/a.txt (10 bytes), quoted C:/b (6 bytes) and the terminator: 1 + 10 + 6 + 1
    // = 18. The length is given explicitly because of the zero byte.
    const QByteArray example("\x01\"C:/a.txt\"\"C:/b\"\0", 18);
    QTest::newRow("18-byte example")
        << example << 1 << 1 << QStringList{"C:/a.txt", "C:/b"} << false;
    // Split into three writes of 6 bytes, which the listener must join.
    QTest::newRow("example in three writes")
        << example << 3 << 1 << QStringList{"C:/a.txt", "C:/b"} << false;
    QTest::newRow("utf-8 name") << bytes("\x02\"/home/u/caf\xc3\xa9.txt\"\0") << 1 << 2
                                << QStringList{QString::fromUtf8("/home/u/café.txt")} << false;
    QTest::newRow("code 3, no path") << bytes("\x03\0") << 1 << 3 << QStringList{} << false;
    // A code with no known meaning is still emitted, but logged as Invalid Command.
    QTest::newRow("code 7 still emitted")
        << bytes("\x07\"/x\"\0") << 1 << 7 << QStringList{"/x"} << true;
    // 0xff read as a signed char gives -1.
    QTest::newRow("code byte is signed") << bytes("\xff\0") << 1 << -1 << QStringList{} << true;
    // The zero byte ends the message, so the second path after it is not delivered.
    QTest::newRow("bytes after the terminator ignored")
        << bytes("\x01\"/a\"\0\"/b\"\0") << 1 << 1 << QStringList{"/a"} << false;

    // Exactly at the size limit: code, quotes, 9996 path bytes, terminator.
    const QByteArray long_path = "/" + QByteArray(9995, 'x');
    // 1 + 1 + 9996 + 1 + 1 = 10000, sent in four writes of 2500.
    QTest::newRow("exactly 10000 bytes")
        << QByteArray("\x03\"").append(long_path).append("\"").append('\0') << 4 << 3
        << QStringList{QString::fromLatin1(long_path)} << false;
}

void TestCtxMenuNamedPipe::messagesDelivered() {
    QFETCH(QByteArray, message);
    QFETCH(int, pieces);
    QFETCH(int, command);
    QFETCH(QStringList, files);
    QFETCH(bool, invalidCommand);
    // Every row here must fit the limit; badMessagesRefused covers the rest.
    QVERIFY(message.size() <= CtxMenuNamedPipe::MAX_MESSAGE_SIZE);

    auto pipe = startListener(socket_path_);
    QTRY_VERIFY(pipe->isListening());
    QVERIFY(rawSend(socket_path_, splitInto(message, pieces)));

    QTRY_COMPARE(receiver_.received.size(), 1);
    QCOMPARE(receiver_.received[0].command, command);
    QCOMPARE(receiver_.received[0].files, files);
    // The slot ran on the test thread.
    QVERIFY(receiver_.received[0].on_receiver_thread);
    // The Invalid Command line appears exactly for the rows marked so.
    QCOMPARE(logContains(takeLog(), "Invalid Command"), invalidCommand);
}

void TestCtxMenuNamedPipe::badMessagesRefused_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("reason");

    // Code, quote and slash, then MAX_MESSAGE_SIZE path bytes, a quote and a zero: 5 bytes over
    // the limit.
    QByteArray over("\x01\"/");
    over.append(QByteArray(CtxMenuNamedPipe::MAX_MESSAGE_SIZE, 'x')).append("\"").append('\0');
    QTest::newRow("oversize") << QList<QByteArray>{over} << "longer than";
    // 30003 bytes with no zero at all must be refused for length rather than awaited.
    QTest::newRow("oversize, never terminated")
        << QList<QByteArray>{QByteArray("\x01\"/") + QByteArray(30000, 'y')} << "longer than";
    // The client closes before any zero byte arrives.
    QTest::newRow("unterminated") << QList<QByteArray>{QByteArray("\x01\"/a\"")}
                                  << "without terminating";
    // The second path is opened, but the zero byte comes before its closing quote.
    QTest::newRow("closing quote missing")
        << QList<QByteArray>{bytes("\x01\"/a\"\"/b\0")} << "not closed";
    // The zero byte ends the message before the quote that follows it.
    QTest::newRow("closing quote only after the terminator")
        << QList<QByteArray>{bytes("\x01\"/a\0\"")} << "not closed";
    QTest::newRow("path without opening quote")
        << QList<QByteArray>{bytes("\x01/a\"\0")} << "not opened";
    // After a closed path, anything but a quote or the terminator counts as a path not opened.
    QTest::newRow("bytes between paths")
        << QList<QByteArray>{bytes("\x01\"/a\"x\"/b\"\0")} << "not opened";
    // An empty piece list means the client connects and closes without writing.
    QTest::newRow("nothing sent") << QList<QByteArray>{} << "too short";
    // A code byte alone is shorter than code plus terminator, the two bytes the "code 3, no path"
    // row shows are enough.
    QTest::newRow("code byte only") << QList<QByteArray>{QByteArray("\x01")} << "too short";
}

void TestCtxMenuNamedPipe::badMessagesRefused() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, reason);

    auto pipe = startListener(socket_path_);
    QTRY_VERIFY(pipe->isListening());
    QVERIFY(rawSend(socket_path_, pieces));
    // Served one at a time: once this one arrives, the bad one has been handled.
    QVERIFY(rawSend(socket_path_, {bytes("\x03\"/ok\"\0")}));

    // Exactly one delivery, so the refused message produced none.
    QTRY_COMPARE(receiver_.received.size(), 1);
    QCOMPARE(receiver_.received[0].command, 3);
    QCOMPARE(receiver_.received[0].files, QStringList{"/ok"});
    const QStringList log = takeLog();
    // On failure the captured log is shown.
    QVERIFY2(logContains(log, "message refused") && logContains(log, reason),
             qPrintable(log.join('\n')));
}

// Two clients in sequence each get their own delivery, in the order they connected.
void TestCtxMenuNamedPipe::twoClientsOneAfterTheOther() {
    auto pipe = startListener(socket_path_);
    QTRY_VERIFY(pipe->isListening());
    QVERIFY(rawSend(socket_path_, {bytes("\x01\"/first\"\0")}));
    QVERIFY(rawSend(socket_path_, {bytes("\x03\"/second\"\"/third\"\0")}));
    QTRY_COMPARE(receiver_.received.size(), 2);
    QCOMPARE(receiver_.received[0].command, 1);
    QCOMPARE(receiver_.received[0].files, QStringList{"/first"});
    QCOMPARE(receiver_.received[1].command, 3);
    QCOMPARE(receiver_.received[1].files, (QStringList{"/second", "/third"}));
}

void TestCtxMenuNamedPipe::socketIsPrivate() {
    auto pipe = startListener(socket_path_);
    QTRY_VERIFY(pipe->isListening());
    // The socket is open to its owner only, and the listener created the missing run folder as
    // 0700.
    QCOMPARE(modeOf(socket_path_) & 0777, mode_t(0600));
    QCOMPARE(modeOf(run_dir_) & 0777, mode_t(0700));
}

// A run folder open to others is refused rather than tightened: the thread ends, and no socket
// file is left.
void TestCtxMenuNamedPipe::sharedFolderRefused() {
    QVERIFY(QDir().mkpath(run_dir_));
    QVERIFY(::chmod(QFile::encodeName(run_dir_).constData(), 0755) == 0);
    auto pipe = std::make_unique<CtxMenuNamedPipe>(socket_path_);
    QSignalSpy failed(pipe.get(), &CtxMenuNamedPipe::listenFailed);
    pipe->start();
    // wait() returns true once the thread has ended, here within 10 s.
    QVERIFY(pipe->wait(10000));
    QCOMPARE(failed.size(), 1);
    QVERIFY(failed[0][0].toString().contains("not private"));
    QVERIFY(!QFileInfo::exists(socket_path_));
}

void TestCtxMenuNamedPipe::staleSocketReplaced() {
    // A socket file left behind by a client that crashed: bound, never unlinked.
    QVERIFY(QDir().mkpath(run_dir_));
    QVERIFY(::chmod(QFile::encodeName(run_dir_).constData(), 0700) == 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(socket_path_);
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    // Bound but never listened on, then closed: the file stays, while connects to it are refused.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    QVERIFY(!rawSend(socket_path_, {bytes("\x03\0")}));  // nobody answers

    // The listener replaces the dead socket file with its own.
    auto pipe = startListener(socket_path_);
    QTRY_VERIFY(pipe->isListening());
    QVERIFY(rawSend(socket_path_, {bytes("\x01\"/a\"\0")}));
    QTRY_COMPARE(receiver_.received.size(), 1);
    QCOMPARE(receiver_.received[0].files, QStringList{"/a"});
}

void TestCtxMenuNamedPipe::runningListenerNotStolen() {
    auto first = startListener(socket_path_);
    QTRY_VERIFY(first->isListening());
    // Inode of the first listener's socket, kept to show the file is not replaced.
    const ino_t inode = inodeOf(socket_path_);

    // A second listener on a path where one is already answering must fail instead of taking the
    // socket over.
    auto second = std::make_unique<CtxMenuNamedPipe>(socket_path_);
    QSignalSpy failed(second.get(), &CtxMenuNamedPipe::listenFailed);
    second->start();
    QVERIFY(second->wait(10000));
    QCOMPARE(failed.size(), 1);
    QVERIFY(!second->isListening());
    second.reset();  // must not remove the first listener's socket either

    // The same inode shows the file was neither removed nor recreated.
    QCOMPARE(inodeOf(socket_path_), inode);
    QVERIFY(rawSend(socket_path_, {bytes("\x02\"/still\"\0")}));
    QTRY_COMPARE(receiver_.received.size(), 1);
    QCOMPARE(receiver_.received[0].files, QStringList{"/still"});
}

void TestCtxMenuNamedPipe::stopWakesBlockedListener() {
    // Waiting for a client.
    {
        // The listener is destroyed at the end of this block, while still blocked waiting for a
        // client.
        auto pipe = startListener(socket_path_);
        QTRY_VERIFY(pipe->isListening());
    }
    // Destruction removes the socket file, so a sender reports the client as not running.
    QVERIFY(!QFileInfo::exists(socket_path_));
    QString error;
    QVERIFY(!CtxMenuNamedPipe::sendMessage(1, {"/a"}, &error, socket_path_));
    QVERIFY(error.contains("not running"));

    // Reading from a client that connected and stays silent.
    auto pipe = startListener(socket_path_);
    QTRY_VERIFY(pipe->isListening());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(socket_path_);
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Gives the listener time to accept the silent client and block reading from it.
    QThread::msleep(50);
    pipe.reset();  // returns only once the thread has ended
    ::close(fd);
    // Stopping mid-read delivers nothing.
    QCOMPARE(receiver_.received.size(), 0);
}

void TestCtxMenuNamedPipe::socketPathFollowsRuntimeDir() {
    // saved is null when the variable was unset, so the guard can tell unset from empty and
    // restore either.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const auto restore = qScopeGuard([&] {
        if (saved.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", saved);
    });
    // The fallback is a per-user folder under the temporary path, named by the effective uid.
    const QString fallback =
        QDir::tempPath() + "/tarnvale-" + QString::number(::geteuid()) + "/TarnvalePipe";

    QVERIFY(QDir().mkpath(run_dir_));
    QVERIFY(::chmod(QFile::encodeName(run_dir_).constData(), 0700) == 0);
    // A private 0700 runtime folder is used directly.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run_dir_));
    QCOMPARE(CtxMenuNamedPipe::socketPath(), run_dir_ + "/TarnvalePipe");

    // The same folder opened to others (0755) is no longer used.
    QVERIFY(::chmod(QFile::encodeName(run_dir_).constData(), 0755) == 0);
    QCOMPARE(CtxMenuNamedPipe::socketPath(), fallback);

    // A relative path and an unset variable lead to the fallback too.
    qputenv("XDG_RUNTIME_DIR", "relative/dir");
    QCOMPARE(CtxMenuNamedPipe::socketPath(), fallback);
    qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(CtxMenuNamedPipe::socketPath(), fallback);
}

void TestCtxMenuNamedPipe::sendMessageRoundTripAndErrors() {
    QString error;
    // A path containing a double quote cannot be framed, since quotes delimit the paths.
    QVERIFY(CtxMenuNamedPipe::encodeMessage(1, {"/a\"b"}, &error).isEmpty());
    QVERIFY(error.contains("double quote"));
    // An empty path is refused as well; its error text is not checked.
    QVERIFY(CtxMenuNamedPipe::encodeMessage(1, {""}, &error).isEmpty());
    // 1 + 10000 characters exceed the message limit on their own.
    QVERIFY(CtxMenuNamedPipe::encodeMessage(1, {"/" + QString(10000, 'x')}, &error).isEmpty());
    QVERIFY(error.contains("too long"));
    // 300 does not fit in the single code byte.
    QVERIFY(CtxMenuNamedPipe::encodeMessage(300, {}, &error).isEmpty());
    // The encoding matches the 18-byte example the listener accepts.
    QCOMPARE(CtxMenuNamedPipe::encodeMessage(1, {"C:/a.txt", "C:/b"}),
             bytes("\x01\"C:/a.txt\"\"C:/b\"\0"));

    // No listener runs on socket_path_ yet.
    QVERIFY(!CtxMenuNamedPipe::sendMessage(1, {"/a"}, &error, socket_path_));
    QVERIFY(error.contains("not running"));

    auto pipe = startListener(socket_path_);
    QTRY_VERIFY(pipe->isListening());
    // Non-ASCII paths must round-trip through UTF-8 unchanged.
    const QStringList files{QString::fromUtf8("/tmp/café.txt"), QString::fromUtf8("/tmp/日本")};
    QVERIFY(CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::CopyToStorage, files, &error,
                                          socket_path_));
    // SHOW_WINDOW arrives as code 0 with no paths.
    QVERIFY(CtxMenuNamedPipe::sendMessage(CtxMenuNamedPipe::SHOW_WINDOW, {}, &error, socket_path_));
    // Refused during encoding, so nothing is sent and exactly two deliveries follow.
    QVERIFY(!CtxMenuNamedPipe::sendMessage(1, {"/a\"b"}, &error, socket_path_));
    QTRY_COMPARE(receiver_.received.size(), 2);
    QCOMPARE(receiver_.received[0].command, 3);
    QCOMPARE(receiver_.received[0].files, files);
    QCOMPARE(receiver_.received[1].command, 0);
    QVERIFY(receiver_.received[1].files.isEmpty());
}

// Each row runs tarnvale-send once. Exit code 0 means success, 1 means no listener and 2 a problem
// with the arguments or files; stderr must contain stderrPart, and an empty part matches any
// output.
void TestCtxMenuNamedPipe::senderEndToEnd_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("listen");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("files");  // relative to the work folder
    QTest::addColumn<QString>("stderrPart");

    // @ is replaced by the work folder, so @/dir is an absolute path while a.txt is relative.
    QTest::newRow("mail, relative and absolute") << QStringList{"--mail", "a.txt", "@/dir"} << true
                                                 << 0 << 1 << QStringList{"a.txt", "dir"} << "";
    QTest::newRow("storage") << QStringList{"--storage", "dir"} << true << 0 << 3
                             << QStringList{"dir"} << "";
    QTest::newRow("storage root, utf-8")
        << QStringList{"--storage-root", QString::fromUtf8("café.txt")} << true << 0 << 2
        << QStringList{QString::fromUtf8("café.txt")} << "";
    // After --, a name starting with a dash is a file, not an option.
    QTest::newRow("dash name after --")
        << QStringList{"--mail", "--", "-dash"} << true << 0 << 1 << QStringList{"-dash"} << "";
    QTest::newRow("no client") << QStringList{"--mail", "a.txt"} << false << 1 << 0 << QStringList{}
                               << "not running";
    QTest::newRow("quote in name") << QStringList{"--mail", "q\"uote.txt"} << true << 2 << 0
                                   << QStringList{} << "double quote";
    // A file that does not exist is refused before anything is sent.
    QTest::newRow("missing file") << QStringList{"--mail", "nope.txt"} << true << 2 << 0
                                  << QStringList{} << "no such file";
    QTest::newRow("no action") << QStringList{"a.txt"} << true << 2 << 0 << QStringList{}
                               << "choose one";
    QTest::newRow("two actions") << QStringList{"--mail", "--storage", "a.txt"} << true << 2 << 0
                                 << QStringList{} << "only one";
    QTest::newRow("unknown option")
        << QStringList{"--fax", "a.txt"} << true << 2 << 0 << QStringList{} << "unknown option";
    QTest::newRow("no path") << QStringList{"--mail"} << true << 2 << 0 << QStringList{}
                             << "no file";
}

void TestCtxMenuNamedPipe::senderEndToEnd() {
    QFETCH(QStringList, args);
    QFETCH(bool, listen);
    QFETCH(int, exitCode);
    QFETCH(int, command);
    QFETCH(QStringList, files);
    QFETCH(QString, stderrPart);

    // A work folder with the files the sender is pointed at.
    const QString work = tmp_->filePath("work");
    QVERIFY(QDir().mkpath(work + "/dir"));
    // All files the rows name exist, including one with a double quote, so that row fails on the
    // quote and not on a missing file.
    for (const QString& name : {QString("a.txt"), QString::fromUtf8("café.txt"), QString("-dash"),
                                QString("q\"uote.txt")}) {
        QFile f(work + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Turns the @ marker into the absolute work path.
    for (QString& arg : args) arg.replace("@", work);

    // The sender finds the socket through XDG_RUNTIME_DIR, as on a desktop.
    QVERIFY(QDir().mkpath(run_dir_));
    // With 0700 the sender accepts XDG_RUNTIME_DIR, which gives it the same socket path as the
    // listener.
    QVERIFY(::chmod(QFile::encodeName(run_dir_).constData(), 0700) == 0);
    std::unique_ptr<CtxMenuNamedPipe> pipe;
    if (listen) {
        pipe = startListener(socket_path_);
        QTRY_VERIFY(pipe->isListening());
    }

    QProcess sender;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", run_dir_);
    sender.setProcessEnvironment(env);
    sender.setWorkingDirectory(work);
    // The sender binary is expected beside the test binary; relative arguments resolve against
    // work.
    sender.start(QCoreApplication::applicationDirPath() + "/tarnvale-send", args);
    QVERIFY(sender.waitForFinished(20000));
    const QString err = QString::fromUtf8(sender.readAllStandardError());
    // A crash is an abnormal exit even when the exit code happens to match.
    QCOMPARE(sender.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sender.exitCode() == exitCode, qPrintable(err));
    QVERIFY2(err.contains(stderrPart), qPrintable(err));

    if (exitCode == 0) {
        QTRY_COMPARE(receiver_.received.size(), 1);
        QCOMPARE(receiver_.received[0].command, command);
        QStringList expected;
        // The listener receives absolute paths built from the work folder.
        for (const QString& f : files) expected << work + "/" + f;
        QCOMPARE(receiver_.received[0].files, expected);
    } else if (listen) {
        // Nothing may have been delivered: a good message now arrives alone.
        QVERIFY(CtxMenuNamedPipe::sendMessage(3, {"/probe"}, nullptr, socket_path_));
        QTRY_COMPARE(receiver_.received.size(), 1);
        // Only the probe arrives, so the failed sender delivered nothing.
        QCOMPARE(receiver_.received[0].files, QStringList{"/probe"});
    }
}

QTEST_GUILESS_MAIN(TestCtxMenuNamedPipe)
#include "tst_ctxmenunamedpipe.moc"

#include <QtTest>

#include "network/HttpAnswerParser.h"

using tarnvale::core::network::HttpAnswerParser;
using State = HttpAnswerParser::State;

Q_DECLARE_METATYPE(HttpAnswerParser::State)

// The parser against answers fed whole, byte by byte and in uneven pieces: the outcome must
// never depend on how the bytes were cut.
class TestHttpAnswerParser : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void refusals_data();
    void refusals();
    void bodyLimit_data();
    void bodyLimit();
    void bodyUntilClose();
    void closedTooEarly();
    void bytesAfterTheAnswer();
};

namespace {

// Feeds `bytes` cut every `piece` bytes (0: at once), then a close when asked.
State feedInPieces(HttpAnswerParser& parser, const QByteArray& bytes, int piece, bool close) {
    if (piece <= 0) {
        parser.feed(bytes);
    } else {
        for (qsizetype at = 0; at < bytes.size(); at += piece) {
            parser.feed(bytes.mid(at, piece));
        }
    }
    return close ? parser.closed() : parser.state();
}

const QList<int> PIECES = {0, 1, 7, 64};

}  // namespace

void TestHttpAnswerParser::answers_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("keep_alive");

    QTest::newRow("content length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << 200
        << QByteArray("hello") << true;
    QTest::newRow("chunked with extension and trailer")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: 1\r\n\r\n")
        << 200 << QByteArray("hello") << true;
    QTest::newRow("chunked, upper-case coding and hex")
        << QByteArray(
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
               "A\r\n0123456789\r\n0\r\n\r\n")
        << 200 << QByteArray("0123456789") << true;
    QTest::newRow("interim answer first")
        << QByteArray(
               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
               "Content-Length: 2\r\n\r\nok")
        << 201 << QByteArray("ok") << true;
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204
                                << QByteArray() << true;
    QTest::newRow("close asked for")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx") << 200
        << QByteArray("x") << false;
    QTest::newRow("HTTP/1.0 without keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx") << 200 << QByteArray("x")
        << false;
    QTest::newRow("HTTP/1.0 with keep-alive")
        << QByteArray("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx")
        << 200 << QByteArray("x") << true;
    QTest::newRow("bare line feeds, folded header")
        << QByteArray("HTTP/1.1 404 Not Found\nX-A: a\n b\nContent-Length: 0\n\n") << 404
        << QByteArray() << true;
    QTest::newRow("same length twice")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok") << 200
        << QByteArray("ok") << true;
}

void TestHttpAnswerParser::answers() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, keep_alive);
    for (const int piece : PIECES) {
        HttpAnswerParser parser;
        QCOMPARE(feedInPieces(parser, bytes, piece, false), State::Complete);
        QCOMPARE(parser.statusCode(), status);
        QCOMPARE(parser.body(), body);
        QCOMPARE(parser.keepsAlive(), keep_alive);
        QVERIFY(parser.errorString().isEmpty());
    }
}

void TestHttpAnswerParser::refusals_data() {
    QTest::addColumn<QByteArray>("bytes");

    // Only a lone, final "chunked" frames a body.
    QTest::newRow("chunked not last")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n");
    QTest::newRow("chunked inside another word")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n\r\n5\r\nhello\r\n");
    QTest::newRow("chunked twice") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n");
    QTest::newRow("another coding") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello");
    QTest::newRow("empty coding") << QByteArray(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\nContent-Length: 5\r\n\r\nhello");
    QTest::newRow("conflicting lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc");
    QTest::newRow("signed length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nab");
    QTest::newRow("negative length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nab");
    QTest::newRow("malformed chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n");
    QTest::newRow("chunk longer than declared")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n");
    QTest::newRow("no status line") << QByteArray("hello\r\n\r\n");
    QTest::newRow("bad status code") << QByteArray("HTTP/1.1 2000 OK\r\n\r\n");
    QTest::newRow("header without name") << QByteArray("HTTP/1.1 200 OK\r\n: x\r\n\r\n");
    QTest::newRow("line too long") << QByteArray("HTTP/1.1 200 OK\r\nX: ") +
                                          QByteArray(HttpAnswerParser::MAX_LINE_LENGTH, 'a');
}

void TestHttpAnswerParser::refusals() {
    QFETCH(QByteArray, bytes);
    for (const int piece : PIECES) {
        HttpAnswerParser parser;
        QCOMPARE(feedInPieces(parser, bytes, piece, false), State::Failed);
        QVERIFY(!parser.errorString().isEmpty());
        // Nothing more is taken once refused.
        QCOMPARE(parser.feed(QByteArray("HTTP/1.1 200 OK\r\n\r\n")), State::Failed);
    }
}

void TestHttpAnswerParser::bodyLimit_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("close");
    QTest::addColumn<State>("expected");

    const qint64 limit = HttpAnswerParser::MAX_BODY_SIZE;
    const QByteArray at_limit(limit, 'x');
    const QByteArray past_limit(limit + 1, 'x');
    const auto chunked = [](const QByteArray& bytes) {
        // Pieces of 64 KiB, as servers send them.
        QByteArray out;
        for (qsizetype at = 0; at < bytes.size(); at += 65536) {
            const QByteArray piece = bytes.mid(at, 65536);
            out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    QTest::newRow("length at the limit")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(limit) +
                      "\r\n\r\n")
        << at_limit << false << State::Complete;
    // Refused from the header alone, before any byte of the body.
    QTest::newRow("length past the limit")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(limit + 1) +
                      "\r\n\r\n")
        << QByteArray() << false << State::Failed;
    QTest::newRow("chunked at the limit")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << chunked(at_limit)
        << false << State::Complete;
    QTest::newRow("chunked past the limit")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        << chunked(past_limit) << false << State::Failed;
    QTest::newRow("one huge chunk")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        << QByteArray("7fffffffffff\r\n") << false << State::Failed;
    QTest::newRow("until close at the limit")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << at_limit << true << State::Complete;
    QTest::newRow("until close past the limit")
        << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << past_limit << true << State::Failed;
}

void TestHttpAnswerParser::bodyLimit() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(bool, close);
    QFETCH(State, expected);
    HttpAnswerParser parser;
    QCOMPARE(feedInPieces(parser, head + body, 4096, close), expected);
    if (expected == State::Complete) {
        // Every complete row carries a body of exactly the limit.
        QCOMPARE(parser.bodySize(), HttpAnswerParser::MAX_BODY_SIZE);
    } else {
        QVERIFY(parser.errorString().contains("longer than"));
    }
}

void TestHttpAnswerParser::bodyUntilClose() {
    HttpAnswerParser parser;
    QCOMPARE(parser.feed(QByteArray("HTTP/1.1 200 OK\r\n\r\nsome")), State::Reading);
    QCOMPARE(parser.feed(QByteArray(" text")), State::Reading);
    QCOMPARE(parser.closed(), State::Complete);
    QCOMPARE(parser.body(), QByteArray("some text"));
    QVERIFY(!parser.keepsAlive());
}

void TestHttpAnswerParser::closedTooEarly() {
    const QList<QByteArray> cuts = {
        "", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"};
    for (const QByteArray& bytes : cuts) {
        HttpAnswerParser parser;
        parser.feed(bytes);
        QCOMPARE(parser.closed(), State::Failed);
        QCOMPARE(parser.hasStarted(), !bytes.isEmpty());
    }
}

void TestHttpAnswerParser::bytesAfterTheAnswer() {
    HttpAnswerParser parser;
    QCOMPARE(parser.feed(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA")),
             State::Complete);
    QCOMPARE(parser.body(), QByteArray("ok"));
    // The connection carries something it should not: it must not be reused.
    QCOMPARE(parser.trailingBytes(), QByteArray("EXTRA"));
    parser.reset();
    QCOMPARE(parser.state(), State::Reading);
    QVERIFY(parser.trailingBytes().isEmpty());
}

QTEST_GUILESS_MAIN(TestHttpAnswerParser)
#include "tst_httpanswerparser.moc"

// Request parsers of the service: the streaming multipart parser and form decoding.
#include <QtTest>
#include <random>
#include <string>
#include <vector>

#include "FormData.h"
#include "MultipartParser.h"

using tarnvale::service::FormData;
using tarnvale::service::MultipartParser;

namespace {

// has_filename tells a part with no filename parameter from one with an empty filename.
struct Part {
    std::string name;
    std::string filename;
    bool has_filename = false;
    std::string data;
};

// Collects parts; can refuse a named part.
class Collector : public MultipartParser::Listener {
public:
    // Collects the parts the parser reports; partData appends to the last part begun, so it relies
    // on partBegin coming first. delivered counts the data bytes of all parts together.
    std::vector<Part> parts;
    size_t delivered = 0;
    std::string refuse;
    bool open = false;

    bool partBegin(const MultipartParser::PartInfo& info) override {
        // Returning false for the refused name records no part and makes the parser stop.
        if (info.name == refuse) return false;
        parts.push_back({info.name, info.filename, info.has_filename, {}});
        open = true;
        return true;
    }
    bool partData(const char* data, size_t size) override {
        parts.back().data.append(data, size);
        delivered += size;
        return true;
    }
    bool partEnd() override {
        open = false;
        return true;
    }
};

// The boundary used by the desktop client's bodies.
const std::string B = "sdf234wefsdfsdf";

// The body the desktop client builds for a=1 and a file field b (x.txt, contents "hi").
std::string clientBody() {
    // The client's dialect: the first delimiter is preceded by CR LF, there is no blank after ";"
    // in Content-Disposition, and nothing follows the closing delimiter.
    return "\r\n--" + B + "\r\nContent-Disposition: form-data;name=\"a\"\r\n\r\n1\r\n--" + B +
           "\r\nContent-Disposition: form-data;name=\"b\";filename=\"x.txt\"\r\nContent-Type: "
           "text/plain\r\n\r\nhi\r\n--" +
           B + "--";
}

std::string rfcBody() {
    // The standard form: the first part's contents hold a CR LF that is not followed by a
    // delimiter, and an epilogue follows the closing delimiter.
    return "--AaB03x\r\nContent-Disposition: form-data; name=\"field1\"\r\n\r\nJoe Blow\r\nalmost "
           "tricky\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"pics\"; "
           "filename=\"file1.txt\"\r\nContent-Type: text/plain\r\n\r\n...contents of "
           "file1.txt...\r\n--AaB03x--\r\nepilogue is ignored\r\n";
}

// Feeds the body in fixed pieces, the last one shorter, and stops feeding at the first refusal.
// finish is called in every case and its result is the outcome; the error text is read after
// finish.
bool parseInPieces(const std::string& boundary, const std::string& body, size_t piece, Collector& c,
                   std::string* error = nullptr) {
    MultipartParser parser(boundary, &c);
    for (size_t i = 0; i < body.size(); i += piece) {
        if (!parser.feed(body.data() + i, std::min(piece, body.size() - i))) break;
    }
    const bool ok = parser.finish();
    if (error) *error = parser.errorString();
    return ok;
}

// Parses `body` fed in pieces that end at `cuts` (ascending offsets) and describes the outcome:
// "ok" or "error", then each part as name, filename (when given) and contents.
QByteArray outcome(const std::string& boundary, const std::string& body,
                   const std::vector<size_t>& cuts, size_t max_header = 0) {
    // The Collector and the parser are built anew on each call, so no state is shared between
    // splits.
    Collector c;
    MultipartParser parser(boundary, &c);
    if (max_header > 0) parser.setMaxHeaderBytes(max_header);
    size_t from = 0;
    bool fed = true;
    // Runs cuts.size() + 1 times; the last piece reaches the body's end. A cut at 0 or at the
    // body's size gives a piece of zero bytes, which the parser must accept.
    for (size_t i = 0; i <= cuts.size() && fed; ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : body.size();
        fed = parser.feed(body.data() + from, to - from);
        from = to;
    }
    // Parts are listed even when parsing fails, e.g. "error|a=1" when the closing delimiter is
    // missing.
    QByteArray out = parser.finish() ? "ok" : "error";
    for (const auto& p : c.parts) {
        out += "|" + QByteArray::fromStdString(p.name);
        if (p.has_filename) out += "(" + QByteArray::fromStdString(p.filename) + ")";
        out += "=" + QByteArray::fromStdString(p.data);
    }
    return out;
}

}  // namespace

class TestServiceParsers : public QObject {
    Q_OBJECT

private slots:
    void multipartDialects_data() {
        QTest::addColumn<int>("piece");
        // The sizes include single bytes, values around the 17 bytes of "--" plus the boundary,
        // and 100000, which holds each body whole.
        for (int piece : {1, 2, 3, 5, 16, 17, 64, 100000}) {
            QTest::newRow(qPrintable(QString("piece %1").arg(piece))) << piece;
        }
    }

    // The client's dialect and a standard body give the same parts however the bytes are split.
    void multipartDialects() {
        QFETCH(int, piece);
        Collector c;
        QVERIFY(parseInPieces(B, clientBody(), static_cast<size_t>(piece), c));
        QCOMPARE(c.parts.size(), size_t(2));
        QCOMPARE(c.parts[0].name, std::string("a"));
        QCOMPARE(c.parts[0].data, std::string("1"));
        QVERIFY(!c.parts[0].has_filename);
        QCOMPARE(c.parts[1].name, std::string("b"));
        QCOMPARE(c.parts[1].filename, std::string("x.txt"));
        QCOMPARE(c.parts[1].data, std::string("hi"));

        Collector r;
        QVERIFY(parseInPieces("AaB03x", rfcBody(), static_cast<size_t>(piece), r));
        QCOMPARE(r.parts.size(), size_t(2));
        QCOMPARE(r.parts[0].data, std::string("Joe Blow\r\nalmost tricky"));
        QCOMPARE(r.parts[1].filename, std::string("file1.txt"));
        QCOMPARE(r.parts[1].data, std::string("...contents of file1.txt..."));
    }

    // Contents that look like the start of a delimiter, or hold CR LF and dashes, stay intact;
    // binary bytes (NUL, 0xFF) pass through.
    void multipartBinaryContents() {
        // Look-alikes: a CR LF with a boundary prefix, the boundary less its last byte, and a lone
        // dash; none of them may end the part.
        std::string content = "\r\n--sdf234\r\n--sdf234wefsdfsd\r\n-";
        // The length 8 is needed because the literal contains a NUL, which would end a plain C
        // string.
        content += std::string("\0\xff\r\r\n\n--", 8);
        // 300000 bytes of i × 7 cover every byte value many times.
        for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));
        const std::string body =
            "\r\n--" + B +
            "\r\nContent-Disposition: form-data;name=\"chunk\";filename=\"chunk_0_0\"\r\n"
            "Content-Type: text/plain\r\n\r\n" +
            content + "\r\n--" + B + "--";
        // pieces about a delimiter long, so that delimiters and look-alikes fall across them
        const size_t d = B.size() + 4;
        for (size_t piece :
             {size_t(1), size_t(7), d - 1, d, d + 1, 2 * d - 1, size_t(4097), size_t(65536)}) {
            if (piece == 1) {  // byte by byte on a shorter copy keeps the test fast
                Collector c;
                const std::string small =
                    "\r\n--" + B +
                    "\r\nContent-Disposition: form-data;name=\"c\";filename=\"f\"\r\n\r\n" +
                    content.substr(0, 2000) + "\r\n--" + B + "--";
                QVERIFY(parseInPieces(B, small, piece, c));
                QCOMPARE(c.parts.at(0).data, content.substr(0, 2000));
                continue;
            }
            Collector c;
            QVERIFY(parseInPieces(B, body, piece, c));
            QCOMPARE(c.parts.size(), size_t(1));
            QVERIFY(c.parts[0].data == content);
        }
    }

    // File contents reach the listener while they arrive, not at the end: the parser keeps at
    // most a delimiter's length back.
    void multipartStreams() {
        Collector c;
        MultipartParser parser(B, &c);
        const std::string head =
            "\r\n--" + B + "\r\nContent-Disposition: form-data;name=\"f\";filename=\"big\"\r\n\r\n";
        QVERIFY(parser.feed(head.data(), head.size()));
        const std::string block(65536, 'x');
        size_t fed = 0;
        // 64 blocks of 65536 bytes feed 4 MiB; after each block, at most the 19 delimiter bytes
        // may be held back.
        for (int i = 0; i < 64; ++i) {
            QVERIFY(parser.feed(block.data(), block.size()));
            fed += block.size();
            QVERIFY(c.delivered + B.size() + 4 >= fed);
        }
        const std::string tail = "\r\n--" + B + "--";
        QVERIFY(parser.feed(tail.data(), tail.size()));
        QVERIFY(parser.finish());
        // Once the closing delimiter arrives the held-back bytes are released, so every contents
        // byte is delivered.
        QCOMPARE(c.delivered, fed);
    }

    // Values written without escaping: quotes inside a name or filename, paths with slashes,
    // and an empty part.
    void multipartUnescapedValues() {
        // The first name holds a quote inside brackets; the second part's name and filename hold
        // quotes, and its contents are empty, so CR LF CR LF is followed directly by the
        // delimiter's CR LF.
        const std::string body =
            "\r\n--" + B +
            "\r\nContent-Disposition: form-data;name=\"description[a\"b.txt]\"\r\n\r\n"
            "%20x\r\n--" +
            B +
            "\r\nContent-Disposition: form-data;name=\"a\"b.txt\";filename=\"/home/u/a\"b.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\n\r\n--" +
            B + "--";
        Collector c;
        QVERIFY(parseInPieces(B, body, 3, c));
        QCOMPARE(c.parts.size(), size_t(2));
        QCOMPARE(c.parts[0].name, std::string("description[a\"b.txt]"));
        // The parser does not decode: "%20x" stays as it came.
        QCOMPARE(c.parts[0].data, std::string("%20x"));
        QCOMPARE(c.parts[1].name, std::string("a\"b.txt"));
        QCOMPARE(c.parts[1].filename, std::string("/home/u/a\"b.txt"));
        QCOMPARE(c.parts[1].data, std::string());
    }

    // The same bytes give the same parts however they are split: whole, byte by byte, in two
    // pieces at every offset (so that every delimiter is split at every position) and at random
    // offsets. The expected outcome names each part with its filename and contents.
    void multipartAnySplit_data() {
        QTest::addColumn<QByteArray>("boundary");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");
        // The limit is applied with setMaxHeaderBytes when it is not 0.
        QTest::addColumn<int>("max_header");  // 0: the default
        // 37 bytes; with "\"a\"" it makes the 40-byte at_limit header line.
        const QByteArray cd = "Content-Disposition: form-data; name=";
        QTest::newRow("standard") << QByteArray("AaB03x") << QByteArray::fromStdString(rfcBody())
                                  << QByteArray(
                                         "ok|field1=Joe Blow\r\nalmost tricky"
                                         "|pics(file1.txt)=...contents of file1.txt...")
                                  << 0;
        QTest::newRow("client dialect")
            << QByteArray::fromStdString(B) << QByteArray::fromStdString(clientBody())
            << QByteArray("ok|a=1|b(x.txt)=hi") << 0;
        // Preamble text before the first delimiter is skipped, even a line containing "--B" that
        // is not at a line start.
        QTest::newRow("preamble lines")
            << QByteArray("B")
            << QByteArray("preamble\r\nmore --B text\r\n--B\r\n" + cd + "\"a\"\r\n\r\n1\r\n--B--")
            << QByteArray("ok|a=1") << 0;
        // "--B" inside a preamble line is text; the first delimiter here is the closing one.
        QTest::newRow("delimiter not at a line start")
            << QByteArray("B") << QByteArray("x--B\r\n" + cd + "\"a\"\r\n\r\n1\r\n--B--")
            << QByteArray("ok") << 0;
        QTest::newRow("dashes before the delimiter")
            << QByteArray("B")
            << QByteArray("---B\r\n-B\r\n--B\r\n" + cd + "\"a\"\r\n\r\n1\r\n--B--")
            << QByteArray("ok|a=1") << 0;
        // Bare LF line ends are accepted before and after the first delimiter.
        QTest::newRow("bare line feeds")
            << QByteArray("B") << QByteArray("pre\n--B\n" + cd + "\"a\"\r\n\r\n1\r\n--B--")
            << QByteArray("ok|a=1") << 0;
        // Blanks and tabs after a boundary, and after the closing delimiter, are padding.
        QTest::newRow("transport padding")
            << QByteArray("B")
            << QByteArray("--B \t\r\n" + cd + "\"a\"\r\n\r\n1\r\n--B  \r\n" + cd +
                          "\"b\"\r\n\r\n2\r\n--B--  ")
            << QByteArray("ok|a=1|b=2") << 0;
        // Everything after the closing delimiter is ignored, including a later delimiter and a
        // part.
        QTest::newRow("epilogue") << QByteArray("B")
                                  << QByteArray("--B\r\n" + cd +
                                                "\"a\"\r\n\r\n1\r\n--B--\r\n"
                                                "epilogue\r\n--B\r\n" +
                                                cd + "\"b\"\r\n\r\n2")
                                  << QByteArray("ok|a=1") << 0;
        // Contents "\r\n", "x\r" and "\n--B-\r\n-B": only CR LF "--B" followed by a line end or
        // "--" closes a part.
        QTest::newRow("line ends in the contents")
            << QByteArray("B")
            << QByteArray("--B\r\n" + cd + "\"a\"\r\n\r\n\r\n\r\n--B\r\n" + cd +
                          "\"b\"\r\n\r\nx\r\r\n--B\r\n" + cd + "\"c\"\r\n\r\n\n--B-\r\n-B\r\n--B--")
            << QByteArray("ok|a=\r\n|b=x\r|c=\n--B-\r\n-B") << 0;
        QTest::newRow("empty contents")
            << QByteArray("B") << QByteArray("--B\r\n" + cd + "\"a\"\r\n\r\n\r\n--B--")
            << QByteArray("ok|a=") << 0;
        QTest::newRow("only the closing delimiter")
            << QByteArray("B") << QByteArray("--B--") << QByteArray("ok") << 0;
        // "--Bx" after a line end is a delimiter with other text after it, an error; part a was
        // already reported.
        QTest::newRow("boundary look-alike after a line end")
            << QByteArray("B") << QByteArray("--B\r\n" + cd + "\"a\"\r\n\r\n1\r\n--Bx\r\n--B--")
            << QByteArray("error|a=1") << 0;
        // A part must have at least one header line.
        QTest::newRow("empty header block")
            << QByteArray("B") << QByteArray("--B\r\n\r\n1\r\n--B--") << QByteArray("error") << 0;
        QTest::newRow("no delimiter")
            << QByteArray("B") << QByteArray("a--B\r\nb=1") << QByteArray("error") << 0;
        QTest::newRow("no closing delimiter")
            << QByteArray("B") << QByteArray("--B\r\n" + cd + "\"a\"\r\n\r\n1\r\n--B")
            << QByteArray("error|a=1") << 0;
        // A header block of exactly the limit passes however the bytes arrive; one byte more never.
        const QByteArray at_limit = cd + "\"a\"";  // 40 bytes
        // With a limit of 40 the block passes and with 39 it fails, so the CR LF pairs that close
        // the block are not counted.
        QTest::newRow("header block at the limit")
            << QByteArray("B") << QByteArray("--B\r\n" + at_limit + "\r\n\r\n1\r\n--B--")
            << QByteArray("ok|a=1") << int(at_limit.size());
        QTest::newRow("header block past the limit")
            << QByteArray("B") << QByteArray("--B\r\n" + at_limit + "\r\n\r\n1\r\n--B--")
            << QByteArray("error") << int(at_limit.size() - 1);
    }

    void multipartAnySplit() {
        QFETCH(QByteArray, boundary);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        QFETCH(int, max_header);
        const size_t limit = static_cast<size_t>(max_header);
        const std::string b = boundary.toStdString();
        const std::string data = body.toStdString();
        // Whole first, then one byte per feed, then two pieces at every offset, then 50 random
        // splits.
        QCOMPARE(outcome(b, data, {}, limit), expected);
        std::vector<size_t> bytewise;
        for (size_t i = 1; i < data.size(); ++i) bytewise.push_back(i);
        QCOMPARE(outcome(b, data, bytewise, limit), expected);
        for (size_t i = 0; i <= data.size(); ++i) {
            const QByteArray got = outcome(b, data, {i}, limit);
            // The failure text names the offset, so the failing split can be reproduced.
            if (got != expected) QFAIL(qPrintable(QString("split at %1: %2").arg(i).arg(got)));
        }
        for (unsigned seed = 1; seed <= 50; ++seed) {
            std::mt19937 random(seed);
            std::vector<size_t> cuts;
            for (size_t at = 0; at < data.size();) {
                // Gaps of 1 to 8 bytes; mt19937 with a fixed seed gives the same cuts on every
                // run.
                at += 1 + random() % 8;
                if (at < data.size()) cuts.push_back(at);
            }
            const QByteArray got = outcome(b, data, cuts, limit);
            if (got != expected) QFAIL(qPrintable(QString("seed %1: %2").arg(seed).arg(got)));
        }
    }

    void multipartMalformed_data() {
        QTest::addColumn<QByteArray>("body");
        const QByteArray b = QByteArray::fromStdString(B);
        // Each row must fail: the parts are left open or ill formed, there is no delimiter, or a
        // header is cut short or too long.
        QTest::newRow("no closing delimiter")
            << QByteArray("\r\n--" + b + "\r\nContent-Disposition: form-data;name=\"a\"\r\n\r\n1");
        QTest::newRow("no delimiter at all") << QByteArray("a=1&b=2&");
        QTest::newRow("part without name") << QByteArray(
            "\r\n--" + b + "\r\nContent-Disposition: form-data\r\n\r\n1\r\n--" + b + "--");
        QTest::newRow("not form-data") << QByteArray(
            "\r\n--" + b + "\r\nContent-Disposition: attachment;name=\"a\"\r\n\r\n1\r\n--" + b +
            "--");
        QTest::newRow("garbage after delimiter") << QByteArray(
            "\r\n--" + b + "xyz\r\nContent-Disposition: form-data;name=\"a\"\r\n\r\n1\r\n--" + b +
            "--");
        // 20000 bytes in one header line is past the default header limit.
        QTest::newRow("header too large")
            << QByteArray("\r\n--" + b + "\r\nContent-Disposition: form-data;name=\"a\"\r\nX: " +
                          QByteArray(20000, 'y') + "\r\n\r\n1\r\n--" + b + "--");
        QTest::newRow("truncated header")
            << QByteArray("\r\n--" + b + "\r\nContent-Disposition: form-da");
    }

    void multipartMalformed() {
        QFETCH(QByteArray, body);
        Collector c;
        std::string error;
        // Pieces of 5 bytes; besides failing, the parser must give a non-empty error text.
        QVERIFY(!parseInPieces(B, body.toStdString(), 5, c, &error));
        QVERIFY(!error.empty());
    }

    // A listener that refuses a part stops the parser.
    void multipartListenerRefuses() {
        Collector c;
        c.refuse = "b";
        std::string error;
        // Part a is recorded, then refusing b makes the whole parse fail.
        QVERIFY(!parseInPieces(B, clientBody(), 1000, c, &error));
        QCOMPARE(c.parts.size(), size_t(1));
    }

    void boundaryFromContentType_data() {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("boundary");
        QTest::newRow("client") << "multipart/form-data; boundary=sdf234wefsdfsdf"
                                << "sdf234wefsdfsdf";
        // A quoted boundary may hold blanks and semicolons.
        QTest::newRow("quoted") << "multipart/form-data; boundary=\"a b;c\""
                                << "a b;c";
        // The type and the parameter name match in any case; blanks around "=" and later
        // parameters are allowed.
        QTest::newRow("case and blanks") << "Multipart/Form-Data;BOUNDARY = xyz ; charset=utf-8"
                                         << "xyz";
        QTest::newRow("missing") << "multipart/form-data"
                                 << "";
        QTest::newRow("not multipart") << "application/x-www-form-urlencoded; boundary=x"
                                       << "";
        // The parameter name must match whole: "xboundary" is not boundary.
        QTest::newRow("parameter suffix only") << "multipart/form-data; xboundary=zz"
                                               << "";
    }

    void boundaryFromContentType() {
        QFETCH(QString, header);
        QFETCH(QString, boundary);
        const auto got = MultipartParser::boundaryFromContentType(header.toStdString());
        // A missing boundary compares as "" through value_or.
        QCOMPARE(QString::fromStdString(got.value_or("")), boundary);
    }

    void formDecoding_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // The parse is checked through has and then get for the key.
        QTest::newRow("trailing ampersand") << "a=1&b=2&"
                                            << "b"
                                            << "2";
        QTest::newRow("encoded key and value") << "files%5B0%5D%5Bname%5D=a%20b%26c%3Dd.txt&"
                                               << "files[0][name]"
                                               << "a b&c=d.txt";
        QTest::newRow("plus is a blank") << "subject=hello+world&"
                                         << "subject"
                                         << "hello world";
        // "%2B" is a literal plus, unlike a bare "+", which is a blank.
        QTest::newRow("encoded plus") << "p=a%2Bb&"
                                      << "p"
                                      << "a+b";
        QTest::newRow("utf-8") << "name=%C3%A9t%C3%A9&"
                               << "name" << QString::fromUtf8("été");
        QTest::newRow("empty value") << "a=&b=1&"
                                     << "a"
                                     << "";
        QTest::newRow("doubled ampersands") << "&&a=1&&"
                                            << "a"
                                            << "1";
        // A "%" without two hex digits after it is kept as it is.
        QTest::newRow("malformed escape kept") << "a=100%&"
                                               << "a"
                                               << "100%";
        QTest::newRow("last value wins") << "a=1&a=2&"
                                         << "a"
                                         << "2";
    }

    void formDecoding() {
        QFETCH(QString, body);
        QFETCH(QString, key);
        QFETCH(QString, value);
        const FormData form = FormData::parseUrlEncoded(body.toStdString());
        QVERIFY(form.has(key.toStdString()));
        QCOMPARE(QString::fromStdString(form.get(key.toStdString())), value);
    }

    // The client percent-encodes a description once. In a form body that text is the field's
    // value, so the form's own decoding gives the description back and nothing decodes it a
    // second time; a multipart part carries the same text bare, and that is decoded once.
    void descriptionsAreDecodedOnce_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("blank and slash") << "my file/v2";
        QTest::newRow("percent and plus") << "100% + more";
        QTest::newRow("percent escape typed") << "100%25 a%20b";
        QTest::newRow("unreserved") << "a-b.c_d~e";
        QTest::newRow("non-ascii") << QString::fromUtf8("Grüße");
    }

    void descriptionsAreDecodedOnce() {
        QFETCH(QString, text);
        // For example "100% + more" becomes "100%25%20%2B%20more". The row "100%25 a%20b" would
        // come out as "100% a b" if the text were decoded twice.
        const QByteArray once = text.toUtf8().toPercentEncoding();
        // parseUrlEncoded decodes the value once, so getDescription has to return it without
        // decoding again.
        const FormData form =
            FormData::parseUrlEncoded(("description%5B0%5D=" + once + "&").toStdString());
        QCOMPARE(QString::fromStdString(form.getDescription("description[0]")), text);
        FormData part;
        // setRaw stores the encoded text as it came in a part; getDescription decodes it once.
        part.setRaw("description[0]", once.toStdString());
        QCOMPARE(QString::fromStdString(part.getDescription("description[0]")), text);
        // A form field the merge of query and parts carries keeps how it came.
        FormData merged = FormData::parseUrlEncoded("a=1");
        // After the merge the part's field keeps its raw form and is still decoded once.
        merged.merge(part);
        QCOMPARE(QString::fromStdString(merged.getDescription("description[0]")), text);
        // the client's 8-bit (Latin-1) form of a non-ASCII text reads the same
        const QByteArray latin = text.toLatin1().toPercentEncoding();
        const FormData latin_form = FormData::parseUrlEncoded(("d=" + latin + "&").toStdString());
        QCOMPARE(QString::fromStdString(latin_form.getDescription("d")), text);
        FormData latin_part;
        latin_part.setRaw("d", latin.toStdString());
        QCOMPARE(QString::fromStdString(latin_part.getDescription("d")), text);
    }
};

QTEST_GUILESS_MAIN(TestServiceParsers)
#include "tst_service_parsers.moc"

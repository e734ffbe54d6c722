// The pieces that store chunks in place, in process: the chunk memory budget, multipart bodies
// received into memory (or into temporary files past the budget), writes into part files, and
// the digest follower of stored chunks.
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChunkBuffer.h"
#include "ChunkMemory.h"
#include "ClaimSet.h"
#include "Crypto.h"
#include "DataDirectory.h"
#include "Md5Lanes.h"
#include "MultipartBody.h"
#include "PartFile.h"
#include "TrailingDigest.h"
#include "UploadAssembler.h"

using namespace tarnvale::service;

namespace {

QByteArray pattern(int size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + seed * 5) ^ (i >> 9));
    return out;
}

QString md5Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

std::shared_ptr<ChunkBuffer> bufferOf(ChunkMemory& memory, const QByteArray& bytes) {
    std::shared_ptr<ChunkBuffer> buffer = memory.allocate(size_t(bytes.size()));
    if (buffer) buffer->append(bytes.constData(), size_t(bytes.size()));
    return buffer;
}

}  // namespace

class TestServiceStore : public QObject {
    Q_OBJECT

private slots:
    // The budget bounds what all buffers together hold; a buffer gives its share back.
    void chunkMemoryBudget() {
        auto memory = ChunkMemory::create(3 * 8192);
        auto a = memory->allocate(8192);
        auto b = memory->allocate(8000);  // rounded up to whole pages
        QVERIFY(a && b);
        QCOMPARE(memory->inUse(), quint64(2 * 8192));
        QCOMPARE(reinterpret_cast<quintptr>(a->data()) % ChunkBuffer::ALIGNMENT, quintptr(0));
        QVERIFY(!memory->allocate(8193));
        auto c = memory->allocate(8192);
        QVERIFY(c);
        QVERIFY(!memory->allocate(1));
        QVERIFY(!memory->allocate(0));
        b.reset();
        QVERIFY(memory->allocate(8192));  // and gone again at once
        QCOMPARE(memory->inUse(), quint64(2 * 8192));
        QVERIFY(c->append("abc", 3));
        QVERIFY(!c->append(pattern(8190, 1).constData(), 8190));
        QCOMPARE(c->size(), size_t(3));
        // a buffer may outlive whoever made the budget
        memory.reset();
        a.reset();
        c.reset();
    }

    // Blocks given back are kept for the next buffer of the same size, empty again; what is
    // kept stays within the budget and the spare limit, and never counts as in use.
    void chunkMemoryKeepsBlocks() {
        auto memory = ChunkMemory::create(4 * 8192);
        auto a = memory->allocate(8192);
        QVERIFY(a && a->append("stale", 5));
        const char* block = a->data();
        a.reset();
        QCOMPARE(memory->inUse(), quint64(0));
        QCOMPARE(memory->spare(), quint64(8192));
        auto b = memory->allocate(8000);
        QVERIFY(b);
        QCOMPARE(b->data(), block);
        QCOMPARE(b->size(), size_t(0));
        QCOMPARE(memory->spare(), quint64(0));
        auto big = memory->allocate(3 * 8192);  // budget full: nothing kept can change that
        QVERIFY(big && !memory->allocate(1));
        b.reset();
        big.reset();  // kept blocks never exceed the budget
        QVERIFY(memory->spare() <= memory->budget());
        QCOMPARE(memory->inUse(), quint64(0));
        auto all = memory->allocate(4 * 8192);  // the whole budget is there to be had
        QVERIFY(all);

        auto large = ChunkMemory::create(256 << 20);
        std::vector<std::unique_ptr<ChunkBuffer>> many;
        for (int i = 0; i < 40; ++i) many.push_back(large->allocate(size_t(2) << 20));
        many.clear();
        QVERIFY(large->spare() > 0);
        QVERIFY(large->spare() <= ChunkMemory::MAX_SPARE_BYTES);
    }

    // A claim taken without waiting is refused while the key is held, and gives it back.
    void claimWithoutWaiting() {
        ClaimSet claims;
        const ClaimSet::Key key{"00ff", 0, 3};
        auto first = claims.tryClaim(key);
        QVERIFY(first);
        QVERIFY(!claims.tryClaim(key));
        QVERIFY(claims.tryClaim({"00ff", 0, 4}));
        std::atomic<bool> got{false};
        std::thread waiter([&]() {
            const ClaimSet::Claim claim(claims, key);  // waits for the first to go
            got = true;
        });
        QTest::qWait(50);
        QVERIFY(!got);
        first.reset();
        waiter.join();
        QVERIFY(got);
        QVERIFY(claims.tryClaim(key));
    }

    // A claim that may yield gives way at once to a claimant that would wait, after its yield
    // ran; it holds nothing from then on, and letting it go does not free the key. A kept claim
    // yields to nobody.
    void claimYields() {
        ClaimSet claims;
        const ClaimSet::Key key{"00ff", 1, 0};
        bool yielded = false;
        auto soft = claims.tryClaim(key, [&]() { yielded = true; });
        QVERIFY(soft && soft->held());
        {
            const ClaimSet::Claim firm(claims, key);  // does not wait
            QVERIFY(yielded);
            QVERIFY(!soft->held());
            QVERIFY(!soft->keep());
            soft.reset();
            QVERIFY(!claims.tryClaim(key));
        }
        QVERIFY(claims.tryClaim(key));

        auto kept = claims.tryClaim(key, [&]() { QFAIL("a kept claim yielded"); });
        QVERIFY(kept && kept->keep());
        std::atomic<bool> got{false};
        std::thread waiter([&]() {
            const ClaimSet::Claim claim(claims, key);
            got = true;
        });
        QTest::qWait(50);
        QVERIFY(!got);
        kept.reset();
        waiter.join();
        QVERIFY(got);
    }

    void multipartIntoMemory_data() {
        QTest::addColumn<quint64>("budget");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("in_memory");
        QTest::newRow("fits the budget") << quint64(1 << 20) << 300000 << 200000 << true;
        QTest::newRow("no budget") << quint64(0) << 300000 << 200000 << false;
        QTest::newRow("budget smaller than the buffer")
            << quint64(200000) << 300000 << 1000 << false;
        QTest::newRow("part larger than the buffer")
            << quint64(1 << 20) << 100000 << 150000 << false;
        QTest::newRow("large part") << quint64(4 << 20) << (2 << 20) << 1500000 << true;
        QTest::newRow("large part, larger than the buffer")
            << quint64(4 << 20) << 1100000 << 1500000 << false;
    }

    // A chunk's file part lands in memory while the budget allows, else in a temporary file;
    // either way with its size and MD5, and the temporary file goes with the request.
    void multipartIntoMemory() {
        QFETCH(quint64, budget);
        QFETCH(int, capacity);
        QFETCH(int, size);
        QFETCH(bool, in_memory);
        QTemporaryDir root;
        DataDirectory dir(root.path().toStdString());
        dir.prepare(true);
        auto memory = ChunkMemory::create(budget);
        const QByteArray content = pattern(size, 2);
        const QByteArray body =
            "--XyZ\r\nContent-Disposition: form-data; name=\"chunk\"; "
            "filename=\"chunk_0_0\"\r\n\r\n" +
            content +
            "\r\n--XyZ\r\nContent-Disposition: form-data; "
            "name=\"upload_id\"\r\n\r\nabc\r\n--XyZ--\r\n";
        bool called = false;
        std::string temp_path;
        {
            MultipartBody parser(
                "XyZ", "file_id=1", dir, 1, memory, size_t(capacity),
                [&](const FormData& form, std::vector<ReceivedFile>& files, MemoryParts& parts) {
                    called = true;
                    [&]() {
                        QCOMPARE(form.get("upload_id"), std::string("abc"));
                        QCOMPARE(form.get("file_id"), std::string("1"));
                        QCOMPARE(files.size(), size_t(1));
                        QCOMPARE(parts.size(), size_t(1));
                        QCOMPARE(files[0].size, qint64(size));
                        QCOMPARE(QString::fromStdString(files[0].md5), md5Hex(content));
                        QCOMPARE(bool(parts[0]), in_memory);
                        if (in_memory) {
                            QVERIFY(files[0].temp_path.empty());
                            QVERIFY(QByteArray(parts[0]->data(), int(parts[0]->size())) == content);
                        } else {
                            temp_path = files[0].temp_path;
                            QVERIFY(readFile(QString::fromStdString(temp_path)) == content);
                        }
                    }();
                    return HttpAnswer::xml("ok");
                });
            for (int pos = 0; pos < body.size(); pos += 65536)
                QVERIFY(
                    parser.write(body.constData() + pos, size_t(qMin(65536, body.size() - pos))));
            QCOMPARE(QString::fromStdString(parser.finish().body), QString("ok"));
        }
        QVERIFY(called);
        QCOMPARE(memory->inUse(), quint64(0));
        QCOMPARE(QDir(QString::fromStdString(dir.tempDir())).entryList(QDir::Files), QStringList());
    }

    void trailingDigest_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>(
            "stop_at");                 // bytes hashed before the rest goes to stream(); -1: never
        QTest::addColumn<bool>("led");  // a second digest (of other bytes before) follows along
        const int step = 1 << 20;
        for (const bool led : {false, true}) {
            const char* tag = led ? ", led" : "";
            QTest::addRow("empty%s", tag) << 0 << 1000 << -1 << led;
            QTest::addRow("less than a step%s", tag) << 1000 << 333 << -1 << led;
            QTest::addRow("a step less one%s", tag) << step - 1 << 65536 << -1 << led;
            QTest::addRow("one step%s", tag) << step << 65536 << -1 << led;
            QTest::addRow("one step and one byte%s", tag) << step + 1 << 16384 << -1 << led;
            QTest::addRow("several steps, odd pieces%s", tag) << 3 * step + 5 << 77777 << -1 << led;
            QTest::addRow("whole blocks, odd pieces%s", tag)
                << 3 * step + 192 << 77777 << -1 << led;
            QTest::addRow("one piece%s", tag) << 2 * step + 9 << 2 * step + 9 << -1 << led;
            QTest::addRow("stopped half-way%s", tag) << 3 * step + 5 << 65536 << step + 100 << led;
            QTest::addRow("stopped at a block%s", tag) << 2 * step << 65536 << step << led;
        }
    }

    // The digest trailing the arrival equals the digest of all bytes, however they arrive, and
    // bytes that go to the stream after a stop follow on.
    void trailingDigest() {
        QFETCH(int, size);
        QFETCH(int, piece);
        QFETCH(int, stop_at);
        QFETCH(bool, led);
        const QByteArray content = pattern(size, 5);
        const QByteArray before = pattern(64 * 3, 9);
        Md5Stream lead;
        lead.update(before.constData(), size_t(before.size()));
        tarnvale::md5::Md5BlockState second;
        QVERIFY(lead.blockState(second));
        QByteArray buffer(size, '\0');  // filled as the bytes "arrive"
        TrailingDigest digest(buffer.constData(), led ? &second : nullptr);
        const int in_buffer = stop_at < 0 ? size : stop_at;
        for (int pos = 0; pos < in_buffer; pos += piece) {
            const int n = qMin(piece, in_buffer - pos);
            std::memcpy(buffer.data() + pos, content.constData() + pos, size_t(n));
            digest.advance(size_t(pos + n));
        }
        if (stop_at >= 0) {
            Md5Stream& rest = digest.stop(size_t(stop_at));
            rest.update(content.constData() + stop_at, size_t(size - stop_at));
        }
        QCOMPARE(QString::fromStdString(digest.finishHex(size_t(in_buffer))), md5Hex(content));
        // The second digest is there only if it went through all the bytes by whole blocks.
        const bool whole = led && stop_at < 0 && size % 64 == 0;
        QCOMPARE(digest.secondState() != nullptr, whole);
        if (whole) {
            QCOMPARE(digest.secondState()->bytes, quint64(before.size() + size));
            QCOMPARE(QString::fromStdString(tarnvale::md5::Md5Lanes::finishHex(*digest.secondState(), nullptr, 0)),
                     md5Hex(before + content));
        }
    }

    // A digest nobody asks for ends without hashing what is left.
    void trailingDigestAbandoned() {
        const QByteArray content = pattern(5 << 20, 6);
        for (int i = 0; i < 20; ++i) {
            TrailingDigest digest(content.constData());
            digest.advance(size_t(content.size()));
        }
    }

    void partFileWrites_data() {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("aligned_memory");
        QTest::addColumn<QString>("base");  // where the file goes; empty: the temporary folder
        QTest::newRow("aligned, direct")
            << 16384 << 5 * 16384 + 77 << "4 1 0 5 3 2" << true << QString();
        QTest::newRow("aligned sizes, unaligned memory")
            << 16384 << 4 * 16384 << "3 0 2 1" << false << QString();
        QTest::newRow("unaligned chunk size") << 5000 << 22222 << "2 4 0 3 1" << true << QString();
        // tmpfs refuses direct writes: the same bytes go through the cache
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
            QTest::newRow("memory file system")
                << 16384 << 3 * 16384 + 5 << "1 3 0 2" << true << QStringLiteral("/dev/shm");
        }
    }

    // Chunks written in any order at their offsets build the file byte for byte.
    void partFileWrites() {
        QFETCH(int, chunk);
        QFETCH(int, size);
        QFETCH(QString, order);
        QFETCH(bool, aligned_memory);
        QFETCH(QString, base);
        QTemporaryDir root(base.isEmpty() ? QDir::tempPath() + "/tst_service_store-XXXXXX"
                                          : base + "/tst_service_store-XXXXXX");
        QVERIFY(root.isValid());
        const QString path = root.filePath("0.part");
        const QByteArray content = pattern(size, 3);
        auto memory = ChunkMemory::create(1 << 20);
        for (const QString& step : order.split(' ')) {
            const int c = step.toInt();
            const QByteArray bytes = content.mid(c * chunk, chunk);
            if (aligned_memory) {
                auto buffer = bufferOf(*memory, bytes);
                QVERIFY(PartFile::writeAt(path.toStdString(), qint64(c) * chunk, buffer->data(),
                                          buffer->size()));
            } else {
                const QByteArray shifted = " " + bytes;
                QVERIFY(PartFile::writeAt(path.toStdString(), qint64(c) * chunk,
                                          shifted.constData() + 1, size_t(bytes.size())));
            }
        }
        QVERIFY(readFile(path) == content);
    }

    void follower_data() {
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("in_memory");
        QTest::addColumn<quint64>("max_waiting");
        QTest::addColumn<int>("digested");  // chunks the digest covers; -1: none
        // How chunks come in: "none" digested by the follower alone; "led" each digested on
        // arrival from the lead the follower offered; "other upload" and "stale" with leads
        // that do not fit the chunk stored.
        QTest::addColumn<QString>("lead");
        const quint64 plenty = 64ull << 20;
        QTest::newRow("in order, led") << "0 1 2 3" << true << plenty << 4 << "led";
        QTest::newRow("gap closed later, led") << "0 2 3 1" << true << plenty << 4 << "led";
        QTest::newRow("repeats, led") << "0 0 1 2 1 3" << true << plenty << 4 << "led";
        QTest::newRow("read back, led") << "0 1 2 3" << false << quint64(0) << 4 << "led";
        QTest::newRow("lead of another upload")
            << "0 1 2 3" << true << plenty << 4 << "other upload";
        QTest::newRow("stale lead") << "0 1 2 3" << true << plenty << 4 << "stale";
        QTest::newRow("in order, from memory") << "0 1 2 3" << true << plenty << 4 << "none";
        QTest::newRow("in order, read back") << "0 1 2 3" << false << plenty << 4 << "none";
        QTest::newRow("nothing may wait in memory")
            << "0 1 2 3" << true << quint64(0) << 4 << "none";
        QTest::newRow("gap closed later") << "0 2 3 1" << true << plenty << 4 << "none";
        QTest::newRow("repeats") << "0 0 1 2 1 3" << true << plenty << 4 << "none";
        QTest::newRow("gap still open") << "0 1 3" << true << plenty << 2 << "none";
        QTest::newRow("first chunk unknown") << "1 2 3" << true << plenty << -1 << "none";
        QTest::newRow("dropped") << "0 1 2 3 drop" << true << plenty << -1 << "none";
    }

    // The follower's digest covers exactly the file's first chunks that it knows are stored.
    void follower() {
        QFETCH(QString, order);
        QFETCH(bool, in_memory);
        QFETCH(quint64, max_waiting);
        QFETCH(int, digested);
        QFETCH(QString, lead);
        QTemporaryDir root;
        DataDirectory dir(root.path().toStdString());
        dir.prepare(true);
        const std::string upload = "00ff";
        const int chunk = 8192;
        const QByteArray content = pattern(3 * chunk + 500, 4);
        QVERIFY(QDir().mkpath(QString::fromStdString(dir.uploadDir(upload))));
        QFile part(QString::fromStdString(dir.partPath(upload, 1)));
        QVERIFY(part.open(QIODevice::WriteOnly) && part.write(content) == content.size());
        part.close();
        auto memory = ChunkMemory::create(1 << 20);
        {
            UploadAssembler follower(dir, max_waiting);
            for (const QString& step : order.split(' ')) {
                if (step == "drop") {
                    follower.drop(upload);
                    continue;
                }
                const int c = step.toInt();
                const QByteArray chunk_bytes = content.mid(c * chunk, chunk);
                std::shared_ptr<ChunkBuffer> bytes;
                if (in_memory) bytes = bufferOf(*memory, chunk_bytes);
                std::shared_ptr<DigestLead> followed;
                if (lead != "none") {
                    std::optional<DigestLead> offered = follower.lead(upload, 1, c);
                    if (offered && chunk_bytes.size() % 64 == 0) {
                        if (lead == "other upload") offered->upload_id = "beef";
                        if (lead == "stale") offered->before.h[0] ^= 1;
                        Md5Stream through;
                        through.setBlockState(offered->before);
                        through.update(chunk_bytes.constData(), size_t(chunk_bytes.size()));
                        QVERIFY(through.blockState(offered->after));
                        followed = std::make_shared<DigestLead>(*offered);
                    }
                }
                follower.chunkStored({upload, 1, c, content.size(), chunk}, std::move(bytes),
                                     followed);
                // In order, a chunk digested on arrival leaves the file ready for the next one.
                if (lead == "led" && order == "0 1 2 3" && c < 3)
                    QVERIFY(follower.lead(upload, 1, c + 1));
            }
            const auto digest = follower.take(upload, 1);
            if (digested < 0) {
                QVERIFY(!digest);
            } else {
                QVERIFY(digest);
                const QByteArray prefix = content.left(digested * chunk);
                QCOMPARE(digest->next_chunk, qint64(digested));
                QCOMPARE(digest->size, qint64(prefix.size()));
                QCOMPARE(QString::fromStdString(digest->md5.finishHex()), md5Hex(prefix));
            }
            QVERIFY(!follower.take(upload, 1));  // handed over once
        }
        QCOMPARE(memory->inUse(), quint64(0));
    }
};

QTEST_GUILESS_MAIN(TestServiceStore)
#include "tst_service_store.moc"

// Two MD5 states fed the same blocks in one pass: every kernel this processor can run must give
// exactly the digests OpenSSL gives for the same bytes, whatever the length, alignment and
// starting state.
#include <openssl/evp.h>

#include <QtTest>
#include <random>
#include <string>
#include <vector>

#include "Md5Lanes.h"

using namespace tarnvale::md5;

// Needed so the kernel enum can be a QTest column and be fetched with QFETCH.
Q_DECLARE_METATYPE(tarnvale::md5::Md5Lanes::Kernel)

namespace {

// Deterministic bytes from a seeded Mersenne Twister; each 32-bit draw is cut to its low byte.
std::vector<unsigned char> randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> out(size);
    for (auto& byte : out) byte = static_cast<unsigned char>(gen());
    return out;
}

// The two vectors are hashed as one message, so a prefixed state can be checked without joining
// the buffers; with b left empty, a is hashed alone.
std::string opensslMd5Hex(const std::vector<unsigned char>& a,
                          const std::vector<unsigned char>& b = {}) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Lowercase hex, high nibble first, two digits per byte, so leading zeros are kept.
    for (unsigned i = 0; i < len; ++i) {
        hex += kDigits[md[i] >> 4];
        hex += kDigits[md[i] & 15];
    }
    return hex;
}

// Compares the processed-byte count and all four chaining words.
bool sameState(const Md5BlockState& x, const Md5BlockState& y) {
    return x.bytes == y.bytes && x.h[0] == y.h[0] && x.h[1] == y.h[1] && x.h[2] == y.h[2] &&
           x.h[3] == y.h[3];
}

// initTestCase keeps the last supported entry as the default it expects, so this order decides
// which kernel counts as best.
const Md5Lanes::Kernel kAllKernels[] = {Md5Lanes::Kernel::Scalar, Md5Lanes::Kernel::Sse2,
                                        Md5Lanes::Kernel::Avx512};

}  // namespace

class TestMd5Lanes : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void bothLanesMatchOpenssl_data();
    void bothLanesMatchOpenssl();
    void kernelSwitching();

private:
    Md5Lanes::Kernel initial_kernel_ = Md5Lanes::Kernel::Scalar;
};

void TestMd5Lanes::initTestCase() {
    // Recorded before any test changes it; cleanup restores it after every test function.
    initial_kernel_ = Md5Lanes::kernel();
    // Without any choice made, the fastest kernel the processor runs is used.
    Md5Lanes::Kernel best = Md5Lanes::Kernel::Scalar;
    for (auto kernel : kAllKernels)
        if (Md5Lanes::supports(kernel)) best = kernel;
    QCOMPARE(initial_kernel_, best);
    QVERIFY(Md5Lanes::supports(Md5Lanes::Kernel::Scalar));
    qInfo("kernel in use: %s", Md5Lanes::kernelName(initial_kernel_));
}

void TestMd5Lanes::cleanup() {
    Md5Lanes::useKernel(initial_kernel_);
}

void TestMd5Lanes::bothLanesMatchOpenssl_data() {
    QTest::addColumn<Md5Lanes::Kernel>("kernel");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("prefixBlocks");

    // Lengths cover empty input, the padding edges around one and two blocks, and a large input of
    // 16384 full blocks plus a 17-byte tail.
    const int lengths[] = {0, 1, 55, 56, 63, 64, 65, 127, 128, 1000, (1 << 20) + 17};
    for (auto kernel : kAllKernels) {
        for (int length : lengths) {
            // Unaligned data, and a second state some way into its own file.
            for (int offset : {0, 3}) {
                const QByteArray name = QByteArray(Md5Lanes::kernelName(kernel)) + "/" +
                                        QByteArray::number(length) + "/+" +
                                        QByteArray::number(offset);
                // Rows are named kernel/length/+offset; unaligned rows also give the second state
                // 5 prefix blocks instead of 1.
                QTest::newRow(name.constData()) << kernel << length << offset << (offset ? 5 : 1);
            }
        }
    }
}

void TestMd5Lanes::bothLanesMatchOpenssl() {
    QFETCH(Md5Lanes::Kernel, kernel);
    QFETCH(int, length);
    QFETCH(int, offset);
    QFETCH(int, prefixBlocks);
    // Rows for kernels this processor cannot run are skipped, not failed.
    if (!Md5Lanes::supports(kernel)) QSKIP("this processor cannot run the kernel");
    QVERIFY(Md5Lanes::useKernel(kernel));
    QCOMPARE(Md5Lanes::kernel(), kernel);

    const std::vector<unsigned char> prefix = randomBytes(size_t(prefixBlocks) * 64, 7);
    const std::vector<unsigned char> bytes = randomBytes(size_t(length), unsigned(length) + 1);
    // Copying into storage that starts offset bytes early makes data start off the buffer's own
    // alignment when offset is 3.
    std::vector<unsigned char> storage(bytes.size() + size_t(offset));
    std::copy(bytes.begin(), bytes.end(), storage.begin() + offset);
    const unsigned char* data = storage.data() + offset;

    Md5BlockState first;
    Md5BlockState second;
    // The second state has already taken prefixBlocks whole blocks, so the two lanes start from
    // different states and byte counts; alone keeps a copy of that state for the single-lane
    // check.
    Md5Lanes::feed(second, prefix.data(), size_t(prefixBlocks));
    Md5BlockState alone = second;

    // Fed in two calls, so the states are carried from one call to the next.
    const size_t blocks = size_t(length) / 64;
    // For 1000 bytes there are 15 blocks, fed as 5 then 10; below 192 bytes the first call feeds
    // zero blocks.
    const size_t head = blocks / 3;
    Md5Lanes::feedBoth(first, second, data, head);
    Md5Lanes::feedBoth(first, second, data + head * 64, blocks - head);
    // Only whole blocks are counted here; the tail of length mod 64 is given to finishHex.
    QCOMPARE(first.bytes, uint64_t(blocks * 64));
    QCOMPARE(second.bytes, uint64_t(prefix.size() + blocks * 64));

    const Md5BlockState firstBefore = first;
    const unsigned char* tail = data + blocks * 64;
    const size_t tailSize = size_t(length) % 64;
    QCOMPARE(Md5Lanes::finishHex(first, tail, tailSize), opensslMd5Hex(bytes));
    QCOMPARE(Md5Lanes::finishHex(second, tail, tailSize), opensslMd5Hex(prefix, bytes));
    // finishHex must not change the state it finishes.
    QVERIFY(sameState(first, firstBefore));

    // The single-state path agrees with the second lane.
    Md5Lanes::feed(alone, data, blocks);
    QVERIFY(sameState(alone, second));

    // The tail may be longer than a block: the whole message given as the tail.
    QCOMPARE(Md5Lanes::finishHex(Md5BlockState(), data, size_t(length)), opensslMd5Hex(bytes));
}

void TestMd5Lanes::kernelSwitching() {
    for (auto kernel : kAllKernels) {
        const Md5Lanes::Kernel before = Md5Lanes::kernel();
        if (Md5Lanes::supports(kernel)) {
            QVERIFY(Md5Lanes::useKernel(kernel));
            QCOMPARE(Md5Lanes::kernel(), kernel);
        } else {
            // An unsupported kernel must be refused and leave the current kernel unchanged.
            QVERIFY(!Md5Lanes::useKernel(kernel));
            QCOMPARE(Md5Lanes::kernel(), before);
        }
    }
    // Neighbouring kernels must have different names, since the names are used in row names and
    // log output.
    QVERIFY(QByteArray(Md5Lanes::kernelName(Md5Lanes::Kernel::Scalar)) !=
            Md5Lanes::kernelName(Md5Lanes::Kernel::Sse2));
    QVERIFY(QByteArray(Md5Lanes::kernelName(Md5Lanes::Kernel::Sse2)) !=
            Md5Lanes::kernelName(Md5Lanes::Kernel::Avx512));
}

QTEST_APPLESS_MAIN(TestMd5Lanes)
#include "tst_md5_lanes.moc"

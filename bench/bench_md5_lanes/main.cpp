// Throughput of the two-state MD5 against one OpenSSL MD5 stream. The data (random bytes in
// memory) is digested in 10 MiB pieces the way the service digests received chunks; every figure
// counts the data once per pass, so feedBoth's figure is for two digests over those bytes.
// Prints one line per figure; the last line is
// "RESULT md5_lanes kernel=<best> openssl=<MB/s> scalar_one=<MB/s> both=<MB/s>
// ratio=<both/openssl>".
//
//   bench_md5_lanes [size in MiB, default 256]
//
// Every figure is the best of a few rounds.

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Md5Lanes.h"

using tarnvale::md5::Md5BlockState;
using tarnvale::md5::Md5Lanes;

namespace {

constexpr size_t kPiece = size_t(10) << 20;
constexpr int kRounds = 3;

double bestMbps(size_t size, const std::function<void()>& pass) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double mbps = double(size) / 1e6 / took.count();
        if (mbps > best) best = mbps;
    }
    return best;
}

volatile unsigned sink = 0;  // keeps the digests from being optimised away

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const size_t size = (mib ? mib : 256) << 20;
    std::vector<unsigned char> data(size);
    std::mt19937 gen(1234);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t v = gen();
        data[i] = static_cast<unsigned char>(v);
        data[i + 1] = static_cast<unsigned char>(v >> 8);
        data[i + 2] = static_cast<unsigned char>(v >> 16);
        data[i + 3] = static_cast<unsigned char>(v >> 24);
    }
    std::printf("data: %zu MiB in %zu MiB pieces\n", size >> 20, kPiece >> 20);

    const double openssl = bestMbps(size, [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        for (size_t at = 0; at < size; at += kPiece) {
            // A chunk digest of its own is what the two lanes replace; one stream is the yardstick.
            EVP_DigestUpdate(ctx, data.data() + at, std::min(kPiece, size - at));
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        sink = sink + md[0];
        EVP_MD_CTX_free(ctx);
    });
    std::printf("openssl EVP MD5, one stream:      %8.1f MB/s\n", openssl);

    const double scalarOne = bestMbps(size, [&] {
        Md5BlockState state;
        for (size_t at = 0; at < size; at += kPiece) {
            const size_t n = std::min(kPiece, size - at);
            Md5Lanes::feed(state, data.data() + at, n / 64);
        }
        sink = sink + state.h[0];
    });
    std::printf("Md5Lanes::feed (scalar), one:     %8.1f MB/s\n", scalarOne);

    const Md5Lanes::Kernel best = Md5Lanes::kernel();
    double bestBoth = 0;
    for (auto kernel :
         {Md5Lanes::Kernel::Scalar, Md5Lanes::Kernel::Sse2, Md5Lanes::Kernel::Avx512}) {
        if (!Md5Lanes::useKernel(kernel)) {
            std::printf("Md5Lanes::feedBoth %-7s          not supported here\n",
                        Md5Lanes::kernelName(kernel));
            continue;
        }
        const double both = bestMbps(size, [&] {
            Md5BlockState file;
            for (size_t at = 0; at < size; at += kPiece) {
                const size_t n = std::min(kPiece, size - at);
                Md5BlockState chunk;
                Md5Lanes::feedBoth(chunk, file, data.data() + at, n / 64);
                sink = sink + Md5Lanes::finishHex(chunk, data.data() + at + n / 64 * 64, n % 64)[0];
            }
            sink = sink + file.h[0];
        });
        std::printf("Md5Lanes::feedBoth %-7s, two:   %8.1f MB/s\n", Md5Lanes::kernelName(kernel),
                    both);
        if (kernel == best) bestBoth = both;
    }
    Md5Lanes::useKernel(best);

    std::printf("RESULT md5_lanes kernel=%s openssl=%.1f scalar_one=%.1f both=%.1f ratio=%.2f\n",
                Md5Lanes::kernelName(best), openssl, scalarOne, bestBoth,
                openssl > 0 ? bestBoth / openssl : 0.0);
    return 0;
}

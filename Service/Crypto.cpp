// The digest streams keep their state in the plain MD5 context, which can be read and set.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "TextUtils.h"
#include "md5.h"

namespace tarnvale::service {

namespace {
// Iteration count written into each new hash; verifyPassword reads the count back from the stored
// text, so changing it leaves older hashes verifiable.
constexpr int PBKDF2_ITERATIONS = 120000;

std::string digestHex(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    return TextUtils::toHex(out, len);
}

// Derives 32 bytes with HMAC-SHA256 and returns them as 64 hex characters. The salt's hex text
// itself, not its decoded bytes, is the salt input, so verifyPassword must pass the stored hex
// unchanged, as it does.
std::string pbkdf2(std::string_view password, const std::string& salt_hex, int iterations) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt_hex.data()),
                          static_cast<int>(salt_hex.size()), iterations, EVP_sha256(), sizeof out,
                          out) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return TextUtils::toHex(out, sizeof out);
}
}  // namespace

std::string Crypto::randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
        throw std::runtime_error("random generator failed");
    }
    return TextUtils::toHex(buf.data(), buf.size());
}

std::string Crypto::sha256Hex(std::string_view data) {
    return digestHex(EVP_sha256(), data);
}

std::string Crypto::md5Hex(std::string_view data) {
    return digestHex(EVP_md5(), data);
}

std::string Crypto::hashPassword(std::string_view password) {
    // 16 random bytes give a 32-character hex salt, so the result reads pbkdf2-sha256$120000$<32
    // hex>$<64 hex>.
    const std::string salt = randomHex(16);
    return "pbkdf2-sha256$" + std::to_string(PBKDF2_ITERATIONS) + "$" + salt + "$" +
           pbkdf2(password, salt, PBKDF2_ITERATIONS);
}

bool Crypto::verifyPassword(std::string_view password, const std::string& stored) {
    // Finds the three '$' separators; each search runs only when the previous one succeeded, so a
    // text with fewer than three leaves c at npos and is rejected.
    const size_t a = stored.find('$');
    const size_t b = a == std::string::npos ? a : stored.find('$', a + 1);
    const size_t c = b == std::string::npos ? b : stored.find('$', b + 1);
    if (c == std::string::npos || stored.substr(0, a) != "pbkdf2-sha256") return false;
    const auto iterations = TextUtils::parseInt(stored.substr(a + 1, b - a - 1));
    // Bounds the stored count to 1..10000000 before it is used, so a damaged record cannot ask for
    // zero rounds or an unbounded number of them.
    if (!iterations || *iterations < 1 || *iterations > 10000000) return false;
    const std::string salt = stored.substr(b + 1, c - b - 1);
    return constantTimeEquals(pbkdf2(password, salt, static_cast<int>(*iterations)),
                              stored.substr(c + 1));
}

bool Crypto::constantTimeEquals(std::string_view a, std::string_view b) {
    // Only the length may show through timing; texts of equal length are compared in full by
    // CRYPTO_memcmp.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Md5Stream::Impl {
    MD5_CTX ctx;
};

Md5Stream::Md5Stream() : impl_(std::make_unique<Impl>()) {
    MD5_Init(&impl_->ctx);
}

Md5Stream::~Md5Stream() = default;

void Md5Stream::update(const char* data, size_t size) {
    if (size > 0) MD5_Update(&impl_->ctx, data, size);
}

std::string Md5Stream::finishHex() {
    unsigned char out[MD5_DIGEST_LENGTH];
    MD5_Final(out, &impl_->ctx);
    MD5_Init(&impl_->ctx);
    return TextUtils::toHex(out, sizeof out);
}

void Md5Stream::saveState(md5::MD5Context& state) const {
    const MD5_CTX& c = impl_->ctx;
    state.state[0] = c.A;
    state.state[1] = c.B;
    state.state[2] = c.C;
    state.state[3] = c.D;
    // Nh:Nl is the 64-bit bit count, and dividing by 8 stores bytes: after 100 bytes are fed, Nl =
    // 800, Nh = 0 and count = 100.
    state.count = ((static_cast<uint64_t>(c.Nh) << 32) | c.Nl) / 8;
    std::memset(state.buffer, 0, sizeof state.buffer);
    // Only the first c.num bytes of the incomplete block carry data; the rest of the buffer is
    // zeroed.
    std::memcpy(state.buffer, c.data, c.num);
}

void Md5Stream::restoreState(const md5::MD5Context& state) {
    MD5_CTX& c = impl_->ctx;
    MD5_Init(&c);
    c.A = state.state[0];
    c.B = state.state[1];
    c.C = state.state[2];
    c.D = state.state[3];
    const uint64_t bits = state.count * 8;
    c.Nl = static_cast<MD5_LONG>(bits & 0xffffffffu);
    c.Nh = static_cast<MD5_LONG>(bits >> 32);
    // The incomplete block holds count % 64 bytes: for count = 100, 36 bytes of the second block
    // wait in data, while A..D already include the first 64.
    c.num = static_cast<unsigned int>(state.count % 64);
    std::memcpy(c.data, state.buffer, c.num);
}

}  // namespace tarnvale::service

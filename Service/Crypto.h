#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnvale::md5 {
struct MD5Context;
}

namespace tarnvale::service {

// OpenSSL-backed helpers: random tokens, digests and salted password hashes.
class Crypto {
public:
    // Hex text of `bytes` random bytes from the system's cryptographic generator.
    static std::string randomHex(size_t bytes);
    static std::string sha256Hex(std::string_view data);
    static std::string md5Hex(std::string_view data);
    // "pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX"
    static std::string hashPassword(std::string_view password);
    static bool verifyPassword(std::string_view password, const std::string& stored);
    // Comparison whose time does not depend on where the texts differ.
    static bool constantTimeEquals(std::string_view a, std::string_view b);
};

// Incremental MD5 for contents that arrive in pieces.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;
    void update(const char* data, size_t size);
    // Lower-case hex digest; the stream starts again afterwards.
    std::string finishHex();
    // The running state as plain data (the four words, the byte count and the bytes of an
    // incomplete block), to be kept elsewhere and continued later, by this process or another.
    void saveState(md5::MD5Context& state) const;
    // Continues from `state` instead of what was fed so far.
    void restoreState(const md5::MD5Context& state);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvale::service

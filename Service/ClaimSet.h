#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

namespace tarnvale::service {

// Claims on keys within this process: one holder per key at a time, later claimants wait.
// Keeps two requests for the same chunk (or two finalizes of one upload) from interleaving.
class ClaimSet {
public:
    using Key = std::tuple<std::string, int64_t, int64_t>;

    // Held while it lives; gives the key back when it goes.
    class Claim {
    public:
        Claim(ClaimSet& set, Key key);
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        friend class ClaimSet;
        struct Taken {};
        Claim(ClaimSet& set, Key key, Taken) : set_(set), key_(std::move(key)) {}

        ClaimSet& set_;
        Key key_;
    };

    // The claim on `key` if nobody holds it now; null otherwise (never waits).
    std::unique_ptr<Claim> tryClaim(const Key& key);

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::set<Key> held_;
};

}  // namespace tarnvale::service

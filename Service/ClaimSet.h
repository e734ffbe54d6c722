#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace tarnvale::service {

// Claims on keys within this process: one holder per key at a time, later claimants wait.
// Keeps two requests for the same chunk (or two finalizes of one upload) from interleaving.
//
// A claim taken without waiting may be made to yield: a claimant that would wait for it calls
// its `yield` (which must make the holder stop using the key before it returns) and takes the
// key at once. The yielded claim then holds nothing; it still may be let go as usual.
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

        // False once the claim yielded to another claimant.
        bool held() const;
        // Keeps the claim from now on, yielding to nobody; false if it yielded already.
        bool keep();

    private:
        friend class ClaimSet;
        Claim(ClaimSet& set, Key key, uint64_t token)
            : set_(set), key_(std::move(key)), token_(token) {}

        ClaimSet& set_;
        Key key_;
        uint64_t token_ = 0;
    };

    // The claim on `key` if nobody holds it now; null otherwise (never waits). With a `yield`,
    // the claim gives way to a claimant that would have to wait for it.
    std::unique_ptr<Claim> tryClaim(const Key& key, std::function<void()> yield = {});

private:
    struct Holder {
        uint64_t token;
        std::function<void()> yield;
    };

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<Key, Holder> held_;
    uint64_t next_token_ = 1;
};

}  // namespace tarnvale::service

/*
 * Hands out one claim per key within the process. The public constructor waits until the key is
 * free or its holder can be made to yield, while tryClaim never waits and may register a yield
 * callback. Each claim gets a fresh token, so a claim that yielded finds another token under its
 * key and neither frees it nor counts it as held. keep removes the callback, so later claimants
 * wait instead.
 */
#include "ClaimSet.h"

namespace tarnvale::service {

ClaimSet::Claim::Claim(ClaimSet& set, Key key) : set_(set), key_(std::move(key)) {
    std::function<void()> yield;
    {
        std::unique_lock<std::mutex> lock(set_.mutex_);
        for (;;) {
            const auto it = set_.held_.find(key_);
            if (it == set_.held_.end()) break;
            if (it->second.yield) {
                // Taken over: the holder is told to stop before this claim counts as held.
                yield = std::move(it->second.yield);
                set_.held_.erase(it);
                break;
            }
            // Woken by any release; the loop checks again, since another claimant may have taken
            // the key first.
            set_.released_.wait(lock);
        }
        token_ = set_.next_token_++;
        set_.held_.emplace(key_, Holder{token_, {}});
    }
    // Called after the set's mutex is dropped, so the callback may take that mutex itself without
    // deadlock. It still runs before the constructor returns, so this claimant goes on only once
    // the old holder has stopped.
    if (yield) yield();
}

ClaimSet::Claim::~Claim() {
    {
        std::lock_guard<std::mutex> lock(set_.mutex_);
        const auto it = set_.held_.find(key_);
        if (it == set_.held_.end() || it->second.token != token_) return;  // yielded
        set_.held_.erase(it);
    }
    set_.released_.notify_all();
}

bool ClaimSet::Claim::held() const {
    std::lock_guard<std::mutex> lock(set_.mutex_);
    const auto it = set_.held_.find(key_);
    return it != set_.held_.end() && it->second.token == token_;
}

bool ClaimSet::Claim::keep() {
    std::lock_guard<std::mutex> lock(set_.mutex_);
    const auto it = set_.held_.find(key_);
    if (it == set_.held_.end() || it->second.token != token_) return false;
    it->second.yield = nullptr;
    return true;
}

std::unique_ptr<ClaimSet::Claim> ClaimSet::tryClaim(const Key& key, std::function<void()> yield) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.count(key) != 0) return nullptr;
    const uint64_t token = next_token_++;
    held_.emplace(key, Holder{token, std::move(yield)});
    return std::unique_ptr<Claim>(new Claim(*this, key, token));
}

}  // namespace tarnvale::service

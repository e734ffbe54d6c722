#include "ClaimSet.h"

namespace tarnvale::service {

ClaimSet::Claim::Claim(ClaimSet& set, Key key) : set_(set), key_(std::move(key)) {
    std::unique_lock<std::mutex> lock(set_.mutex_);
    set_.released_.wait(lock, [this]() { return set_.held_.count(key_) == 0; });
    set_.held_.insert(key_);
}

std::unique_ptr<ClaimSet::Claim> ClaimSet::tryClaim(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_.insert(key).second) return nullptr;
    return std::unique_ptr<Claim>(new Claim(*this, key, Claim::Taken{}));
}

ClaimSet::Claim::~Claim() {
    {
        std::lock_guard<std::mutex> lock(set_.mutex_);
        set_.held_.erase(key_);
    }
    set_.released_.notify_all();
}

}  // namespace tarnvale::service

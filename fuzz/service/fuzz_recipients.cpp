// Recipient lists and e-mail addresses: every address accepted is valid, none twice, at most
// 100, and the list written out again reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "AccountStore.h"
#include "ApiError.h"
#include "MailStore.h"
#include "TextUtils.h"

using tarnvale::service::AccountStore;
using tarnvale::service::ApiError;
using tarnvale::service::MailStore;
using tarnvale::service::TextUtils;

namespace {
void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "recipients: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    AccountStore::isValidEmail(text);
    std::vector<std::string> list;
    try {
        list = MailStore::parseRecipients(text);
    } catch (const ApiError& e) {
        // A malformed list is an invalid request; more than 100 addresses pass the plan's limit.
        check(e.code() == ApiError::INVALID_REQUEST || e.code() == ApiError::LIMIT_EXCEEDED,
              "a refusal with an unexpected code");
        check(TextUtils::isValidUtf8(e.what()), "a refusal that is not UTF-8");
        return 0;
    }
    check(!list.empty() && list.size() <= 100, "too few or too many recipients");
    std::set<std::string> seen;
    std::string joined;
    for (const auto& address : list) {
        check(AccountStore::isValidEmail(address), "an invalid address was accepted");
        check(seen.insert(TextUtils::toLower(address)).second, "an address was accepted twice");
        joined += address + ", ";
    }
    check(MailStore::parseRecipients(joined) == list, "the list reads differently written out");
    return 0;
}

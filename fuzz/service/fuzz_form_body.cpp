// Form bodies and percent-decoding: a body fed in pieces reads the same as the body at once,
// encoding and decoding give the bytes back, and every text the service passes on is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FormBody.h"
#include "FormData.h"
#include "TextUtils.h"

using tarnvale::service::FormBody;
using tarnvale::service::FormData;
using tarnvale::service::HttpAnswer;
using tarnvale::service::ReceivedFile;
using tarnvale::service::TextUtils;

namespace {
void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "form body: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // What comes before the first NUL is the query string, the rest the body.
    const size_t nul = text.find('\0');
    const std::string query = nul == std::string::npos ? std::string() : text.substr(0, nul);
    const std::string body = nul == std::string::npos ? text : text.substr(nul + 1);

    FormData whole = FormData::parseUrlEncoded(query);
    const FormData posted = FormData::parseUrlEncoded(body);
    for (const auto& [key, value] : posted.fields()) whole.set(key, value);

    FormData received;
    FormBody sink(query, [&](const FormData& form, std::vector<ReceivedFile>&) {
        received = form;
        return HttpAnswer::xml("ok");
    });
    for (size_t i = 0; i < body.size(); i += 7)
        sink.write(body.data() + i, std::min<size_t>(7, body.size() - i));
    sink.finish();
    check(received.fields() == whole.fields(), "a body fed in pieces reads differently");

    for (const auto& [key, value] : whole.fields()) {
        check(TextUtils::isValidUtf8(TextUtils::toUtf8(value)), "toUtf8 gave invalid UTF-8");
        check(TextUtils::isValidUtf8(whole.getDescription(key)), "a description is not UTF-8");
        whole.getInt(key);
        TextUtils::xmlSafe(TextUtils::toUtf8(value));
    }
    check(TextUtils::percentDecode(TextUtils::percentEncode(text), false) == text,
          "percent-encoding does not decode back");
    check(TextUtils::percentDecode(TextUtils::percentEncode(text), true) == text,
          "percent-encoding does not decode back with '+' as blank");
    const std::string decoded = TextUtils::percentDecode(text, true);
    check(decoded.size() <= text.size(), "decoding grew the text");
    TextUtils::safeFileName(text);
    return 0;
}

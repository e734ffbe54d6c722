// The multipart parser gives the same parts however a body is split. Input: one byte choosing
// the boundary, one for the header size limit, one for the part limit, then the body. The body
// is parsed whole, byte by byte and in pieces cut where the input says; any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MultipartParser.h"

using tarnvale::service::MultipartParser;

namespace {

class Recorder : public MultipartParser::Listener {
public:
    std::string log;
    bool partBegin(const MultipartParser::PartInfo& part) override {
        log += "\nbegin name=" + part.name + " filename=" + part.filename +
               (part.has_filename ? " (given)" : "") + " type=" + part.content_type + "\n";
        return part.name != "refused";
    }
    bool partData(const char* data, size_t size) override {
        log.append(data, size);
        return true;
    }
    bool partEnd() override {
        log += "\nend\n";
        return true;
    }
};

struct Limits {
    std::string boundary;
    size_t max_header = MultipartParser::DEFAULT_MAX_HEADER_BYTES;
    size_t max_parts = MultipartParser::DEFAULT_MAX_PARTS;
};

std::string parse(const Limits& limits, const std::string& body, const std::vector<size_t>& cuts) {
    Recorder r;
    MultipartParser parser(limits.boundary, &r);
    parser.setMaxHeaderBytes(limits.max_header);
    parser.setMaxParts(limits.max_parts);
    size_t from = 0;
    bool fed = true;
    for (size_t i = 0; i <= cuts.size() && fed; ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : body.size();
        fed = parser.feed(body.data() + from, to - from);
        from = to;
    }
    const bool ok = parser.finish();
    return (ok ? "ok" : "error") + std::to_string(parser.partCount()) + r.log;
}

void compare(const std::string& whole, const std::string& other, const char* how) {
    if (whole == other) return;
    std::fprintf(stderr,
                 "multipart parse differs when fed %s:\n--- whole ---\n%s\n--- %s ---\n%s\n", how,
                 whole.c_str(), how, other.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const char* const boundaries[] = {"B", "AaB03x", "sdf234wefsdfsdf", "--", "a b"};
    Limits limits;
    limits.boundary = boundaries[data[0] % 5];
    if (data[1] >= 128) limits.max_header = data[1] - 120;  // 8..135 bytes
    if (data[2] >= 128) limits.max_parts = 1 + data[2] % 8;
    const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);

    const std::string whole = parse(limits, body, {});
    std::vector<size_t> bytes;
    for (size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
    compare(whole, parse(limits, body, bytes), "byte by byte");
    // pieces whose lengths come from the body's own bytes
    std::vector<size_t> cuts;
    for (size_t at = 0, i = 0; at < body.size(); ++i) {
        at += 1 + static_cast<unsigned char>(body[i % body.size()]) % 23;
        if (at < body.size()) cuts.push_back(at);
    }
    compare(whole, parse(limits, body, cuts), "in pieces");
    // two pieces, cut at a place the first byte chooses
    if (!body.empty()) compare(whole, parse(limits, body, {data[0] % body.size()}), "in two");
    return 0;
}

// Feeds the answer parser of the chunk upload connection as a socket would: the input is a
// run of pieces, each one length byte (1 + value % 64) followed by that many bytes of answer,
// then the peer closes. Whatever arrives, the parser ends in one state, keeps its limits and
// never reads outside what it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "network/HttpAnswerParser.h"

using tarnvale::core::network::HttpAnswerParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpAnswerParser parser;
    size_t at = 0;
    while (at < size) {
        const size_t piece = 1 + data[at] % 64;
        ++at;
        const size_t length = piece < size - at ? piece : size - at;
        parser.feed(reinterpret_cast<const char*>(data + at), qsizetype(length));
        at += length;
        if (parser.bodySize() > HttpAnswerParser::MAX_BODY_SIZE) {
            std::abort();
        }
    }
    const HttpAnswerParser::State state = parser.closed();
    if (state == HttpAnswerParser::State::Reading) {
        std::abort();  // a close always ends the answer one way or the other
    }
    if (state == HttpAnswerParser::State::Failed && parser.errorString().isEmpty()) {
        std::abort();
    }
    // The accessors on whatever was read.
    (void)parser.header("Content-Type");
    (void)parser.headerValues("Set-Cookie");
    (void)parser.trailingBytes();
    (void)parser.takeBody();
    return 0;
}

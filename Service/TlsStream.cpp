#include "TlsStream.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnvale::service {

namespace net = boost::asio;

TlsStream::TlsStream(net::ip::tcp::socket&& socket, net::ssl::context& ctx)
    : next_(std::move(socket)), raw_(RAW_READ) {
    ssl_ = SSL_new(ctx.native_handle());
    BIO_METHOD* method = rawMethod();
    in_bio_ = method ? BIO_new(method) : nullptr;
    out_bio_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !in_bio_ || !out_bio_) {
        if (in_bio_) BIO_free(in_bio_);
        if (out_bio_) BIO_free(out_bio_);
        if (ssl_) SSL_free(ssl_);
        throw std::runtime_error("TLS setup failed");
    }
    BIO_set_data(in_bio_, this);
    BIO_set_init(in_bio_, 1);
    SSL_set_bio(ssl_, in_bio_, out_bio_);
    SSL_set_accept_state(ssl_);
    // A renegotiation would need an answer while only reading; nothing here asks for one.
    SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
    // Take whole runs of records from the input at once.
    SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

size_t TlsStream::decrypt(char* data, size_t size, error_code& ec) {
    // Errors are left on the queue only by a failed call, which clears it below; one clear per
    // batch keeps a stray error from elsewhere on this thread out of the picture.
    ERR_clear_error();
    size_t total = 0;
    while (total < size) {
        size_t n = 0;
        const int result = SSL_read_ex(ssl_, data + total, size - total, &n);
        if (result == 1) {
            total += n;
            continue;
        }
        const int reason = SSL_get_error(ssl_, result);
        if (reason == SSL_ERROR_WANT_READ) {
            if (total == 0) ec = net::error::would_block;
        } else if (reason == SSL_ERROR_ZERO_RETURN) {
            closed_by_peer_ = true;
            if (total == 0) ec = net::error::eof;
        } else {
            if (total == 0) ec = sslError(result);
            ERR_clear_error();
        }
        break;
    }
    // Answers to the peer's messages (a key update) go out with the next write.
    collectOutput();
    return total;
}

bool TlsStream::encrypt(const char* data, size_t size, error_code& ec) {
    ERR_clear_error();
    size_t done = 0;
    while (done < size) {
        size_t n = 0;
        const int result = SSL_write_ex(ssl_, data + done, size - done, &n);
        if (result != 1) {
            ec = sslError(result);
            ERR_clear_error();
            return false;
        }
        done += n;
    }
    collectOutput();
    return true;
}

int TlsStream::handshakeStep(error_code& ec) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    collectOutput();
    if (result == 1) return 1;
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ) return 0;
    ec = sslError(result);
    ERR_clear_error();
    return -1;
}

void TlsStream::feed(size_t size) {
    // Only asked for once the engine took everything before.
    raw_begin_ = 0;
    raw_end_ = size;
}

int TlsStream::readRaw(BIO* bio, char* out, size_t size, size_t* read) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const size_t n = std::min(size, self->raw_end_ - self->raw_begin_);
    if (n == 0) {
        BIO_set_retry_read(bio);  // more to come, not the end of the stream
        *read = 0;
        return 0;
    }
    std::memcpy(out, self->raw_.data() + self->raw_begin_, n);
    self->raw_begin_ += n;
    *read = n;
    return 1;
}

long TlsStream::controlRaw(BIO* bio, int cmd, long, void*) {
    auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
    switch (cmd) {
        case BIO_CTRL_PENDING:
            return static_cast<long>(self->raw_end_ - self->raw_begin_);
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

BIO_METHOD* TlsStream::rawMethod() {
    static BIO_METHOD* const method = []() {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls input");
        if (m) {
            BIO_meth_set_read_ex(m, &TlsStream::readRaw);
            BIO_meth_set_ctrl(m, &TlsStream::controlRaw);
        }
        return m;
    }();
    return method;
}

void TlsStream::collectOutput() {
    char* data = nullptr;
    const long pending = BIO_get_mem_data(out_bio_, &data);
    if (pending <= 0) return;
    out_.append(data, static_cast<size_t>(pending));
    (void)BIO_reset(out_bio_);
}

void TlsStream::mapSocketError(error_code& ec) const {
    if (ec == net::error::eof && !closed_by_peer_) ec = net::ssl::error::stream_truncated;
}

TlsStream::error_code TlsStream::sslError(int result) {
    const unsigned long err = ERR_get_error();
    if (err != 0) {
        return error_code(static_cast<int>(err), net::error::get_ssl_category());
    }
    const int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_SYSCALL || reason == SSL_ERROR_SSL) {
        // The peer broke off (no alert): as the network library reports it.
        return net::ssl::error::stream_truncated;
    }
    return error_code(reason, net::error::get_ssl_category());
}

}  // namespace tarnvale::service

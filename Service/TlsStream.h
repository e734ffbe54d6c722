#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace tarnvale::service {

// The server side of TLS over a TCP stream, for the HTTP server: the handshake, then reads and
// writes of application data. It stands where an SSL stream of the network library would, with
// its error codes, and differs in how it moves bytes: what arrives is taken from the socket in
// reads of up to RAW_READ bytes and decrypted record after record in one go, and the bytes to
// send are encrypted in one go too. A 10 MiB upload then takes some forty socket reads instead
// of some six hundred, each with its own round of library calls.
//
// Timeouts are those of the TCP stream (next_layer()). One read and one write may be under way
// at a time; the HTTP server reads and writes in turn.
class TlsStream {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;
    using error_code = boost::system::error_code;

    static constexpr size_t RAW_READ = 256 * 1024;
    // Plain bytes encrypted per write operation at most.
    static constexpr size_t WRITE_BATCH = 256 * 1024;

    TlsStream(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& ctx);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    // Reads what can be had without waiting on the socket (which must be non-blocking):
    // would_block when nothing is there yet.
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        for (;;) {
            const size_t n = decryptInto(buffers, ec);
            if (n > 0 || ec != boost::asio::error::would_block) return n;
            const size_t got = next_.socket().read_some(boost::asio::buffer(raw_), ec);
            if (ec) {
                mapSocketError(ec);
                return 0;
            }
            feed(got);
        }
    }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class Handler>
    auto async_handshake(Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(error_code)>(
            [this](auto&& h) {
                HandshakeOp<std::decay_t<decltype(h)>>(std::forward<decltype(h)>(h), *this);
            },
            handler);
    }

    template <class MutableBufferSequence, class Handler>
    auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(error_code, size_t)>(
            [this](auto&& h, const MutableBufferSequence& b) {
                ReadOp<MutableBufferSequence, std::decay_t<decltype(h)>>(
                    std::forward<decltype(h)>(h), *this, b);
            },
            handler, buffers);
    }

    template <class ConstBufferSequence, class Handler>
    auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(error_code, size_t)>(
            [this](auto&& h, const ConstBufferSequence& b) {
                WriteOp<ConstBufferSequence, std::decay_t<decltype(h)>>(
                    std::forward<decltype(h)>(h), *this, b);
            },
            handler, buffers);
    }

private:
    template <class Handler>
    class HandshakeOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        HandshakeOp(Handler&& handler, TlsStream& stream)
            : boost::beast::async_base<Handler, executor_type>(std::move(handler),
                                                               stream.get_executor()),
              stream_(stream) {
            (*this)({}, 0, false);
        }

        void operator()(error_code ec, size_t got, bool cont = true) {
            if (ec) {
                stream_.mapSocketError(ec);
                return this->complete(cont, ec);
            }
            if (writing_) {
                writing_ = false;
                stream_.out_.clear();
                if (done_) return this->complete(cont, error_code());
            } else if (got > 0) {
                stream_.feed(got);
            }
            const int step = stream_.handshakeStep(ec);
            if (!stream_.out_.empty()) {
                // Our part of the exchange goes out first (it may be the last word).
                writing_ = true;
                done_ = step > 0;
                if (step < 0) return this->complete(cont, ec);
                return boost::asio::async_write(stream_.next_, boost::asio::buffer(stream_.out_),
                                                std::move(*this));
            }
            if (step > 0) return this->complete(cont, error_code());
            if (step < 0) return this->complete(cont, ec);
            stream_.next_.async_read_some(boost::asio::buffer(stream_.raw_), std::move(*this));
        }

    private:
        TlsStream& stream_;
        bool writing_ = false;
        bool done_ = false;
    };

    template <class Buffers, class Handler>
    class ReadOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        ReadOp(Handler&& handler, TlsStream& stream, const Buffers& buffers)
            : boost::beast::async_base<Handler, executor_type>(std::move(handler),
                                                               stream.get_executor()),
              stream_(stream),
              buffers_(buffers) {
            (*this)({}, 0, false);
        }

        void operator()(error_code ec, size_t got, bool cont = true) {
            if (ec) {
                stream_.mapSocketError(ec);
                return this->complete(cont, ec, size_t(0));
            }
            if (got > 0) stream_.feed(got);
            const size_t n = stream_.decryptInto(buffers_, ec);
            if (n > 0 || ec != boost::asio::error::would_block) {
                return this->complete(cont, n > 0 ? error_code() : ec, n);
            }
            stream_.next_.async_read_some(boost::asio::buffer(stream_.raw_), std::move(*this));
        }

    private:
        TlsStream& stream_;
        Buffers buffers_;
    };

    template <class Buffers, class Handler>
    class WriteOp : public boost::beast::async_base<Handler, executor_type> {
    public:
        WriteOp(Handler&& handler, TlsStream& stream, const Buffers& buffers)
            : boost::beast::async_base<Handler, executor_type>(std::move(handler),
                                                               stream.get_executor()),
              stream_(stream) {
            error_code ec;
            size_t taken = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers) && taken < WRITE_BATCH; ++it) {
                const boost::asio::const_buffer b = *it;
                const size_t size = std::min(b.size(), WRITE_BATCH - taken);
                if (size == 0) continue;
                if (!stream_.encrypt(static_cast<const char*>(b.data()), size, ec)) break;
                taken += size;
            }
            plain_ = taken;
            if (ec || stream_.out_.empty()) {
                this->complete(false, ec, ec ? size_t(0) : plain_);
                return;
            }
            boost::asio::async_write(stream_.next_, boost::asio::buffer(stream_.out_),
                                     std::move(*this));
        }

        void operator()(error_code ec, size_t) {
            stream_.out_.clear();
            if (ec) stream_.mapSocketError(ec);
            this->complete(true, ec, ec ? size_t(0) : plain_);
        }

    private:
        TlsStream& stream_;
        size_t plain_ = 0;
    };

    // Decrypts what has arrived into `buffers`, as much as fits; would_block when a whole record
    // has yet to arrive and nothing was decrypted.
    template <class MutableBufferSequence>
    size_t decryptInto(const MutableBufferSequence& buffers, error_code& ec) {
        ec = {};
        size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer b = *it;
            const size_t n = decrypt(static_cast<char*>(b.data()), b.size(), ec);
            total += n;
            if (ec || n < b.size()) break;
        }
        if (total > 0) ec = {};
        return total;
    }

    // Decrypts into [data, data + size); stops at the first record not all there.
    size_t decrypt(char* data, size_t size, error_code& ec);
    // Encrypts all of [data, data + size) onto out_; false (and ec) on failure.
    bool encrypt(const char* data, size_t size, error_code& ec);
    // One turn of the handshake: 1 done, 0 more input needed, -1 failed (ec).
    int handshakeStep(error_code& ec);
    // Hands the first `size` bytes of raw_ to the TLS engine, which takes them from there.
    void feed(size_t size);
    // The TLS engine's input: reads straight out of raw_.
    static int readRaw(BIO* bio, char* out, size_t size, size_t* read);
    static long controlRaw(BIO* bio, int cmd, long num, void* ptr);
    static BIO_METHOD* rawMethod();
    // Moves what the TLS engine wrote onto out_.
    void collectOutput();
    // The socket's end of stream without a closing alert reads as a truncated stream.
    void mapSocketError(error_code& ec) const;
    error_code sslError(int result);

    next_layer_type next_;
    SSL* ssl_ = nullptr;
    BIO* in_bio_ = nullptr;   // owned by ssl_
    BIO* out_bio_ = nullptr;  // owned by ssl_
    std::vector<char> raw_;   // what the last socket read brought
    size_t raw_begin_ = 0;    // the TLS engine has taken raw_[0, raw_begin_)
    size_t raw_end_ = 0;
    std::string out_;  // encrypted bytes to send
    bool closed_by_peer_ = false;
};

}  // namespace tarnvale::service

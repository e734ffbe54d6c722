#include "HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "AccessLog.h"
#include "HttpTypes.h"
#include "Router.h"
#include "TextUtils.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace tarnvale::service {

namespace {

using Clock = std::chrono::steady_clock;
// Asio's TLS stream, with Beast's flat_stream on top: a buffer sequence (an answer's header
// and body) goes out as one TLS record and one write where it fits.
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Executor = net::any_io_executor;

// Body bytes are taken from the parser in pieces of at most this size.
constexpr size_t BODY_PIECE = 64 * 1024;
// A call over a body this large or larger keeps a worker busy for a while (see runLarge).
constexpr uint64_t LARGE_BODY = 1024 * 1024;
// After an answer that closes the connection: how long the peer's last bytes are read.
constexpr auto LINGER = std::chrono::seconds(5);
// TLS 1.2 suites: forward secrecy (ECDHE) with an AEAD cipher only. TLS 1.3 suites are all
// of that kind; among them AES-128-GCM is the cheapest on both ends.
const char* const TLS12_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char* const TLS13_SUITES =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

std::shared_ptr<ssl::context> makeTlsContext(const ServiceConfig& config) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // A client's renegotiation is refused with the no_renegotiation alert.
    SSL_CTX_set_options(
        native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(native, TLS12_SUITES) != 1 ||
        SSL_CTX_set_ciphersuites(native, TLS13_SUITES) != 1) {
        throw std::runtime_error("the TLS suites are not available");
    }
    ctx->use_certificate_chain_file(config.cert_file);
    ctx->use_private_key_file(config.key_file, ssl::context::pem);
    if (SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error("the key does not belong to the certificate");
    return ctx;
}

struct Shared {
    const ServiceConfig& config;
    Router& router;
    AccessLog& log;
    net::thread_pool& pool;
    std::atomic<int64_t> drops_left;
    std::atomic<int> connections{0};
    std::mutex tls_mutex{};
    std::shared_ptr<ssl::context> tls{};  // for new connections; replaced on SIGHUP
    // Calls over large bodies (chunks: a digest, a write and a flush each) take at most all
    // workers but one, so that small calls find a worker free while uploads run.
    std::mutex large_mutex{};
    std::deque<std::function<void()>> large_waiting{};
    int large_running = 0;

    void runLarge(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(large_mutex);
            if (large_running >= std::max(1, config.workers - 1)) {
                large_waiting.push_back(std::move(job));
                return;
            }
            ++large_running;
        }
        postLarge(std::move(job));
    }
    void postLarge(std::function<void()> job) {
        net::post(pool, [this, job = std::move(job)]() {
            job();
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> lock(large_mutex);
                if (large_waiting.empty()) {
                    --large_running;
                    return;
                }
                next = std::move(large_waiting.front());
                large_waiting.pop_front();
            }
            postLarge(std::move(next));
        });
    }

    std::shared_ptr<ssl::context> tlsContext() {
        std::lock_guard<std::mutex> lock(tls_mutex);
        return tls;
    }
    std::chrono::milliseconds headerTimeout() const {
        return std::chrono::milliseconds(config.header_timeout_ms);
    }
    std::chrono::milliseconds idleTimeout() const {
        return std::chrono::milliseconds(config.idle_timeout_ms);
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, Shared& shared)
        : executor_(socket.get_executor()),
          socket_(std::move(socket)),
          shared_(shared),
          timer_(executor_) {
        ++shared_.connections;
        beast::error_code ec;
        const auto ep = socket_.remote_endpoint(ec);
        remote_ = ec ? "-" : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    ~Connection() { --shared_.connections; }

    void start() {
        net::dispatch(executor_, [self = shared_from_this()]() { self->awaitFirstBytes(); });
    }

private:
    // Until the client's first bytes arrive a connection holds its socket only: no TLS state,
    // no buffers.
    void awaitFirstBytes() {
        beast::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        deadline_ = Clock::now() + shared_.headerTimeout();
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->stream_) {
                beast::error_code ignored;
                self->socket_.close(ignored);
            }
        });
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](beast::error_code ec) {
                               self->timer_.cancel();
                               if (!ec && self->socket_.is_open()) self->handshake();
                           });
    }

    void handshake() {
        tls_ = shared_.tlsContext();
        stream_.emplace(std::move(socket_), *tls_);
        beast::get_lowest_layer(*stream_).expires_at(deadline_);
        stream_->async_handshake(ssl::stream_base::server,
                                 [self = shared_from_this()](beast::error_code ec) {
                                     if (!ec) self->readHeader();
                                 });
    }

    void readHeader() {
        plain_body_ = false;
        paused_ = false;
        finish_pending_ = false;
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit((std::numeric_limits<std::uint64_t>::max)());
        body_bytes_ = 0;
        beast::get_lowest_layer(*stream_).expires_at(deadline_);
        http::async_read_header(
            *stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void badRequest(const std::string& text) {
        HttpAnswer a = HttpAnswer::html(text, 400);
        a.content_type = "text/plain";
        a.close = true;
        write(std::move(a));
    }

    void onHeader(beast::error_code ec) {
        if (ec) {
            if (ec != http::error::end_of_stream && ec != net::error::eof &&
                ec != beast::error::timeout && ec != ssl::error::stream_truncated &&
                ec != net::error::connection_reset && ec != net::error::operation_aborted &&
                ec.category() != net::error::get_ssl_category()) {
                // a malformed header: answer 400 and close
                info_ = HttpRequestInfo();
                info_.method = "-";
                info_.target = "-";
                started_ = Clock::now();
                keep_alive_ = false;
                badRequest("Bad request\n");
            }
            return;
        }
        started_ = Clock::now();
        const auto& req = parser_->get();
        info_ = HttpRequestInfo();
        info_.method = std::string(req.method_string());
        info_.target = std::string(req.target());
        const size_t q = info_.target.find('?');
        info_.path = info_.target.substr(0, q);
        info_.query = q == std::string::npos ? std::string() : info_.target.substr(q + 1);
        info_.remote_address = remote_;
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto& slot = info_.headers[name];
            if (!slot.empty()) slot += name == "cookie" ? "; " : ", ";
            slot += std::string(field.value());
        }
        if (const auto length = parser_->content_length()) info_.content_length = *length;
        info_.chunked = parser_->chunked();
        keep_alive_ = req.keep_alive();

        // A body framed by anything but chunked coding as the last transfer coding has no
        // length this server could agree on with a proxy in front of it: refused, and the
        // connection closes, so its bytes never pass for another request.
        if (info_.headers.count("transfer-encoding")) {
            const std::string codings = info_.header("transfer-encoding");
            const size_t comma = codings.rfind(',');
            const std::string last =
                TextUtils::trim(comma == std::string::npos ? codings : codings.substr(comma + 1));
            if (!TextUtils::iequals(last, "chunked")) {
                badRequest("This transfer coding is not supported.\n");
                return;
            }
        }

        // The route reads the database: it is worked out on the pool.
        net::post(shared_.pool, [self = shared_from_this(), info = info_]() mutable {
            RouteDecision decision;
            try {
                decision = self->shared_.router.route(info);
                // Without a body the call runs at once, in the same turn on the pool.
                if (!decision.immediate && decision.body && !info.hasBody()) {
                    decision.immediate = decision.body->finish();
                    decision.body.reset();
                }
            } catch (const std::exception&) {
                HttpAnswer a = HttpAnswer::html("Internal error\n", 500);
                a.close = true;
                decision.immediate = std::move(a);
            }
            net::post(self->executor_, [self, decision = std::move(decision)]() mutable {
                self->onRouted(std::move(decision));
            });
        });
    }

    void onRouted(RouteDecision decision) {
        decision_ = std::move(decision);
        if (decision_.immediate) {
            respond(std::move(*decision_.immediate));
            return;
        }
        if (parser_->is_done()) {
            finishBody(false);
        } else if (TextUtils::iequals(info_.header("expect"), "100-continue")) {
            // Tell a waiting peer to go on with the body.
            auto cont =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            beast::get_lowest_layer(*stream_).expires_after(shared_.idleTimeout());
            http::async_write(*stream_, *cont,
                              [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                                  if (!ec) self->readBody();
                              });
        } else {
            readBody();
        }
    }

    // The body buffer exists only while a body arrives, and is no larger than the route allows.
    void readBody() {
        if (!body_buffer_) {
            body_capacity_ = static_cast<size_t>(
                std::min<uint64_t>(BODY_PIECE, std::max<uint64_t>(1, decision_.body_limit + 1)));
            body_buffer_ = std::make_unique<char[]>(body_capacity_);
        }
        if (info_.content_length && !info_.chunked) {
            startPlainBody();
            return;
        }
        parser_->get().body().data = body_buffer_.get();
        parser_->get().body().size = body_capacity_;
        beast::get_lowest_layer(*stream_).expires_after(shared_.idleTimeout());
        http::async_read_some(*stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  const size_t got =
                                      self->body_capacity_ - self->parser_->get().body().size;
                                  if (self->takeBody(ec, got)) self->readBody();
                              });
    }

    // A body of a known length is read straight from the TLS stream into the body buffer, a
    // record at a time, without going through the HTTP parser; the bytes after the header that
    // came with it go first. Its idle timeout is kept by the connection's timer, checked once
    // per timeout rather than set again for every record.
    void startPlainBody() {
        plain_body_ = true;
        body_left_ = *info_.content_length;
        beast::get_lowest_layer(*stream_).expires_never();
        last_progress_ = Clock::now();
        watchBody();
        continuePlainBody();
    }

    void continuePlainBody() {
        while (buffer_.size() > 0 && body_left_ > 0) {
            const size_t take = static_cast<size_t>(
                std::min<uint64_t>({buffer_.size(), body_left_, body_capacity_}));
            std::memcpy(body_buffer_.get(), buffer_.data().data(), take);
            buffer_.consume(take);
            body_left_ -= take;
            if (!takePlainBody({}, take)) return;
        }
        readPlainBody();
    }

    void readPlainBody() {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(body_capacity_, body_left_));
        stream_->async_read_some(net::buffer(body_buffer_.get(), want),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->last_progress_ = Clock::now();
                                     self->body_left_ -= n;
                                     if (self->takePlainBody(ec, n)) self->readPlainBody();
                                 });
    }

    // Like takeBody(), for a body read without the parser. The watch ends with the body.
    bool takePlainBody(beast::error_code ec, size_t got) {
        if (!ec && got == 0) ec = net::error::eof;
        const bool more = takeBody(ec, got, body_left_ == 0);
        if (!more && !paused_) {
            watching_body_ = false;
            timer_.cancel();
        }
        return more;
    }

    // Reading stops while the body sink has a backlog of writes (or, before its finish(),
    // while any write is under way); the sink calls this back, from any thread.
    std::function<void()> resumer() {
        return [self = shared_from_this()]() {
            net::post(self->executor_, [self]() { self->resumeBody(); });
        };
    }

    void resumeBody() {
        paused_ = false;
        last_progress_ = Clock::now();
        if (finish_pending_) {
            finish_pending_ = false;
            finishBody(finish_close_);
        } else if (plain_body_) {
            continuePlainBody();
        } else {
            readBody();
        }
    }

    // Closes the connection when its body has not moved on within the idle timeout.
    void watchBody() {
        watching_body_ = true;
        timer_.expires_at(last_progress_ + shared_.idleTimeout());
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->watching_body_) return;
            if (!self->paused_ &&
                Clock::now() - self->last_progress_ >= self->shared_.idleTimeout()) {
                beast::error_code ignored;
                beast::get_lowest_layer(*self->stream_).socket().close(ignored);
                return;
            }
            self->watchBody();
        });
    }

    // Hands what the last read left in the body buffer to the request's body sink. False when
    // the request is over: answered, failed or dropped. `done` tells a body read without the
    // parser that it is complete.
    bool takeBody(beast::error_code ec, size_t got, std::optional<bool> done = std::nullopt) {
        if (ec == http::error::need_buffer) ec = {};
        body_bytes_ += got;
        if (ec) {
            decision_.body.reset();
            shared_.log.record(remote_, info_.method, info_.target, 0, body_bytes_, elapsedMs(),
                               "body-read-failed:" + ec.message());
            return false;
        }
        const auto& cfg = shared_.config;
        if (cfg.drop_after_bytes > 0 &&
            body_bytes_ >= static_cast<uint64_t>(cfg.drop_after_bytes) &&
            shared_.drops_left.fetch_sub(1) > 0) {
            decision_.body.reset();
            shared_.log.record(remote_, info_.method, info_.target, 0, body_bytes_, elapsedMs(),
                               "dropped(fault-injection)");
            beast::error_code ignored;
            beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both,
                                                                ignored);
            beast::get_lowest_layer(*stream_).socket().close(ignored);
            return false;
        }
        if (body_bytes_ > decision_.body_limit) {
            decision_.body.reset();
            HttpAnswer a = decision_.too_large;
            a.close = true;
            respond(std::move(a));
            return false;
        }
        const bool complete = done ? *done : parser_->is_done();
        if (got > 0 && !decision_.body->write(body_buffer_.get(), got)) {
            finishBody(!complete);
            return false;
        }
        if (complete) {
            finishBody(false);
            return false;
        }
        if (decision_.body->waitsFor(resumer(), false)) {
            paused_ = true;
            return false;
        }
        return true;
    }

    // The sink's finish() runs the call: on the pool.
    void finishBody(bool close) {
        if (decision_.body && decision_.body->waitsFor(resumer(), true)) {
            paused_ = true;
            finish_pending_ = true;
            finish_close_ = close;
            return;
        }
        watching_body_ = false;
        timer_.cancel();
        body_buffer_.reset();
        std::shared_ptr<RequestBody> body = std::move(decision_.body);
        auto job = [self = shared_from_this(), body, close]() mutable {
            HttpAnswer a;
            try {
                a = body->finish();
            } catch (const std::exception&) {
                a = HttpAnswer::html("Internal error\n", 500);
            }
            a.close = a.close || close;
            body.reset();  // its temporary files go here, off the I/O threads
            net::post(self->executor_,
                      [self, a = std::move(a)]() mutable { self->respond(std::move(a)); });
        };
        if (body_bytes_ >= LARGE_BODY) {
            shared_.runLarge(std::move(job));
        } else {
            net::post(shared_.pool, std::move(job));
        }
    }

    void respond(HttpAnswer answer) {
        body_buffer_.reset();
        const auto& cfg = shared_.config;
        if (!cfg.stall_path.empty() &&
            info_.path.compare(0, cfg.stall_path.size(), cfg.stall_path) == 0) {
            stall();
            return;
        }
        if (cfg.delay_ms > 0) {
            auto held = std::make_shared<HttpAnswer>(std::move(answer));
            timer_.expires_after(std::chrono::milliseconds(cfg.delay_ms));
            timer_.async_wait([self = shared_from_this(), held](beast::error_code ec) {
                if (!ec) self->write(std::move(*held));
            });
            return;
        }
        write(std::move(answer));
    }

    // Never answers; keeps the connection until the peer goes away.
    void stall() {
        shared_.log.record(remote_, info_.method, info_.target, 0, body_bytes_, elapsedMs(),
                           "stalled(fault-injection)");
        beast::get_lowest_layer(*stream_).expires_never();
        auto sink = std::make_shared<std::array<char, 4096>>();
        drainRaw(sink, Clock::now() + std::chrono::hours(24));
    }

    void drainRaw(std::shared_ptr<std::array<char, 4096>> sink, Clock::time_point until) {
        auto& lowest = beast::get_lowest_layer(*stream_);
        if (Clock::now() > until) {
            beast::error_code ignored;
            lowest.socket().close(ignored);
            return;
        }
        lowest.expires_at(until);
        lowest.async_read_some(net::buffer(*sink), [self = shared_from_this(), sink, until](
                                                       beast::error_code ec, std::size_t) {
            if (ec) {
                beast::error_code ignored;
                beast::get_lowest_layer(*self->stream_).socket().close(ignored);
                return;
            }
            self->drainRaw(sink, until);
        });
    }

    template <class Response>
    void fillHeaders(Response& res, const HttpAnswer& a, bool keep) {
        res.set(http::field::server, "tarnvale-service");
        res.set(http::field::content_type, a.content_type);
        for (const auto& [name, value] : a.headers) res.insert(name, value);
        res.keep_alive(keep);
    }

    void write(HttpAnswer a) {
        const bool keep = keep_alive_ && !a.close;
        status_ = a.status;
        if (!a.file_path.empty()) {
            auto res = std::make_shared<http::response<http::file_body>>();
            beast::error_code ec;
            res->body().open(a.file_path.c_str(), beast::file_mode::scan, ec);
            if (ec) {
                write(HttpAnswer::html("The file is not available.\n", 500));
                return;
            }
            res->result(a.status);
            res->version(11);
            fillHeaders(*res, a, keep);
            res->prepare_payload();
            send(std::move(res), keep);
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>();
        res->result(a.status);
        res->version(11);
        fillHeaders(*res, a, keep);
        res->body() = std::move(a.body);
        res->prepare_payload();
        send(std::move(res), keep);
    }

    template <class Body>
    void send(std::shared_ptr<http::response<Body>> res, bool keep) {
        auto serializer = std::make_shared<http::response_serializer<Body>>(*res);
        sendSome(std::move(res), std::move(serializer), keep);
    }

    // Header and body leave together where they fit; every write must progress within the
    // idle timeout, however long the whole answer takes.
    template <class Body>
    void sendSome(std::shared_ptr<http::response<Body>> res,
                  std::shared_ptr<http::response_serializer<Body>> serializer, bool keep) {
        beast::get_lowest_layer(*stream_).expires_after(shared_.idleTimeout());
        auto& sr = *serializer;
        http::async_write_some(
            *stream_, sr,
            [self = shared_from_this(), res = std::move(res), serializer = std::move(serializer),
             keep](beast::error_code ec, std::size_t) mutable {
                if (!ec && !serializer->is_done()) {
                    self->sendSome(std::move(res), std::move(serializer), keep);
                    return;
                }
                self->onWritten(ec, keep);
            });
    }

    void onWritten(beast::error_code ec, bool keep) {
        shared_.log.record(remote_, info_.method, info_.target, status_, body_bytes_, elapsedMs(),
                           ec ? "write-failed" : "");
        if (ec) return;
        if (keep) {
            deadline_ = Clock::now() + shared_.headerTimeout();
            if (buffer_.size() == 0) buffer_.shrink_to_fit();
            readHeader();
            return;
        }
        // Close after the answer: close_notify first, then stop sending and read what the peer
        // still sends (an unread body) for a short while, so that it sees the answer rather than
        // a reset.
        beast::get_lowest_layer(*stream_).expires_after(LINGER);
        stream_->async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(*self->stream_)
                .socket()
                .shutdown(tcp::socket::shutdown_send, ignored);
            auto sink = std::make_shared<std::array<char, 4096>>();
            self->drainRaw(sink, Clock::now() + LINGER);
        });
    }

    int64_t elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)
            .count();
    }

    Executor executor_;
    tcp::socket socket_;  // until the TLS stream takes it over
    Shared& shared_;
    net::steady_timer timer_;
    std::shared_ptr<ssl::context> tls_;
    std::optional<Stream> stream_;
    Clock::time_point deadline_;  // for the handshake and the next header
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::unique_ptr<char[]> body_buffer_;
    size_t body_capacity_ = 0;
    HttpRequestInfo info_;
    RouteDecision decision_;
    uint64_t body_bytes_ = 0;
    uint64_t body_left_ = 0;           // of a body read without the parser
    Clock::time_point last_progress_;  // of that body
    bool watching_body_ = false;
    bool plain_body_ = false;      // the body is read without the parser
    bool paused_ = false;          // reading waits for the body sink
    bool finish_pending_ = false;  // and then the body's finish()
    bool finish_close_ = false;
    bool keep_alive_ = true;
    unsigned status_ = 0;
    std::string remote_;
    Clock::time_point started_ = Clock::now();
};

}  // namespace

struct PeriodicTask {
    PeriodicTask(net::io_context& ioc, net::thread_pool& pool, int seconds,
                 std::function<void()> task)
        : timer(ioc), pool(pool), seconds(seconds), task(std::move(task)) {}
    void arm() {
        timer.expires_after(std::chrono::seconds(seconds));
        timer.async_wait([this](beast::error_code ec) {
            if (ec) return;
            net::post(pool, [this]() {
                try {
                    task();
                } catch (const std::exception& e) {
                    std::cerr << "periodic task failed: " << e.what() << std::endl;
                }
            });
            arm();
        });
    }
    net::steady_timer timer;
    net::thread_pool& pool;
    int seconds;
    std::function<void()> task;
};

struct HttpServer::Impl {
    Impl(const ServiceConfig& config, Router& router, AccessLog& log)
        : config(config),
          pool(static_cast<size_t>(std::max(1, config.workers))),
          shared{config, router, log, pool, {config.drop_count}},
          ioc(std::max(1, config.threads)),
          // The acceptor's own strand: accepting and closing it at stop never overlap.
          acceptor(net::make_strand(ioc)),
          accept_pause(acceptor.get_executor()),
          signals(ioc, SIGINT, SIGTERM, SIGHUP) {}

    void accept() {
        acceptor.async_accept(
            net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
                if (!acceptor.is_open()) return;
                if (ec) {
                    const int code = ec.value();
                    if (ec.category() == boost::system::system_category() &&
                        (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)) {
                        // Out of descriptors or memory: the waiting connection stays queued, and
                        // accepting again at once would only spin.
                        accept_pause.expires_after(std::chrono::milliseconds(100));
                        accept_pause.async_wait([this](beast::error_code ec) {
                            if (!ec) accept();
                        });
                        return;
                    }
                } else if (shared.connections.load() >= config.max_connections) {
                    beast::error_code ignored;
                    socket.close(ignored);
                } else {
                    std::make_shared<Connection>(std::move(socket), shared)->start();
                }
                accept();
            });
    }

    void awaitSignal() {
        signals.async_wait([this](beast::error_code ec, int number) {
            if (ec) return;
            if (number != SIGHUP) {
                stop();
                return;
            }
            net::post(pool, [this]() { reloadCertificate(); });
            awaitSignal();
        });
    }

    // A new TLS context for new connections; on any fault the one in use stays.
    void reloadCertificate() {
        try {
            auto fresh = makeTlsContext(config);
            std::lock_guard<std::mutex> lock(shared.tls_mutex);
            shared.tls = std::move(fresh);
            std::cerr << "certificate and key reloaded" << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "certificate and key not reloaded, the ones in use stay: " << e.what()
                      << std::endl;
        }
    }

    void stop() {
        net::post(acceptor.get_executor(), [this]() {
            beast::error_code ignored;
            acceptor.close(ignored);
            accept_pause.cancel();
            net::post(ioc, [this]() {
                for (auto& t : timers) t->timer.cancel();
                signals.cancel();
                ioc.stop();
            });
        });
    }

    const ServiceConfig& config;
    net::thread_pool pool;
    Shared shared;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer accept_pause;
    net::signal_set signals;
    std::vector<std::unique_ptr<PeriodicTask>> timers;
};

HttpServer::HttpServer(const ServiceConfig& config, Router& router, AccessLog& log)
    : impl_(std::make_unique<Impl>(config, router, log)) {}

HttpServer::~HttpServer() {
    impl_->pool.join();
}

uint16_t HttpServer::listen() {
    impl_->shared.tls = makeTlsContext(impl_->config);
    const auto address = net::ip::make_address(impl_->config.listen_host);
    const tcp::endpoint endpoint(address, impl_->config.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    return acceptor.local_endpoint().port();
}

void HttpServer::addPeriodicTask(int seconds, std::function<void()> task) {
    impl_->timers.push_back(
        std::make_unique<PeriodicTask>(impl_->ioc, impl_->pool, seconds, std::move(task)));
    impl_->timers.back()->arm();
}

void HttpServer::work(std::function<void()> job) {
    net::post(impl_->pool, [job = std::move(job)]() {
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "background job failed: " << e.what() << std::endl;
        }
    });
}

void HttpServer::run() {
    impl_->awaitSignal();
    impl_->accept();
    std::vector<std::thread> threads;
    const int n = std::max(1, impl_->config.threads);
    for (int i = 1; i < n; ++i) threads.emplace_back([this]() { impl_->ioc.run(); });
    impl_->ioc.run();
    for (auto& t : threads) t.join();
    // Jobs under way (a chunk being flushed, a finalize) run to their end; their answers have
    // nowhere to go.
    impl_->pool.join();
}

void HttpServer::stop() {
    impl_->stop();
}

}  // namespace tarnvale::service

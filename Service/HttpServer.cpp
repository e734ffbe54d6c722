#include "HttpServer.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include "AccessLog.h"
#include "HttpTypes.h"
#include "Router.h"
#include "TextUtils.h"
#include "TlsStream.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace tarnvale::service {

namespace {

using Clock = std::chrono::steady_clock;

// The service's threads move bulk data: they wake for every piece that arrives and then digest
// and write it. As batch work they no longer preempt running threads on each wake-up, the
// service's own digest threads (which an upload's answer waits for) and, on a desktop that runs
// the service for itself, the user's programs. Threads they start inherit it.
void markBulkWork() {
#if defined(__linux__)
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
}

struct Shared {
    const ServiceConfig& config;
    Router& router;
    AccessLog& log;
    std::atomic<int64_t> drops_left;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, ssl::context& ctx, Shared& shared)
        : stream_(std::move(socket), ctx), shared_(shared), timer_(stream_.get_executor()) {
        beast::error_code ec;
        const auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
        remote_ = ec ? "-" : ep.address().to_string() + ":" + std::to_string(ep.port());
    }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()]() {
            beast::get_lowest_layer(self->stream_).expires_after(std::chrono::seconds(30));
            // Reads of a request body try the socket first and must never wait there.
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().non_blocking(true, ignored);
            self->stream_.async_handshake([self](beast::error_code ec) {
                if (!ec) self->readHeader();
            });
        });
    }

private:
    void readHeader() {
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit((std::numeric_limits<std::uint64_t>::max)());
        body_bytes_ = 0;
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(300));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) {
            if (ec != http::error::end_of_stream && ec != net::error::eof &&
                ec != beast::error::timeout && ec != ssl::error::stream_truncated &&
                ec != net::error::connection_reset && ec != net::error::operation_aborted) {
                // a malformed header: answer 400 and close
                HttpAnswer a = HttpAnswer::html("Bad request\n", 400);
                a.content_type = "text/plain";
                a.close = true;
                info_ = HttpRequestInfo();
                info_.method = "-";
                info_.target = "-";
                started_ = Clock::now();
                write(std::move(a));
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

        try {
            decision_ = shared_.router.route(info_);
        } catch (const std::exception& e) {
            HttpAnswer a = HttpAnswer::html("Internal error\n", 500);
            a.close = true;
            respond(std::move(a));
            return;
        }
        if (decision_.immediate) {
            respond(std::move(*decision_.immediate));
            return;
        }
        if (parser_->is_done()) {
            finishBody();
        } else if (TextUtils::iequals(info_.header("expect"), "100-continue")) {
            // Tell a waiting peer to go on with the body.
            auto cont =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(stream_, *cont,
                              [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                                  if (!ec) self->readBody();
                              });
        } else {
            readBody();
        }
    }

    void resetBodyBuffer() {
        parser_->get().body().data = body_buffer_;
        parser_->get().body().size = sizeof body_buffer_;
    }

    // A body is taken straight from the socket as long as bytes are waiting there, TLS record
    // after record, without a round through the scheduler for each record (the socket is in
    // non-blocking mode, so such a read never waits). Only when nothing is waiting does the
    // read go asynchronous, under the timeout. A turn ends after DRAIN_BYTES so that one fast
    // upload can't keep this thread from the other connections.
    void readBody() {
        size_t taken = 0;
        while (taken < DRAIN_BYTES) {
            resetBodyBuffer();
            beast::error_code ec;
            http::read_some(stream_, buffer_, *parser_, ec);
            const size_t got = sizeof body_buffer_ - parser_->get().body().size;
            taken += got;
            if (ec == net::error::would_block || ec == net::error::try_again) {
                if (got > 0 && !takeBody({}, got)) return;
                break;
            }
            if (!takeBody(ec, got)) return;
        }
        if (taken >= DRAIN_BYTES) {
            net::post(stream_.get_executor(), [self = shared_from_this()]() { self->readBody(); });
            return;
        }
        resetBodyBuffer();
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(300));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             const size_t got =
                                 sizeof self->body_buffer_ - self->parser_->get().body().size;
                             if (self->takeBody(ec, got)) self->readBody();
                         });
    }

    // Hands what the last read left in the body buffer to the request's body sink. False when
    // the request is over: answered, failed or dropped.
    bool takeBody(beast::error_code ec, size_t got) {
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
            beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return false;
        }
        if (body_bytes_ > decision_.body_limit) {
            decision_.body.reset();
            HttpAnswer a = decision_.too_large;
            a.close = true;
            respond(std::move(a));
            return false;
        }
        if (got > 0 && !decision_.body->write(body_buffer_, got)) {
            HttpAnswer a = decision_.body->finish();
            decision_.body.reset();
            a.close = !parser_->is_done() || a.close;
            respond(std::move(a));
            return false;
        }
        if (parser_->is_done()) {
            finishBody();
            return false;
        }
        return true;
    }

    void finishBody() {
        HttpAnswer a;
        try {
            a = decision_.body->finish();
        } catch (const std::exception& e) {
            a = HttpAnswer::html("Internal error\n", 500);
        }
        decision_.body.reset();
        respond(std::move(a));
    }

    void respond(HttpAnswer answer) {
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
        beast::get_lowest_layer(stream_).expires_never();
        auto sink = std::make_shared<std::array<char, 4096>>();
        drainRaw(sink, Clock::now() + std::chrono::hours(24));
    }

    void drainRaw(std::shared_ptr<std::array<char, 4096>> sink, Clock::time_point until) {
        if (Clock::now() > until) {
            beast::error_code ignored;
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return;
        }
        beast::get_lowest_layer(stream_).expires_at(until);
        beast::get_lowest_layer(stream_).async_read_some(
            net::buffer(*sink),
            [self = shared_from_this(), sink, until](beast::error_code ec, std::size_t) {
                if (ec) {
                    beast::error_code ignored;
                    beast::get_lowest_layer(self->stream_).socket().close(ignored);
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
        beast::get_lowest_layer(stream_).expires_after(std::chrono::hours(6));
        if (!a.file_path.empty()) {
            auto res = std::make_shared<http::response<http::file_body>>();
            beast::error_code ec;
            res->body().open(a.file_path.c_str(), beast::file_mode::scan, ec);
            if (ec) {
                HttpAnswer missing = HttpAnswer::html("The file is not available.\n", 500);
                write(std::move(missing));
                return;
            }
            res->result(a.status);
            res->version(11);
            fillHeaders(*res, a, keep);
            res->prepare_payload();
            http::async_write(
                stream_, *res,
                [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
                    self->onWritten(ec, keep);
                });
            return;
        }
        auto res = std::make_shared<http::response<http::string_body>>();
        res->result(a.status);
        res->version(11);
        fillHeaders(*res, a, keep);
        res->body() = std::move(a.body);
        res->prepare_payload();
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keep](
                              beast::error_code ec, std::size_t) { self->onWritten(ec, keep); });
    }

    void onWritten(beast::error_code ec, bool keep) {
        shared_.log.record(remote_, info_.method, info_.target, status_, body_bytes_, elapsedMs(),
                           ec ? "write-failed" : "");
        if (ec) return;
        if (keep) {
            readHeader();
            return;
        }
        // Close after the answer: stop sending, then read and discard what the peer still sends
        // (an unread body) for a short while, so the peer sees the answer rather than a reset.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        auto sink = std::make_shared<std::array<char, 4096>>();
        drainRaw(sink, Clock::now() + std::chrono::seconds(5));
    }

    int64_t elapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)
            .count();
    }

    TlsStream stream_;
    Shared& shared_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    static constexpr size_t DRAIN_BYTES = 4 << 20;
    char body_buffer_[256 * 1024];
    HttpRequestInfo info_;
    RouteDecision decision_;
    uint64_t body_bytes_ = 0;
    bool keep_alive_ = true;
    unsigned status_ = 0;
    std::string remote_;
    Clock::time_point started_ = Clock::now();
};

}  // namespace

struct PeriodicTask {
    PeriodicTask(net::io_context& ioc, int seconds, std::function<void()> task)
        : timer(ioc), seconds(seconds), task(std::move(task)) {}
    void arm() {
        timer.expires_after(std::chrono::seconds(seconds));
        timer.async_wait([this](beast::error_code ec) {
            if (ec) return;
            try {
                task();
            } catch (const std::exception& e) {
                std::cerr << "periodic task failed: " << e.what() << std::endl;
            }
            arm();
        });
    }
    net::steady_timer timer;
    int seconds;
    std::function<void()> task;
};

struct HttpServer::Impl {
    Impl(const ServiceConfig& config, Router& router, AccessLog& log)
        : config(config),
          shared{config, router, log, {config.drop_count}},
          ctx(ssl::context::tls_server),
          ioc(config.threads),
          // The acceptor's own strand: accepting and closing it at stop never overlap.
          acceptor(net::make_strand(ioc)),
          signals(ioc, SIGINT, SIGTERM) {}

    void accept() {
        acceptor.async_accept(
            net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
                if (!acceptor.is_open()) return;
                if (!ec) std::make_shared<Connection>(std::move(socket), ctx, shared)->start();
                accept();
            });
    }

    const ServiceConfig& config;
    Shared shared;
    ssl::context ctx;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::signal_set signals;
    std::vector<std::unique_ptr<PeriodicTask>> timers;
};

HttpServer::HttpServer(const ServiceConfig& config, Router& router, AccessLog& log)
    : impl_(std::make_unique<Impl>(config, router, log)) {}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::listen() {
    auto& ctx = impl_->ctx;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // Among equally strong choices, the cheaper: AES-128-GCM costs less per byte than
    // AES-256-GCM and protects the same. The service's order decides.
    SSL_CTX_set_ciphersuites(ctx.native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    ctx.use_certificate_chain_file(impl_->config.cert_file);
    ctx.use_private_key_file(impl_->config.key_file, ssl::context::pem);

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
    impl_->timers.push_back(std::make_unique<PeriodicTask>(impl_->ioc, seconds, std::move(task)));
    impl_->timers.back()->arm();
}

void HttpServer::run() {
    impl_->signals.async_wait([this](beast::error_code, int) { stop(); });
    impl_->accept();
    std::vector<std::thread> threads;
    const int n = std::max(1, impl_->config.threads);
    for (int i = 1; i < n; ++i) {
        threads.emplace_back([this]() {
            markBulkWork();
            impl_->ioc.run();
        });
    }
    markBulkWork();
    impl_->ioc.run();
    for (auto& t : threads) t.join();
}

void HttpServer::stop() {
    net::post(impl_->acceptor.get_executor(), [this]() {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        net::post(impl_->ioc, [this]() {
            for (auto& t : impl_->timers) t->timer.cancel();
            impl_->ioc.stop();
        });
    });
}

}  // namespace tarnvale::service

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ServiceConfig.h"

namespace tarnvale::service {

class AccessLog;
class Router;

// HTTPS server on Boost.Beast over Asio's TLS stream. Its I/O threads only read, parse and
// stream: each request's header goes to the worker pool (a bounded thread pool) for the route,
// the body is streamed into the route's sink in pieces under the route's body limit, and the
// sink's finish() runs on the pool again; answers come back to the connection's strand. Caps
// connections, times out slow headers, bodies and writes, backs off when out of descriptors,
// re-reads certificate and key on SIGHUP. Also runs the fault injection switches of the
// configuration (drop, delay, stall).
class HttpServer {
public:
    HttpServer(const ServiceConfig& config, Router& router, AccessLog& log);
    ~HttpServer();

    // Binds the listening socket; returns the port (useful with port 0).
    uint16_t listen();
    // Runs a task every `seconds` on the worker pool.
    void addPeriodicTask(int seconds, std::function<void()> task);
    // Runs a job on the worker pool (an exception it throws is logged and dropped).
    void work(std::function<void()> job);
    // Serves until SIGINT or SIGTERM, or stop(); then lets the pool finish its jobs.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvale::service

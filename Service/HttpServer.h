#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ServiceConfig.h"

namespace tarnvale::service {

class AccessLog;
class Router;

// HTTPS server on Boost.Beast: reads each request's header, asks the router for the route, then
// streams the body into the route's sink in pieces, enforcing the route's body limit. Also runs
// the fault injection switches of the configuration (drop, delay, stall).
class HttpServer {
public:
    HttpServer(const ServiceConfig& config, Router& router, AccessLog& log);
    ~HttpServer();

    // Binds the listening socket; returns the port (useful with port 0).
    uint16_t listen();
    // Runs a task every `seconds` on the server's threads.
    void addPeriodicTask(int seconds, std::function<void()> task);
    // Serves until SIGINT or SIGTERM, or stop().
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvale::service

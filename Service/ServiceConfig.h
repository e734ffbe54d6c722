#pragma once

#include <cstdint>
#include <string>

namespace tarnvale::service {

// Settings of one running service, taken from the command line.
struct ServiceConfig {
    std::string data_dir = "tarnvale-data";
    // The metadata: empty for the data directory's SQLite file, or a postgresql:// URL of a
    // database that several instances share.
    std::string database;
    // Blobs, part files, files being received and the outbox: empty for the data directory,
    // or a folder that the instances over one database share.
    std::string storage_dir;
    std::string listen_host = "127.0.0.1";
    uint16_t port = 0;
    std::string cert_file;
    std::string key_file;
    // Base of the download links written into mails; empty means https://HOST:PORT.
    std::string public_url;
    int threads = 2;  // I/O threads: TLS, parsing, streaming
    int workers = 4;  // the worker pool: database, disk flushes, digests of stored files, passwords
    int max_connections = 1024;
    int64_t header_timeout_ms = 30000;  // from accepting (or the last answer) to a whole header
    int64_t idle_timeout_ms = 60000;    // longest wait for the next piece of a body or a write
    // Chunks kept in memory while they arrive, all requests together; past it they go to
    // temporary files.
    int64_t chunk_memory_bytes = 128 * 1024 * 1024;
    int64_t upload_expiry_seconds = 7 * 24 * 3600;
    int64_t session_seconds = 30 * 24 * 3600;
    int64_t default_mail_days = 14;
    int64_t max_mail_days = 365;
    std::string mail_from = "Tarnvale Direct <no-reply@tarnvale.test>";
    // The client version get_version.xml announces: the project's own unless told otherwise.
    std::string client_version = TARNVALE_VERSION_STRING;

    // Fault injection for tests; everything is off by default.
    int64_t fail_chunk = 0;        // the Nth chunk upload (1-based) gets an envelope error
    int64_t drop_after_bytes = 0;  // drop a connection once a request body passed N bytes
    int64_t drop_count = 1;        // how many connections to drop that way
    int64_t delay_ms = 0;          // delay every answer
    std::string stall_path;        // requests to paths starting with this are never answered
};

}  // namespace tarnvale::service

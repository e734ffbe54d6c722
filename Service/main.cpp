// tarnvale-service: the reference service of Tarnvale Direct and its administration commands.
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AccessLog.h"
#include "ApiError.h"
#include "HttpServer.h"
#include "Router.h"
#include "ServiceConfigFile.h"
#include "ServiceCore.h"
#include "SmtpSender.h"
#include "TextUtils.h"

using namespace tarnvale::service;

namespace {

// main also hands this text to ServiceConfigFile::optionsFromUsage with "serve", so the option
// lines written here shape how a --config file is expanded. Edit their layout with care.
const char* USAGE = R"(Usage:
  tarnvale-service serve --listen HOST:PORT --data DIR --cert FILE --key FILE [options]
      --config FILE           read options from FILE, one "key = value" line each (key
                              without "--"; switches as "key = true"); the command line wins
      --database URL          keep the metadata in PostgreSQL (postgresql://USER@HOST:PORT/DB)
                              instead of DIR/service.db; several instances may share it
      --storage DIR           blobs, uploads in progress and the outbox (default: the data
                              directory); the instances over one database share it
      --threads N             I/O threads: TLS, parsing, streaming (default 2)
      --workers N             worker threads for the database, disk and passwords (default 4)
      --max-connections N     connections served at once; more are closed (default 1024)
      --public-url URL        base of download links in mails (default https://HOST:PORT)
      --upload-expiry SECONDS abandoned uploads expire after this (default 604800 = 7 days)
      --mail-days N           days a mail stays available when the sender sets none (default 14)
      --client-version V      the client version get_version.xml announces (default: this one)
      --demo                  create the demo account first when it is missing
      --smtp URL              deliver mails over SMTP: smtp://HOST:PORT (STARTTLS when offered)
                              or smtps://HOST:PORT; without it mails stay in the outbox
      --smtp-credentials FILE user:password (or two lines) for the SMTP server; mode 600
      --smtp-from ADDRESS     envelope sender (default noreply@ the public host)
      --smtp-ca FILE          trust the CA certificates in FILE for the SMTP server
    fault injection (tests only; all off by default):
      --fail-chunk N          the Nth chunk upload gets an envelope error
      --drop-after-bytes N    drop the connection once a request body passed N bytes
      --drop-count K          ... for the first K such requests (default 1)
      --delay-ms MS           delay every answer by MS milliseconds
      --stall PATH            never answer requests whose path starts with PATH
  tarnvale-service user add EMAIL PASSWORD [--first F] [--last L] [--plan P] [--data DIR]
  tarnvale-service contact add OWNER_EMAIL EMAIL FIRST LAST [--data DIR]
  tarnvale-service plan list [--data DIR]
  tarnvale-service plan add NAME --storage BYTES --max-files N --max-bytes BYTES
                            [--limitable 0|1] [--group 0|1] [--data DIR]
  tarnvale-service plan assign EMAIL PLAN [--data DIR]
  tarnvale-service demo [--data DIR]
The data directory defaults to ./tarnvale-data. The other commands take --database URL as
well, for the accounts of a PostgreSQL database.
)";

// The account that createDemo adds when it is missing and prints on every run.
const char* DEMO_EMAIL = "demo@tarnvale.test";
const char* DEMO_PASSWORD = "demo-password";

// Positional words keep their order. Options are keyed by the word exactly as given, leading "--"
// included, so a repeated option keeps its last value. flags holds only the switches parseArgs
// recognises.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    std::map<std::string, bool> flags;
};

// main catches this apart from other errors, to print the message followed by USAGE and exit with
// 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Only "--demo", "--help" and "-h" are switches. Any other word starting with "--" takes the next
// argument as its value, even when that word also starts with "--". For example, "--threads 8
// serve" gives options["--threads"] = "8" and positional ["serve"].
Args parseArgs(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--demo" || a == "--help" || a == "-h") {
            args.flags[a] = true;
        } else if (TextUtils::startsWith(a, "--")) {
            // A value-taking option as the last argument has nothing to consume, so it is a usage
            // error rather than an empty value.
            if (i + 1 >= argc) throw UsageError("option " + a + " needs a value");
            args.options[a] = argv[++i];
        } else {
            args.positional.push_back(a);
        }
    }
    return args;
}

// An absent option gives the fallback. A present one that TextUtils::parseInt rejects is a usage
// error and is never silently replaced by the fallback.
int64_t intOption(const Args& args, const std::string& name, int64_t fallback) {
    const auto it = args.options.find(name);
    if (it == args.options.end()) return fallback;
    const auto value = TextUtils::parseInt(it->second);
    if (!value) throw UsageError("option " + name + " needs a number");
    return *value;
}

// Only absence gives the fallback; an option given with an empty value returns the empty string.
std::string option(const Args& args, const std::string& name, const std::string& fallback = {}) {
    const auto it = args.options.find(name);
    return it == args.options.end() ? fallback : it->second;
}

ServiceConfig configFrom(const Args& args) {
    ServiceConfig c;
    c.data_dir = option(args, "--data", c.data_dir);
    c.database = option(args, "--database");
    // The URL is checked only when given; without it the database stays empty here.
    if (!c.database.empty() && !Database::isServerUrl(c.database))
        throw UsageError("--database takes a postgresql:// URL");
    // "plan add" has a --storage of its own: the plan's bytes.
    const bool plan_add =
        args.positional.size() >= 2 && args.positional[0] == "plan" && args.positional[1] == "add";
    // Without this guard, "plan add --storage BYTES" would also set the storage directory to a
    // byte count.
    if (!plan_add) c.storage_dir = option(args, "--storage");
    const std::string listen = option(args, "--listen", "127.0.0.1:0");
    // Splitting at the last colon keeps IPv6 hosts whole: "::1:8443" gives host "::1" and port
    // 8443.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) throw UsageError("--listen takes HOST:PORT");
    c.listen_host = listen.substr(0, colon);
    const auto port = TextUtils::parseInt(listen.substr(colon + 1));
    // Port 0 passes the range check; serve then prints and uses the port that server.listen()
    // returns.
    if (!port || *port < 0 || *port > 65535) throw UsageError("--listen takes HOST:PORT");
    c.port = static_cast<uint16_t>(*port);
    c.cert_file = option(args, "--cert");
    c.key_file = option(args, "--key");
    c.public_url = option(args, "--public-url");
    // The values are narrowed to int first and checked for being positive after.
    c.threads = static_cast<int>(intOption(args, "--threads", c.threads));
    c.workers = static_cast<int>(intOption(args, "--workers", c.workers));
    c.max_connections = static_cast<int>(intOption(args, "--max-connections", c.max_connections));
    if (c.threads < 1 || c.workers < 1 || c.max_connections < 1)
        throw UsageError("--threads, --workers and --max-connections take a positive number");
    // Not in the usage: for tests that wait for the header or body timeout, or that send chunks
    // through temporary files.
    c.header_timeout_ms = intOption(args, "--header-timeout-ms", c.header_timeout_ms);
    c.idle_timeout_ms = intOption(args, "--idle-timeout-ms", c.idle_timeout_ms);
    c.chunk_memory_bytes = intOption(args, "--chunk-memory", c.chunk_memory_bytes);
    // A chunk memory of 0 is accepted; only negative values are refused.
    if (c.header_timeout_ms < 1 || c.idle_timeout_ms < 1 || c.chunk_memory_bytes < 0)
        throw UsageError(
            "--header-timeout-ms, --idle-timeout-ms and --chunk-memory are out of range");
    c.upload_expiry_seconds = intOption(args, "--upload-expiry", c.upload_expiry_seconds);
    c.default_mail_days = intOption(args, "--mail-days", c.default_mail_days);
    // Each fault stays off at 0; drop_count defaults to 1 so that a drop, once enabled, hits one
    // request.
    c.fail_chunk = intOption(args, "--fail-chunk", 0);
    c.drop_after_bytes = intOption(args, "--drop-after-bytes", 0);
    c.drop_count = intOption(args, "--drop-count", 1);
    c.delay_ms = intOption(args, "--delay-ms", 0);
    c.stall_path = option(args, "--stall");
    c.client_version = option(args, "--client-version", c.client_version);
    return c;
}

// The user, contacts and folders are created only when the demo e-mail is unknown. The summary is
// printed either way, so a second run changes nothing and shows the existing account. The tree
// puts Projects, Photos and Shared under the root folder, and Drafts inside Projects.
void createDemo(ServiceCore& core) {
    auto& accounts = core.accounts();
    const bool existed = accounts.userByEmail(DEMO_EMAIL).has_value();
    if (!existed) {
        const int64_t id = accounts.addUser(DEMO_EMAIL, DEMO_PASSWORD, "Dana", "Demo", "Business");
        accounts.addContact(DEMO_EMAIL, "alice@example.com", "Alice", "Archer");
        accounts.addContact(DEMO_EMAIL, "bob@example.com", "Bob", "Baker");
        accounts.addContact(DEMO_EMAIL, "carol@example.com", "Carol", "Cooper");
        const Folder root = core.storage().rootFolder(id);
        const Folder projects =
            core.storage().createFolder(id, root.id, "Projects", "Work in progress");
        core.storage().createFolder(id, projects.id, "Drafts", "");
        core.storage().createFolder(id, root.id, "Photos", "Pictures");
        core.storage().createFolder(id, root.id, "Shared", "");
    }
    // Safe to dereference: the user either existed or was just added.
    const User user = *accounts.userByEmail(DEMO_EMAIL);
    const Plan plan = accounts.planOfUser(user.id);
    std::cout << (existed ? "demo account exists" : "demo account created") << "\n"
              << "  e-mail:   " << DEMO_EMAIL << "\n"
              << "  password: " << DEMO_PASSWORD << "\n"
              << "  name:     " << user.first_name << " " << user.last_name << "\n"
              << "  plan:     " << plan.name << " (storage " << plan.storage_bytes << " bytes, "
              << plan.max_files << " files / " << plan.max_bytes << " bytes per mail)\n"
              << "  contacts:";
    for (const auto& c : accounts.contacts(user.id)) std::cout << " " << c.email;
    std::cout << "\n  folders:\n";
    // Prints every folder that folders() returns for std::nullopt, each with its parent id.
    for (const auto& f : core.storage().folders(user.id, std::nullopt)) {
        std::cout << "    " << f.id << " " << f.name << " (parent " << f.parent_id << ")\n";
    }
    std::cout.flush();
}

// The order matters here. SMTP settings are read before ServiceCore is built, so config already
// carries mail_from. The background hooks need the server, so they are set after it exists. The
// public URL needs the real port, so it waits for listen(). Pending mails are delivered only once
// that URL is set, because it is the base of their download links. run() blocks until the server
// stops.
int serve(const Args& args) {
    ServiceConfig config = configFrom(args);
    if (config.cert_file.empty() || config.key_file.empty()) {
        throw UsageError("serve needs --cert and --key");
    }
    std::optional<SmtpSettings> smtp;
    if (!option(args, "--smtp").empty()) {
        smtp =
            SmtpSettings::fromOptions([&](const std::string& name) { return option(args, name); },
                                      config.public_url, config.listen_host);
        // The bare sender address from the SMTP settings is wrapped with the service's display
        // name.
        config.mail_from = "Tarnvale Direct <" + smtp->from + ">";
    }
    ServiceCore core(config, true);
    if (smtp) core.startMailDelivery(*smtp);
    if (args.flags.count("--demo")) createDemo(core);
    AccessLog log(core.dataDirectory().accessLogPath());
    Router router(core);
    HttpServer server(core.config(), router, log);
    // Upload digests and router jobs are both handed to the server's worker pool through
    // server.work.
    core.uploads().setBackground(
        [&server](std::function<void()> job) { server.work(std::move(job)); });
    router.setBackground([&server](std::function<void()> job) { server.work(std::move(job)); });
    const uint16_t port = server.listen();
    // An IPv6 literal host is bracketed, both in the default public URL and in the printed
    // address.
    const std::string host = config.listen_host.find(':') != std::string::npos
                                 ? "[" + config.listen_host + "]"
                                 : config.listen_host;
    core.mails().setPublicUrl(config.public_url.empty()
                                  ? "https://" + host + ":" + std::to_string(port)
                                  : config.public_url);
    // Mails waiting from an earlier run are handed to delivery before new requests arrive.
    core.mails().deliverPending();
    // Expiry of abandoned uploads and removal of expired mail files run as periodic server tasks,
    // each registered with the value 60.
    server.addPeriodicTask(60, [&core]() { core.uploads().expireAbandoned(); });
    server.addPeriodicTask(60, [&core]() { core.mails().removeExpiredFiles(core.blobs()); });
    std::cout << "listening on " << host << ":" << port << std::endl;
    server.run();
    std::cout << "stopped" << std::endl;
    return 0;
}

// With no command the usage is printed and the exit status is 2, even when --help is given. Help
// with a command prints the usage and returns 0.
int run(const Args& args) {
    const auto& p = args.positional;
    if (p.empty() || args.flags.count("--help") || args.flags.count("-h")) {
        std::cout << USAGE;
        return p.empty() ? 2 : 0;
    }
    const std::string& cmd = p[0];
    if (cmd == "serve") return serve(args);
    // Every command except serve builds its ServiceCore with false and leaves no server running.
    ServiceConfig config = configFrom(args);
    ServiceCore core(config, false);
    if (cmd == "demo") {
        createDemo(core);
        return 0;
    }
    // Each command matches an exact count of positional words. Extra or missing words fall through
    // to the "unknown command" usage error.
    if (cmd == "user" && p.size() == 4 && p[1] == "add") {
        const int64_t id =
            core.accounts().addUser(p[2], p[3], option(args, "--first"), option(args, "--last"),
                                    option(args, "--plan", "Free"));
        std::cout << "user " << p[2] << " added with id " << id << std::endl;
        return 0;
    }
    if (cmd == "contact" && p.size() == 6 && p[1] == "add") {
        const int64_t id = core.accounts().addContact(p[2], p[3], p[4], p[5]);
        std::cout << "contact " << p[3] << " of " << p[2] << " has id " << id << std::endl;
        return 0;
    }
    if (cmd == "plan" && p.size() == 2 && p[1] == "list") {
        for (const auto& plan : core.accounts().plans()) {
            std::cout << plan.name << ": storage " << plan.storage_bytes << ", max files "
                      << plan.max_files << ", max bytes " << plan.max_bytes << ", limitable "
                      << plan.download_limitable << ", group " << plan.is_group << "\n";
        }
        return 0;
    }
    // Absent --storage, --max-files and --max-bytes reach addPlan as -1.
    if (cmd == "plan" && p.size() == 3 && p[1] == "add") {
        Plan plan;
        plan.name = p[2];
        plan.storage_bytes = intOption(args, "--storage", -1);
        plan.max_files = intOption(args, "--max-files", -1);
        plan.max_bytes = intOption(args, "--max-bytes", -1);
        // Any nonzero number counts as true.
        plan.download_limitable = intOption(args, "--limitable", 0) != 0;
        plan.is_group = intOption(args, "--group", 0) != 0;
        core.accounts().addPlan(plan);
        std::cout << "plan " << plan.name << " saved" << std::endl;
        return 0;
    }
    if (cmd == "plan" && p.size() == 4 && p[1] == "assign") {
        core.accounts().assignPlan(p[2], p[3]);
        std::cout << "user " << p[2] << " now has plan " << p[3] << std::endl;
        return 0;
    }
    throw UsageError("unknown command");
}

}  // namespace

// A --config FILE is expanded into ordinary arguments before parsing, using the serve option names
// taken from USAGE. The exit status is 2 for configuration and usage errors and 1 for any other
// exception.
int main(int argc, char** argv) {
    try {
        // "--config FILE" stands for the options the file sets.
        const auto expanded = ServiceConfigFile::expand(
            {argv + 1, argv + argc}, ServiceConfigFile::optionsFromUsage(USAGE, "serve"));
        // argv[0] stays in front because parseArgs starts reading at index 1. The pointers point
        // into `expanded`, which outlives the call to run.
        std::vector<char*> expanded_argv{argv[0]};
        for (const auto& a : expanded) expanded_argv.push_back(const_cast<char*>(a.c_str()));
        return run(parseArgs(static_cast<int>(expanded_argv.size()), expanded_argv.data()));
    } catch (const ServiceConfigFile::Error& e) {
        std::cerr << "tarnvale-service: " << e.what() << std::endl;
        return 2;
    } catch (const UsageError& e) {
        std::cerr << "tarnvale-service: " << e.what() << "\n\n" << USAGE;
        return 2;
    } catch (const ApiError& e) {
        std::cerr << "tarnvale-service: " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tarnvale-service: " << e.what() << std::endl;
        return 1;
    }
}

#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnvale::service {

// Reads a settings file for `serve` and merges it into the command line, so that an installed
// service can be started as `tarnvale-service serve --config /etc/tarnvale/service.conf`.
//
// The file holds one option per line as `key = value`, where key is the option's name without
// its leading "--" (`listen = 0.0.0.0:8443` stands for `--listen 0.0.0.0:8443`). Options that
// take no value are written `key = true` (or false, yes, no, on, off, 1, 0). Blank lines and
// lines starting with '#' are skipped, and so is a '#' after white space in an unquoted value.
// A value may be put in double quotes (with \" and \\ inside) or single quotes (taken as they
// are) to keep white space or a '#'. A key given on the command line wins over the file.
class ServiceConfigFile {
public:
    // The options the file may set: those taking a value, and those that are plain switches.
    struct Options {
        std::set<std::string> valued;    // names with "--", e.g. "--listen"
        std::set<std::string> switches;  // names with "--", e.g. "--demo"
    };

    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The options of one command as a usage text lists them: every "--name" on the lines from
    // "tarnvale-service COMMAND" up to the next "tarnvale-service" line; a name followed by a
    // metavariable (an upper-case word such as N, FILE or HOST:PORT) takes a value, any other
    // is a switch. "--config" itself and "--help" are never taken.
    static Options optionsFromUsage(const std::string& usage, const std::string& command);

    // The file's text as (option, value) pairs in file order; a switch set to false is left
    // out and one set to true has an empty value. `name` only labels errors ("NAME:LINE: ...").
    static std::vector<std::pair<std::string, std::string>> parse(const std::string& text,
                                                                  const std::string& name,
                                                                  const Options& options);

    // The command line (without the program name) with "--config FILE" replaced by the file's
    // options that the command line does not give itself. Without "--config" the arguments
    // come back unchanged. Throws Error when the file can't be read or holds a mistake.
    static std::vector<std::string> expand(const std::vector<std::string>& args,
                                           const Options& options);
};

}  // namespace tarnvale::service

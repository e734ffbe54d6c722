/*
 * Turns one command's usage text into the options a settings file may set, parses such a file into
 * option/value pairs, and splices those pairs into an argument list. optionsFromUsage produces the
 * Options that parse and expand both depend on. expand pulls "--config FILE" out of the arguments
 * and notes every option the command line already names. It then reads the file, runs parse on it,
 * and appends only the options not already given, so the command line wins. Mistakes surface as
 * Error, prefixed with the file name and line number where a line is at fault.
 */
#include "ServiceConfigFile.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace tarnvale::service {

namespace {

const std::string CONFIG_OPTION = "--config";

// No '\n' here: getline already drops it, so only the '\r' of a CRLF file is left to trim.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trim(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isSpace(s[begin])) ++begin;
    while (end > begin && isSpace(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

bool isKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// A metavariable starts with an upper-case letter, a digit or '<' ("N", "HOST:PORT", "0|1",
// "<seconds>").
bool isMetavariable(const std::string& word) {
    // An empty word is no metavariable, so an option at the end of a line or before ']' counts as
    // a switch.
    return !word.empty() && (std::isupper(static_cast<unsigned char>(word[0])) ||
                             std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '<');
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

ServiceConfigFile::Options ServiceConfigFile::optionsFromUsage(const std::string& usage,
                                                               const std::string& command) {
    Options options;
    std::istringstream in(usage);
    std::string line;
    // Stays true across the lines after a matching heading until the next "tarnvale-service" line
    // sets it again.
    bool inside = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        // Skips the 17 characters of "tarnvale-service " and compares the first word with the
        // command. The heading line itself is still scanned below, so options written on it count.
        if (t.rfind("tarnvale-service ", 0) == 0) {
            std::istringstream words(t.substr(17));
            std::string first;
            words >> first;
            inside = first == command;
        }
        if (!inside) continue;
        for (size_t pos = line.find("--"); pos != std::string::npos;
             pos = line.find("--", pos + 2)) {
            // A "--" starts an option only at the line start or after a blank, '[' or '`'; a "--"
            // inside a word is skipped.
            if (pos > 0 && !isSpace(line[pos - 1]) && line[pos - 1] != '[' &&
                line[pos - 1] != '`') {
                continue;
            }
            size_t end = pos + 2;
            while (end < line.size() && isKeyChar(line[end])) ++end;
            // A bare "--" with no name after it is not an option.
            if (end == pos + 2) continue;
            const std::string name = line.substr(pos, end - pos);
            if (name == CONFIG_OPTION || name == "--help") continue;
            // Only the first mention says what the option is; descriptions may mention it again.
            if (options.valued.count(name) || options.switches.count(name)) continue;
            std::string next;
            // For example, "--listen HOST:PORT" gives "HOST:PORT" and so takes a value, while
            // "[--demo]" stops at ']' with an empty word and is a switch. With "--name=VALUE",
            // only the first character after '=' is looked at.
            if (end < line.size() && line[end] == '=') {
                next = line.substr(end + 1, 1);  // "--name=VALUE"
            } else if (end < line.size() && line[end] == ' ') {
                size_t w = end + 1;
                while (w < line.size() && !isSpace(line[w]) && line[w] != ']') next += line[w++];
            }
            if (isMetavariable(next)) {
                options.valued.insert(name);
            } else {
                options.switches.insert(name);
            }
        }
    }
    return options;
}

std::vector<std::pair<std::string, std::string>> ServiceConfigFile::parse(const std::string& text,
                                                                          const std::string& name,
                                                                          const Options& options) {
    std::vector<std::pair<std::string, std::string>> result;
    // Maps each key to the line that first set it, so a duplicate's error can name that line.
    std::map<std::string, int> seen;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // For example "service.conf:7: " for the seventh line, counting blank and comment lines
        // too.
        const std::string where = name + ":" + std::to_string(number) + ": ";
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            throw Error(where + "expected \"key = value\", got \"" + t + "\"");
        }
        const std::string key = trim(t.substr(0, eq));
        std::string raw = trim(t.substr(eq + 1));
        if (key.empty()) throw Error(where + "a key is missing before '='");
        // Keys are written without "--" but looked up with it, as the usage text lists them.
        const std::string option = "--" + key;
        const bool valued = options.valued.count(option) > 0;
        const bool is_switch = options.switches.count(option) > 0;
        if (key == "config") throw Error(where + "a settings file can't name another one");
        if (!valued && !is_switch) throw Error(where + "unknown option \"" + key + "\"");
        const auto [previous, inserted] = seen.emplace(key, number);
        if (!inserted) {
            throw Error(where + "\"" + key + "\" is already set on line " +
                        std::to_string(previous->second));
        }

        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            size_t i = 1;
            bool closed = false;
            for (; i < raw.size(); ++i) {
                const char c = raw[i];
                if (c == quote) {
                    closed = true;
                    break;
                }
                if (quote == '"' && c == '\\' && i + 1 < raw.size() &&
                    (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
                    value += raw[++i];
                } else {
                    value += c;
                }
            }
            if (!closed) throw Error(where + "the quoted value of \"" + key + "\" is not closed");
            // i is at the closing quote here; after it, only blanks or a comment may follow.
            const std::string rest = trim(raw.substr(i + 1));
            if (!rest.empty() && rest[0] != '#') {
                throw Error(where + "unexpected text after the quoted value of \"" + key + "\"");
            }
        } else {
            // An unquoted value ends where a comment begins: a '#' after white space.
            for (size_t i = 1; i < raw.size(); ++i) {
                // The scan starts at 1 because a '#' at position 0 has no character before it;
                // that case is handled after the loop. For example "x # note" becomes "x", while
                // "a#b" stays whole.
                if (raw[i] == '#' && isSpace(raw[i - 1])) {
                    raw = trim(raw.substr(0, i));
                    break;
                }
            }
            // A value that is only a comment ("key = # none") becomes empty. A valued key then
            // fails with "needs a value", and a switch fails as not true or false.
            if (!raw.empty() && raw[0] == '#') raw.clear();
            value = raw;
        }

        // A false switch adds nothing, so the file can only leave a switch unset, never turn off
        // one the command line gives.
        if (is_switch) {
            const std::string v = lower(value);
            if (v == "true" || v == "yes" || v == "on" || v == "1") {
                result.emplace_back(option, std::string());
            } else if (!(v == "false" || v == "no" || v == "off" || v == "0")) {
                throw Error(where + "\"" + key + "\" takes true or false, got \"" + value + "\"");
            }
        } else {
            if (value.empty()) throw Error(where + "\"" + key + "\" needs a value");
            result.emplace_back(option, value);
        }
    }
    return result;
}

std::vector<std::string> ServiceConfigFile::expand(const std::vector<std::string>& args,
                                                   const Options& options) {
    std::vector<std::string> out;
    // Every "--" argument on the command line, valued or not, so the file's setting of it is
    // dropped later.
    std::set<std::string> given;
    std::string file;
    bool has_file = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == CONFIG_OPTION) {
            if (has_file) throw Error("--config is given twice");
            if (i + 1 >= args.size()) throw Error("option --config needs a value");
            file = args[++i];
            has_file = true;
            continue;
        }
        out.push_back(a);
        // A valued option takes the next argument as its value, even one starting with "--". That
        // value is therefore not recorded in given.
        if (options.valued.count(a)) {
            given.insert(a);
            // The value is copied as it is, even when it looks like an option.
            if (i + 1 < args.size()) out.push_back(args[++i]);
        } else if (a.rfind("--", 0) == 0) {
            given.insert(a);
        }
    }
    // Without "--config" the arguments come back exactly as passed.
    if (!has_file) return args;

    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("can't read the settings file " + file);
    std::ostringstream text;
    text << in.rdbuf();
    // The file is read whole in binary mode; bad() catches a read that failed partway.
    if (in.bad()) throw Error("can't read the settings file " + file);

    // File options follow the command-line ones in file order; a switch goes in as its name alone.
    for (const auto& [option, value] : parse(text.str(), file, options)) {
        if (given.count(option)) continue;
        out.push_back(option);
        if (options.valued.count(option)) out.push_back(value);
    }
    return out;
}

}  // namespace tarnvale::service

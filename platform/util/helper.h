// Small process helpers: logging set-up, paths, text splitting and joining.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace helper {

// Sets up glog for the process once; every line carries file and line.
// `name` is the program name glog reports, `logDir` a directory for log files
// (empty: stderr only), `minLevel` the lowest severity copied to stderr when
// logging to files (0 INFO .. 3 FATAL), `verbose` the glog -v level.
// Later calls do nothing.
void glog_init(const std::string& name, const std::string& logDir, int minLevel, int verbose);

// True when `path` names an existing file or directory.
bool path_exists(const std::string& path);

// Splits `s` at every occurrence of `delim` (a whole text, not a set of
// characters). With `skipEmpty` empty pieces are dropped. An empty `delim`
// gives {s}.
std::vector<std::string> split(const std::string& s, const std::string& delim, bool skipEmpty);

// Joins the elements of [begin, end) with `sep` between neighbours.
template <typename It>
std::string print_seq(const It& begin, const It& end, const std::string& sep) {
    std::ostringstream os;
    for (It it = begin; it != end; ++it) {
        if (it != begin) os << sep;
        os << *it;
    }
    return os.str();
}

}  // namespace helper

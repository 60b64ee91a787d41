/*
 * Sets up glog once per process, tells whether a path resolves through stat, and cuts text at each
 * whole occurrence of a delimiter; the three functions share no state.
 */
#include "helper.h"

#include <glog/logging.h>
#include <sys/stat.h>

#include <mutex>

namespace helper {

void glog_init(const std::string& name, const std::string& logDir, int minLevel, int verbose) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Static, so the text handed to glog stays valid after this call returns.
        static const std::string programName = name.empty() ? std::string("talvo") : name;
        if (logDir.empty()) {
            FLAGS_logtostderr = true;
        } else {
            FLAGS_log_dir = logDir;
            FLAGS_stderrthreshold = minLevel;
        }
        FLAGS_v = verbose;
        // glog may be started only once, so this step is skipped when another part of the process
        // already did it.
        if (!google::IsGoogleLoggingInitialized()) {
            google::InitGoogleLogging(programName.c_str());
        }
    });
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split(const std::string& s, const std::string& delim, bool skipEmpty) {
    std::vector<std::string> out;
    if (delim.empty()) {
        // Without a delimiter the whole text is one piece, dropped only when it is empty and
        // skipEmpty is set.
        if (!(skipEmpty && s.empty())) out.push_back(s);
        return out;
    }
    size_t start = 0;
    while (true) {
        size_t pos = s.find(delim, start);
        std::string piece =
            s.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (!(skipEmpty && piece.empty())) out.push_back(piece);
        if (pos == std::string::npos) break;
        // Resumes past the whole delimiter, so "a,,b" split at "," gives "a", "", "b" (the empty
        // one dropped with skipEmpty), and a trailing delimiter yields an empty last piece.
        start = pos + delim.size();
    }
    return out;
}

}  // namespace helper

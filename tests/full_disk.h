// Writes that fail, to see what a writer leaves when it cannot finish: a
// small file system that a test can fill to its last byte (a tmpfs mounted
// in a child process that has a mount namespace of its own, so nothing
// outside it sees the mount and it goes away with the child; needs root),
// or, anywhere, a limit on the size of the files a child process writes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_run.h"

namespace fulldisk {

// Why no full file system can be made here, or empty when one can.
inline std::string unavailable() {
    if (geteuid() != 0) return "needs root to mount a small tmpfs in a private mount namespace";
    const pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "cannot make a private mount namespace here";
    return "";
}

// Fills the file system that holds the folder `dir` to its last byte, with
// the file `dir`/filler.
inline bool fill(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::vector<char> chunk(1 << 16, 'f');
    // Large writes while they go, then single bytes into the last page.
    for (size_t n : {chunk.size(), size_t(1)}) {
        while (write(fd, chunk.data(), n) > 0) {
        }
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

// Runs `body` in a child process with its stderr going to the file
// `errPath`, after `prepare` (when given) succeeds. True when the child ended
// with `body` returning true. Whatever `body` throws ends the child with a
// failure too, so the child never goes on into the rest of the test program.
inline bool inChild(const std::string& errPath, const std::function<bool()>& body,
                    const std::function<bool()>& prepare = nullptr) {
    const auto run = testsupport::RunAs(
        geteuid(),
        [&] {
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            return err >= 0 && dup2(err, 2) >= 0 && (!prepare || prepare());
        },
        [&] { return body() ? 0 : 1; });
    if (run.status == 93) std::ofstream(errPath, std::ios::app) << run.out << "\n";
    return run.status == 0;
}

// Runs `body` in a child process in which a tmpfs of `bytes` bytes covers the
// existing folder `dir`. `body` prepares its files there, calls fill() when
// it wants the disk full, does the work under test and copies out of `dir`
// what the test is to look at, since the tmpfs goes with the child. The
// child's stderr goes to the file `errPath`. True when the child ended with
// `body` returning true.
inline bool inTmpfs(const std::string& dir, size_t bytes, const std::string& errPath,
                    const std::function<bool()>& body) {
    return inChild(errPath, body, [&] {
        const std::string size = "size=" + std::to_string(bytes);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            dprintf(2, "cannot mount a tmpfs on %s: %s\n", dir.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    });
}

// A write that fails without a full disk and without root: from now on, in
// this process and the programs it starts, a write that would take any file
// past `bytes` bytes fails with EFBIG ("File too large") instead of ending
// the process. RLIM_INFINITY lifts the limit again. Meant for a child of
// inChild().
inline bool limitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace fulldisk

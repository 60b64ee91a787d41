// A small file system that a test can fill to its last byte, to see what
// a writer does when the disk is full: a tmpfs mounted in a child process
// that has a mount namespace of its own, so nothing outside it sees the
// mount and it goes away with the child.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

// Runs `body` in a child process in which a tmpfs of `bytes` bytes covers the
// existing folder `dir`. `body` prepares its files there, calls fill() when
// it wants the disk full, does the work under test and copies out of `dir`
// what the test is to look at, since the tmpfs goes with the child. The
// child's stderr goes to the file `errPath`. True when the child ended with
// `body` returning true.
inline bool inTmpfs(const std::string& dir, size_t bytes, const std::string& errPath,
                    const std::function<bool()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0 || dup2(err, 2) < 0) _exit(2);
        const std::string size = "size=" + std::to_string(bytes);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            dprintf(2, "cannot mount a tmpfs on %s: %s\n", dir.c_str(), std::strerror(errno));
            _exit(3);
        }
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace fulldisk

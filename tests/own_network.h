// A network of the test program's own, for the tests that start the frame
// servers: the servers listen on a fixed port, and in a network namespace of
// its own a test program's servers hold that port whatever else runs on the
// machine (a frame server someone left running, another test run).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace testsupport {

// Writes an error line and ends the process at once.
[[noreturn]] inline void failNow(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    _exit(1);
}

inline bool writeProcFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ssize_t(std::strlen(text));
    const bool written = ::write(fd, text, size_t(n)) == n;
    return ::close(fd) == 0 && written;
}

// Moves this process into a new network namespace and brings its loopback up
// (a new namespace starts with it down). A process that may (root) makes the
// namespace alone; any other makes it inside a new user namespace, in which
// its user and group stay themselves. A user namespace is refused to a
// process with more than one thread, so this runs before the first thread
// starts. False, with the process still where it was, when the system makes
// no namespace; a namespace made but left unusable ends the process.
inline bool enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const unsigned uid = ::geteuid(), gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        char uidMap[32], gidMap[32];
        std::snprintf(uidMap, sizeof(uidMap), "%u %u 1\n", uid, uid);
        std::snprintf(gidMap, sizeof(gidMap), "%u %u 1\n", gid, gid);
        if (!writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", uidMap) ||
            !writeProcFile("/proc/self/gid_map", gidMap))
            failNow("the test's user namespace cannot map its user and group to themselves");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::memcpy(lo.ifr_name, "lo", 3);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    if (up) {
        lo.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!up) failNow("the loopback of the test's network namespace cannot be brought up");
    return true;
}

// Whether another socket holds `port` on some address of this network: a
// socket bound to all addresses with SO_REUSEADDR, as the servers bind
// theirs, is refused it. (A closed connection of an earlier server that waits
// out its close does not count: the server's own option lets it through.)
inline bool portTaken(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    const bool taken = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 &&
                       errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// Runs the rest of the program in a network of its own (true), or, where
// `enter` makes none, in the network it started in (false), which must leave
// the servers' `port` free: when another program holds it, the program ends
// at once with one line that names the port.
inline bool ownNetworkOrFreePort(uint16_t port, bool (*enter)() = enterOwnNetwork) {
    if (enter()) return true;
    if (portTaken(port)) {
        char line[200];
        std::snprintf(line, sizeof(line),
                      "port %u is taken by another program: stop it, or run the tests where "
                      "they can make a network namespace of their own",
                      unsigned(port));
        failNow(line);
    }
    return false;
}

}  // namespace testsupport

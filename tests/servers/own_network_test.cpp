// The network the server tests run in: one of their own where the system
// makes one, else the one they started in, with the servers' port free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../own_network.h"

namespace {

constexpr uint16_t kPort = 36729;

std::string netNamespaceOf(pid_t pid) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
    const ssize_t n = readlink(link.c_str(), target, sizeof(target));
    return n > 0 ? std::string(target, size_t(n)) : "unreadable " + link;
}

// Whether a process may make a network namespace here: a child tries.
bool namespacesCanBeMade() {
    const pid_t child = fork();
    if (child == 0) _exit(testsupport::enterOwnNetwork() ? 0 : 1);
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OwnNetwork, TheProgramRunsInANetworkNamespaceOfItsOwn) {
    if (!namespacesCanBeMade()) GTEST_SKIP() << "the system makes no network namespace here";
    EXPECT_NE(netNamespaceOf(getpid()), netNamespaceOf(getppid()));
}

// A TCP socket that listens on 127.0.0.1:port, with SO_REUSEADDR as the
// servers set it, or one connected to that address; -1 when it cannot be made.
int socketOnLoopback(uint16_t port, bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    const int on = 1;
    const bool made = listening ? setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                                      bind(fd, a, sizeof(addr)) == 0 && listen(fd, 4) == 0
                                : connect(fd, a, sizeof(addr)) == 0;
    if (made) return fd;
    close(fd);
    return -1;
}

// Whether this network holds a connection of local port `port` in TIME_WAIT.
bool timeWaitOn(uint16_t port) {
    char local[8];
    std::snprintf(local, sizeof(local), ":%04X", unsigned(port));
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        // "sl local_address rem_address st ...", the state 06 TIME_WAIT
        std::istringstream fields(line);
        std::string sl, address, remote, state;
        fields >> sl >> address >> remote >> state;
        if (address.size() > 5 && address.compare(address.size() - 5, 5, local) == 0 &&
            state == "06")
            return true;
    }
    return false;
}

// Where the system makes no namespace, the tests run where they started: a
// port that only a closed connection of an earlier server still names is
// free for the servers, and one that another program holds (on any address)
// ends the program at once with one line that names it.
TEST(OwnNetwork, WithoutANamespaceAFreePortLetsTheTestsRunAndATakenOneEndsThem) {
    bool (*refused)() = [] { return false; };
    {
        const int listener = socketOnLoopback(kPort, true);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        const int peer = socketOnLoopback(kPort, false);
        ASSERT_GE(peer, 0) << std::strerror(errno);
        const int served = accept(listener, nullptr, nullptr);
        ASSERT_GE(served, 0) << std::strerror(errno);
        // The server's side closes first and keeps its end in TIME_WAIT.
        close(served);
        close(peer);
        close(listener);
        for (int i = 0; i < 200 && !timeWaitOn(kPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(timeWaitOn(kPort));
    }
    // (In a child, which exits with 0 when it may go on.)
    EXPECT_EXIT(_exit(testsupport::ownNetworkOrFreePort(kPort, refused) ? 2 : 0),
                testing::ExitedWithCode(0), "^$");

    const int holder = socketOnLoopback(kPort, true);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    EXPECT_EXIT(testsupport::ownNetworkOrFreePort(kPort, refused), testing::ExitedWithCode(1),
                "^port 36729 is taken by another program: stop it, or run the tests where they "
                "can make a network namespace of their own\n$");
    close(holder);
}

}  // namespace

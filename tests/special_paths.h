// Paths that name something other than a regular file, for the tests of
// every reader that takes a path from outside.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A path that is no regular file, and what the file helpers call it.
struct SpecialPath {
    std::string path;
    std::string kind;
};

// A folder, a named pipe and a socket made in `dir`, their names ending in
// `suffix`, and a character device: paths that a reader must refuse, without
// blocking, in place of a file.
inline std::vector<SpecialPath> MakeSpecialPaths(const std::string& dir,
                                                 const std::string& suffix = ".json") {
    const std::string folder = dir + "/folder" + suffix;
    const std::string pipe = dir + "/pipe" + suffix;
    const std::string socketPath = dir + "/socket" + suffix;
    std::filesystem::create_directories(folder);
    EXPECT_EQ(mkfifo(pipe.c_str(), 0600), 0) << pipe;
    // A socket's address is short: it is bound under a short name relative
    // to `dir`, from inside it, so it is made where it must be on any file
    // system.
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(here, 0);
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "socket%s", suffix.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << socketPath;
    close(fd);
    EXPECT_EQ(fchdir(here), 0);
    close(here);
    return {{folder, "it is a directory"},
            {pipe, "it is a named pipe"},
            {socketPath, "it is a socket"},
            {"/dev/null", "it is a character device"}};
}

}  // namespace testsupport

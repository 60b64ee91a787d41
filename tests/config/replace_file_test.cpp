// Replacing a file: what each kind of output path is after a write, as root
// and as an ordinary user, and what a write that fails or is killed leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../full_disk.h"
#include "filebuffer.h"
#include "test_support.h"

namespace {

using testsupport::ReadFile;

// Two ordinary users that need no account: the writer, and another one.
constexpr uid_t kUser = 4242;
constexpr uid_t kOther = 4343;

const std::string kNew = "the new bytes\n";

// How the bytes reached the file that holds them.
enum class Way {
    kReplaced,  // a new file renamed over the old one
    kInPlace,   // the old file overwritten where it is
    kInto,      // written into a pipe or device, which stays one
};

// What a case made in its folder, as names relative to it.
struct Made {
    std::string output;  // the path given to the writer
    std::string file;    // the file that must hold the bytes afterwards; empty for a device
};

struct OutputCase {
    const char* kind;
    // Makes the output in the folder `dir`, which belongs to the writer
    // `user`; false when this machine cannot make it.
    std::function<bool(const std::string& dir, uid_t user, Made* made)> make;
    Way asRoot, asUser;
    // Run in the writer's process before it writes (a mount); may be empty.
    std::function<bool(const std::string& dir)> inWriter;
};

// Gives `path` to the user `owner` (and the group of that number); only
// root can, and only root needs to: anyone else makes files of their own.
bool own(const std::string& path, uid_t owner) {
    return geteuid() != 0 || lchown(path.c_str(), owner, owner) == 0;
}

bool put(const std::string& path, const std::string& text, uid_t owner, mode_t mode) {
    testsupport::WriteFile(path, text);
    return own(path, owner) && chmod(path.c_str(), mode) == 0;
}

// Every name under `dir`, with the type of each.
std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(e.path().string().substr(dir.size()) + " " +
                        std::to_string(static_cast<int>(e.symlink_status().type())));
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<OutputCase>& Cases() {
    static const std::vector<OutputCase> cases = {
        {"regular file",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json"};
             return put(d + "/out.json", "old", u, 0640);
         },
         Way::kReplaced, Way::kReplaced, nullptr},
        {"symbolic link to a file in another folder",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"link", "real/out.json"};
             return mkdir((d + "/real").c_str(), 0755) == 0 && own(d + "/real", u) &&
                    put(d + "/real/out.json", "old", u, 0600) &&
                    symlink("real/out.json", (d + "/link").c_str()) == 0;
         },
         Way::kReplaced, Way::kReplaced, nullptr},
        {"named pipe",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"pipe", ""};
             return mkfifo((d + "/pipe").c_str(), 0600) == 0 && own(d + "/pipe", u);
         },
         Way::kInto, Way::kInto, nullptr},
        {"character device",
         [](const std::string& d, uid_t, Made* m) {
             // A null device of the test's own where one can be made, so that
             // a writer that replaced it could not harm the machine's.
             *m = {"null", ""};
             if (geteuid() != 0) {
                 m->output = "/dev/null";
                 return true;
             }
             const std::string node = d + "/null";
             if (mknod(node.c_str(), S_IFCHR, makedev(1, 3)) != 0 || chmod(node.c_str(), 0666) != 0)
                 return false;
             const int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);
             if (fd >= 0) close(fd);
             return fd >= 0;  // not on a file system mounted without devices
         },
         Way::kInto, Way::kInto, nullptr},
        {"folder this user may not write",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json"};
             return put(d + "/out.json", "old", u, 0644) && chmod(d.c_str(), 0555) == 0;
         },
         Way::kReplaced, Way::kInPlace, nullptr},
        {"file with two hard links",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "other.json"};
             return put(d + "/out.json", "old", u, 0644) &&
                    link((d + "/out.json").c_str(), (d + "/other.json").c_str()) == 0;
         },
         Way::kInPlace, Way::kInPlace, nullptr},
        {"name of 240 characters",
         [](const std::string& d, uid_t u, Made* m) {
             const std::string name(240, 'n');
             *m = {name, name};
             return put(d + "/" + name, "old", u, 0644);
         },
         Way::kReplaced, Way::kReplaced, nullptr},
    };
    return cases;
}

// Cases that need root to be made: files of other users, device nodes,
// mounts.
const std::vector<OutputCase>& RootCases() {
    static const std::vector<OutputCase> cases = {
        {"file of another user, writable by all, in a sticky folder",
         [](const std::string& d, uid_t, Made* m) {
             *m = {"out.json", "out.json"};
             return chown(d.c_str(), 0, 0) == 0 && chmod(d.c_str(), 01777) == 0 &&
                    put(d + "/out.json", "old", kOther, 0666);
         },
         Way::kReplaced, Way::kInPlace, nullptr},
        {"file of another user and group, writable by all",
         [](const std::string& d, uid_t, Made* m) {
             *m = {"out.json", "out.json"};
             return put(d + "/out.json", "old", kOther, 0666);
         },
         Way::kReplaced, Way::kInPlace, nullptr},
        {"file mounted over its path",
         [](const std::string& d, uid_t u, Made* m) {
             // The writer's mount namespace shows source.json at out.json;
             // outside it out.json is the untouched file below the mount.
             *m = {"out.json", "source.json"};
             return put(d + "/out.json", "below", u, 0644) &&
                    put(d + "/source.json", "old", u, 0644);
         },
         Way::kInPlace, Way::kInPlace,
         [](const std::string& d) {
             return unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount((d + "/source.json").c_str(), (d + "/out.json").c_str(), nullptr, MS_BIND,
                          nullptr) == 0;
         }},
    };
    return cases;
}

// Runs replace_file in a child process of the user `user` (this process's
// own when it is not root) from inside `dir`, after `inWriter`; its reason
// when it failed, or "" when it wrote.
std::string WriteAs(uid_t user, const std::string& dir, const std::string& output,
                    const std::function<bool(const std::string&)>& inWriter) {
    const auto run = testsupport::RunAs(
        user, [&] { return (!inWriter || inWriter(dir)) && chdir(dir.c_str()) == 0; },
        [&] {
            std::string why;
            if (!filebuffer::replace_file(output, kNew.data(), kNew.size(), &why) && why.empty())
                why = "failed without a reason";
            return write(1, why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0 : 1;
        });
    return run.status == 0
               ? run.out
               : run.out + " (the writer ended with " + std::to_string(run.status) + ")";
}

void RunCases(const std::vector<OutputCase>& cases) {
    const std::string top = testsupport::TestDir();
    std::vector<std::pair<const char*, uid_t>> writers = {{"as this user", geteuid()}};
    if (geteuid() == 0) writers = {{"as root", 0}, {"as an ordinary user", kUser}};
    for (const OutputCase& c : cases) {
        for (const auto& [who, user] : writers) {
            SCOPED_TRACE(std::string(c.kind) + ", " + who);
            const std::string dir =
                top + "/" + std::to_string(&c - cases.data()) + "-" + std::to_string(user);
            ASSERT_TRUE(std::filesystem::create_directory(dir));
            ASSERT_TRUE(own(dir, user));
            Made made;
            ASSERT_TRUE(c.make(dir, user, &made)) << "cannot make the case: " << strerror(errno);
            const Way way = user == 0 ? c.asRoot : c.asUser;
            const auto at = [&](const std::string& name) {
                return name[0] == '/' ? name : dir + "/" + name;
            };
            struct stat outputBefore, fileBefore{};
            ASSERT_EQ(lstat(at(made.output).c_str(), &outputBefore), 0);
            if (!made.file.empty()) {
                ASSERT_EQ(stat(at(made.file).c_str(), &fileBefore), 0);
            }
            const auto treeBefore = Tree(dir);
            // A pipe gets a reader that never blocks: what the writer puts in
            // waits in the pipe until it is read below.
            const int reader =
                S_ISFIFO(outputBefore.st_mode)
                    ? open(at(made.output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                    : -1;

            EXPECT_EQ(WriteAs(user, dir, made.output, c.inWriter), "");

            struct stat outputAfter;
            ASSERT_EQ(lstat(at(made.output).c_str(), &outputAfter), 0);
            EXPECT_EQ(outputAfter.st_mode & S_IFMT, outputBefore.st_mode & S_IFMT)
                << "the output path changed its kind";
            EXPECT_EQ(outputAfter.st_rdev, outputBefore.st_rdev);
            EXPECT_EQ(Tree(dir), treeBefore) << "names came or went";
            if (reader >= 0) {
                char buf[256];
                const ssize_t n = read(reader, buf, sizeof(buf));
                EXPECT_EQ(std::string(buf, n > 0 ? n : 0), kNew);
                close(reader);
            }
            if (!made.file.empty()) {
                EXPECT_EQ(ReadFile(at(made.file)), kNew);
                struct stat fileAfter;
                ASSERT_EQ(stat(at(made.file).c_str(), &fileAfter), 0);
                EXPECT_EQ(fileAfter.st_uid, fileBefore.st_uid);
                EXPECT_EQ(fileAfter.st_gid, fileBefore.st_gid);
                EXPECT_EQ(fileAfter.st_mode, fileBefore.st_mode);
                if (way == Way::kReplaced)
                    EXPECT_NE(fileAfter.st_ino, fileBefore.st_ino) << "written in place";
                else
                    EXPECT_EQ(fileAfter.st_ino, fileBefore.st_ino) << "replaced";
            }
            chmod(dir.c_str(), 0755);  // so that the folder can be emptied
        }
    }
}

}  // namespace

TEST(ReplaceFile, EachKindOfOutputPathStaysWhatItIs) { RunCases(Cases()); }

TEST(ReplaceFile, OutputsThatOnlyRootCanMake) {
    if (!fulldisk::unavailable().empty())
        GTEST_SKIP() << "needs root and a private mount namespace to make files of other users "
                        "and to mount a file over another";
    RunCases(RootCases());
}

// A write that fails leaves the old file whole and nothing beside it; one
// that is killed midway leaves at most a file that only its owner may read.
TEST(ReplaceFile, AFailedOrKilledWriteLeavesTheOldFile) {
    const std::string top = testsupport::TestDir();
    const std::string dir = top + "/out";
    const std::string path = dir + "/out.json";
    const std::string old(3000, 'o');
    testsupport::WriteFile(path, old);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string big(1 << 20, 'n');

    ASSERT_TRUE(fulldisk::inChild(top + "/child.err", [&] {
        std::string why;
        if (!fulldisk::limitFileSize(64 * 1024)) return false;
        const bool wrote = filebuffer::replace_file(path, big.data(), big.size(), &why);
        return !wrote && why == "File too large";
    })) << ReadFile(top + "/child.err");
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(testsupport::Entries(dir), std::vector<std::string>{"out.json"});

    // Killed by the limit's signal while it writes.
    const pid_t pid = fork();
    if (pid == 0) {
        fulldisk::limitFileSize(64 * 1024);
        signal(SIGXFSZ, SIG_DFL);
        std::string why;
        filebuffer::replace_file(path, big.data(), big.size(), &why);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    EXPECT_EQ(ReadFile(path), old);
    for (const auto& name : testsupport::Entries(dir)) {
        if (name == "out.json") continue;
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << name << " is left readable by others";
    }
}

// Replacing a file: what each kind of output path is after a write, as root
// and as an ordinary user; what a write that fails or is killed leaves; and
// what the writer does when the path changes under it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../full_disk.h"
#include "filebuffer.h"
#include "path_seam.h"
#include "test_support.h"

namespace {

using testsupport::ReadFile;

// Two ordinary users that need no account: the writer, and another one.
constexpr uid_t kUser = 4242;
constexpr uid_t kOther = 4343;

const std::string kNew = "the new bytes\n";
// The writer's reason for not writing through a link that names nothing.
const std::string kDangling = "not writing through a dangling symbolic link";
// What a caller writes through its own descriptor after the write.
const std::string kFooter = "the caller's footer\n";

// How the bytes reached the file that holds them.
enum class Way {
    kReplaced,  // a new file renamed over the old one
    kInPlace,   // the old file overwritten where it is
    kInto,      // written into a pipe or device, which stays one
    kMade,      // a new file, made as any program makes one
    kRefused,   // not written: nothing changes
};

// What a case made in its folder, as names relative to it.
struct Made {
    std::string output;  // the path given to the writer
    std::string file;    // the file that must hold the bytes afterwards; empty for a device
    // A copy of `file` that the writer overwrites where it is, as cp does,
    // right after its write: what the kernel leaves of a file that this
    // writer writes, which `file` must match. Empty where `file` keeps
    // what it had.
    std::string twin = "";
};

struct OutputCase {
    const char* kind;
    // Makes the output in the folder `dir`, which belongs to the writer
    // `user`; false when this machine cannot make it.
    std::function<bool(const std::string& dir, uid_t user, Made* made)> make;
    Way asRoot, asUser;
    // Run in the writer's process before it writes (a mount); may be empty.
    std::function<bool(const std::string& dir)> inWriter;
    // The descriptor on which the writer, before it writes, holds the file
    // open for appending, as a shell's >> gives it, and through which it
    // writes kFooter afterwards; -1 for none.
    int callerFd = -1;
    // The writer's reason when the write is refused.
    std::string refusal = "";
    // Why the case cannot be run in the given folder (its file system
    // lacks something), or empty; may be empty.
    std::function<std::string(const std::string& top)> unavailable = nullptr;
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

// The extended attributes of the file at `path` (its ACLs among them), by
// name.
std::map<std::string, std::string> Attributes(const std::string& path) {
    std::map<std::string, std::string> values;
    std::string names(65536, '\0');
    const ssize_t n = listxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names.c_str() + at)) + 1) {
        const char* name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
        values[name] = value.substr(0, size > 0 ? size : 0);
    }
    return values;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Why the folder `top` cannot carry ACLs and user attributes, or empty.
std::string NoAcls(const std::string& top) {
    const std::string probe = top + "/acl-probe";
    testsupport::WriteFile(probe, "probe");
    std::string reason;
    if (!Shell("setfacl -m u:" + std::to_string(kOther) + ":r " + probe + " 2>/dev/null"))
        reason = "the test folder's file system takes no ACLs, or setfacl is missing";
    else if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0)
        reason = "the test folder's file system takes no user attributes";
    std::remove(probe.c_str());
    return reason;
}

// Why no file capability can be set in the folder `top`, or empty.
std::string NoCapabilities(const std::string& top) {
    if (geteuid() != 0) return "setting a file capability needs root";
    const std::string probe = top + "/cap-probe";
    testsupport::WriteFile(probe, "probe");
    std::string reason;
    if (!Shell("setcap cap_net_raw+ep " + probe + " 2>/dev/null"))
        reason = "setcap is missing, or the test folder's file system takes no capability";
    std::remove(probe.c_str());
    return reason;
}

// Sets or clears the append-only flag of the folder `dir` (chattr +a).
bool AppendOnly(const std::string& dir, bool on) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// Why no folder can be made append-only in the folder `top`, or empty.
std::string NoAppendOnly(const std::string& top) {
    const std::string probe = top + "/append-probe";
    std::filesystem::create_directories(probe);
    const bool can = AppendOnly(probe, true) && AppendOnly(probe, false);
    std::filesystem::remove(probe);
    return can ? "" : "cannot make a folder append-only here (needs root and chattr +a)";
}

// A relative link target that the kernel resolves to `name` but that,
// joined to a folder path, passes the 4,096 characters of a path: the
// folder `a` entered and left again, over and over.
std::string LongWayTo(const std::string& name) {
    std::string target;
    while (target.size() < 3900) target += "a/../";
    return target + name;
}

// Why the file system of the folder `top` cannot hold a link to
// LongWayTo(), or empty (a link's target may be as long as a block, 1 KB on
// a small ext2; XFS takes 1 KB at most).
std::string NoLongLinks(const std::string& top) {
    const std::string probe = top + "/link-probe";
    const bool can = symlink(LongWayTo("x").c_str(), probe.c_str()) == 0;
    std::remove(probe.c_str());
    return can ? "" : "the test folder's file system takes no link target of 3,900 characters";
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
        {"new file",
         [](const std::string&, uid_t, Made* m) {
             *m = {"out.json", "out.json"};
             return true;
         },
         Way::kMade, Way::kMade, nullptr},
        // cp refuses too: "not writing through dangling symlink".
        {"symbolic link that names nothing yet",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"link", ""};
             return mkdir((d + "/real").c_str(), 0755) == 0 && own(d + "/real", u) &&
                    symlink("real/out.json", (d + "/link").c_str()) == 0;
         },
         Way::kRefused, Way::kRefused, nullptr, -1, kDangling},
        {"relative link whose target joined to its folder passes 4096 characters",
         [](const std::string& d, uid_t u, Made* m) {
             const std::string folder(255, 'f');
             *m = {folder + "/link", folder + "/real/out.json"};
             const std::string at = d + "/" + folder;
             return mkdir(at.c_str(), 0755) == 0 && own(at, u) &&
                    mkdir((at + "/a").c_str(), 0755) == 0 &&
                    mkdir((at + "/real").c_str(), 0755) == 0 && own(at + "/real", u) &&
                    put(at + "/real/out.json", "old", u, 0644) &&
                    symlink(LongWayTo("real/out.json").c_str(), (at + "/link").c_str()) == 0;
         },
         Way::kReplaced, Way::kReplaced, nullptr, -1, "", NoLongLinks},
        {"/dev/stdout, the caller's descriptor on a file",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"/dev/stdout", "log"};
             return put(d + "/log", "old", u, 0644);
         },
         Way::kInPlace, Way::kInPlace, nullptr, 1},
        {"/proc/self/fd/N, the caller's descriptor on a file, opened for appending",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"/proc/self/fd/57", "log"};
             return put(d + "/log", "old", u, 0644);
         },
         Way::kInPlace, Way::kInPlace, nullptr, 57},
        {"empty path",
         [](const std::string&, uid_t, Made* m) {
             *m = {"", ""};
             return true;
         },
         Way::kRefused, Way::kRefused, nullptr, -1, "the path is empty"},
        {"file with an ACL that lets another user read it",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json"};
             return put(d + "/out.json", "old", u, 0640) &&
                    Shell("setfacl -m u:" + std::to_string(kOther) + ":r " + d + "/out.json");
         },
         Way::kReplaced, Way::kReplaced, nullptr, -1, "", NoAcls},
        {"file with a user attribute",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json"};
             return put(d + "/out.json", "old", u, 0644) &&
                    setxattr((d + "/out.json").c_str(), "user.origin", "camera 7", 8, 0) == 0;
         },
         Way::kReplaced, Way::kReplaced, nullptr, -1, "", NoAcls},
        {"file without an ACL in a folder whose default ACL lets another user read",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json"};
             const std::string file = d + "/out.json";
             testsupport::WriteFile(file, "old");
             return Shell("setfacl -d -m u:" + std::to_string(kOther) + ":rw " + d) &&
                    Shell("setfacl -b " + file) && own(file, u) && chmod(file.c_str(), 0640) == 0;
         },
         Way::kReplaced, Way::kReplaced, nullptr, -1, "", NoAcls},
        {"new file in a folder whose default ACL keeps others out",
         [](const std::string& d, uid_t, Made* m) {
             *m = {"out.json", "out.json"};
             return Shell("setfacl -d -m u:" + std::to_string(kOther) + ":r,o::- " + d);
         },
         Way::kMade, Way::kMade, nullptr, -1, "", NoAcls},
        // cp by the same user leaves 0755, root's cp 06755: a write clears
        // setuid and a program's setgid unless the writer may keep them.
        {"setuid and setgid program",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json", "twin.json"};
             return put(d + "/out.json", "old", u, 06755) && put(d + "/twin.json", "old", u, 06755);
         },
         Way::kReplaced, Way::kReplaced, nullptr},
        // cp leaves no capability: the kernel takes it away on any write.
        {"program with a file capability",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json", "twin.json"};
             return put(d + "/out.json", "old", u, 0755) && put(d + "/twin.json", "old", u, 0755) &&
                    Shell("setcap cap_net_raw+ep " + d + "/out.json") &&
                    Shell("setcap cap_net_raw+ep " + d + "/twin.json");
         },
         Way::kReplaced, Way::kReplaced, nullptr, -1, "", NoCapabilities},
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
        // cp refuses too: "not writing through dangling symlink".
        {"link that names nothing, planted by another user in a folder of theirs, into one of "
         "the writer's",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"theirs/out.json", ""};
             const std::string theirs = d + "/theirs", mine = d + "/mine";
             return mkdir(theirs.c_str(), 0755) == 0 && own(theirs, kOther) &&
                    mkdir(mine.c_str(), 0700) == 0 && own(mine, u) &&
                    symlink("../mine/new.json", (theirs + "/out.json").c_str()) == 0 &&
                    lchown((theirs + "/out.json").c_str(), kOther, kOther) == 0;
         },
         Way::kRefused, Way::kRefused, nullptr, -1, kDangling},
        {"file in an append-only folder",
         [](const std::string& d, uid_t u, Made* m) {
             *m = {"out.json", "out.json"};
             return put(d + "/out.json", "old", u, 0644) && AppendOnly(d, true);
         },
         Way::kInPlace, Way::kInPlace, nullptr, -1, "", NoAppendOnly},
    };
    return cases;
}

// Runs replace_file on the case's output in a child process of the user
// `user` (this process's own when it is not root) from inside `dir`, after
// the case's `inWriter` and with its caller's descriptor; its reason when it
// failed, or "" when it wrote. The reason comes back on a descriptor of its
// own, so that a case may put a file on standard output.
std::string WriteAs(uid_t user, const std::string& dir, const OutputCase& c, const Made& made) {
    int report = -1;
    const auto run = testsupport::RunAs(
        user,
        [&] {
            report = fcntl(1, F_DUPFD_CLOEXEC, 100);
            if (report < 0 || (c.inWriter && !c.inWriter(dir))) return false;
            if (c.callerFd >= 0) {
                const int fd = open((dir + "/" + made.file).c_str(), O_WRONLY | O_APPEND);
                if (fd < 0 || dup2(fd, c.callerFd) != c.callerFd) return false;
                if (fd != c.callerFd) close(fd);
            }
            return chdir(dir.c_str()) == 0;
        },
        [&] {
            std::string why;
            if (!filebuffer::replace_file(made.output, kNew.data(), kNew.size(), &why) &&
                why.empty())
                why = "failed without a reason";
            if (c.callerFd >= 0 && write(c.callerFd, kFooter.data(), kFooter.size()) !=
                                       static_cast<ssize_t>(kFooter.size()))
                why += " (and the caller's footer could not be written)";
            if (!made.twin.empty()) {
                const int fd = open(made.twin.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (fd < 0 ||
                    write(fd, kNew.data(), kNew.size()) != static_cast<ssize_t>(kNew.size()))
                    why += " (and the twin could not be written)";
                if (fd >= 0) close(fd);
            }
            return write(report, why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0
                                                                                             : 1;
        });
    return run.status == 0
               ? run.out
               : run.out + " (the writer ended with " + std::to_string(run.status) + ")";
}

// Clears what a case set on its folder once the case ends, however it ends,
// so that the folder can be emptied: its append-only flag, a mode that
// keeps its owner out.
struct ReopenedAtEnd {
    std::string dir;
    ~ReopenedAtEnd() {
        if (geteuid() == 0) AppendOnly(dir, false);
        chmod(dir.c_str(), 0755);
    }
};

// Runs each case in a folder of its own under `top`.
void RunCases(const std::vector<OutputCase>& cases, const std::string& top) {
    std::vector<std::pair<const char*, uid_t>> writers = {{"as this user", geteuid()}};
    if (geteuid() == 0) writers = {{"as root", 0}, {"as an ordinary user", kUser}};
    for (const OutputCase& c : cases) {
        const std::string unavailable = c.unavailable ? c.unavailable(top) : "";
        if (!unavailable.empty()) {
            std::cout << "[  SKIPPED ] " << c.kind << ": " << unavailable << std::endl;
            continue;
        }
        for (const auto& [who, user] : writers) {
            SCOPED_TRACE(std::string(c.kind) + ", " + who);
            const std::string dir =
                top + "/" + std::to_string(&c - cases.data()) + "-" + std::to_string(user);
            ASSERT_TRUE(std::filesystem::create_directory(dir));
            const ReopenedAtEnd reopen{dir};
            ASSERT_TRUE(own(dir, user));
            Made made;
            ASSERT_TRUE(c.make(dir, user, &made)) << "cannot make the case: " << strerror(errno);
            const Way way = user == 0 ? c.asRoot : c.asUser;
            const auto at = [&](const std::string& name) {
                return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
            };
            // The output path is there beforehand, unless it is the new file
            // or the writer's own descriptor.
            const bool outputThere = !made.output.empty() && c.callerFd < 0 &&
                                     !(way == Way::kMade && made.output == made.file);
            struct stat outputBefore = {}, fileBefore = {};
            if (outputThere) {
                ASSERT_EQ(lstat(at(made.output).c_str(), &outputBefore), 0);
            }
            // A new file is compared with one made beside it as any program
            // makes one: open(2) with 0666, under the same umask and ACLs.
            const std::string reference =
                (std::filesystem::path(at(made.file)).parent_path() / "reference").string();
            std::map<std::string, std::string> attributesBefore;
            if (way == Way::kMade) {
                const int fd =
                    open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                ASSERT_GE(fd, 0) << reference;
                close(fd);
            } else if (!made.file.empty()) {
                ASSERT_EQ(stat(at(made.file).c_str(), &fileBefore), 0);
                attributesBefore = Attributes(at(made.file));
            }
            auto treeBefore = Tree(dir);
            // A pipe gets a reader that never blocks: what the writer puts in
            // waits in the pipe until it is read below.
            const int reader =
                S_ISFIFO(outputBefore.st_mode)
                    ? open(at(made.output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                    : -1;

            EXPECT_EQ(WriteAs(user, dir, c, made), c.refusal);

            if (outputThere) {
                struct stat outputAfter;
                ASSERT_EQ(lstat(at(made.output).c_str(), &outputAfter), 0);
                EXPECT_EQ(outputAfter.st_mode & S_IFMT, outputBefore.st_mode & S_IFMT)
                    << "the output path changed its kind";
                EXPECT_EQ(outputAfter.st_rdev, outputBefore.st_rdev);
            }
            if (way == Way::kMade) {
                treeBefore.push_back(
                    "/" + made.file + " " +
                    std::to_string(static_cast<int>(std::filesystem::file_type::regular)));
                std::sort(treeBefore.begin(), treeBefore.end());
            }
            EXPECT_EQ(Tree(dir), treeBefore) << "names came or went";
            if (reader >= 0) {
                char buf[256];
                const ssize_t n = read(reader, buf, sizeof(buf));
                EXPECT_EQ(std::string(buf, n > 0 ? n : 0), kNew);
                close(reader);
            }
            if (!made.file.empty()) {
                EXPECT_EQ(ReadFile(at(made.file)), c.callerFd >= 0 ? kNew + kFooter : kNew);
                struct stat fileAfter;
                ASSERT_EQ(stat(at(made.file).c_str(), &fileAfter), 0);
                if (way == Way::kMade) {
                    struct stat expected;
                    ASSERT_EQ(stat(reference.c_str(), &expected), 0);
                    EXPECT_EQ(fileAfter.st_uid, user);
                    EXPECT_EQ(fileAfter.st_mode, expected.st_mode);
                    EXPECT_EQ(Attributes(at(made.file)), Attributes(reference));
                    continue;
                }
                // What a write leaves of the file's mode and attributes: the
                // twin's, where a write takes something away; else all.
                struct stat expected = fileBefore;
                auto attributesExpected = attributesBefore;
                if (!made.twin.empty()) {
                    ASSERT_EQ(stat(at(made.twin).c_str(), &expected), 0);
                    attributesExpected = Attributes(at(made.twin));
                    EXPECT_EQ(ReadFile(at(made.twin)), kNew);
                }
                EXPECT_EQ(fileAfter.st_uid, fileBefore.st_uid);
                EXPECT_EQ(fileAfter.st_gid, fileBefore.st_gid);
                EXPECT_EQ(fileAfter.st_mode, expected.st_mode);
                EXPECT_EQ(Attributes(at(made.file)), attributesExpected);
                if (way == Way::kReplaced)
                    EXPECT_NE(fileAfter.st_ino, fileBefore.st_ino) << "written in place";
                else
                    EXPECT_EQ(fileAfter.st_ino, fileBefore.st_ino) << "replaced";
            }
        }
    }
}

}  // namespace

TEST(ReplaceFile, EachKindOfOutputPathStaysWhatItIs) { RunCases(Cases(), testsupport::TestDir()); }

TEST(ReplaceFile, OutputsThatOnlyRootCanMake) {
    if (!fulldisk::unavailable().empty())
        GTEST_SKIP() << "needs root and a private mount namespace to make files of other users "
                        "and to mount a file over another";
    RunCases(RootCases(), testsupport::TestDir());
}

namespace {

// Gives this test program a mount namespace of its own, once, so that what
// a test mounts is seen by the program and its children only and goes away
// with it; why that cannot be done here, or empty.
std::string OwnMounts() {
    static const std::string why = [] {
        if (geteuid() != 0) return std::string("needs root to mount");
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make a private mount namespace here: ") + strerror(errno);
        return std::string();
    }();
    return why;
}

// Mounts a new XFS file system at the folder `at`, kept in the sparse image
// file `image` on a loop device (300 MB, the least that mkfs.xfs makes);
// why it cannot be, or empty.
std::string MountXfs(const std::string& image, const std::string& at) {
    if (const std::string why = OwnMounts(); !why.empty()) return why;
    if (!Shell("command -v mkfs.xfs >/dev/null")) return "mkfs.xfs (xfsprogs) is missing";
    testsupport::WriteFile(image, "");
    if (truncate(image.c_str(), off_t(300) << 20) != 0) return "cannot make the image file";
    if (!Shell("mkfs.xfs -q " + image)) return "mkfs.xfs cannot make a file system here";
    std::filesystem::create_directories(at);
    if (!Shell("mount -o loop " + image + " " + at + " 2>/dev/null"))
        return "cannot make a loop device and mount it here";
    return "";
}

}  // namespace

// XFS shows root a file's ACL twice (as system.posix_acl_access and as
// trusted.SGI_ACL_FILE), so a replacement that inherits an ACL from its
// folder's default loses both when it loses one. Every kind of output, and
// those only root can make, on a real XFS file system.
TEST(ReplaceFile, EachKindOfOutputPathStaysWhatItIsOnXfs) {
    const std::string top = testsupport::TestDir();
    const std::string at = top + "/xfs";
    const std::string why = MountXfs(top + "/xfs.img", at);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(std::filesystem::create_directory(at + "/any") &&
                std::filesystem::create_directory(at + "/root"));
    RunCases(Cases(), at + "/any");
    RunCases(RootCases(), at + "/root");
    umount2(at.c_str(), MNT_DETACH);
    std::remove((top + "/xfs.img").c_str());
}

// A write that fails leaves the old file whole and nothing beside it, and
// makes no new file; one that is killed midway leaves at most a file that
// only its owner may read.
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
        std::string newWhy;
        const bool made =
            filebuffer::replace_file(dir + "/new.json", big.data(), big.size(), &newWhy);
        return !wrote && why == "File too large" && !made && newWhy == "File too large";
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

namespace {

void RunHook(void* hook) { (*static_cast<std::function<void()>*>(hook))(); }

// Starts a process of the user `user` that runs `round` over and over until
// it is killed, or until the test program ends, however it ends.
pid_t RunOverAndOver(uid_t user, const std::function<void()>& round) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The death signal is set after the change of user, which clears it.
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0 ||
            prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1)
            _exit(91);
        for (;;) round();
    }
    return pid;
}

// What a file must keep when it is written: its kind, owner, group, mode
// and extended attributes.
std::string Identity(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return path + " is gone";
    std::string attributes;
    for (const auto& [name, value] : Attributes(path)) attributes += " " + name + "=" + value;
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
           std::to_string(st.st_gid) + attributes;
}

}  // namespace

// Root writes a new output in a shared sticky folder while another user
// plants a link there to a private file of root's: once right after root
// looked at the name and found nothing, then over and over in a race. Root
// writes through the link only where a plain open of the path would (the
// kernel refuses such links where it protects them), and its private file
// keeps its owner, mode and attributes whatever happens.
TEST(ReplaceFile, ALinkPlantedByAnotherUserIsFollowedOnlyAsTheKernelFollowsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant links as another user";
    const std::string top = testsupport::TestDir();
    const std::string shared = top + "/shared", secret = top + "/secret";
    const std::string key = secret + "/key.json", output = shared + "/out.json";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    ASSERT_TRUE(put(key, "secret", 0, 0600));
    const std::string keyIdentity = Identity(key);
    const auto plant = [&] {
        return symlink(key.c_str(), output.c_str()) == 0 &&
               lchown(output.c_str(), kOther, kOther) == 0;
    };
    // What a plain open of such a link does on this machine.
    ASSERT_TRUE(plant());
    const int probe = open(output.c_str(), O_WRONLY | O_CLOEXEC);
    const bool followed = probe >= 0;
    const std::string refusal = followed ? "" : strerror(errno);
    if (probe >= 0) close(probe);
    ASSERT_EQ(unlink(output.c_str()), 0);
    SCOPED_TRACE(followed ? "this kernel follows such links" : "this kernel refuses such links");
    const auto keyStays = [&] {
        EXPECT_EQ(Identity(key), keyIdentity) << "root's file changed hands or permissions";
        EXPECT_EQ(testsupport::Entries(secret), std::vector<std::string>{"key.json"});
        const std::string now = ReadFile(key);
        EXPECT_TRUE(now == "secret" || (followed && now == kNew)) << now;
    };

    bool planted = false;
    std::function<void()> atTheMoment = [&] { planted = plant(); };
    path_seam_after_look("out.json", RunHook, &atTheMoment);
    std::string why;
    const bool wrote = filebuffer::replace_file(output, kNew.data(), kNew.size(), &why);
    ASSERT_TRUE(planted) << "the link was not planted after the writer's look";
    EXPECT_EQ(wrote, followed) << why;
    EXPECT_EQ(why, refusal);
    EXPECT_EQ(ReadFile(key), followed ? kNew : "secret");
    struct stat st;
    ASSERT_EQ(lstat(output.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    keyStays();
    ASSERT_EQ(unlink(output.c_str()), 0);

    // The race: the other user's process makes and removes the link while
    // root writes. Root's own new file is removed after each round (the
    // other user may not remove it from the sticky folder).
    const pid_t planter = RunOverAndOver(kOther, [&] {
        if (symlink(key.c_str(), output.c_str()) == 0) unlink(output.c_str());
    });
    ASSERT_GT(planter, 0);
    for (int round = 0; round < 1000 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        filebuffer::replace_file(output, kNew.data(), kNew.size(), &why);
        keyStays();
        if (lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(ReadFile(output), kNew);
            unlink(output.c_str());
        }
    }
    kill(planter, SIGKILL);
    waitpid(planter, nullptr, 0);
    const auto left = testsupport::Entries(shared);
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"out.json"}) << left.size();
}

// What another process puts at the output's name after the writer looked,
// before the writer's new file takes that name, is not replaced: the file
// the writer reached is written where it is.
TEST(ReplaceFile, WhatIsPutAtTheNameMeanwhileIsNotReplaced) {
    const std::string dir = testsupport::TestDir();
    const std::string path = dir + "/out.json", moved = dir + "/moved.json";
    testsupport::WriteFile(path, "old");
    bool swapped = false;
    struct stat put {};
    std::function<void()> swap = [&] {
        swapped = rename(path.c_str(), moved.c_str()) == 0;
        testsupport::WriteFile(path, "put there meanwhile");
        stat(path.c_str(), &put);
    };
    path_seam_before_rename("out.json", RunHook, &swap);
    std::string why;
    ASSERT_TRUE(filebuffer::replace_file(path, kNew.data(), kNew.size(), &why)) << why;
    ASSERT_TRUE(swapped) << "nothing was put at the name before the rename";
    struct stat now;
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, put.st_ino) << "what was put there was replaced";
    EXPECT_EQ(ReadFile(path), "put there meanwhile");
    EXPECT_EQ(ReadFile(moved), kNew);
    EXPECT_EQ(testsupport::Entries(dir), (std::vector<std::string>{"moved.json", "out.json"}));
}

// A pipe at the output's name, swapped for a regular file right after the
// writer looked: the bytes go into the pipe that was opened, or the file is
// written whole; it never gets the new bytes over the start of its old ones.
TEST(ReplaceFile, APipeSwappedForAFileIsNeverWrittenOverItsStart) {
    const std::string dir = testsupport::TestDir();
    const std::string pipe = dir + "/out.json", file = dir + "/file.json";
    const std::string old(3000, 'o');
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    testsupport::WriteFile(file, old);
    bool swapped = false;
    std::function<void()> swap = [&] { swapped = rename(file.c_str(), pipe.c_str()) == 0; };
    path_seam_after_look("out.json", RunHook, &swap);
    std::string why;
    EXPECT_TRUE(filebuffer::replace_file(pipe, kNew.data(), kNew.size(), &why)) << why;
    ASSERT_TRUE(swapped) << "the pipe was not swapped after the writer's look";
    char buf[256];
    const ssize_t n = read(reader, buf, sizeof(buf));
    close(reader);
    const std::string piped(buf, n > 0 ? n : 0), now = ReadFile(pipe);
    EXPECT_TRUE((now == old && piped == kNew) || (now == kNew && piped.empty()))
        << "the file holds " << now.size() << " bytes, starting " << now.substr(0, 20);
}

namespace {

// Runs `body` with fs.protected_symlinks at 0 and at 1 where the test may
// set it, and puts the setting back; else once, with the setting as it is.
void WithEachProtectedSymlinksSetting(const std::function<void()>& body) {
    const std::string setting = "/proc/sys/fs/protected_symlinks";
    const std::string was = ReadFile(setting);
    const auto set = [&](const std::string& value) {
        std::ofstream out(setting);
        out << value;
        out.close();
        return out.good() && ReadFile(setting) == value + "\n";
    };
    for (const char* value : {"0", "1"}) {
        if (!set(value)) {
            std::cout << "[  NOTE    ] cannot set fs.protected_symlinks; it stays at " << was;
            body();
            return;
        }
        SCOPED_TRACE(std::string("fs.protected_symlinks = ") + value);
        body();
    }
    set(was.substr(0, was.find('\n')));
}

}  // namespace

// Root writes a new output in a folder of another user's, inside a shared
// sticky folder, and the write fails (the file grows past the size limit).
// Right before root removes the file it made, the other user swaps their
// folder for a link to a folder of root's that holds a file of the same
// name: once at that exact moment, then over and over in a race. The
// clean-up acts on the folder the write went to: root's own file is never
// removed, and root's file in the other user's folder does not stay.
TEST(ReplaceFile, AFolderSwappedBeforeTheCleanUpTakesNoFileOfRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to swap a folder as another user";
    const std::string top = testsupport::TestDir();
    const std::string shared = top + "/shared", mine = top + "/mine";
    const std::string theirs = shared + "/dir", moved = shared + "/moved";
    const std::string output = theirs + "/out.json", own = mine + "/out.json";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_TRUE(put(own, "root's own", 0, 0600));
    const std::string ownIdentity = Identity(own);
    // The other user's moves: their folder away and a link to root's in its
    // place, and back.
    const auto swap = [&] {
        return rename(theirs.c_str(), moved.c_str()) == 0 &&
               symlink(mine.c_str(), theirs.c_str()) == 0;
    };
    const auto swapBack = [&] {
        unlink(theirs.c_str());
        rename(moved.c_str(), theirs.c_str());
    };
    const std::string big(1 << 20, 'n');
    // Root's write, in a child process whose files may not pass 64 KB: it
    // can only fail.
    const auto writeFails = [&](const std::function<void()>& before) {
        return fulldisk::inChild(top + "/child.err", [&] {
            if (!fulldisk::limitFileSize(64 * 1024)) return false;
            before();
            std::string why;
            return !filebuffer::replace_file(output, big.data(), big.size(), &why);
        });
    };
    const auto rootsFileStays = [&] {
        EXPECT_EQ(ReadFile(own), "root's own");
        EXPECT_EQ(Identity(own), ownIdentity);
        EXPECT_EQ(testsupport::Entries(mine), std::vector<std::string>{"out.json"});
    };

    std::function<void()> atTheMoment = [&] {
        testsupport::RunAs(kOther, nullptr, [&] { return swap() ? 0 : 1; });
    };
    EXPECT_TRUE(writeFails([&] { path_seam_before_remove("out.json", RunHook, &atTheMoment); }))
        << ReadFile(top + "/child.err");
    // The swap happened in the writer's process: it is seen here by what it left.
    struct stat st;
    ASSERT_EQ(lstat(theirs.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the folder was not swapped before the removal";
    rootsFileStays();
    EXPECT_TRUE(testsupport::Entries(moved).empty()) << "root's empty file stayed";
    swapBack();

    WithEachProtectedSymlinksSetting([&] {
        const pid_t swapper = RunOverAndOver(kOther, [&] {
            if (swap()) swapBack();
        });
        ASSERT_GT(swapper, 0);
        for (int round = 0; round < 300 && !HasFailure(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            EXPECT_TRUE(writeFails([] {})) << ReadFile(top + "/child.err");
            rootsFileStays();
        }
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        swapBack();
        EXPECT_TRUE(testsupport::Entries(theirs).empty()) << "root's empty file stayed";
    });
}

// With only a few descriptors left (ulimit -n 3 to 8) on a full file
// system, a write that cannot make a check fails with its reason, and the
// file stays as it was: a check that cannot answer is never taken for the
// answer that sends the write in place. (cp, which writes in place, cuts
// the file there.) The outputs: a file, a link to a file in another folder,
// and a new name.
TEST(ReplaceFile, WithFewDescriptorsOnAFullDiskTheWriteFailsAndTheFileStays) {
    const std::string unavailable = fulldisk::unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string top = testsupport::TestDir();
    const std::string dir = top + "/disk";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string old(3000, 'o'), big(1 << 20, 'n');
    const std::vector<std::string> before = {"filler", "link", "out.json", "real"};
    EXPECT_TRUE(fulldisk::inTmpfs(dir, 1 << 20, top + "/child.err", [&] {
        // The files, and the disk full, afresh for each row.
        const auto prepare = [&] {
            std::filesystem::remove_all(dir + "/real");
            for (const char* name : {"filler", "link", "out.json", "new.json"})
                unlink((dir + "/" + name).c_str());
            testsupport::WriteFile(dir + "/out.json", old);
            testsupport::WriteFile(dir + "/real/out.json", old);
            return symlink("real/out.json", (dir + "/link").c_str()) == 0 && fulldisk::fill(dir);
        };
        if (chdir(dir.c_str()) != 0) return false;
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        bool ok = true;
        for (const char* output : {"out.json", "link", "new.json"}) {
            for (rlim_t descriptors = 3; descriptors <= 8; ++descriptors) {
                if (!prepare()) return false;
                // Nothing open but standard input, output and error.
                close_range(3, ~0U, 0);
                rlimit few = limit;
                few.rlim_cur = descriptors;
                std::string why;
                const bool wrote = setrlimit(RLIMIT_NOFILE, &few) == 0 &&
                                   filebuffer::replace_file(output, big.data(), big.size(), &why);
                setrlimit(RLIMIT_NOFILE, &limit);
                const auto fail = [&](const std::string& what) {
                    std::cerr << output << " with ulimit -n " << descriptors << ": " << what
                              << "\n";
                    ok = false;
                };
                if (wrote) fail("written on a full disk");
                if (why != "Too many open files" && why != "No space left on device")
                    fail("failed with \"" + why + "\"");
                if (ReadFile("out.json") != old || ReadFile("real/out.json") != old)
                    fail("the old file changed");
                if (testsupport::Entries(".") != before ||
                    testsupport::Entries("real") != std::vector<std::string>{"out.json"})
                    fail("names came or went");
            }
        }
        return ok;
    })) << ReadFile(top + "/child.err");
}

// A file whose whole path passes PATH_MAX, named from a deep working
// folder through a chain of folders, and by its name alone: it is replaced
// like any other file (a new file under its name, with the old one's mode),
// not overwritten where it is.
TEST(ReplaceFile, AFileDeeperThanPathMaxIsReplacedLikeAnyOther) {
    const std::string top = testsupport::TestDir();
    const std::string level(200, 'd');
    constexpr int kLevels = 24, kWorkingLevel = 12;
    std::string chain;  // from the working folder to the file's folder
    for (int i = kWorkingLevel; i < kLevels; ++i) chain += level + "/";
    ASSERT_GT(top.size() + kLevels * (level.size() + 1), size_t(PATH_MAX));
    const auto run = testsupport::RunAs(geteuid(), nullptr, [&] {
        std::string failures;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "; ";
        };
        bool made = chdir(top.c_str()) == 0;
        for (int i = 0; i < kLevels && made; ++i)
            made = mkdir(level.c_str(), 0755) == 0 && chdir(level.c_str()) == 0;
        const int fd = open("out.json", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        made = made && fd >= 0 && write(fd, "old", 3) == 3 && fchmod(fd, 0640) == 0;
        if (fd >= 0) close(fd);
        for (int i = kWorkingLevel; i < kLevels; ++i) made = made && chdir("..") == 0;
        check(made, "cannot make the folders");
        struct stat was {
        }, now{};
        for (const std::string& path : {chain + "out.json", std::string("out.json")}) {
            if (path == "out.json") check(chdir(chain.c_str()) == 0, "cannot enter the chain");
            check(stat(path.c_str(), &was) == 0, "no file at the path");
            std::string why;
            check(filebuffer::replace_file(path, kNew.data(), kNew.size(), &why), "failed: " + why);
            check(stat(path.c_str(), &now) == 0 && now.st_ino != was.st_ino,
                  "written in place, by " + std::to_string(path.size()) + " characters");
            check(now.st_mode == was.st_mode, "the mode changed");
            check(ReadFile(path) == kNew, "holds " + ReadFile(path));
        }
        // Out again, taking the folders away: the test folder cannot be
        // emptied by its path.
        unlink("out.json");
        for (int i = 0; i < kLevels; ++i) check(chdir("..") == 0 && rmdir(level.c_str()) == 0, "");
        std::cout << failures;
        return failures.empty() ? 0 : 1;
    });
    EXPECT_EQ(run.status, 0) << run.out;
}

// A file that cannot be flushed at all holds its bytes once they are
// written, so the write succeeds: the writer's own /proc/self/comm, which
// is written where it is, and any file whose flush answers that it cannot
// be done (EINVAL, EROFS). Any other failure to flush fails the write with
// its reason, and a file that was to be replaced or made is not.
TEST(ReplaceFile, OnlyAFileThatCannotBeFlushedAtAllIsWrittenWithoutAFlush) {
    const auto run = testsupport::RunAs(geteuid(), nullptr, [] {
        std::string why;
        const bool wrote = filebuffer::replace_file("/proc/self/comm", "renamed", 7, &why);
        const std::string said = (wrote ? "written" : why) + ", " + ReadFile("/proc/self/comm");
        return write(1, said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1;
    });
    EXPECT_EQ(run.out, "written, renamed\n");

    const std::string dir = testsupport::TestDir();
    std::function<void()> nothing = [] {};
    for (const int error : {EINVAL, EROFS, EIO, ENOSPC, EDQUOT}) {
        const bool flushable = error != EINVAL && error != EROFS;
        // A file replaced, one written in place (it has two names), a new one.
        for (const std::string output : {"out.json", "linked.json", "new.json"}) {
            SCOPED_TRACE(output + ", the flush failing with " + strerror(error));
            const std::string path = dir + "/" + output;
            for (const char* name : {"out.json", "linked.json", "other.json", "new.json"})
                unlink((dir + "/" + name).c_str());
            testsupport::WriteFile(dir + "/out.json", "old");
            testsupport::WriteFile(dir + "/linked.json", "old");
            ASSERT_EQ(link((dir + "/linked.json").c_str(), (dir + "/other.json").c_str()), 0);
            path_seam_at_flush(RunHook, &nothing, error);
            std::string why;
            const bool wrote = filebuffer::replace_file(path, kNew.data(), kNew.size(), &why);
            if (!flushable) {
                EXPECT_TRUE(wrote) << why;
                EXPECT_EQ(ReadFile(path), kNew);
            } else {
                EXPECT_FALSE(wrote);
                EXPECT_EQ(why, strerror(error));
                if (output == "out.json") {
                    EXPECT_EQ(ReadFile(path), "old");
                }
            }
            std::vector<std::string> names = {"linked.json", "other.json", "out.json"};
            if (output == "new.json" && !flushable) names.insert(names.begin() + 1, "new.json");
            EXPECT_EQ(testsupport::Entries(dir), names);
        }
    }
}

// A second name given to the file while the new bytes are written (ln)
// leads to the new bytes as well, as it does after cp: a file that has
// other names by the time its replacement is ready is written where it is.
TEST(ReplaceFile, ANameGivenToTheFileDuringTheWriteLeadsToTheNewBytes) {
    const std::string dir = testsupport::TestDir();
    const std::string path = dir + "/out.json", second = dir + "/second.json";
    testsupport::WriteFile(path, "old");
    bool linked = false;
    std::function<void()> link = [&] { linked = ::link(path.c_str(), second.c_str()) == 0; };
    path_seam_at_flush(RunHook, &link, 0);
    std::string why;
    ASSERT_TRUE(filebuffer::replace_file(path, kNew.data(), kNew.size(), &why)) << why;
    ASSERT_TRUE(linked) << "no name was given before the flush";
    EXPECT_EQ(ReadFile(path), kNew);
    EXPECT_EQ(ReadFile(second), kNew);
    struct stat first, other;
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_EQ(stat(second.c_str(), &other), 0);
    EXPECT_EQ(first.st_ino, other.st_ino) << "two files where there was one";
    EXPECT_EQ(first.st_nlink, 2u);
    EXPECT_EQ(testsupport::Entries(dir), (std::vector<std::string>{"out.json", "second.json"}));
}

namespace {

// Mounts the folder `from` again at `at` with a mapping that swaps the ids
// 0 and kOther: root's files show there as kOther's, and a file that root
// makes there belongs to kOther on the disk. Why it cannot be, or empty.
std::string MountSwappingRootAndOther(const std::string& from, const std::string& at) {
    // The mapping is a user namespace's, held by a child while it is read.
    int ready[2];
    if (pipe(ready) != 0) return "cannot make a pipe";
    const pid_t holder = fork();
    if (holder == 0) {
        char done = unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
        if (write(ready[1], &done, 1) == 1) pause();
        _exit(0);
    }
    char done = 'n';
    const bool made = read(ready[0], &done, 1) == 1 && done == 'y';
    close(ready[0]);
    close(ready[1]);
    const std::string proc = "/proc/" + std::to_string(holder);
    const std::string map = "0 " + std::to_string(kOther) + " 1\n1 1 " +
                            std::to_string(kOther - 1) + "\n" + std::to_string(kOther) + " 0 1\n";
    int ns = -1;
    if (made) {
        std::ofstream(proc + "/uid_map") << map;
        std::ofstream(proc + "/gid_map") << map;
        ns = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (ns < 0) return "cannot make a user namespace here";
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP;
    attr.userns_fd = static_cast<uint64_t>(ns);
    const int tree = open_tree(AT_FDCWD, from.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    const bool mounted = tree >= 0 &&
                         mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof(attr)) == 0 &&
                         move_mount(tree, "", AT_FDCWD, at.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
    const std::string why =
        mounted ? "" : std::string("no idmapped mount here: ") + strerror(errno);
    if (tree >= 0) close(tree);
    close(ns);
    return why;
}

}  // namespace

// Root writes through a link to a file of its own, and the link is turned
// during the write to the same file seen through another mount of its file
// system: a read-only bind mount, a folder named by a descriptor on that
// mount, an idmapped mount that shows root's files as another user's. The
// bytes go to the file the open reached, where it is: the write succeeds
// and the file keeps its owner and mode, on the disk as well.
TEST(ReplaceFile, AFileReachedAgainThroughAnotherMountIsWrittenWhereItIs) {
    if (const std::string why = OwnMounts(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = testsupport::TestDir();
    const std::string real = dir + "/real", view = dir + "/view", mapped = dir + "/mapped";
    const std::string file = real + "/out.json", link = dir + "/link";
    for (const std::string& d : {real, view, mapped}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mount(real.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, view.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const int viewFd = open(view.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(viewFd, 0);
    const std::string noIdmap = MountSwappingRootAndOther(real, mapped);
    const struct {
        const char* kind;
        std::string target;
        std::string unavailable;
    } rows[] = {
        {"a read-only bind mount", "view/out.json", ""},
        {"a folder named by a descriptor on a read-only bind mount",
         "/proc/self/fd/" + std::to_string(viewFd) + "/out.json", ""},
        {"an idmapped mount that shows root's files as another user's", "mapped/out.json", noIdmap},
    };
    for (const auto& row : rows) {
        if (!row.unavailable.empty()) {
            std::cout << "[  SKIPPED ] " << row.kind << ": " << row.unavailable << std::endl;
            continue;
        }
        SCOPED_TRACE(row.kind);
        unlink(link.c_str());
        ASSERT_TRUE(put(file, "old", 0, 0600));
        ASSERT_EQ(symlink("real/out.json", link.c_str()), 0);
        struct stat before, after;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        bool turned = false;
        std::function<void()> turn = [&] {
            turned = unlink(link.c_str()) == 0 && symlink(row.target.c_str(), link.c_str()) == 0;
        };
        path_seam_after_look("link", RunHook, &turn);
        std::string why;
        EXPECT_TRUE(filebuffer::replace_file(link, kNew.data(), kNew.size(), &why)) << why;
        ASSERT_TRUE(turned) << "the link was not turned after the writer's look";
        EXPECT_EQ(ReadFile(file), kNew);
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced through the other mount";
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_gid, 0u);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(testsupport::Entries(real), std::vector<std::string>{"out.json"});
    }
    close(viewFd);
    if (noIdmap.empty()) umount2(mapped.c_str(), MNT_DETACH);
    umount2(view.c_str(), MNT_DETACH);
}

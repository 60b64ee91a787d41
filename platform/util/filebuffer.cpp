#include "filebuffer.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace filebuffer {
namespace {

std::string system_reason(int error) { return std::generic_category().message(error); }

// What a path of mode `mode` is, when it is not a regular file.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a named pipe";
    if (S_ISSOCK(mode)) return "it is a socket";
    if (S_ISCHR(mode)) return "it is a character device";
    if (S_ISBLK(mode)) return "it is a block device";
    return "it is not a regular file";
}

template <typename Bytes>
bool read_whole(const std::string& path, Bytes* out, std::string* why) {
    out->clear();
    const int fd = open_regular(path, why);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
    // Up to the end of the file, whatever its size was when it was opened.
    char chunk[1 << 16];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n > 0) {
            out->insert(out->end(), chunk, chunk + n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *why = system_reason(errno);
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) out->clear();
    return ok;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A descriptor, closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes it now: false, with errno set, when the close reports an error
    // (a write-back that failed).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A short name no one is likely to have taken, for a file in the making.
std::string fresh_name() {
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    // Without waiting for the entropy pool, which may not be ready early at boot.
    if (::getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != sizeof(bytes)) {
        static std::atomic<unsigned> counter{0};
        const unsigned long long mix =
            (static_cast<unsigned long long>(::getpid()) << 20) ^ counter++ ^
            static_cast<unsigned long long>(
                std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(bytes, &mix, sizeof(bytes));
    }
    std::string name = ".sv";
    for (unsigned char b : bytes) name += kDigits[b % (sizeof(kDigits) - 1)];
    return name;
}

// Flushes the file open as `fd` to its disk. A file that cannot be flushed
// at all (a file of procfs or sysfs, such as /proc/self/comm) holds its
// bytes once they are written, so that is no failure; any other (EIO,
// ENOSPC, EDQUOT) is, with errno set.
bool flush(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

// Writes the bytes into the file, pipe or device open as `fd`: a regular
// file is cut to nothing first and flushed to the disk after.
bool write_in_place(int fd, bool regular, const void* data, size_t size, int* error) {
    const bool ok = (!regular || ::ftruncate(fd, 0) == 0) &&
                    write_all(fd, static_cast<const unsigned char*>(data), size) &&
                    (!regular || flush(fd));
    *error = errno;
    return ok;
}

// Writes the bytes into the file just made as `name` in `folder`, open as
// `fd`. A file that cannot be written whole is removed again, as long as
// that name in that folder still leads to it.
bool write_new(Fd fd, int folder, const std::string& name, const void* data, size_t size,
               int* error) {
    bool ok = write_all(fd.get(), static_cast<const unsigned char*>(data), size) && flush(fd.get());
    *error = errno;
    struct stat made, named;
    const bool known = ::fstat(fd.get(), &made) == 0;
    if (!fd.close() && ok) {
        ok = false;
        *error = errno;
    }
    if (!ok && known && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, made))
        ::unlinkat(folder, name.c_str(), 0);
    return ok;
}

// Splits `path` into the path of its folder and its last component. The
// folder's path ends in "/.", so that a link in the folder's place is
// followed as a link inside a path is, not as the last component of one
// (which the kernel may refuse to follow in a sticky folder). A path that
// ends in "/" names a folder, as "." does.
void split_path(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? "." : path.substr(0, slash + 1) + ".";
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name->empty()) *name = ".";
}

// What `name` in `dir` is (the open file `dir` itself when `name` is
// empty), its links not followed: its kind, device and inode, and the mount
// it is reached through where the kernel tells it (STATX_MNT_ID in
// stx_mask; not before Linux 5.8). False, with errno set, when it cannot be
// asked.
bool look(int dir, const char* name, struct statx* sx) {
    const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
    return ::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, sx) == 0;
}

// Whether `sx` is the file `st` seen through the mount `mount`.
bool same_file_on(const struct statx& sx, const struct stat& st, uint64_t mount) {
    return makedev(sx.stx_dev_major, sx.stx_dev_minor) == st.st_dev && sx.stx_ino == st.st_ino &&
           (sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id == mount;
}

// Where a file that a name led to sits now.
enum class Place {
    kFound,        // in the folder and under the name given back
    kThroughProc,  // reached through a process link under /proc
    kElsewhere,    // the name no longer leads to it
    kFailed,       // unknown: a step failed (errno set)
};

// Follows the name `name` in `folder` to the file `st` that an open of it
// reached through the mount `mount`, link by link, as the kernel followed
// it: each link's text is looked up from the link's own folder. Gives back
// the folder that holds the file and its name there. The same file seen
// through another mount of its file system (a bind mount, read-only or
// idmapped, that a link was turned to meanwhile) is not where the open
// reached it, and neither is one whose mount cannot be told. A link that
// lives under /proc (/proc/self/fd/N, where /dev/stdout and /dev/fd/N lead)
// reaches a process's open file, not a name, and its text is not followed.
// Each step acts on the folder the step before it opened, never on a path
// from the start.
Place locate(Fd folder, std::string name, const struct stat& st, uint64_t mount, Fd* at,
             std::string* found) {
    // The kernel follows at most 40 links in a row: a longer chain has
    // changed since the open.
    for (int links = 0; links <= 40; ++links) {
        struct statx here;
        if (!look(folder.get(), name.c_str(), &here))
            return errno == ENOENT || errno == ENOTDIR ? Place::kElsewhere : Place::kFailed;
        if (!S_ISLNK(here.stx_mode)) {
            if (!same_file_on(here, st, mount)) return Place::kElsewhere;
            *at = std::move(folder);
            *found = std::move(name);
            return Place::kFound;
        }
        struct statfs fs;
        if (::fstatfs(folder.get(), &fs) != 0) return Place::kFailed;
        if (fs.f_type == PROC_SUPER_MAGIC) return Place::kThroughProc;
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(folder.get(), name.c_str(), text.data(), text.size());
        if (n < 0) return errno == ENOENT || errno == EINVAL ? Place::kElsewhere : Place::kFailed;
        text.resize(static_cast<size_t>(n));
        std::string holder;
        split_path(text, &holder, &name);
        // A link to a folder: the file the open reached is no longer behind it.
        if (name == "." || name == "..") return Place::kElsewhere;
        Fd next(::openat(folder.get(), holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0)
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Place::kElsewhere
                                                                         : Place::kFailed;
        folder = std::move(next);
    }
    return Place::kElsewhere;
}

// Whether a name made in `folder` can be taken back, in `removable`: not in
// a folder that is append-only or immutable (chattr +a, +i), where a copy
// would stay. False, with errno set, when the folder cannot be asked.
bool names_removable(int folder, bool* removable) {
    struct statx sx;
    if (::statx(folder, "", AT_EMPTY_PATH, 0, &sx) != 0) return false;
    *removable = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) == 0;
    return true;
}

// How an attempt to replace a file by a new one beside it ended.
enum class Replaced { kDone, kFailed, kNotHere };

// A new file in `folder` that only its owner may read, opened for writing.
// First a file with no name (O_TMPFILE), where the file system has them,
// unless `named`; else one under a fresh name, given in `name`. -1 with errno
// set when none can be made.
int create_private(int folder, bool named, std::string* name) {
    name->clear();
    if (!named) {
        const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = fresh_name();
        const int fd =
            ::openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the file without a name open as `fd` a fresh name in `folder`.
bool link_unnamed(int fd, int folder, std::string* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = fresh_name();
        if (::linkat(AT_FDCWD, self.c_str(), folder, name->c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(fd, "", folder, name->c_str(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != EEXIST) break;
    }
    name->clear();
    return false;
}

// Gives the open file `fd` the owner and group of `old`.
bool take_owner(int fd, const struct stat& old) {
    struct stat made;
    if (::fstat(fd, &made) != 0) return false;
    return (made.st_uid == old.st_uid && made.st_gid == old.st_gid) ||
           ::fchown(fd, old.st_uid, old.st_gid) == 0;
}

// The value of the extended attribute `name` of the open file `fd`; false,
// with errno set, when it has none or it cannot be read. Asked again when
// it grows between the two calls.
bool attribute(int fd, const std::string& name, std::string* value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value->resize(static_cast<size_t>(size));
        const ssize_t n = ::fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (n >= 0) {
            value->resize(static_cast<size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The names of the extended attributes of the open file `fd` that this
// user may see; none on a file system without them. False, with errno set,
// when they cannot be listed.
bool attribute_names(int fd, std::vector<std::string>* names) {
    names->clear();
    std::string list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        list.resize(static_cast<size_t>(size));
        const ssize_t n = ::flistxattr(fd, list.data(), list.size());
        if (n >= 0) {
            list.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) return false;
    }
    for (size_t at = 0; at < list.size(); at += names->back().size() + 1)
        names->emplace_back(list.c_str() + at);
    return true;
}

// The attribute of a file capability. A write to a file takes it away,
// whoever writes, so a file that takes the place of a written one has none.
constexpr char kCapability[] = "security.capability";

// Gives the new file `made` the extended attributes of the file `old`, its
// access ACL among them, but for a file capability: what `made` lacks is
// set, and what it has that `old` does not (an ACL inherited from the
// folder's default) is removed. False, with errno set, when one cannot be
// read or set (a security label that this user may not give).
bool copy_attributes(int old, int made) {
    std::vector<std::string> wanted, present;
    if (!attribute_names(old, &wanted) || !attribute_names(made, &present)) return false;
    wanted.erase(std::remove(wanted.begin(), wanted.end(), kCapability), wanted.end());
    // One that is gone already when it is to be removed is no failure: XFS
    // shows root an ACL twice, as system.posix_acl_access and as
    // trusted.SGI_ACL_FILE, and removing either removes both.
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            ::fremovexattr(made, name.c_str()) != 0 && errno != ENODATA)
            return false;
    }
    std::string value, has;
    for (const std::string& name : wanted) {
        if (!attribute(old, name, &value)) return false;
        if ((!attribute(made, name, &has) || has != value) &&
            ::fsetxattr(made, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    return true;
}

// Fills the new file `made` in place of the file `old` (of status `st`):
// first its owner and group, then the bytes, then the old file's extended
// attributes and permission bits, set after the bytes so that the file
// stays private until it is whole; then it is flushed to the disk. The
// permission bits lose what a write by this process takes from the old
// file: the file is cut to its own size, on which the kernel clears setuid,
// and setgid where it marks a program, by the same rule as on a write (it
// keeps them for a writer with CAP_FSETID). kNotHere where a file of the
// same owner or the same attributes cannot be made.
Replaced fill_replacement(int made, int old, const struct stat& st, const void* data, size_t size) {
    if (!take_owner(made, st)) return errno == EPERM ? Replaced::kNotHere : Replaced::kFailed;
    if (!write_all(made, static_cast<const unsigned char*>(data), size)) return Replaced::kFailed;
    if (!copy_attributes(old, made))
        return errno == EPERM || errno == EACCES || errno == ENOTSUP ? Replaced::kNotHere
                                                                     : Replaced::kFailed;
    if (::fchmod(made, st.st_mode & 07777) != 0 ||
        ::ftruncate(made, static_cast<off_t>(size)) != 0 || !flush(made))
        return Replaced::kFailed;
    return Replaced::kDone;
}

// Puts the new file named `*name` in `folder` in the place of `target`, as
// long as `target` still names the file `st` that the lookup reached. The
// two names are exchanged and what comes out is looked at: the old file is
// removed, anything else put back untouched. Where the file system cannot
// exchange names, the name is looked at and renamed over. `*name` is cleared
// once it no longer holds the new file.
Replaced swap_in(int folder, std::string* name, const std::string& target, const struct stat& st,
                 int* error) {
    const auto refused = [error] {
        *error = errno;
        // A sticky folder, a file mounted over its path, a name gone
        // meanwhile: the file that the lookup reached is written in place.
        return errno == EBUSY || errno == EPERM || errno == EACCES || errno == ENOENT
                   ? Replaced::kNotHere
                   : Replaced::kFailed;
    };
    struct stat out;
    if (::renameat2(folder, name->c_str(), folder, target.c_str(), RENAME_EXCHANGE) == 0) {
        if (::fstatat(folder, name->c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(out, st)) {
            ::unlinkat(folder, name->c_str(), 0);
            name->clear();
            return Replaced::kDone;
        }
        if (::renameat2(folder, name->c_str(), folder, target.c_str(), RENAME_EXCHANGE) != 0) {
            // What stood at the name now has the fresh one: it stays.
            *error = errno;
            name->clear();
            return Replaced::kFailed;
        }
        return Replaced::kNotHere;
    }
    if (errno != EINVAL) return refused();
    if (::fstatat(folder, target.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(out, st))
        return Replaced::kNotHere;
    if (::renameat(folder, name->c_str(), folder, target.c_str()) != 0) return refused();
    name->clear();
    return Replaced::kDone;
}

// Writes the bytes to a new private file in `folder`, fills it as the file
// `old` (of status `st`) and puts it in the place of `target`, that file's
// name there. kNotHere, with nothing left behind, where the file cannot be
// replaced so that it keeps what its users rely on: a folder that this user
// may not write, an owner or an attribute that this user may not give, a
// name that this user may not rename over.
Replaced replace_in(int folder, const std::string& target, int old, const struct stat& st,
                    bool named, const void* data, size_t size, int* error) {
    std::string name;
    Fd made(create_private(folder, named, &name));
    if (made.get() < 0) {
        *error = errno;
        return errno == EACCES || errno == EPERM ? Replaced::kNotHere : Replaced::kFailed;
    }
    Replaced result = fill_replacement(made.get(), old, st, data, size);
    *error = errno;
    if (result == Replaced::kDone && name.empty() && !link_unnamed(made.get(), folder, &name)) {
        // The file cannot be named: write it again under a name.
        made.close();
        return replace_in(folder, target, old, st, true, data, size, error);
    }
    if (!made.close() && result == Replaced::kDone) {
        result = Replaced::kFailed;
        *error = errno;
    }
    // A name given to the old file since it was opened (ln) must lead to the
    // new bytes too: such a file is written in place, as any file with other
    // names is. A name made between this look and the exchange still keeps
    // the old bytes.
    struct stat now {};
    if (result == Replaced::kDone && ::fstat(old, &now) != 0) {
        result = Replaced::kFailed;
        *error = errno;
    }
    if (result == Replaced::kDone)
        result = now.st_nlink != 1 ? Replaced::kNotHere : swap_in(folder, &name, target, st, error);
    if (!name.empty()) ::unlinkat(folder, name.c_str(), 0);
    return result;
}

// Replaces the regular file open as `fd` (of status `st`), which `name` in
// `folder` led to, by a new file beside it. kNotHere where it is to be
// written in place instead: a file with other names, which must stay one
// file with them; a file reached through an open descriptor; a file no
// longer at the name that led to it, or there only through another mount;
// a folder where a name once made cannot be removed again; a kernel that
// cannot tell mounts apart. kFailed, with nothing changed, where one of
// these cannot be told.
Replaced replace_reached(Fd folder, const std::string& name, int fd, const struct stat& st,
                         const void* data, size_t size, int* error) {
    if (st.st_nlink != 1) return Replaced::kNotHere;
    struct statx opened;
    if (!look(fd, "", &opened)) {
        *error = errno;
        return Replaced::kFailed;
    }
    if ((opened.stx_mask & STATX_MNT_ID) == 0) return Replaced::kNotHere;
    Fd at;
    std::string target;
    bool removable = false;
    switch (locate(std::move(folder), name, st, opened.stx_mnt_id, &at, &target)) {
        case Place::kFound:
            if (names_removable(at.get(), &removable)) break;
            [[fallthrough]];
        case Place::kFailed:
            *error = errno;
            return Replaced::kFailed;
        case Place::kThroughProc:
        case Place::kElsewhere:
            return Replaced::kNotHere;
    }
    if (!removable) return Replaced::kNotHere;
    return replace_in(at.get(), target, fd, st, false, data, size, error);
}

// Opens for writing the file that `name` in `folder` leads to, following
// links by the kernel's rules; where the name is free, makes a new file
// there (`*made`). A new file is made only at a free name, never through a
// link: a link that names nothing gives -1 with `*dangling` set. -1 with
// errno set when the file cannot be opened or made.
int open_output(int folder, const std::string& name, bool* made, bool* dangling) {
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    *made = *dangling = false;
    for (int attempt = 0;; ++attempt) {
        int fd = ::openat(folder, name.c_str(), flags);
        if (fd >= 0 || errno != ENOENT || attempt == 2) return fd;
        fd = ::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) {
            *made = fd >= 0;
            return fd;
        }
        // The name is taken: by a link, or by a file put there meanwhile,
        // which the next round opens.
        struct stat at;
        if (::fstatat(folder, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return -1;
        } else if (S_ISLNK(at.st_mode)) {
            // Its file may have come meanwhile.
            fd = ::openat(folder, name.c_str(), flags);
            *dangling = fd < 0 && errno == ENOENT;
            return fd;
        }
    }
}

}  // namespace

int open_regular(const std::string& path, std::string* why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *why = system_reason(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = kind_of(st.st_mode);
        return -1;
    }
    // Non-blocking, so that a pipe put in the file's place since the look
    // above cannot block the open either; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = system_reason(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISREG(st.st_mode) ? system_reason(errno) : kind_of(st.st_mode);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool read_regular(const std::string& path, std::string* out, std::string* why) {
    return read_whole(path, out, why);
}

bool read_regular(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
    return read_whole(path, out, why);
}

std::shared_ptr<std::vector<uint8_t>> read(const std::string& path) {
    auto out = std::make_shared<std::vector<uint8_t>>();
    std::string why;
    if (!read_regular(path, out.get(), &why)) {
        LOG(ERROR) << "cannot open file " << path << ": " << why;
    }
    return out;
}

bool replace_file(const std::string& path, const void* data, size_t size, std::string* why) {
    const auto fail = [why](int error) {
        *why = system_reason(error);
        return false;
    };
    if (path.empty()) {
        *why = "the path is empty";
        return false;
    }
    // The kernel looks the path up and follows its links by its own rules
    // (one that another user planted in a sticky folder is refused where the
    // system protects such links): what it opens is what is written. The
    // folder it went through is held open, and every step after the open
    // acts on it, never on the path again.
    std::string folderPath, name;
    split_path(path, &folderPath, &name);
    Fd folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return fail(errno);
    bool made = false, dangling = false;
    Fd fd(open_output(folder.get(), name, &made, &dangling));
    if (dangling) {
        *why = "not writing through a dangling symbolic link";
        return false;
    }
    if (fd.get() < 0) return fail(errno);
    int error = 0;
    // A new file, made as any program makes one: the umask or the folder's
    // default ACL gives its permissions.
    if (made)
        return write_new(std::move(fd), folder.get(), name, data, size, &error) || fail(error);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    // A pipe, a device or a socket is written into; it is never replaced.
    const bool regular = S_ISREG(st.st_mode);
    if (regular) {
        switch (replace_reached(std::move(folder), name, fd.get(), st, data, size, &error)) {
            case Replaced::kDone:
                return true;
            case Replaced::kFailed:
                return fail(error);
            case Replaced::kNotHere:
                break;
        }
    }
    if (!write_in_place(fd.get(), regular, data, size, &error)) return fail(error);
    return fd.close() || fail(errno);
}

}  // namespace filebuffer

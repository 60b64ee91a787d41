#include "filebuffer.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Writes the bytes into the file, pipe or device open as `fd`: a regular
// file is cut to nothing first and flushed to the disk after.
bool write_in_place(int fd, bool regular, const void* data, size_t size, int* error) {
    const bool ok = (!regular || ::ftruncate(fd, 0) == 0) &&
                    write_all(fd, static_cast<const unsigned char*>(data), size) &&
                    (!regular || ::fsync(fd) == 0);
    *error = errno;
    return ok;
}

// Writes the bytes into the file just made at `path`, open as `fd`. A file
// that cannot be written whole is removed again, as long as the name still
// leads to it.
bool write_new(Fd fd, const std::string& path, const void* data, size_t size, int* error) {
    bool ok = write_all(fd.get(), static_cast<const unsigned char*>(data), size) &&
              ::fsync(fd.get()) == 0;
    *error = errno;
    struct stat made, named;
    const bool known = ::fstat(fd.get(), &made) == 0;
    if (!fd.close() && ok) {
        ok = false;
        *error = errno;
    }
    if (!ok && known && ::lstat(path.c_str(), &named) == 0 && same_file(named, made))
        ::unlink(path.c_str());
    return ok;
}

// Whether `path` leads to the file `st` without passing through a link to
// an open descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N and the other
// process links under /proc). A file reached through one is the caller's
// open file, which must stay the file that its descriptor writes to. Where
// the kernel cannot tell (one older than Linux 5.6), or the path now leads
// elsewhere, false.
bool reached_by_name(const std::string& path, const struct stat& st) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    struct stat now;
    return fd.get() >= 0 && ::fstat(fd.get(), &now) == 0 && same_file(now, st);
}

// The folder that holds the file open as `fd` (of status `st`), opened as a
// path, and the file's name in it, as the kernel names the open file. False
// where the kernel cannot name it, or where that name no longer leads to
// that very file (a removed file, one moved meanwhile).
bool locate(int fd, const struct stat& st, Fd* folder, std::string* name) {
    char where[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), where, sizeof(where));
    if (n <= 0 || static_cast<size_t>(n) == sizeof(where) || where[0] != '/') return false;
    const std::string path(where, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    *name = path.substr(slash + 1);
    const std::string holder = slash == 0 ? "/" : path.substr(0, slash);
    Fd dir(::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat named;
    if (dir.get() < 0 || ::fstatat(dir.get(), name->c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, st))
        return false;
    *folder = std::move(dir);
    return true;
}

// Whether a name made in `folder` can be taken back: not in a folder that
// is append-only or immutable (chattr +a, +i), where a copy would stay.
bool names_removable(int folder) {
    struct statx sx;
    return ::statx(folder, "", AT_EMPTY_PATH, 0, &sx) != 0 ||
           (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) == 0;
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

// Gives the new file `made` exactly the extended attributes of the file
// `old`, its access ACL among them: what `made` lacks is set, and what
// `old` does not have (an ACL inherited from the folder's default) is
// removed. False, with errno set, when one cannot be read or set (a
// security label that this user may not give).
bool copy_attributes(int old, int made) {
    std::vector<std::string> wanted, present;
    if (!attribute_names(old, &wanted) || !attribute_names(made, &present)) return false;
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            ::fremovexattr(made, name.c_str()) != 0)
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
// stays private until it is whole (and so that the write cannot take away a
// capability attribute); then it is flushed to the disk. kNotHere where a
// file of the same owner or the same attributes cannot be made.
Replaced fill_replacement(int made, int old, const struct stat& st, const void* data, size_t size) {
    if (!take_owner(made, st)) return errno == EPERM ? Replaced::kNotHere : Replaced::kFailed;
    if (!write_all(made, static_cast<const unsigned char*>(data), size)) return Replaced::kFailed;
    if (!copy_attributes(old, made)) return Replaced::kNotHere;
    if (::fchmod(made, st.st_mode & 07777) != 0 || ::fsync(made) != 0) return Replaced::kFailed;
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
    if (result == Replaced::kDone) result = swap_in(folder, &name, target, st, error);
    if (!name.empty()) ::unlinkat(folder, name.c_str(), 0);
    return result;
}

// Replaces the regular file open as `fd` (of status `st`), which `path`
// reached, by a new file beside it. kNotHere where it is to be written in
// place instead: a file with other names, which must stay one file with it;
// a file reached through an open descriptor; a file the kernel cannot name;
// a folder where a name once made cannot be removed again.
Replaced replace_reached(const std::string& path, int fd, const struct stat& st, const void* data,
                         size_t size, int* error) {
    Fd folder;
    std::string target;
    if (st.st_nlink != 1 || !reached_by_name(path, st) || !locate(fd, st, &folder, &target) ||
        !names_removable(folder.get()))
        return Replaced::kNotHere;
    return replace_in(folder.get(), target, fd, st, false, data, size, error);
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
    // system protects such links): what it opens is what is written.
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    Fd fd(::open(path.c_str(), flags));
    int error = 0;
    if (fd.get() < 0 && errno == ENOENT) {
        // A new file, made as any program makes one: the umask or the
        // folder's default ACL gives its permissions.
        fd = Fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666));
        if (fd.get() >= 0) return write_new(std::move(fd), path, data, size, &error) || fail(error);
        // A link that names nothing, whose file a write through it makes,
        // or a file made at the name meanwhile.
        if (errno == EEXIST) fd = Fd(::open(path.c_str(), flags | O_CREAT, 0666));
    }
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return fail(errno);
    // A pipe, a device or a socket is written into; it is never replaced.
    const bool regular = S_ISREG(st.st_mode);
    if (regular) {
        switch (replace_reached(path, fd.get(), st, data, size, &error)) {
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

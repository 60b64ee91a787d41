#include "filebuffer.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

// The folder part and the name part of `path` ("." for a bare name).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path that `path` finally names once every symbolic link at its end is
// followed; a link that names nothing gives where its file would be made.
// False, with errno set, on a loop of links or a link that cannot be read.
bool follow_links(const std::string& path, std::string* out) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            *out = at;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *out = at;
            return true;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof(target) - 1);
        if (n < 0) return false;
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : folder_of(at) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

// The permission bits of a file made now: 0666 less the process's umask,
// read where it cannot change under another thread. Where the system does
// not tell, the file stays private to its owner.
mode_t new_file_mode() {
    std::string status, why;
    if (read_regular("/proc/self/status", &status, &why)) {
        const size_t at = status.find("\nUmask:");
        if (at != std::string::npos)
            return 0666 & ~static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
    }
    return 0600;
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

// Writes the bytes into the file, pipe or device at `path` as it stands: a
// regular file is cut to nothing first, anything else is only written to.
// A path that names nothing yet is made a new file.
bool write_in_place(const std::string& path, const struct stat* old, const void* data, size_t size,
                    int* error) {
    const bool regular = old == nullptr || S_ISREG(old->st_mode);
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    if (old == nullptr) flags |= O_CREAT;
    if (regular) flags |= O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    bool ok = write_all(fd, static_cast<const unsigned char*>(data), size) &&
              (!regular || ::fsync(fd) == 0);
    *error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        *error = errno;
    }
    return ok;
}

// How an attempt to replace a file by a new one beside it ended.
enum class Replaced { kDone, kFailed, kNotHere };

// A new file in `folder` that only its owner may read, opened for writing.
// First a file with no name (O_TMPFILE), where the file system has them,
// unless `named`; else one under a fresh name, given in `name`. -1 with errno
// set when none can be made.
int create_private(const std::string& folder, bool named, std::string* name) {
    name->clear();
    if (!named) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = folder + "/" + fresh_name();
        const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the file without a name open as `fd` a fresh name in `folder`.
bool link_unnamed(int fd, const std::string& folder, std::string* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = folder + "/" + fresh_name();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(fd, "", AT_FDCWD, name->c_str(), AT_EMPTY_PATH) == 0)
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

// Writes the bytes to a new private file in the folder of `target`, gives it
// the owner, group and permission bits of `old` (or a new file's mode) once
// they are all on the disk, and renames it over `target`. kNotHere, with
// nothing left behind, where this user may not make a file in that folder,
// may not hand it to the old file's owner, or may not rename over the old
// file (a sticky folder, a file mounted in its place).
Replaced replace_beside(const std::string& target, const struct stat* old, bool named,
                        const void* data, size_t size, int* error) {
    const std::string folder = folder_of(target);
    std::string name;
    const int fd = create_private(folder, named, &name);
    if (fd < 0) {
        *error = errno;
        return errno == EACCES || errno == EPERM ? Replaced::kNotHere : Replaced::kFailed;
    }
    Replaced result = Replaced::kDone;
    const mode_t mode = old != nullptr ? (old->st_mode & 07777) : new_file_mode();
    if (old != nullptr && !take_owner(fd, *old)) {
        result = errno == EPERM ? Replaced::kNotHere : Replaced::kFailed;
    } else if (!write_all(fd, static_cast<const unsigned char*>(data), size) ||
               ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        result = Replaced::kFailed;
    }
    *error = errno;
    if (result == Replaced::kDone && name.empty() && !link_unnamed(fd, folder, &name)) {
        // The file cannot be named: write it again under a name.
        ::close(fd);
        return named ? Replaced::kFailed : replace_beside(target, old, true, data, size, error);
    }
    if (::close(fd) != 0 && result == Replaced::kDone) {
        result = Replaced::kFailed;
        *error = errno;
    }
    if (result == Replaced::kDone && ::rename(name.c_str(), target.c_str()) != 0) {
        *error = errno;
        result = errno == EBUSY || errno == EPERM || errno == EACCES ? Replaced::kNotHere
                                                                     : Replaced::kFailed;
    }
    if (result != Replaced::kDone && !name.empty()) ::unlink(name.c_str());
    return result;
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
    struct stat named;
    const bool exists = ::stat(path.c_str(), &named) == 0;
    if (!exists && errno != ENOENT) return fail(errno);
    // A pipe, a device, a socket or a folder is written straight into (and
    // a folder or socket refuses it); it is never replaced.
    if (!exists || S_ISREG(named.st_mode)) {
        if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            return fail(errno);
        std::string target;
        if (!follow_links(path, &target)) return fail(errno);
        // Where the links do not lead to the very file that the path opens
        // (a link under /proc to a removed file), or where the file has other
        // names that must stay one file with it, it is overwritten where it
        // is.
        struct stat found;
        const bool replaceable =
            !exists || (::lstat(target.c_str(), &found) == 0 && found.st_dev == named.st_dev &&
                        found.st_ino == named.st_ino && found.st_nlink == 1);
        int error = 0;
        switch (replaceable
                    ? replace_beside(target, exists ? &named : nullptr, false, data, size, &error)
                    : Replaced::kNotHere) {
            case Replaced::kDone:
                return true;
            case Replaced::kFailed:
                return fail(error);
            case Replaced::kNotHere:
                break;
        }
    }
    int error = 0;
    return write_in_place(path, exists ? &named : nullptr, data, size, &error) || fail(error);
}

}  // namespace filebuffer

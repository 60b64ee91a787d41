#include "filebuffer.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

// A new file beside `path` that no one else has, opened for writing; -1
// with errno set when none can be made.
int create_beside(const std::string& path, std::string* tmpPath) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        char suffix[64];
        std::snprintf(suffix, sizeof(suffix), ".tmp-%d-%u-%llx", static_cast<int>(::getpid()),
                      counter++, static_cast<unsigned long long>(ticks) & 0xffffffULL);
        *tmpPath = path + suffix;
        const int fd = ::open(tmpPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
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
    std::string tmpPath;
    const int fd = create_beside(path, &tmpPath);
    if (fd < 0) {
        *why = system_reason(errno);
        return false;
    }
    struct stat old;
    bool ok = (::stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode) ||
               ::fchmod(fd, old.st_mode & 07777) == 0) &&
              write_all(fd, static_cast<const unsigned char*>(data), size) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(tmpPath.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tmpPath.c_str());
        *why = system_reason(error);
    }
    return ok;
}

}  // namespace filebuffer

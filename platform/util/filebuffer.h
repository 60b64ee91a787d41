// Whole-file reads and whole-file replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace filebuffer {

// Opens `path` for reading when it names a regular file and gives its
// descriptor (close-on-exec; the caller closes it). Anything else gives -1
// and, in `why`, what the path is ("it is a directory", "it is a named pipe",
// "it is a socket", "it is a character device", "it is a block device") or
// the system's reason ("No such file or directory", "Permission denied").
// Such a path is refused before it is opened for reading, so a named pipe
// never blocks the caller and a directory's size is never taken for a file's.
int open_regular(const std::string& path, std::string* why);

// Reads the whole regular file `path` into `out`. False, with `out` empty
// and the reason in `why` (as open_regular gives it, or the system's reason
// for a failed read), when it cannot.
bool read_regular(const std::string& path, std::string* out, std::string* why);
bool read_regular(const std::string& path, std::vector<uint8_t>* out, std::string* why);

// Reads the whole file. A path that is not a readable regular file gives an
// empty buffer (never a null pointer) and an ERROR line naming the path and
// what it is, or why it cannot be read.
std::shared_ptr<std::vector<uint8_t>> read(const std::string& path);

// Replaces the file `path` with the `size` bytes at `data`, so that `path`
// holds either its old contents or the whole new ones, never a part: the
// bytes go to a new file beside it, which is flushed to the disk and then
// renamed over `path`. An existing file keeps its permission bits; a new one
// gets 0666 less the umask. On any failure (a full disk, a folder that cannot
// be written, `path` naming a directory) the new file is removed, `path` is
// left exactly as it was, and `why` holds the system's reason.
bool replace_file(const std::string& path, const void* data, size_t size, std::string* why);

}  // namespace filebuffer

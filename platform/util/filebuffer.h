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

// Writes the `size` bytes at `data` to `path`, to the file that the kernel
// reaches as a plain open of `path` for writing would, following symbolic
// links by the kernel's own rules (and so refused where it protects them).
// The folder that the path goes through is held open from the start, and
// every step after the open (a rename, a removal, a look at a name) acts on
// the folder that the kernel reached, never on the path again.
// - A path that names nothing gets a new file, made as any program makes
//   one: the umask or the folder's default ACL gives its permissions. It is
//   removed again when its bytes cannot all be written, as long as its name
//   in its folder still leads to it. A symbolic link that names nothing is
//   not written through ("not writing through a dangling symbolic link"),
//   as cp refuses it: nothing is made.
// - A regular file is replaced, so that it holds either its old contents or
//   the whole new ones, never a part: the bytes go to a new file in the
//   folder that holds it, private to its owner and without a name where the
//   file system allows it; once they are written it gets the old file's
//   owner, group, extended attributes (its access ACL among them, and
//   nothing the old file lacked) and permission bits, is flushed to the disk
//   and takes the old file's name, as long as that name still leads to the
//   file that was reached, through the mount that the open went through.
//   It keeps nothing that a write by this process would take from the old
//   file: no file capability, and setuid and setgid only where the kernel
//   keeps them on a write (a writer with CAP_FSETID). Links to it stay
//   links.
// - A pipe, a device or a socket is written straight into, never replaced;
//   a named pipe waits for its reader.
// - Where a replacement cannot keep what the file's users rely on, the file
//   is overwritten where it is, as an ordinary write would, and a failure
//   midway can cut it: a file reached through an open descriptor
//   (/dev/stdout, /dev/fd/N, /proc/self/fd/N), whose descriptor must stay on
//   it; a folder that this user may not write, or that keeps every name made
//   in it (append-only); a file that this user may not hand back to its
//   owner or group, or whose attributes it may not set (a security label); a
//   sticky folder that refuses the rename; a file mounted over its path; a
//   file with more than one hard link, looked at again right before the
//   exchange, so that a name given to it during the write (ln) gets the new
//   bytes too (one given between that look and the exchange keeps the old
//   ones); a file no longer under the name that led to it, or found there
//   only through another mount of its file system (a bind mount, read-only
//   or idmapped) or on a kernel that cannot tell mounts apart (before Linux
//   5.8).
// - A file that cannot be flushed at all (procfs and sysfs files, such as
//   /proc/self/comm, whose flush fails with EINVAL or EROFS) is written once
//   its bytes are in; any other failure to flush fails the write.
// - Where one of these cannot be told (no descriptor left, no memory), the
//   write fails with that reason and the file stays as it was.
// An existing file that this user may not write is refused, and so is an
// empty path ("the path is empty"). On any failure `why` holds the reason
// ("No space left on device", "Is a directory", "Permission denied", "Too
// many open files") and nothing is left beside the file.
bool replace_file(const std::string& path, const void* data, size_t size, std::string* why);

}  // namespace filebuffer

// Seams at four moments of a writer's work on a path, for tests that
// change the path under the writer at exactly that moment: right after its
// first look at the name, right before it renames a file onto a name, right
// before it removes a name, and right before it flushes a file. The test
// program interposes the C library's open(), openat(), stat(), rename(),
// renameat2(), unlink(), unlinkat() and fsync(); each seam runs once, in
// the process that armed it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*path_seam_hook)(void* context);

// Runs `hook` once, right after the first open(), openat() or stat() of a
// path whose file name is `name` returns (errno stays as that call left it).
void path_seam_after_look(const char* name, path_seam_hook hook, void* context);

// Runs `hook` once, right before the first rename() or renameat2() whose
// new name ends in the file name `name`.
void path_seam_before_rename(const char* name, path_seam_hook hook, void* context);

// Runs `hook` once, right before the first unlink() or unlinkat() of a path
// whose file name is `name`.
void path_seam_before_remove(const char* name, path_seam_hook hook, void* context);

// Runs `hook` once, right before the next fsync(); that fsync then fails
// with the error `error` without flushing, unless `error` is 0.
void path_seam_at_flush(path_seam_hook hook, void* context, int error);

#ifdef __cplusplus
}
#endif

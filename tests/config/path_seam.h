// Seams at two moments of a writer's work on a path, for tests that change
// the path under the writer at exactly that moment: right after its first
// look at the path, and right before it renames a file onto a name. The
// test program interposes the C library's open(), stat(), rename() and
// renameat2(); each seam runs once, in the process that armed it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*path_seam_hook)(void* context);

// Runs `hook` once, right after the first open() or stat() of exactly the
// string `path` returns (errno stays as that call left it).
void path_seam_after_look(const char* path, path_seam_hook hook, void* context);

// Runs `hook` once, right before the first rename() or renameat2() whose
// new name ends in the file name `name`.
void path_seam_before_rename(const char* name, path_seam_hook hook, void* context);

#ifdef __cplusplus
}
#endif

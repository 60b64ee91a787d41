// The C library's functions that look at, rename or remove a path,
// interposed: each forwards to the next definition (the C library's, or a
// sanitizer's) and runs an armed seam at its moment.
#define _GNU_SOURCE
#include "path_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

// A seam is armed while its hook is non-null; `name` is the bare file name it waits for.
struct seam {
    char name[4096];
    path_seam_hook hook;
    void* context;
};

// One seam per moment: arming again replaces the earlier name, hook and context. flush_error is
// used only by the flushing seam.
static struct seam look, renaming, removal, flushing;
static int flush_error;

static void arm(struct seam* seam, const char* name, path_seam_hook hook, void* context) {
    // snprintf cuts a name longer than 4,095 characters and always ends it with a terminator.
    snprintf(seam->name, sizeof(seam->name), "%s", name);
    seam->context = context;
    seam->hook = hook;
}

void path_seam_after_look(const char* name, path_seam_hook hook, void* context) {
    arm(&look, name, hook, context);
}

void path_seam_before_rename(const char* name, path_seam_hook hook, void* context) {
    arm(&renaming, name, hook, context);
}

void path_seam_before_remove(const char* name, path_seam_hook hook, void* context) {
    arm(&removal, name, hook, context);
}

void path_seam_at_flush(path_seam_hook hook, void* context, int error) {
    flush_error = error;
    // The flushing seam is armed with an empty name because fsync sees no path and never matches
    // one.
    arm(&flushing, "", hook, context);
}

// Returns the text after the last slash, so "dir/out.json" and "out.json" both match the seam name
// "out.json".
static const char* file_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

// Runs the seam's hook once when the file name of `path` is its name; errno
// stays as it was.
static void run(struct seam* seam, const char* path) {
    // The hook is cleared before it is called, so it runs only once even if it opens, renames or
    // removes the same name itself.
    if (seam->hook == NULL || path == NULL || strcmp(seam->name, file_name(path)) != 0) return;
    const path_seam_hook hook = seam->hook;
    seam->hook = NULL;
    // errno is restored so the caller sees what the real call left, not what the hook did.
    const int saved = errno;
    hook(seam->context);
    errno = saved;
}

// The mode an open passes after its flags: only one that makes a file has it.
static mode_t creation_mode(int flags, va_list* args) {
    // The mode is read only when the flags make a file; otherwise the caller passed none, and
    // va_arg would read past the arguments. O_TMPFILE spans more than one bit, so the whole mask
    // is compared.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(*args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
    static int (*next)(const char*, int, ...);
    // RTLD_NEXT finds the next definition after this one; the lookup is done once and kept in the
    // static.
    if (next == NULL) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, &args);
    va_end(args);
    // The look seam runs after the real call, so a hook changes the path only for what the caller
    // does next.
    const int fd = next(path, flags, mode);
    run(&look, path);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    static int (*next)(int, const char*, int, ...);
    if (next == NULL) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = creation_mode(flags, &args);
    va_end(args);
    const int fd = next(dir, path, flags, mode);
    run(&look, path);
    return fd;
}

int stat(const char* restrict path, struct stat* restrict st) {
    static int (*next)(const char*, struct stat*);
    if (next == NULL) next = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
    const int result = next(path, st);
    run(&look, path);
    return result;
}

int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*);
    if (next == NULL) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    // Rename and remove seams run before the real call; a rename is matched on its new name.
    run(&renaming, to);
    return next(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static int (*next)(int, const char*, int, const char*, unsigned int);
    if (next == NULL)
        next = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT,
                                                                                "renameat2");
    run(&renaming, to);
    return next(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) {
    static int (*next)(const char*);
    if (next == NULL) next = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    run(&removal, path);
    return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
    static int (*next)(int, const char*, int);
    if (next == NULL) next = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    run(&removal, path);
    return next(dir, path, flags);
}

int fsync(int fd) {
    static int (*next)(int);
    if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    // The hook fires on the next fsync, whatever the descriptor; with a non-zero flush_error the
    // call returns -1 with that errno and the real fsync is skipped.
    if (flushing.hook != NULL) {
        const path_seam_hook hook = flushing.hook;
        flushing.hook = NULL;
        hook(flushing.context);
        if (flush_error != 0) {
            errno = flush_error;
            return -1;
        }
    }
    return next(fd);
}

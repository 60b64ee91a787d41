// The C library's functions that look at or rename a path, interposed: each
// forwards to the next definition (the C library's, or a sanitizer's) and
// runs an armed seam at its moment.
#define _GNU_SOURCE
#include "path_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

struct seam {
    char path[4096];
    path_seam_hook hook;
    void* context;
};

static struct seam look, renaming;

static void arm(struct seam* seam, const char* path, path_seam_hook hook, void* context) {
    snprintf(seam->path, sizeof(seam->path), "%s", path);
    seam->context = context;
    seam->hook = hook;
}

void path_seam_after_look(const char* path, path_seam_hook hook, void* context) {
    arm(&look, path, hook, context);
}

void path_seam_before_rename(const char* name, path_seam_hook hook, void* context) {
    arm(&renaming, name, hook, context);
}

// Runs the seam's hook once when `path` is its path; errno stays as it was.
static void run(struct seam* seam, const char* path) {
    if (seam->hook == NULL || path == NULL || strcmp(seam->path, path) != 0) return;
    const path_seam_hook hook = seam->hook;
    seam->hook = NULL;
    const int saved = errno;
    hook(seam->context);
    errno = saved;
}

static const char* file_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

int open(const char* path, int flags, ...) {
    static int (*next)(const char*, int, ...);
    if (next == NULL) next = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    const int fd = next(path, flags, mode);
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
    run(&renaming, file_name(to));
    return next(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static int (*next)(int, const char*, int, const char*, unsigned int);
    if (next == NULL)
        next = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT,
                                                                                "renameat2");
    run(&renaming, file_name(to));
    return next(fromDir, from, toDir, to, flags);
}

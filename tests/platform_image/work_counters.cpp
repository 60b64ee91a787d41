// The counters of work_counters.h: zlib's inflate and the global operator new
// are replaced for the whole test binary by versions that count.
#include "work_counters.h"

#include <dlfcn.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> inflated{0};
std::atomic<uint64_t> newed{0};

void* countedNew(std::size_t n) noexcept {
    newed.fetch_add(n, std::memory_order_relaxed);
    return std::malloc(n != 0 ? n : 1);
}

void* countedNewOrThrow(std::size_t n) {
    if (void* p = countedNew(n)) return p;
    throw std::bad_alloc();
}

}  // namespace

// The process's inflate: zlib's, counting what it writes. Found first by the
// dynamic linker (the test binary exports it), so libpng's calls come here.
extern "C" int inflate(z_streamp stream, int flush) {
    using Inflate = int (*)(z_streamp, int);
    static const auto zlibInflate = reinterpret_cast<Inflate>(dlsym(RTLD_NEXT, "inflate"));
    const uLong before = stream->total_out;
    const int result = zlibInflate(stream, flush);
    inflated.fetch_add(stream->total_out - before, std::memory_order_relaxed);
    return result;
}

void* operator new(std::size_t n) { return countedNewOrThrow(n); }
void* operator new[](std::size_t n) { return countedNewOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedNew(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedNew(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace workcount {

uint64_t bytesInflated() { return inflated.load(); }

uint64_t bytesNewed() { return newed.load(); }

size_t stderrLines(const std::function<void()>& body) {
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = dup(2);
    if (capture == nullptr || saved < 0) std::abort();
    dup2(fileno(capture), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(capture);
    size_t lines = 0;
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) lines += c == '\n';
    std::fclose(capture);
    return lines;
}

}  // namespace workcount

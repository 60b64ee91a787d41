// The built libsivento's dynamic section: its soname, and that it needs
// nothing but the system runtime libraries. Everything else (framework, glog,
// the MI kit) is bound at load time from the program that loads it.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// soname stays empty when no DT_SONAME entry is found; needed keeps the DT_NEEDED names in the
// order of the dynamic array.
struct DynamicSection {
    std::string soname;
    std::vector<std::string> needed;
};

// Reads DT_SONAME and DT_NEEDED from the section headers of an ELF image.
template <typename Ehdr, typename Shdr, typename Dyn>
bool ReadDynamic(const std::vector<char>& image, DynamicSection* out) {
    // Checking offset first and then comparing size with the remaining length never overflows,
    // unlike offset + size.
    auto in_bounds = [&](uint64_t offset, uint64_t size) {
        return offset <= image.size() && size <= image.size() - offset;
    };
    if (!in_bounds(0, sizeof(Ehdr))) return false;
    Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    // A header entry size other than the struct for this class is refused; the table size is
    // widened to 64 bits before the bounds check.
    if (eh.e_shentsize != sizeof(Shdr) ||
        !in_bounds(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Shdr))) {
        return false;
    }
    auto section = [&](size_t i) {
        Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof(Shdr), sizeof sh);
        return sh;
    };
    // Only the first SHT_DYNAMIC section is read; an image without one gives false.
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Shdr dyn = section(i);
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        // sh_link is the index of the dynamic section's string table and must name an existing
        // section.
        if (dyn.sh_link >= eh.e_shnum || !in_bounds(dyn.sh_offset, dyn.sh_size)) return false;
        const Shdr str = section(dyn.sh_link);
        if (!in_bounds(str.sh_offset, str.sh_size)) return false;
        auto text = [&](uint64_t at) -> std::string {
            // An offset past the string table yields a placeholder, and strnlen cuts a string that
            // has no terminator before the table ends.
            if (at >= str.sh_size) return "<bad string offset>";
            const char* s = image.data() + str.sh_offset + at;
            return std::string(s, strnlen(s, str.sh_size - at));
        };
        // The loop stops once a whole entry no longer fits, or at the DT_NULL that ends the array.
        for (uint64_t off = 0; off + sizeof(Dyn) <= dyn.sh_size; off += sizeof(Dyn)) {
            Dyn d;
            std::memcpy(&d, image.data() + dyn.sh_offset + off, sizeof d);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) out->needed.push_back(text(d.d_un.d_val));
            if (d.d_tag == DT_SONAME) out->soname = text(d.d_un.d_val);
        }
        return true;
    }
    return false;
}

bool ReadDynamicSection(const std::string& path, DynamicSection* out) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The magic is checked before EI_CLASS is read; any class other than 32 or 64 bit gives false.
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return false;
    if (image[EI_CLASS] == ELFCLASS64)
        return ReadDynamic<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(image, out);
    if (image[EI_CLASS] == ELFCLASS32)
        return ReadDynamic<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(image, out);
    return false;
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

TEST(LibraryElf, SonameAndOnlyTheSystemRuntimeLibrariesAreNeeded) {
    DynamicSection dynamic;
    ASSERT_TRUE(ReadDynamicSection(SIVENTO_LIBRARY, &dynamic)) << SIVENTO_LIBRARY;
    EXPECT_EQ(dynamic.soname, "libsivento.so.1");

    // Each prefix ends in ".so.", so any version suffix passes, for example libc.so.6.
    const std::vector<std::string> runtime{"libstdc++.so.", "libm.so.", "libgcc_s.so.", "libc.so."};
    // A sanitizer build also needs the sanitizer runtimes; nothing else.
    const bool sanitized = std::string(SIVENTO_SANITIZERS).size() > 0;
    const std::vector<std::string> sanitizerRuntimes{"libasan.so.", "libubsan.so.", "libtsan.so."};
    bool hasLibc = false;
    for (const std::string& lib : dynamic.needed) {
        bool allowed = false;
        for (const auto& p : runtime) allowed = allowed || StartsWith(lib, p);
        for (const auto& p : sanitizerRuntimes)
            allowed = allowed || (sanitized && StartsWith(lib, p));
        EXPECT_TRUE(allowed) << "libsivento needs " << lib;
        hasLibc = hasLibc || StartsWith(lib, "libc.so.");
    }
    // Without this, an empty needed list would pass every check above.
    EXPECT_TRUE(hasLibc) << "the dynamic section was not read: no libc among "
                         << dynamic.needed.size() << " entries";
}

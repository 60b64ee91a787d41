// Host emulation of the MI system kit's contiguous memory.
//
// Every block handed out by MI_SYS_MMA_Alloc is ordinary heap memory (so the
// sanitizers see overruns) with a fake physical address. Physical addresses
// start at 0x20000000, are page aligned, grow monotonically and are never
// reused while the process lives; consecutive blocks are separated by at
// least one unused page, so a range that runs off the end of one block never
// lands in the next. Translation in both directions is exact and goes through
// one registry guarded by one mutex.
#include "mi_sys.h"

#include <glog/logging.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace {

constexpr MI_PHY kPhyBase = 0x20000000ull;
constexpr uint64_t kPage = 4096;

struct Block {
    MI_PHY phy = 0;
    uint8_t* virt = nullptr;
    uint32_t size = 0;
};

struct Registry {
    std::mutex mutex;
    MI_PHY nextPhy = kPhyBase;
    std::map<MI_PHY, Block> byPhy;            // start phy -> block
    std::map<uintptr_t, MI_PHY> byVirt;       // start virt -> start phy
    std::multimap<uintptr_t, uint32_t> maps;  // live mappings: virt -> size

    // Block whose [phy, phy + size) holds [addr, addr + len), or null.
    const Block* findPhy(MI_PHY addr, uint64_t len) const {
        auto it = byPhy.upper_bound(addr);
        if (it == byPhy.begin()) return nullptr;
        const Block& b = std::prev(it)->second;
        uint64_t off = addr - b.phy;
        if (off > b.size || len > b.size - off) return nullptr;
        return &b;
    }
    const Block* findVirt(const void* addr, uint64_t len) const {
        uintptr_t a = reinterpret_cast<uintptr_t>(addr);
        auto it = byVirt.upper_bound(a);
        if (it == byVirt.begin()) return nullptr;
        const Block& b = byPhy.at(std::prev(it)->second);
        uint64_t off = a - reinterpret_cast<uintptr_t>(b.virt);
        if (off > b.size || len > b.size - off) return nullptr;
        return &b;
    }
    // Block that starts at or below `addr` (for messages), or null.
    const Block* nearestPhy(MI_PHY addr) const {
        auto it = byPhy.upper_bound(addr);
        return it == byPhy.begin() ? nullptr : &std::prev(it)->second;
    }
    const Block* nearestVirt(const void* addr) const {
        auto it = byVirt.upper_bound(reinterpret_cast<uintptr_t>(addr));
        return it == byVirt.begin() ? nullptr : &byPhy.at(std::prev(it)->second);
    }
    bool mapped(uintptr_t begin, uintptr_t end) const {
        for (auto it = maps.begin(); it != maps.end(); ++it) {
            if (it->first < end && it->first + it->second > begin) return true;
        }
        return false;
    }
};

// Lives for the whole process (never destroyed), so views released during
// static destruction still find it.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

extern "C" {

MI_S32 MI_SYS_MMA_Alloc(const char* heapName, MI_U32 size, MI_PHY* phyAddr) {
    (void)heapName;
    if (size == 0 || phyAddr == nullptr) return MI_ERR_SYS_ILLEGAL_PARAM;
    void* mem = nullptr;
    if (posix_memalign(&mem, kPage, size) != 0 || mem == nullptr) return MI_ERR_SYS_NOMEM;
    std::memset(mem, 0, size);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Block b;
    b.phy = r.nextPhy;
    b.virt = static_cast<uint8_t*>(mem);
    b.size = size;
    // Round up to whole pages and leave one page free behind the block.
    r.nextPhy += (static_cast<uint64_t>(size) + kPage - 1) / kPage * kPage + kPage;
    r.byPhy[b.phy] = b;
    r.byVirt[reinterpret_cast<uintptr_t>(b.virt)] = b.phy;
    *phyAddr = b.phy;
    return MI_SUCCESS;
}

MI_S32 MI_SYS_MMA_Free(MI_PHY phyAddr) {
    Registry& r = registry();
    void* mem = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.byPhy.find(phyAddr);
        if (it == r.byPhy.end()) {
            LOG(ERROR) << "MI_SYS_MMA_Free: 0x" << std::hex << phyAddr
                       << " is not the start of a live allocation";
            return MI_ERR_SYS_ILLEGAL_PARAM;
        }
        uintptr_t v = reinterpret_cast<uintptr_t>(it->second.virt);
        if (r.mapped(v, v + it->second.size)) {
            LOG(ERROR) << "MI_SYS_MMA_Free: allocation 0x" << std::hex << phyAddr
                       << " is still mapped";
            return MI_ERR_SYS_ILLEGAL_PARAM;
        }
        mem = it->second.virt;
        r.byVirt.erase(v);
        r.byPhy.erase(it);
    }
    std::free(mem);
    return MI_SUCCESS;
}

MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 size, void** virtAddr, MI_BOOL cached) {
    (void)cached;
    if (size == 0 || virtAddr == nullptr) return MI_ERR_SYS_ILLEGAL_PARAM;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const Block* b = r.findPhy(phyAddr, size);
    if (b == nullptr) return MI_ERR_SYS_ILLEGAL_PARAM;
    uint8_t* v = b->virt + (phyAddr - b->phy);
    r.maps.emplace(reinterpret_cast<uintptr_t>(v), size);
    *virtAddr = v;
    return MI_SUCCESS;
}

MI_S32 MI_SYS_Munmap(void* virtAddr, MI_U32 size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto range = r.maps.equal_range(reinterpret_cast<uintptr_t>(virtAddr));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == size) {
            r.maps.erase(it);
            return MI_SUCCESS;
        }
    }
    return MI_ERR_SYS_NOT_MAPPED;
}

MI_S32 MI_SYS_FlushInvCache(void* virtAddr, MI_U32 size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.findVirt(virtAddr, size) != nullptr ? MI_SUCCESS : MI_ERR_SYS_ILLEGAL_PARAM;
}

void* MI_SYS_EmuPhyToVirt(MI_PHY phyAddr, MI_U32 size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const Block* b = r.findPhy(phyAddr, size);
    if (b == nullptr) {
        const Block* n = r.nearestPhy(phyAddr);
        if (n != nullptr && phyAddr - n->phy < n->size) {
            LOG(FATAL) << "MI_SYS_EmuPhyToVirt: physical range 0x" << std::hex << phyAddr << " + "
                       << std::dec << size << " bytes overruns the allocation 0x" << std::hex
                       << n->phy << " of " << std::dec << n->size << " bytes";
        }
        LOG(FATAL) << "MI_SYS_EmuPhyToVirt: physical address 0x" << std::hex << phyAddr << " ("
                   << std::dec << size << " bytes) lies in no allocation";
    }
    return b->virt + (phyAddr - b->phy);
}

MI_PHY MI_SYS_EmuVirtToPhy(const void* virtAddr, MI_U32 size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const Block* b = r.findVirt(virtAddr, size);
    if (b == nullptr) {
        const Block* n = r.nearestVirt(virtAddr);
        uintptr_t a = reinterpret_cast<uintptr_t>(virtAddr);
        if (n != nullptr && a - reinterpret_cast<uintptr_t>(n->virt) < n->size) {
            LOG(FATAL) << "MI_SYS_EmuVirtToPhy: virtual range " << virtAddr << " + " << size
                       << " bytes overruns the allocation at " << static_cast<void*>(n->virt)
                       << " of " << n->size << " bytes";
        }
        LOG(FATAL) << "MI_SYS_EmuVirtToPhy: virtual address " << virtAddr << " (" << size
                   << " bytes) lies in no allocation";
    }
    return b->phy + (static_cast<const uint8_t*>(virtAddr) - b->virt);
}

int MI_SYS_EmuRangeValid(MI_PHY phyAddr, const void* virtAddr, MI_U32 size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const Block* b = r.findPhy(phyAddr, size);
    if (b == nullptr) return 0;
    return static_cast<const void*>(b->virt + (phyAddr - b->phy)) == virtAddr ? 1 : 0;
}

}  // extern "C"

// Internal helpers shared by the image library's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BlobBase.h"

namespace talvo_image_detail {

// A block of contiguous memory allocated and mapped for one owning view.
struct MappedBlock {
    uint64_t phy = 0;
    void* vir = nullptr;
};

// Allocates and maps `bytes` bytes; ends the process with a fatal log naming
// `who` when the kit refuses.
MappedBlock allocMapped(uint32_t bytes, const char* who);

// Wraps `view` (which must own the mapping of the block at `phy`) so that the
// block is freed once the view has unmapped it.
template <typename View>
std::shared_ptr<View> ownBlock(View* view, uint64_t phy);

void freeBlock(uint64_t phy);

template <typename View>
std::shared_ptr<View> ownBlock(View* view, uint64_t phy) {
    return std::shared_ptr<View>(view, [phy](View* v) {
        delete v;
        freeBlock(phy);
    });
}

}  // namespace talvo_image_detail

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

// What the last JPEG decode on the calling thread asked of libjpeg, for the
// decoder's tests and benchmark: the scans it counted (a refused one
// included), the work of the scans it let through, in units of one
// coefficient of one block (see kBlockWork in ImageCodec.cpp), and the most
// work the picture was allowed.
struct JpegWork {
    int scans = 0;
    uint64_t work = 0;
    uint64_t budget = 0;
};
JpegWork lastJpegWork();

template <typename View>
std::shared_ptr<View> ownBlock(View* view, uint64_t phy) {
    return std::shared_ptr<View>(view, [phy](View* v) {
        delete v;
        freeBlock(phy);
    });
}

}  // namespace talvo_image_detail

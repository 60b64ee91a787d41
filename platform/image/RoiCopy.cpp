// 2-D copy of an NV12 region between buffers given by physical addresses.
#include <glog/logging.h>

#include <cstring>

#include "ImageBase.h"
#include "mi_sys.h"

namespace {

struct Plane {
    unsigned char* base;  // first byte of the region
    uint32_t pitch;
};

// Translates the bytes one plane region spans; the emulator ends the process
// when they are not inside one allocation. Nothing is read or written here.
Plane regionOf(uint64_t planePhy, uint32_t pitch, uint32_t x, uint32_t y, uint32_t rowBytes,
               uint32_t rows) {
    const uint64_t start = planePhy + static_cast<uint64_t>(y) * pitch + x;
    const uint64_t span = static_cast<uint64_t>(rows - 1) * pitch + rowBytes;
    return {static_cast<unsigned char*>(MI_SYS_EmuPhyToVirt(start, static_cast<MI_U32>(span))),
            pitch};
}

void copyRows(const Plane& src, const Plane& dst, uint32_t rowBytes, uint32_t rows) {
    for (uint32_t r = 0; r < rows; ++r) {
        std::memmove(dst.base + static_cast<size_t>(r) * dst.pitch,
                     src.base + static_cast<size_t>(r) * src.pitch, rowBytes);
    }
}

// Checks one side's geometry; ends the process naming `side` when the region
// leaves the picture, a row leaves its pitch, or an offset is odd.
void checkSide(const char* side, uint16_t pitchY, uint16_t pitchUV, uint16_t w, uint16_t h,
               uint16_t x, uint16_t y, uint16_t roiW, uint16_t roiH) {
    const uint32_t chromaRowBytes = (static_cast<uint32_t>(roiW) + 1) & ~1u;
    if ((x & 1) || (y & 1) || static_cast<uint32_t>(x) + roiW > w ||
        static_cast<uint32_t>(y) + roiH > h || w > pitchY ||
        static_cast<uint32_t>(x) + chromaRowBytes > pitchUV) {
        LOG(FATAL) << "misys_2d_yuv420sp_roi_copy: " << side << " region " << roiW << "x" << roiH
                   << " at (" << x << "," << y << ") does not fit a " << w << "x" << h
                   << " picture with pitches " << pitchY << "/" << pitchUV
                   << " (offsets must be even)";
    }
}

}  // namespace

void misys_2d_yuv420sp_roi_copy(uint64_t srcY, uint64_t srcUV, uint16_t srcPitchY,
                                uint16_t srcPitchUV, uint16_t srcW, uint16_t srcH, uint16_t srcX,
                                uint16_t srcY0, uint16_t srcRoiW, uint16_t srcRoiH, uint64_t dstY,
                                uint64_t dstUV, uint16_t dstPitchY, uint16_t dstPitchUV,
                                uint16_t dstW, uint16_t dstH, uint16_t dstX, uint16_t dstY0,
                                uint16_t dstRoiW, uint16_t dstRoiH) {
    if (srcRoiW != dstRoiW || srcRoiH != dstRoiH) {
        LOG(FATAL) << "misys_2d_yuv420sp_roi_copy: source region " << srcRoiW << "x" << srcRoiH
                   << " and destination region " << dstRoiW << "x" << dstRoiH
                   << " differ; the copy does not scale";
    }
    checkSide("source", srcPitchY, srcPitchUV, srcW, srcH, srcX, srcY0, srcRoiW, srcRoiH);
    checkSide("destination", dstPitchY, dstPitchUV, dstW, dstH, dstX, dstY0, dstRoiW, dstRoiH);
    if (srcRoiW == 0 || srcRoiH == 0) return;

    const uint32_t w = srcRoiW, h = srcRoiH;
    const uint32_t chromaBytes = (w + 1) & ~1u, chromaRows = (h + 1) / 2;
    // Every range is translated (and so checked) before the first byte moves.
    const Plane sy = regionOf(srcY, srcPitchY, srcX, srcY0, w, h);
    const Plane suv = regionOf(srcUV, srcPitchUV, srcX, srcY0 / 2u, chromaBytes, chromaRows);
    const Plane dy = regionOf(dstY, dstPitchY, dstX, dstY0, w, h);
    const Plane duv = regionOf(dstUV, dstPitchUV, dstX, dstY0 / 2u, chromaBytes, chromaRows);
    copyRows(sy, dy, w, h);
    copyRows(suv, duv, chromaBytes, chromaRows);
}

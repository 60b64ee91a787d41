// Plane views: descriptors of row-laid element blocks in contiguous memory.
//
// A BlobLine is `highDimS` rows of `stride` elements, the first `width` of
// each row carrying data; a BlobPlane groups those rows into `highDimHS`
// planes of `height` rows each. A view either borrows its memory or owns a
// user-space mapping of it, which it unmaps when destroyed.
#pragma once

#include <glog/logging.h>

#include <boost/noncopyable.hpp>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "mi_sys.h"

template <typename Dtype>
class BlobLine : private boost::noncopyable {
  public:
    // Stores the row count and widths, and sets capacity to highDimS*stride elements using
    // unsigned multiplication. It ends the process unless width fits in stride and phy_capacity
    // bytes hold capacity elements. For example, 4 rows of stride 8 of float need 32 elements, so
    // phy_capacity must be at least 128.
    BlobLine(Dtype* data_, uint64_t phy_address_, bool owned_, int32_t phy_capacity_,
             int32_t highDimS_, int32_t stride_, int32_t width_)
        : data(nullptr),
          phy_address(phy_address_),
          owned(owned_),
          phy_capacity(phy_capacity_),
          capacity(static_cast<uint32_t>(highDimS_) * static_cast<uint32_t>(stride_)),
          highDimS(highDimS_),
          stride(stride_),
          width(width_) {
        CHECK(width <= stride);
        CHECK(phy_capacity / sizeof(Dtype) >= capacity);
        data = data_;
    }

    // Only an owned view unmaps its memory, over phy_capacity bytes, and a failed unmap ends the
    // process. A borrowed view leaves its memory untouched.
    virtual ~BlobLine() {
        if (owned) {
            MI_S32 success = MI_SYS_Munmap(data, static_cast<MI_U32>(phy_capacity));
            CHECK(success == 0) << "MI_SYS_Munmap failed. data=0x" << std::hex
                                << reinterpret_cast<uintptr_t>(data)
                                << ", ret=" << static_cast<uint32_t>(success)
                                << ", capacity=" << std::dec << phy_capacity;
        }
    }

    // With nonzero detail, prints each of the highDimS rows, starting stride elements after the
    // previous one.
    virtual std::string print(int detail) const {
        std::ostringstream os;
        os << "highDimS = " << highDimS << ", stride = " << stride << ", width = " << width << "\n";
        if (detail != 0) {
            for (int32_t r = 0; r < highDimS; ++r) printRow(os, data + r * stride);
        }
        return os.str();
    }

    Dtype* data;
    uint64_t phy_address;
    bool owned;
    // Size in bytes, unlike capacity, which counts elements.
    int32_t phy_capacity;
    uint32_t capacity;
    int32_t highDimS;
    int32_t stride;
    int32_t width;

  protected:
    // One row: its data, a bar, then its padding.
    void printRow(std::ostringstream& os, const Dtype* row) const {
        for (int32_t c = 0; c < stride; ++c) {
            // The bar goes before the first padding element. With stride 4 and width 3, a row
            // prints as "0x01 0x02 0x03 | 0x00".
            if (c == width) os << "| ";
            // The int cast makes byte-sized elements print as numbers rather than characters.
            os << "0x" << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
               << static_cast<int>(row[c]) << std::dec << " ";
        }
        // A row with no padding gets its bar at the end, so every printed row shows exactly one
        // bar.
        if (width >= stride) os << "| ";
        os << "\n";
    }
};

template <typename Dtype>
class BlobPlane : public BlobLine<Dtype> {
  public:
    // Hands the base class highDimHS*height as its row count, so 2 planes of 3 rows give 6 rows.
    BlobPlane(Dtype* data_, uint64_t phy_address_, bool owned_, int32_t phy_capacity_,
              int32_t highDimHS_, int32_t height_, int32_t stride_, int32_t width_)
        : BlobLine<Dtype>(data_, phy_address_, owned_, phy_capacity_,
                          static_cast<int32_t>(static_cast<uint32_t>(highDimHS_) *
                                               static_cast<uint32_t>(height_)),
                          stride_, width_),
          highDimHS(highDimHS_),
          height(height_) {}

    std::string print(int detail) const override {
        std::ostringstream os;
        os << "highDimHS = " << highDimHS << ", height = " << height
           << ", stride = " << this->stride << ", width = " << this->width << "\n";
        if (detail != 0) {
            const Dtype* row = this->data;
            for (int32_t p = 0; p < highDimHS; ++p) {
                // The row pointer keeps advancing across planes, so each plane starts right after
                // the previous one's last row.
                for (int32_t r = 0; r < height; ++r, row += this->stride) this->printRow(os, row);
                os << "------ ------"
                   << "\n";
            }
        }
        return os.str();
    }

    int32_t highDimHS;
    int32_t height;
};

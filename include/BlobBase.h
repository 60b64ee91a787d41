// Plane views: descriptors of row-laid element blocks in contiguous memory.
// (Declarations; the inline bodies are part of this header.)
#pragma once
// BlobLine<Dtype>(Dtype* data, uint64_t phy_address, bool owned,
//                 int32_t phy_capacity, int32_t highDimS, int32_t stride, int32_t width)
// BlobPlane<Dtype>(Dtype* data, uint64_t phy_address, bool owned,
//                  int32_t phy_capacity, int32_t highDimHS, int32_t height,
//                  int32_t stride, int32_t width)
// Public fields: data, phy_address, owned, phy_capacity, capacity, highDimS,
// stride, width; BlobPlane adds highDimHS, height. virtual std::string print(int) const.

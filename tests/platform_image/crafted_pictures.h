// Pictures made for the decoder's tests and benchmark: JPEGs written by
// libjpeg's encoder with any settings it takes (scan scripts, arithmetic
// coding, restart intervals, sampling), and PNGs carrying extra chunks.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace crafted {

struct JpegSettings {
    int quality = 90;
    bool progressive = false;
    std::vector<jpeg_scan_info> script;  // progressive: empty for libjpeg's own script
    bool arithmetic = false;
    bool fullChroma = false;  // 4:4:4 instead of 4:2:0
    int restartRows = 0;      // a restart marker after every this many MCU rows
};

// A BGR picture as a JPEG. A script libjpeg refuses ends the program with
// libjpeg's message, as its default error handler does.
inline std::vector<uint8_t> jpeg(const cv::Mat& bgr, const JpegSettings& s) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(bgr.cols);
    c.image_height = static_cast<JDIMENSION>(bgr.rows);
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, s.quality, TRUE);
    if (s.fullChroma)
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.arith_code = s.arithmetic ? TRUE : FALSE;
    c.restart_in_rows = s.restartRows;
    if (s.progressive && s.script.empty()) jpeg_simple_progression(&c);
    if (s.progressive && !s.script.empty()) {
        c.scan_info = s.script.data();
        c.num_scans = static_cast<int>(s.script.size());
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgr.ptr(static_cast<int>(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    jpeg_destroy_compress(&c);
    return bytes;
}

// The longest progressive scan script for a picture of `components`
// components whose bits are split down to bit `topBit`: the DC coefficients
// of all components sent bit by bit, from bit topBit down to bit 0, then each
// AC coefficient of each component in a band of its own, sent the same way.
// The format allows bits up to 13 (2,660 scans for 3 components); libjpeg's
// encoder writes up to 10 (2,090 scans) for 8-bit pictures.
inline std::vector<jpeg_scan_info> longestScript(int components, int topBit) {
    std::vector<jpeg_scan_info> script;
    jpeg_scan_info dc{};
    dc.comps_in_scan = components;
    for (int c = 0; c < components; ++c) dc.component_index[c] = c;
    for (int bit = topBit; bit >= 0; --bit) {
        dc.Ah = bit == topBit ? 0 : bit + 1;
        dc.Al = bit;
        script.push_back(dc);
    }
    for (int c = 0; c < components; ++c)
        for (int k = 1; k < 64; ++k)
            for (int bit = topBit; bit >= 0; --bit) {
                jpeg_scan_info ac{};
                ac.comps_in_scan = 1;
                ac.component_index[0] = c;
                ac.Ss = ac.Se = k;
                ac.Ah = bit == topBit ? 0 : bit + 1;
                ac.Al = bit;
                script.push_back(ac);
            }
    return script;
}

inline void putBe32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One PNG chunk: length, type, data and CRC.
inline std::vector<uint8_t> pngChunk(const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> chunk(12 + data.size());
    putBe32(chunk.data(), static_cast<uint32_t>(data.size()));
    std::copy(type, type + 4, chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    const uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(4 + data.size()));
    putBe32(chunk.data() + 8 + data.size(), static_cast<uint32_t>(crc));
    return chunk;
}

// `bytes` deflated the way PNG stores compressed text and profiles.
inline std::vector<uint8_t> zlibDeflated(const std::vector<uint8_t>& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9) != Z_OK)
        std::abort();
    out.resize(size);
    return out;
}

// The data of a compressed text chunk with `keyword`: zTXt, or iTXt (no
// language, no translated keyword) when `international`.
inline std::vector<uint8_t> compressedText(const std::string& keyword,
                                           const std::vector<uint8_t>& deflated,
                                           bool international) {
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    data.push_back(0);
    if (international)
        data.insert(data.end(), {1, 0, 0, 0});  // compressed, method 0, "", ""
    else
        data.push_back(0);  // method 0
    data.insert(data.end(), deflated.begin(), deflated.end());
    return data;
}

// A PNG with `chunks` put right after its header chunk (IHDR).
inline std::vector<uint8_t> withChunks(const std::vector<uint8_t>& png,
                                       const std::vector<std::vector<uint8_t>>& chunks) {
    const size_t afterHeader = 8 + 12 + 13;
    std::vector<uint8_t> out(png.begin(), png.begin() + afterHeader);
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), png.begin() + afterHeader, png.end());
    return out;
}

// A figure of this process's /proc/self/status, in kB (VmSize, VmHWM); -1
// where it cannot be read. What the decoder's tests and benchmark measure
// memory with.
inline long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

}  // namespace crafted

// Pictures made for the decoder's tests and benchmark: JPEGs written by
// libjpeg's encoder with any settings it takes (scan scripts, arithmetic
// coding, restart intervals, sampling), from pixels or from chosen
// coefficients (libjpeg's transcoding API), and PNGs of every colour type
// written with zlib, carrying extra chunks or extra compressed data.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
    bool optimize = false;    // Huffman tables made for the picture (cjpeg -optimize)
};

// libjpeg's encoder writing to memory, set up for a picture of the given
// size and colour space with libjpeg's defaults. A script libjpeg refuses
// ends the program with libjpeg's message, as its default error handler does.
struct Encoder {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    unsigned char* out = nullptr;
    unsigned long size = 0;

    Encoder(int width, int height, int components, J_COLOR_SPACE space) {
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = static_cast<JDIMENSION>(width);
        c.image_height = static_cast<JDIMENSION>(height);
        c.input_components = components;
        c.in_color_space = space;
        jpeg_set_defaults(&c);
    }
    ~Encoder() {
        jpeg_destroy_compress(&c);
        std::free(out);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // The finished file.
    std::vector<uint8_t> bytes() {
        jpeg_finish_compress(&c);
        return std::vector<uint8_t>(out, out + size);
    }
};

// A BGR picture as a JPEG.
inline std::vector<uint8_t> jpeg(const cv::Mat& bgr, const JpegSettings& s) {
    Encoder e(bgr.cols, bgr.rows, 3, JCS_EXT_BGR);
    jpeg_compress_struct& c = e.c;
    jpeg_set_quality(&c, s.quality, TRUE);
    if (s.fullChroma)
        for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    c.arith_code = s.arithmetic ? TRUE : FALSE;
    c.optimize_coding = s.optimize ? TRUE : FALSE;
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
    return e.bytes();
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

// Zigzag position k of a block's coefficients to its index in the block (row
// by row), as JPEG orders them.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A JPEG written from chosen coefficients with libjpeg's transcoding API,
// every quantisation step 1.
struct CoefficientJpeg {
    int width = 64, height = 64;
    J_COLOR_SPACE space = JCS_YCbCr;  // JCS_YCbCr, JCS_GRAYSCALE or JCS_CMYK
    // Sampling factors (h, v) of each component; empty for 4:4:4.
    std::vector<std::pair<int, int>> sampling;
    bool arithmetic = false;
    bool optimize = false;               // Huffman tables made for the picture
    bool progressive = false;            // libjpeg's script, unless `script` says otherwise
    std::vector<jpeg_scan_info> script;  // any script libjpeg's encoder takes
    int restartRows = 0;
    // Sets the coefficients of component c's block (bx, by), which start at 0.
    std::function<void(int c, int bx, int by, JCOEF* block)> fill;
};

inline std::vector<uint8_t> jpeg(const CoefficientJpeg& s) {
    Encoder e(s.width, s.height,
              s.space == JCS_GRAYSCALE ? 1
              : s.space == JCS_CMYK    ? 4
                                       : 3,
              s.space);
    jpeg_compress_struct& c = e.c;
    jpeg_set_colorspace(&c, s.space);
    for (JQUANT_TBL* table : c.quant_tbl_ptrs)
        if (table != nullptr) std::fill(table->quantval, table->quantval + DCTSIZE2, 1);
    int maxH = 1, maxV = 1;
    for (int i = 0; i < c.num_components; ++i) {
        const auto hv = s.sampling.empty() ? std::make_pair(1, 1) : s.sampling[size_t(i)];
        c.comp_info[i].h_samp_factor = hv.first;
        c.comp_info[i].v_samp_factor = hv.second;
        maxH = std::max(maxH, hv.first);
        maxV = std::max(maxV, hv.second);
    }
    c.arith_code = s.arithmetic ? TRUE : FALSE;
    c.optimize_coding = s.optimize ? TRUE : FALSE;
    c.restart_in_rows = s.restartRows;
    if (!s.script.empty()) {
        c.scan_info = s.script.data();
        c.num_scans = static_cast<int>(s.script.size());
    } else if (s.progressive) {
        jpeg_simple_progression(&c);
    }
    std::vector<jvirt_barray_ptr> arrays(size_t(c.num_components));
    std::vector<std::pair<int, int>> blocks(size_t(c.num_components));
    for (int i = 0; i < c.num_components; ++i) {
        const int h = c.comp_info[i].h_samp_factor, v = c.comp_info[i].v_samp_factor;
        const int w = (s.width * h + maxH - 1) / maxH, ht = (s.height * v + maxV - 1) / maxV;
        blocks[size_t(i)] = {(w + 7) / 8, (ht + 7) / 8};
        arrays[size_t(i)] = c.mem->request_virt_barray(
            reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, TRUE,
            JDIMENSION((blocks[size_t(i)].first + h - 1) / h * h),
            JDIMENSION((blocks[size_t(i)].second + v - 1) / v * v), JDIMENSION(v));
    }
    jpeg_write_coefficients(&c, arrays.data());
    for (int i = 0; i < c.num_components; ++i)
        for (int by = 0; by < blocks[size_t(i)].second; ++by) {
            JBLOCKARRAY row = c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&c),
                                                        arrays[size_t(i)], JDIMENSION(by), 1, TRUE);
            for (int bx = 0; bx < blocks[size_t(i)].first; ++bx) s.fill(i, bx, by, row[0][bx]);
        }
    return e.bytes();
}

// A scan of a script: the components (indexes), the band Ss to Se, and the
// bits Ah and Al.
inline jpeg_scan_info scan(std::vector<int> components, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = static_cast<int>(components.size());
    std::copy(components.begin(), components.end(), s.component_index);
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

// How the DC coefficients of a colour picture's components are grouped into
// scans: all in one, the luma alone and the chroma pair in one, or each in a
// scan of its own (mozjpeg chooses among the three picture by picture).
enum class DcScans { interleaved, lumaThenChroma, perComponent };

// The script of mozjpeg's scan search that asks the decoder for the most
// work, for a picture of `components` (1 or 3), with its DC coefficients
// sent in two passes as libjpeg's script sends them (mozjpeg sends them in
// one): the luma band first coded from bit 3 in two bands (1 to 8, 9 to 63),
// then refined a bit a scan; each chroma band the same from bit 2.
inline std::vector<jpeg_scan_info> costliestMozjpegScript(int components, DcScans dc) {
    std::vector<std::vector<int>> dcGroups = {{0}};
    if (components == 3 && dc == DcScans::interleaved) dcGroups = {{0, 1, 2}};
    if (components == 3 && dc == DcScans::lumaThenChroma) dcGroups = {{0}, {1, 2}};
    if (components == 3 && dc == DcScans::perComponent) dcGroups = {{0}, {1}, {2}};
    std::vector<jpeg_scan_info> script;
    for (const auto& group : dcGroups) script.push_back(scan(group, 0, 0, 0, 1));
    for (int c = 0; c < components; ++c) {
        const int firstBit = c == 0 ? 3 : 2;
        script.push_back(scan({c}, 1, 8, 0, firstBit));
        script.push_back(scan({c}, 9, 63, 0, firstBit));
        for (int bit = firstBit - 1; bit >= 0; --bit)
            script.push_back(scan({c}, 1, 63, bit + 1, bit));
    }
    for (const auto& group : dcGroups) script.push_back(scan(group, 0, 0, 1, 0));
    return script;
}

// A legal progressive script for a colour picture of 32 scans in which
// every AC scan covers the whole band 1 to 63: the DC sent from bit `dcBit`
// down, then each component's AC coefficients from bit `acBit` down,
// refining the whole band once per bit.
inline std::vector<jpeg_scan_info> wholeBandScript(int dcBit, int acBit) {
    std::vector<jpeg_scan_info> script;
    for (int bit = dcBit; bit >= 0; --bit)
        script.push_back(scan({0, 1, 2}, 0, 0, bit == dcBit ? 0 : bit + 1, bit));
    for (int c = 0; c < 3; ++c)
        for (int bit = acBit; bit >= 0; --bit)
            script.push_back(scan({c}, 1, 63, bit == acBit ? 0 : bit + 1, bit));
    script.resize(32);
    return script;
}

// A JPEG's coefficients written again with libjpeg's progressive script, as
// jpegtran -progressive writes them.
inline std::vector<uint8_t> progressiveTranscode(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct d{};
    jpeg_compress_struct c{};
    jpeg_error_mgr derr{}, cerr{};
    d.err = jpeg_std_error(&derr);
    c.err = jpeg_std_error(&cerr);
    jpeg_create_decompress(&d);
    jpeg_create_compress(&c);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&d);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    jpeg_copy_critical_parameters(&d, &c);
    jpeg_simple_progression(&c);
    jpeg_write_coefficients(&c, coefficients);
    jpeg_finish_compress(&c);
    jpeg_finish_decompress(&d);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    return bytes;
}

// Where each scan of a JPEG starts (its SOS marker) and where its data ends
// (the next marker that is not a restart marker).
inline std::vector<std::pair<size_t, size_t>> scanSpans(const std::vector<uint8_t>& jpeg) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xD9) {
        const size_t start = at;
        const bool scan = jpeg[at + 1] == 0xDA;
        at += 2 + ((size_t(jpeg[at + 2]) << 8) | jpeg[at + 3]);
        if (!scan) continue;
        while (at + 1 < jpeg.size() &&
               !(jpeg[at] == 0xFF && jpeg[at + 1] != 0 && (jpeg[at + 1] & 0xF8) != 0xD0))
            ++at;
        spans.emplace_back(start, at);
    }
    return spans;
}

// The JPEG with its scan `index` (counted from 0: the scan header and its
// data) written `times` more times right after it, which a sequential JPEG
// may not do and libjpeg's encoder never does.
inline std::vector<uint8_t> withScanRepeated(const std::vector<uint8_t>& jpeg, size_t index,
                                             int times) {
    const auto span = scanSpans(jpeg).at(index);
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + long(span.second));
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), jpeg.begin() + long(span.first), jpeg.begin() + long(span.second));
    out.insert(out.end(), jpeg.begin() + long(span.second), jpeg.end());
    return out;
}

inline uint32_t be32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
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

// `bytes` with `parts` put at offset `at`, one after the other.
inline std::vector<uint8_t> withInserted(const std::vector<uint8_t>& bytes,
                                         const std::vector<std::vector<uint8_t>>& parts,
                                         size_t at) {
    size_t size = bytes.size();
    for (const auto& p : parts) size += p.size();
    std::vector<uint8_t> out(size);
    auto to = std::copy(bytes.begin(), bytes.begin() + long(at), out.begin());
    for (const auto& p : parts) to = std::copy(p.begin(), p.end(), to);
    std::copy(bytes.begin() + long(at), bytes.end(), to);
    return out;
}

// A PNG with `chunks` put right after its header chunk (IHDR).
inline std::vector<uint8_t> withChunks(const std::vector<uint8_t>& png,
                                       const std::vector<std::vector<uint8_t>>& chunks) {
    return withInserted(png, chunks, 8 + 12 + 13);
}

// A PNG written here, filter type 0 on every row, of any colour type and bit
// depth, plain or interlaced (Adam7).
struct PngSettings {
    int width = 8, height = 8;
    int colourType = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    int depth = 8;
    bool interlaced = false;
    // The value of sample `channel` of pixel (x, y), below 2^depth.
    std::function<int(int x, int y, int channel)> sample;
    std::vector<uint8_t> palette;       // PLTE data, for colour type 3
    std::vector<uint8_t> transparency;  // tRNS data, none when empty
    // Zero bytes compressed after the last row in the same zlib stream, which
    // make no pixel.
    size_t trailingZeros = 0;
};

// The rows of a picture or of an interlaced pass (columns x0, x0 + dx, ...,
// rows y0, y0 + dy, ...), each behind its filter byte.
inline void appendPngRows(const PngSettings& s, int x0, int dx, int y0, int dy,
                          std::vector<uint8_t>* raw) {
    const int channels = s.colourType == 2 ? 3 : s.colourType == 4 ? 2 : s.colourType == 6 ? 4 : 1;
    for (int y = y0; y < s.height; y += dy) {
        if (x0 >= s.width) return;
        raw->push_back(0);
        uint32_t bits = 0;
        int held = 0;
        for (int x = x0; x < s.width; x += dx)
            for (int c = 0; c < channels; ++c) {
                bits = (bits << s.depth) | uint32_t(s.sample(x, y, c));
                for (held += s.depth; held >= 8; held -= 8)
                    raw->push_back(static_cast<uint8_t>(bits >> (held - 8)));
            }
        if (held > 0) raw->push_back(static_cast<uint8_t>(bits << (8 - held)));
    }
}

// The rows a PNG's IDAT chunks compress, each behind its filter byte.
inline std::vector<uint8_t> pngRows(const PngSettings& s) {
    std::vector<uint8_t> raw;
    if (!s.interlaced) {
        appendPngRows(s, 0, 1, 0, 1, &raw);
    } else {
        static const int passes[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                         {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
        for (const auto& p : passes) appendPngRows(s, p[0], p[1], p[2], p[3], &raw);
    }
    return raw;
}

// `bytes` deflated as one zlib stream, the way PNG stores its rows,
// compressed text and profiles; then `zeros` zero bytes in the same stream,
// fed a megabyte at a time, so gigabytes of them take no memory.
inline std::vector<uint8_t> zlibDeflated(const std::vector<uint8_t>& bytes, size_t zeros = 0) {
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) std::abort();
    const std::vector<uint8_t> zeroBlock(size_t(1) << 20, 0);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(size_t(1) << 16);
    auto pump = [&](const uint8_t* in, size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            if (deflate(&z, flush) == Z_STREAM_ERROR) std::abort();
            out.insert(out.end(), buffer.data(), z.next_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
    };
    pump(bytes.data(), bytes.size(), Z_NO_FLUSH);
    for (size_t left = zeros; left > 0;) {
        const size_t n = std::min(left, zeroBlock.size());
        pump(zeroBlock.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

inline std::vector<uint8_t> png(const PngSettings& s) {
    std::vector<uint8_t> header(13, 0);
    putBe32(&header[0], uint32_t(s.width));
    putBe32(&header[4], uint32_t(s.height));
    header[8] = static_cast<uint8_t>(s.depth);
    header[9] = static_cast<uint8_t>(s.colourType);
    header[12] = s.interlaced ? 1 : 0;
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::vector<uint8_t>> chunks = {pngChunk("IHDR", header)};
    if (!s.palette.empty()) chunks.push_back(pngChunk("PLTE", s.palette));
    if (!s.transparency.empty()) chunks.push_back(pngChunk("tRNS", s.transparency));
    chunks.push_back(pngChunk("IDAT", zlibDeflated(pngRows(s), s.trailingZeros)));
    chunks.push_back(pngChunk("IEND", {}));
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// An entry of an EXIF directory: tag, type (3 a 16-bit number, 4 a 32-bit
// one, 2 text), count, and the value, or the offset of the values when they
// take more than 4 bytes.
struct ExifEntry {
    uint16_t tag, type;
    uint32_t count, value;
};

// EXIF data as a PNG eXIf chunk holds it: the TIFF header in the byte order
// given ("II" little-endian, "MM" big-endian), one directory at offset 8
// holding `entries`, then `tail` (at offset exifTailAt(entries.size())).
inline std::vector<uint8_t> exif(const char* order, const std::vector<ExifEntry>& entries,
                                 const std::vector<uint8_t>& tail = {}) {
    const bool little = order[0] == 'I';
    std::vector<uint8_t> out(order, order + 2);
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<uint8_t>(v >> (little ? 8 * i : 8 * (bytes - 1 - i))));
    };
    put(42, 2);
    put(8, 4);
    put(static_cast<uint32_t>(entries.size()), 2);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        if (e.type == 3 && e.count == 1) {
            put(e.value, 2);  // a 16-bit value fills the first half of its field
            put(0, 2);
        } else {
            put(e.value, 4);
        }
    }
    put(0, 4);  // no next directory
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

inline uint32_t exifTailAt(size_t entries) { return uint32_t(8 + 2 + 12 * entries + 4); }

// A JPEG marker segment: the marker, the length (which counts itself), the
// data. A length past 65,535 is cut to 16 bits, as a crafted file may have.
inline std::vector<uint8_t> jpegSegment(uint8_t marker, const std::vector<uint8_t>& data) {
    const size_t length = data.size() + 2;
    std::vector<uint8_t> segment(2 + length);
    segment[0] = 0xFF;
    segment[1] = marker;
    segment[2] = uint8_t(length >> 8);
    segment[3] = uint8_t(length);
    std::copy(data.begin(), data.end(), segment.begin() + 4);
    return segment;
}

// An APP1 segment of `exifData` (as exif() writes it) behind the EXIF
// signature, as a camera writes it.
inline std::vector<uint8_t> exifSegment(const std::vector<uint8_t>& exifData) {
    std::vector<uint8_t> data(6 + exifData.size(), 0);
    std::copy_n("Exif", 4, data.begin());
    std::copy(exifData.begin(), exifData.end(), data.begin() + 6);
    return jpegSegment(0xE1, data);
}

// A JPEG with `segments` put at offset `at`: by default right after its
// start marker (SOI), where a camera puts its EXIF segment.
inline std::vector<uint8_t> withSegments(const std::vector<uint8_t>& jpeg,
                                         const std::vector<std::vector<uint8_t>>& segments,
                                         size_t at = 2) {
    return withInserted(jpeg, segments, at);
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

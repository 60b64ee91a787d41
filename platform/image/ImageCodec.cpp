// Picture files and compressed pictures to and from NV12 images.
#include <glog/logging.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <type_traits>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>
#include <jerror.h>

#include "ExifOrientation.h"
#include "ImageBase.h"
#include "decode_detail.h"
#include "filebuffer.h"
#include "image_detail.h"

namespace {

using talvo_image_detail::sizeAcceptable;

// The widest picture written into an image: libyuv takes the stride of its
// BGRA rows (4 bytes a pixel) as an int.
constexpr int kMaxWriteWidth = INT_MAX / 4;

bool isJpeg(const uint8_t* p, size_t n) { return n >= 3 && p[0] == 0xFF && p[1] == 0xD8; }

bool isPng(const uint8_t* p, size_t n) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return n >= 24 && std::equal(sig, sig + 8, p);
}

// The most scans a JPEG may have. Besides the passes over its blocks, which
// the work budget below counts, every scan costs the decoder a setup of its
// own (the scan header, the entropy decoder's tables and statistics), which
// does not shrink with the picture: the longest script the format allows
// (each coefficient of each component a band of its own, sent bit by bit)
// has 2,660 scans, and a 64 x 64 picture of them costs many times what an
// ordinary 64 x 64 picture does. Encoders write about ten scans (libjpeg's
// progressive script has 10 for a colour picture, 18 for CMYK); 32 leaves
// room for longer scripts.
constexpr int kMaxJpegScans = 32;

// The work a JPEG asks of the decoder, counted scan by scan before the
// scan's data is read, in units of one coefficient of one block. A scan is a
// pass over every block of the components it codes, and in each block over
// every coefficient of its band (Ss to Se), whatever its data holds: a
// progressive scan that refines the whole band steps through all 63 AC
// coefficients of each block, and arithmetic coding lets a scan of a few
// bytes do so. A scan's work is therefore the blocks it covers times its
// band, plus kBlockWork for each block: the decoder's cost of visiting a
// block at all, which a scan of a narrow band pays as much as a wide one.
// Measured with libjpeg-turbo 2.1 on pictures of 4096 x 4096, visiting a
// block costs about 20 ns in a DC or one-coefficient arithmetic-coded scan
// and 5 ns in a Huffman-coded one, and an ordinary picture's scans cost
// about 3 ns per coefficient of their bands.
constexpr uint64_t kBlockWork = 8;
// A picture may ask for at most kWorkBudgetPercent percent of the work of
// libjpeg's own progressive script for its components and sampling (10 scans
// for a colour picture, 6 for grey, 18 for CMYK): the most that the scripts
// of the encoders in use ask for, with a margin. A sequential JPEG asks for
// 0.3 to 0.4 times that work, libjpeg's script (every libjpeg-based encoder,
// and jpegtran -progressive) exactly 1. mozjpeg (cjpeg, jpegtran, and sharp
// and Squoosh, which carry it) searches for its script picture by picture:
// the DC coefficients in one scan, the luma's apart from the chroma's, or one
// scan each; then each component's band (1 to 63) first coded from bit 0 to 3
// (luma) or 0 to 2 (chroma), whole or in two bands (1 to k, k + 1 to 63), and
// refined a bit a scan. Per block its costliest script asks for: DC 9, luma
// 8 + k + 8 + 63 - k + 3 x 71 = 292, chroma 79 + 2 x 71 = 221, where
// libjpeg's asks for DC 2 x 9, luma 221, chroma 142 (grey: 18 + 221). With
// the DC sent in two passes, as libjpeg sends it, and counted exactly for
// every size from 1 x 1 to 8192 x 8192 (interleaved scans cover the padding
// blocks of whole MCUs, so pictures of one or two MCUs ask for the most),
// the costliest of these scripts asks for at most:
//   grey 1.30                      4:1:0 1.33
//   4:4:4 1.41                     luma 3 x 1 1.38
//   4:2:2, 4:4:0 1.40              chroma 2 x 1 over luma 1 x 1 1.44
//   4:2:0, 4:1:1 1.37              chroma 2 x 2 over luma 1 x 1 1.46
// times libjpeg's (its script for other colour spaces, written for a YCbCr
// picture, at most 1.42; mozjpeg writes pictures of other colour spaces with
// a fixed script of at most 1). The multiple is 1.1 times the largest, 1.46,
// rounded up to 5 percent.
//
// What the budget bounds: the coefficients the scans step through, against
// what libjpeg's script steps through for a picture of the same size and
// sampling, and with them the passes over the blocks and the memory. Scans
// that each refine the whole band over blocks whose last coefficient is set,
// as many as the budget lets through, cost 1.4 to 1.75 times an ordinary
// progressive picture of their size and coding, in the memory every
// progressive picture of that size takes.
//
// What it does not bound: what one coefficient costs. The arithmetic decoder
// takes a binary decision for each bit of a coefficient's magnitude class
// and of its magnitude, 33 with those for the end of the block, the zero
// test and the sign for the largest magnitudes it takes (16,385 to 32,768),
// where an ordinary picture's coefficients take a few; it learns a
// magnitude that repeats, and once a scan's data ends it goes on from zero
// bits (libjpeg's encoder leaves out a scan's last zero bytes), so such
// coefficients cost the file next to nothing. A sequential arithmetic-coded
// picture whose coefficients all have those magnitudes asks for a quarter of
// its budget and costs 10 to 13 times an ordinary arithmetic-coded picture
// of its size and sampling: 4.5 to 5.8 s at 4096 x 4096 and 4:4:4 in 6.3 MB,
// 18 to 26 s at 8192 x 8192 in 705 bytes, in the memory such a picture
// takes. A Huffman-coded coefficient costs a table look-up and every bit of
// its magnitude in the file, so the file's bytes bound it. (The figures of
// bench/image are in docs/images.md.)
constexpr uint64_t kWorkBudgetPercent = 165;

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Blocks a scan of the components at `comps` (indexes into comp_info)
// covers: all the blocks of its one component, or the whole MCUs of several,
// padding blocks included.
uint64_t scanBlocks(const jpeg_decompress_struct& d, const int* comps, int n) {
    if (n == 1) {
        const jpeg_component_info& c = d.comp_info[comps[0]];
        return uint64_t(c.width_in_blocks) * c.height_in_blocks;
    }
    const uint64_t mcus =
        ceilDiv(d.image_width, uint64_t(d.max_h_samp_factor) * DCTSIZE) * d.total_iMCU_rows;
    uint64_t blocksPerMcu = 0;
    for (int i = 0; i < n; ++i)
        blocksPerMcu += uint64_t(d.comp_info[comps[i]].h_samp_factor) *
                        uint64_t(d.comp_info[comps[i]].v_samp_factor);
    return mcus * blocksPerMcu;
}

uint64_t scanWork(const jpeg_decompress_struct& d, const int* comps, int n, int ss, int se) {
    const uint64_t band = se >= ss ? uint64_t(se - ss + 1) : 0;
    return scanBlocks(d, comps, n) * (kBlockWork + band);
}

// Why the progress monitor stopped a decode.
enum class JpegRefusal { none, tooManyScans, componentAgain, tooMuchWork };

// libjpeg's error handler and progress monitor for one decode. A fatal
// error, and every warning but two, jumps back out of the running step with
// the decoder's text: a warning may mean rows made up from nothing (data that
// ends early, corrupt data, an unknown revision of the format). Two warnings
// leave the picture whole, and are counted with their first text kept:
// - stray bytes skipped before a marker, unless the marker is a restart
//   marker (RST0 to RST7): those bytes are damaged data of the interval
//   before it, whose blocks the decoder made up;
// - the end of the data where the end marker (FFD9) should be, in a JPEG of
//   one Huffman-coded sequential scan, as long as no block is then missing
//   data: the Huffman decoder reports every block it cannot finish, so once
//   all rows are out the picture is whole. After the end, any other warning
//   fails the picture as "Premature end of JPEG file".
// libjpeg calls the monitor before it reads each part of the data, and so
// once a new scan's header is read and before any of its data: there each
// scan is counted, and the decode jumps out before a scan that passes
// kMaxJpegScans, codes a component again in a sequential JPEG, or brings the
// work past the budget. Nothing in here is allocated while libjpeg runs.
struct JpegErrors {
    jpeg_error_mgr mgr;  // first: libjpeg hands the handler back by this address
    std::jmp_buf jump;
    char failure[JMSG_LENGTH_MAX];
    int warnings;
    char firstWarning[JMSG_LENGTH_MAX];
    jpeg_progress_mgr progress;
    bool endMayBeMissing;  // the JPEG is one Huffman-coded sequential scan
    bool ended;            // the data has ended before the end marker
    char endText[JMSG_LENGTH_MAX];
    int scans;                 // scans counted so far (the refused one included)
    uint64_t work;             // work of the scans let through
    uint64_t budget;           // the most work the picture may ask for
    uint64_t refusedWork;      // the work with the refused scan
    uint32_t codedComponents;  // of a sequential JPEG: bit i once component i is coded
    int repeatedComponent;
    JpegRefusal refusal;
};
static_assert(std::is_standard_layout_v<JpegErrors>);

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
    auto* errs = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (errs->ended)
        std::memcpy(errs->failure, errs->endText, sizeof errs->failure);
    else
        (*cinfo->err->format_message)(cinfo, errs->failure);
    std::longjmp(errs->jump, 1);
}

void jpegMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    auto* errs = reinterpret_cast<JpegErrors*>(cinfo->err);
    const int code = cinfo->err->msg_code;
    const int marker = cinfo->err->msg_parm.i[1];  // that stray bytes came before
    if (code == JWRN_JPEG_EOF && errs->endMayBeMissing && !errs->ended) {
        (*cinfo->err->format_message)(cinfo, errs->endText);
        errs->ended = true;
    } else if (code != JWRN_EXTRANEOUS_DATA || (marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7) ||
               errs->ended) {
        jpegFail(cinfo);
    }
    if (errs->warnings++ == 0) (*cinfo->err->format_message)(cinfo, errs->firstWarning);
}

// Whether the scan whose header libjpeg has just read may be decoded; counts
// its work when it may.
JpegRefusal admitScan(const jpeg_decompress_struct& d, JpegErrors* errs) {
    if (d.input_scan_number > kMaxJpegScans) return JpegRefusal::tooManyScans;
    int comps[MAX_COMPS_IN_SCAN];
    for (int i = 0; i < d.comps_in_scan; ++i) comps[i] = d.cur_comp_info[i]->component_index;
    if (!d.progressive_mode) {
        for (int i = 0; i < d.comps_in_scan; ++i) {
            const uint32_t bit = uint32_t(1) << comps[i];
            if (errs->codedComponents & bit) {
                errs->repeatedComponent = comps[i];
                return JpegRefusal::componentAgain;
            }
            errs->codedComponents |= bit;
        }
    }
    const uint64_t total = errs->work + scanWork(d, comps, d.comps_in_scan, d.Ss, d.Se);
    if (total > errs->budget) {
        errs->refusedWork = total;
        return JpegRefusal::tooMuchWork;
    }
    errs->work = total;
    return JpegRefusal::none;
}

void jpegProgress(j_common_ptr cinfo) {
    const auto& d = *reinterpret_cast<j_decompress_ptr>(cinfo);
    auto* errs = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (d.input_scan_number == errs->scans) return;  // a scan already admitted
    errs->scans = d.input_scan_number;
    errs->refusal = admitScan(d, errs);
    if (errs->refusal != JpegRefusal::none) std::longjmp(errs->jump, 1);
}

// Runs one libjpeg step; false when the decoder gave up on it (the reason is
// in `errs`). A failure jumps out of the step, so the step must hold nothing
// that needs destroying.
template <typename Step>
bool jpegGuarded(JpegErrors* errs, const Step& step) {
    if (setjmp(errs->jump) != 0) return false;
    step();
    return true;
}

// A decompressor that is destroyed, with all the memory libjpeg took for it,
// however the decode ends: returned, refused, or left by an exception.
struct JpegDecoder {
    jpeg_decompress_struct dec{};
    JpegDecoder() = default;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
    // Safe before jpeg_create_decompress has run, or when it failed: libjpeg
    // then holds no memory for it.
    ~JpegDecoder() { jpeg_destroy_decompress(&dec); }
};

// The same for a compressor.
struct JpegEncoder {
    jpeg_compress_struct enc{};
    JpegEncoder() = default;
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;
    ~JpegEncoder() { jpeg_destroy_compress(&enc); }
};

// The work of libjpeg's own progressive script for a picture of `d`'s
// components, colour space and sampling, the script jpeg_simple_progression
// writes for them; 0 when the encoder that writes it cannot be started.
uint64_t standardScriptWork(const jpeg_decompress_struct& d) {
    JpegErrors errs{};
    JpegEncoder encoder;
    jpeg_compress_struct& c = encoder.enc;
    c.err = jpeg_std_error(&errs.mgr);
    errs.mgr.error_exit = jpegFail;
    if (!jpegGuarded(&errs, [&] {
            jpeg_create_compress(&c);
            c.input_components = d.num_components;
            c.in_color_space = JCS_UNKNOWN;
            jpeg_set_defaults(&c);
            // The script has a form of its own for YCbCr colour pictures.
            if (d.num_components == 3 && d.jpeg_color_space == JCS_YCbCr)
                jpeg_set_colorspace(&c, JCS_YCbCr);
            jpeg_simple_progression(&c);
        }))
        return 0;
    uint64_t work = 0;
    for (int i = 0; i < c.num_scans; ++i) {
        const jpeg_scan_info& scan = c.scan_info[i];
        work += scanWork(d, scan.component_index, scan.comps_in_scan, scan.Ss, scan.Se);
    }
    return work;
}

thread_local talvo_image_detail::JpegWork lastWork;

// Keeps what a decode asked of libjpeg as the thread's last JPEG work when
// the decode ends.
struct JpegWorkRecord {
    const JpegErrors& errs;
    ~JpegWorkRecord() { lastWork = {errs.scans, errs.work, errs.budget}; }
};

// The reason a decode that libjpeg left gives for the refusal.
std::string jpegRefusalText(const jpeg_decompress_struct& d, const JpegErrors& errs) {
    const std::string scan = std::to_string(errs.scans);
    switch (errs.refusal) {
        case JpegRefusal::tooManyScans:
            return "JPEG has too many scans: refused at scan " + scan + ", the limit is " +
                   std::to_string(kMaxJpegScans);
        case JpegRefusal::componentAgain:
            return "JPEG does not decode: scan " + scan + " codes component " +
                   std::to_string(errs.repeatedComponent + 1) + " of " +
                   std::to_string(d.num_components) +
                   " again, and a sequential JPEG codes each component in one scan";
        case JpegRefusal::tooMuchWork:
            return "JPEG asks for too much decoding work: refused at scan " + scan +
                   ", which brings the work to " + std::to_string(errs.refusedWork) +
                   " units, the budget for this picture is " + std::to_string(errs.budget);
        case JpegRefusal::none:
            break;
    }
    return std::string("JPEG does not decode: ") + errs.failure;
}

// ---- A JPEG's EXIF orientation ----
//
// The orientation is read from the first APP1 segment before the first scan
// that holds EXIF: the signature "Exif", a zero byte and a fill byte, then
// the EXIF data, read with the reader the PNG decoder shares
// (ExifOrientation.h), at most kMaxExifBytes of it. Cameras and phones
// write that segment right after the start marker. OpenCV takes the first
// APP1 segment whatever it holds, so that an XMP segment before the EXIF one
// hides the orientation from it; browsers look for the EXIF signature, as
// this reader does. Segments after the first scan's header are not read
// (nor are they by OpenCV).
//
// libjpeg keeps no APP1 segment: kept, each would cost a copy of up to
// 64 KB, and a JPEG may hold any number of them. Its reader of APP1
// segments is replaced by one that skips each segment as libjpeg skips one
// it does not keep, and reads the first EXIF segment where it lies, in the
// JPEG's bytes (jpeg_mem_src hands libjpeg them all at once, and never
// suspends): nothing is copied or allocated, and no byte outside the
// segment is read.

// One decode's EXIF, found through dec.client_data.
struct JpegExif {
    bool headerRead = false;  // the first scan's header is read: no segment after it is read
    bool found = false;       // the first EXIF segment has been read
    int orientation = 0;
};

// The next byte of the JPEG, as libjpeg's own readers take it from the
// source.
bool nextJpegByte(j_decompress_ptr d, uint8_t* byte) {
    jpeg_source_mgr& src = *d->src;
    if (src.bytes_in_buffer == 0 && !src.fill_input_buffer(d)) return false;
    *byte = *src.next_input_byte++;
    --src.bytes_in_buffer;
    return true;
}

// libjpeg's reader of an APP1 segment: its marker has been read, its length
// comes next. A segment that runs past the end of the data is skipped as
// libjpeg skips it, which fails the decode.
boolean readApp1(j_decompress_ptr d) {
    jpeg_source_mgr& src = *d->src;
    auto& exif = *static_cast<JpegExif*>(d->client_data);
    uint8_t high = 0, low = 0;
    if (!nextJpegByte(d, &high) || !nextJpegByte(d, &low)) return FALSE;
    const long data = (long(high) << 8 | low) - 2;  // the length counts its own two bytes
    static const uint8_t kSignature[5] = {'E', 'x', 'i', 'f', 0};
    if (!exif.headerRead && !exif.found && data >= 6 && src.bytes_in_buffer >= size_t(data) &&
        std::equal(kSignature, kSignature + 5, src.next_input_byte)) {
        exif.found = true;
        exif.orientation =
            talvo_image_detail::exifOrientation(src.next_input_byte + 6, size_t(data) - 6);
    }
    if (data > 0) src.skip_input_data(d, data);
    return TRUE;
}

// Decodes a JPEG into a BGRA picture, turned or mirrored as its EXIF
// orientation asks; an empty Mat and a reason when it does not decode whole.
// `warning` gets the text of the warnings it passed.
cv::Mat decodeJpeg(const uint8_t* p, size_t n, std::string* why, std::string* warning) {
    JpegErrors errs{};
    const JpegWorkRecord record{errs};
    JpegDecoder decoder;
    jpeg_decompress_struct& dec = decoder.dec;
    dec.err = jpeg_std_error(&errs.mgr);
    errs.mgr.error_exit = jpegFail;
    errs.mgr.emit_message = jpegMessage;
    errs.progress.progress_monitor = jpegProgress;
    cv::Mat out;
    if (!jpegGuarded(&errs, [&] { jpeg_create_decompress(&dec); })) {
        *why = "cannot start the JPEG decoder";
        return out;
    }
    dec.progress = &errs.progress;
    JpegExif exif;
    dec.client_data = &exif;
    if (!jpegGuarded(&errs, [&] {
            jpeg_set_marker_processor(&dec, JPEG_APP0 + 1, readApp1);
            jpeg_mem_src(&dec, p, static_cast<unsigned long>(n));
            jpeg_read_header(&dec, TRUE);
            exif.headerRead = true;
            dec.out_color_space = JCS_EXT_BGRA;
            jpeg_calc_output_dimensions(&dec);
        })) {
        *why = std::string("bad JPEG header: ") + errs.failure;
        return out;
    }
    if (!sizeAcceptable(dec.image_width, dec.image_height, why)) return out;
    const uint64_t standardWork = standardScriptWork(dec);
    if (standardWork == 0) {
        *why = "cannot start the JPEG decoder";
        return out;
    }
    errs.budget = standardWork * kWorkBudgetPercent / 100;
    // The first scan is read with the header: a sequential JPEG whose first
    // scan holds every component has no other.
    errs.endMayBeMissing =
        !dec.progressive_mode && !dec.arith_code && dec.comps_in_scan == dec.num_components;
    out.create(static_cast<int>(dec.output_height), static_cast<int>(dec.output_width), CV_8UC4);
    std::vector<JSAMPROW> rows(dec.output_height);
    for (size_t r = 0; r < rows.size(); ++r) rows[r] = out.ptr(static_cast<int>(r));
    if (!jpegGuarded(&errs, [&] {
            jpeg_start_decompress(&dec);
            while (dec.output_scanline < dec.output_height)
                jpeg_read_scanlines(&dec, rows.data() + dec.output_scanline,
                                    dec.output_height - dec.output_scanline);
            jpeg_finish_decompress(&dec);
        })) {
        *why = jpegRefusalText(dec, errs);
        out.release();
    } else if (errs.warnings > 0) {
        *warning = std::string("JPEG decoded with a warning: ") + errs.firstWarning;
        if (errs.warnings > 1)
            *warning += " (and " + std::to_string(errs.warnings - 1) + " more warnings)";
    }
    // Only a picture decoded whole is turned, once libjpeg has given back its
    // coefficients and buffers (jpeg_finish_decompress).
    if (!out.empty()) talvo_image_detail::applyOrientation(exif.orientation, &out);
    return out;
}

// Scales a BGRA picture to w x h.
cv::Mat scaled(const cv::Mat& pic, int w, int h) {
    if (pic.cols == w && pic.rows == h) return pic;
    cv::Mat out;
    const bool shrink = w < pic.cols && h < pic.rows;
    cv::resize(pic, out, cv::Size(w, h), 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

// Why a decode threw, for the ERROR line that refuses the picture: a failed
// allocation (a large picture on a small device), or an OpenCV failure.
std::string exceptionText(const std::exception& e) {
    if (const auto* cvFailure = dynamic_cast<const cv::Exception*>(&e)) {
        if (cvFailure->code == cv::Error::StsNoMem)
            return "not enough memory for the picture: " + cvFailure->err;
        return "the picture does not decode: " + cvFailure->err;
    }
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr)
        return "not enough memory for the picture";
    return std::string("the picture does not decode: ") + e.what();
}

// Writes a BGRA picture (even size) into an image at the even offset (x, y).
void writeNv12(ImageYuv420sp& img, const cv::Mat& pic, int x, int y) {
    const int s = img.stride();
    unsigned char* luma = img.virtualAddress();
    unsigned char* chroma = luma + static_cast<size_t>(img.height()) * s;
    libyuv::ARGBToNV12(pic.data, static_cast<int>(pic.step), luma + static_cast<size_t>(y) * s + x,
                       s, chroma + static_cast<size_t>(y / 2) * s + x, s, pic.cols, pic.rows);
}

}  // namespace

// A PNG header gives each side in 32 bits, so their product may not fit in
// 64 bits: the sides are compared by division.
bool talvo_image_detail::sizeAcceptable(int64_t w, int64_t h, std::string* why) {
    if (w <= 0 || h <= 0 || w > kMaxPixels / h) {
        *why = "picture size " + std::to_string(w) + "x" + std::to_string(h) + " not supported";
        return false;
    }
    return true;
}

cv::Mat talvo_image_detail::decodeBgra(const uint8_t* p, size_t n, std::string* why,
                                       std::string* warning) {
    if (isJpeg(p, n)) return decodeJpeg(p, n, why, warning);
    if (isPng(p, n)) return decodePng(p, n, why, warning);
    *why = "not a JPEG or PNG picture";
    return cv::Mat();
}

// A square picture is transposed in place; any other needs a second buffer
// of its size while it is transposed. The flips are done in place.
void talvo_image_detail::applyOrientation(int orientation, cv::Mat* pic) {
    if (orientation >= 5 && orientation <= 8) cv::transpose(*pic, *pic);
    switch (orientation) {
        case 2:
        case 6:
            cv::flip(*pic, *pic, 1);
            break;
        case 3:
        case 7:
            cv::flip(*pic, *pic, -1);
            break;
        case 4:
        case 8:
            cv::flip(*pic, *pic, 0);
            break;
        default:
            break;
    }
}

talvo_image_detail::JpegWork talvo_image_detail::lastJpegWork() { return lastWork; }

bool ImageYuv420sp::decodeFrom(const std::vector<uint8_t>& bytes, int reserved) {
    CHECK(reserved == 0) << "decodeFrom: the reserved argument must be 0";
    try {
        std::string why, warning;
        cv::Mat pic = talvo_image_detail::decodeBgra(bytes.data(), bytes.size(), &why, &warning);
        if (pic.empty()) {
            LOG(ERROR) << "decodeFrom: " << why << " (" << bytes.size() << " bytes)";
            return false;
        }
        if (!warning.empty())
            LOG(WARNING) << "decodeFrom: " << warning << " (" << bytes.size() << " bytes)";
        // NV12 chroma covers pixel pairs: an odd last row or column is left as it was.
        const int w = width() & ~1, h = height() & ~1;
        if (w <= 0 || h <= 0) {
            LOG(ERROR) << "decodeFrom: the image is empty";
            return false;
        }
        if (w > kMaxWriteWidth) {
            LOG(ERROR) << "decodeFrom: the image is too wide to decode into (" << w << " pixels)";
            return false;
        }
        writeNv12(*this, scaled(pic, w, h), 0, 0);
        return true;
    } catch (const std::exception& e) {
        LOG(ERROR) << "decodeFrom: " << exceptionText(e) << " (" << bytes.size() << " bytes)";
        return false;
    }
}

bool ImageYuv420sp::loadFile(const std::string& path, int reserved) {
    CHECK(reserved == 0) << "loadFile: the reserved argument must be 0";
    try {
        auto content = filebuffer::read(path);
        if (content->empty()) {
            LOG(ERROR) << "loadFile: cannot read a picture from " << path;
            return false;
        }
        std::string why, warning;
        cv::Mat pic =
            talvo_image_detail::decodeBgra(content->data(), content->size(), &why, &warning);
        if (pic.empty()) {
            LOG(ERROR) << "loadFile: " << path << ": " << why;
            return false;
        }
        if (!warning.empty()) LOG(WARNING) << "loadFile: " << path << ": " << warning;
        const int W = width() & ~1, H = height() & ~1;
        if (W <= 0 || H <= 0) {
            LOG(ERROR) << "loadFile: the image is empty";
            return false;
        }
        // Fit the picture with its aspect ratio kept, centred, the rest black.
        const double scale = std::min(double(W) / pic.cols, double(H) / pic.rows);
        const int w = std::clamp(static_cast<int>(std::lround(pic.cols * scale)) & ~1, 2, W);
        const int h = std::clamp(static_cast<int>(std::lround(pic.rows * scale)) & ~1, 2, H);
        const int x = ((W - w) / 2) & ~1, y = ((H - h) / 2) & ~1;
        if (w > kMaxWriteWidth) {
            LOG(ERROR) << "loadFile: the picture is too wide to load (" << w << " pixels)";
            return false;
        }
        // Scaled before the image is touched: a scaling that fails leaves it as it was.
        const cv::Mat fitted = scaled(pic, w, h);
        fillValue(0, 0, 0);
        writeNv12(*this, fitted, x, y);
        return true;
    } catch (const std::exception& e) {
        LOG(ERROR) << "loadFile: " << path << ": " << exceptionText(e);
        return false;
    }
}

bool ImageYuv420sp::saveJpeg(const std::string& path) const {
    // NV12 chroma covers pixel pairs: an odd last row or column is not written.
    const int w = width() & ~1, h = height() & ~1, s = stride();
    if (w <= 0 || h <= 0) {
        LOG(ERROR) << "saveJpeg: the image is empty, nothing written to " << path;
        return false;
    }
    cv::Mat bgr(h, w, CV_8UC3);
    const unsigned char* luma = virtualAddress();
    libyuv::NV12ToRGB24(luma, s, luma + static_cast<size_t>(height()) * s, s, bgr.data,
                        static_cast<int>(bgr.step), w, h);
    tjhandle tj = tjInitCompress();
    if (tj == nullptr) {
        LOG(ERROR) << "saveJpeg: cannot start the JPEG encoder";
        return false;
    }
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    bool ok = tjCompress2(tj, bgr.data, w, static_cast<int>(bgr.step), h, TJPF_BGR, &jpeg,
                          &jpegSize, TJSAMP_420, 90, 0) == 0;
    if (!ok) {
        LOG(ERROR) << "saveJpeg: encoding failed: " << tjGetErrorStr2(tj);
    } else {
        // A file already at `path` stays as it was unless the whole JPEG is
        // written.
        std::string why;
        if (!filebuffer::replace_file(path, jpeg, jpegSize, &why)) {
            LOG(ERROR) << "saveJpeg: cannot write " << path << ": " << why;
            ok = false;
        }
    }
    tjFree(jpeg);
    tjDestroy(tj);
    return ok;
}

// Per-frame image work of the frame servers and the FFD runner: the 2-D copy
// into the network input, whole-image resizes, the integral image, and the
// decoding of compressed frames, crafted ones beside the largest ordinary one.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "../../tests/platform_image/crafted_pictures.h"
#include "ImageBase.h"
#include "image_detail.h"

namespace {

void BM_RoiCopyIntoNetworkInput(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = w * 9 / 16;
    auto frame = produce_mmz_ImageYuv420sp(w, h, MmzBlob());
    auto input = produce_mmz_ImageYuv420sp(w, w, MmzBlob());
    std::memset(frame->virtualAddress(), 90, static_cast<size_t>(w) * h * 3 / 2);
    const uint64_t src = frame->physicalAddress(), dst = input->physicalAddress();
    const auto s = static_cast<uint16_t>(w), fh = static_cast<uint16_t>(h);
    for (auto _ : state) {
        misys_2d_yuv420sp_roi_copy(src, src + static_cast<uint64_t>(w) * h, s, s, s, fh, 0, 0, s,
                                   fh, dst, dst + static_cast<uint64_t>(w) * w, s, s, s, s, 0, 0, s,
                                   fh);
        benchmark::DoNotOptimize(input->virtualAddress()[0]);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 3 / 2);
}
BENCHMARK(BM_RoiCopyIntoNetworkInput)->Arg(320)->Arg(640);

void BM_Resize(benchmark::State& state) {
    const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
    const int dw = static_cast<int>(state.range(2)), dh = static_cast<int>(state.range(3));
    auto src = produce_mmz_ImageYuv420sp(sw, sh, MmzBlob());
    auto dst = produce_mmz_ImageYuv420sp(dw, dh, MmzBlob());
    src->fillValue(200, 120, 40);
    std::shared_ptr<ImageBase> base = src;
    for (auto _ : state) {
        dst->resizeFrom(base, 0, 0);
        benchmark::DoNotOptimize(dst->virtualAddress()[0]);
    }
}
BENCHMARK(BM_Resize)
    ->Args({1920, 1080, 320, 180})
    ->Args({1920, 1080, 640, 360})
    ->Args({640, 360, 640, 360});

void BM_IntegralImage(benchmark::State& state) {
    auto img = produce_mmz_ImageYuv420sp(640, 360, MmzBlob());
    img->fillValue(128, 128, 128);
    for (auto _ : state) benchmark::DoNotOptimize(img->integ_sum());
}
BENCHMARK(BM_IntegralImage);

// ---- Compressed frames: what one picture costs decodeFrom ----
//
// Each picture is decoded into a 1920 x 1080 image, as a frame server does
// with a type-2 frame of that size. BM_DecodeOrdinary is the reference: the
// largest ordinary frame, 8192 x 8192, as a baseline JPEG of about 6 MB of
// photo-like detail. Beside it, ordinary pictures of other kinds (the same
// photo as progressive, arithmetic-coded and arithmetic-coded progressive
// JPEGs at 4:4:4, the last with libjpeg's script and with mozjpeg's
// costliest; PNGs of 64 x 64 and of 8192 x 8192), and pictures built
// to cost as much as a picture of their kind can, within a frame of about
// 6 MB:
// - longest_scan_script: a progressive JPEG with the longest scan script the
//   format allows, 8192 x 8192, 4:4:4 and arithmetic-coded (2,660 scans);
//   at_scan_limit: its first 32 scans, as many as the decoder takes;
// - component_again, component_again_flat: sequential arithmetic-coded JPEGs
//   (8192 x 8192, 4:4:4, one scan per component) whose first component's
//   scan is coded again, up to 29 more times (32 scans) as fits in a frame:
//   one whose blocks each have their last coefficient set, and one of a flat
//   picture (a file of 1 KB);
// - whole_band_flat: a progressive arithmetic-coded JPEG (8192 x 8192,
//   4:4:4) of 32 scans each refining the whole band 1 to 63, of a flat
//   picture (a file of 1 KB); whole_band_full: the same legal script over
//   coefficients of an 8-bit picture's full range, every bit set, in the
//   first 20 coefficients of two components;
// - at_work_budget: the same script, as many of its scans as the work
//   budget lets through, over blocks whose last coefficient is set in two
//   components (the costliest coefficients per unit of work of a script
//   that refines the whole band; the largest magnitudes below cost more);
//   it decodes;
// - exif_entries_png: a 64 x 64 PNG whose eXIf chunk, as large as the
//   decoder reads one (64 KB), lists 4,000 entries that all point at one
//   text of the rest of it;
// - exif_segments_jpeg: a 64 x 64 JPEG behind as many EXIF segments as fit
//   in a frame, each as large as a segment may be (64 KB) and listing 5,000
//   entries that all point at one text, then an orientation (the first
//   segment's is read);
// - trailing_zeros_png_64, trailing_zeros_png_8192: PNGs whose compressed
//   data goes on past the last row with as many zeros as fit in 6 MB
//   (about 6 GB inflated);
// - duplicate_exif_png, duplicate_trns_png, text_chunks_png: a 64 x 64 PNG
//   behind as many eXIf chunks, tRNS chunks, or compressed text chunks of
//   almost 8 MB of text each (zTXt and iTXt by turns), as fit in 6 MB.
// Counters: decoded (1 when the picture decoded, 0 when it was refused), ms
// (mean time of one decode), peak_MB (how far the process's peak memory grew
// in one decode), input_KB, scans (of a JPEG: the scans the decoder read, a
// refused one included); for all but the reference, time_ratio and
// memory_ratio: its time and peak over the reference's; for the crafted
// ones, kind_time_ratio and kind_memory_ratio: over those of the ordinary
// picture of its size and kind. Each decode is paired with one of each
// picture it is measured against, so the ratios hold while the machine's
// speed drifts.

constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kLargest = 8192;
constexpr size_t kFrameBytes = 6'000'000;

// A photo-like 8192 x 8192 picture: smooth shapes with a fine grain over
// them.
cv::Mat photo() {
    cv::Mat coarse(48, 48, CV_8UC3);
    cv::RNG rng(21);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat pic;
    cv::resize(coarse, pic, cv::Size(kLargest, kLargest), 0, 0, cv::INTER_CUBIC);
    cv::Mat grain(520, 520, CV_16SC3);
    rng.fill(grain, cv::RNG::UNIFORM, -5, 6);
    cv::Mat tiled;
    cv::repeat(grain, kLargest / 520 + 1, kLargest / 520 + 1, tiled);
    cv::add(pic, tiled(cv::Rect(0, 0, kLargest, kLargest)), pic, cv::noArray(), CV_8UC3);
    return pic;
}

// A picture of flat shapes, as diagrams and screenshots are, which a PNG
// holds in little room.
cv::Mat diagram(int side) {
    cv::Mat pic(side, side, CV_8UC3, cv::Scalar(245, 245, 240));
    cv::RNG rng(7);
    for (int i = 0; i < 400; ++i) {
        const cv::Point a(rng.uniform(0, side), rng.uniform(0, side));
        const cv::Point b(rng.uniform(0, side), rng.uniform(0, side));
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        if (i % 2 == 0)
            cv::rectangle(pic, a, b, colour, cv::FILLED);
        else
            cv::line(pic, a, b, colour, 1 + i % 9);
    }
    return pic;
}

// The ordinary pictures: the reference, a baseline JPEG (4:2:0); the same
// photo as a progressive JPEG with libjpeg's script and as arithmetic-coded
// baseline and progressive JPEGs (4:4:4), the last also with the costliest
// script of mozjpeg's scan search; PNGs of 64 x 64 and 8192 x 8192.
struct Ordinary {
    std::vector<uint8_t> baseline, progressive, arithmetic, arithmeticProgressive, mozjpegCostliest,
        png64, png8192;
    cv::Mat diagram8192;
};

const Ordinary& ordinary() {
    static const Ordinary pictures = [] {
        const cv::Mat pic = photo();
        crafted::JpegSettings s;
        s.quality = 85;
        Ordinary o;
        o.baseline = crafted::jpeg(pic, s);
        s.quality = 80;
        s.progressive = s.fullChroma = true;
        o.progressive = crafted::jpeg(pic, s);
        s.arithmetic = true;
        o.arithmeticProgressive = crafted::jpeg(pic, s);
        s.script = crafted::costliestMozjpegScript(3, crafted::DcScans::interleaved);
        o.mozjpegCostliest = crafted::jpeg(pic, s);
        s.script.clear();
        s.progressive = false;
        o.arithmetic = crafted::jpeg(pic, s);
        cv::Mat small;
        cv::resize(pic, small, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
        cv::imencode(".png", small, o.png64);
        o.diagram8192 = diagram(kLargest);
        cv::imencode(".png", o.diagram8192, o.png8192);
        return o;
    }();
    return pictures;
}

// Offset of the marker segment at or after `at` with `marker`.
size_t segmentAt(const std::vector<uint8_t>& jpeg, size_t at, uint8_t marker) {
    while (jpeg[at + 1] != marker) at += 2 + ((size_t(jpeg[at + 2]) << 8) | jpeg[at + 3]);
    return at;
}

// The first `scans` scans of the longest scan script at side x side, 4:4:4,
// arithmetic-coded, of a flat mid-grey picture. All its coefficients are
// zero, so the data of a scan depends only on its kind (DC or AC, first or
// refining) and its component, never on its band or bit: libjpeg's encoder
// writes one scan of each kind, and the file is put together from those
// (the encoder itself stops at bit 10 for 8-bit pictures, and would take
// about a minute for 2,660 scans of this size).
std::vector<uint8_t> longestScriptJpeg(int side, size_t scans) {
    // Bits 1 and 0: the DC scans, then each band's two scans.
    const auto twoBits = crafted::longestScript(3, 1);
    std::vector<jpeg_scan_info> kinds(twoBits.begin(), twoBits.begin() + 2);
    for (size_t c = 0; c < 3; ++c) {
        kinds.push_back(twoBits[2 + c * 63 * 2]);      // AC first, band 1
        kinds.push_back(twoBits[2 + c * 63 * 2 + 1]);  // AC refining, band 1
    }
    crafted::JpegSettings s;
    s.progressive = s.arithmetic = s.fullChroma = true;
    s.script = kinds;
    const std::vector<uint8_t> model =
        crafted::jpeg(cv::Mat(side, side, CV_8UC3, cv::Scalar::all(128)), s);
    // Each kind's scan with the tables written before it: from the end of
    // the frame header, or of the scan before, to the next marker.
    const size_t frame = segmentAt(model, 2, 0xCA);
    size_t at = frame + 2 + ((size_t(model[frame + 2]) << 8) | model[frame + 3]);
    std::vector<uint8_t> out(model.begin(), model.begin() + static_cast<long>(at));
    std::vector<std::vector<uint8_t>> unit;
    for (size_t k = 0; k < kinds.size(); ++k) {
        size_t end = segmentAt(model, at, 0xDA);
        end += 2 + ((size_t(model[end + 2]) << 8) | model[end + 3]);
        while (!(model[end] == 0xFF && model[end + 1] != 0)) ++end;
        unit.emplace_back(model.begin() + static_cast<long>(at),
                          model.begin() + static_cast<long>(end));
        at = end;
    }
    const auto script = crafted::longestScript(3, 13);
    for (size_t i = 0; i < scans && i < script.size(); ++i) {
        const jpeg_scan_info& scan = script[i];
        const size_t kind = scan.Ss == 0 ? 0 : 2 + 2 * size_t(scan.component_index[0]);
        std::vector<uint8_t> u = unit[kind + (scan.Ah != 0 ? 1 : 0)];
        const size_t sos = segmentAt(u, 0, 0xDA);
        const size_t fields = sos + 2 + ((size_t(u[sos + 2]) << 8) | u[sos + 3]) - 3;
        u[fields] = static_cast<uint8_t>(scan.Ss);
        u[fields + 1] = static_cast<uint8_t>(scan.Se);
        u[fields + 2] = static_cast<uint8_t>(scan.Ah << 4 | scan.Al);
        out.insert(out.end(), u.begin(), u.end());
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// libjpeg's decompressor over a JPEG in memory, its header read, counting
// the warnings libjpeg gives instead of printing them; with no limit on
// scans.
struct PlainDecompress {
    jpeg_decompress_struct d{};
    struct Errors {
        jpeg_error_mgr mgr;
        int warnings;
    } errs{};

    explicit PlainDecompress(const std::vector<uint8_t>& jpeg) {
        d.err = jpeg_std_error(&errs.mgr);
        errs.mgr.emit_message = [](j_common_ptr c, int level) {
            if (level < 0) ++reinterpret_cast<Errors*>(c->err)->warnings;
        };
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&d, TRUE);
    }
    ~PlainDecompress() { jpeg_destroy_decompress(&d); }
    PlainDecompress(const PlainDecompress&) = delete;
    PlainDecompress& operator=(const PlainDecompress&) = delete;
};

// Warnings libjpeg gives for a whole decode, with no limit on scans; the
// number of scans it read goes to `scans`.
int plainDecodeWarnings(const std::vector<uint8_t>& jpeg, int* scans) {
    PlainDecompress plain(jpeg);
    jpeg_decompress_struct& d = plain.d;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> row(size_t(d.output_width) * d.output_components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    *scans = d.input_scan_number;
    return plain.errs.warnings;
}

// A JPEG of 8192 x 8192 at 4:4:4, arithmetic-coded, written from
// coefficients with `script`.
std::vector<uint8_t> largestCoefficientJpeg(void (*fill)(int, int, int, JCOEF*),
                                            const std::vector<jpeg_scan_info>& script) {
    crafted::CoefficientJpeg s;
    s.width = s.height = kLargest;
    s.arithmetic = true;
    s.script = script;
    s.fill = fill;
    return crafted::jpeg(s);
}

// The last coefficient of each block set, in the first two components: the
// decoder steps through all 63 coefficients of every block of a scan to reach
// it (a decision of the arithmetic decoder at each step), for one bit of the
// file per block the first time and next to none in each refining scan.
void lastCoefficientBlock(int c, int bx, int by, JCOEF* block) {
    block[0] = 64;
    if (c < 2) block[crafted::kZigzag[63]] = static_cast<JCOEF>((bx + by) % 2 ? 1023 : -1023);
}

void flatBlock(int, int, int, JCOEF* block) { block[0] = 64; }

// The first 20 AC coefficients of the first two components at an 8-bit
// picture's full range (1023, every bit set, alternately signed); the rest
// zero. Every nonzero coefficient costs its sign's bit of the file once;
// refining it costs the decoder a step per scan and the file next to nothing.
void fullRangeBlock(int c, int bx, int by, JCOEF* block) {
    block[0] = 64;
    if (c < 2)
        for (int k = 1; k <= 20; ++k)
            block[crafted::kZigzag[k]] = static_cast<JCOEF>((bx + by + k) % 2 ? 1023 : -1023);
}

// The sequential JPEG of one scan per component with its first scan coded
// again, up to 29 more times (32 scans), as often as fits in a frame.
std::vector<uint8_t> componentAgainJpeg(void (*fill)(int, int, int, JCOEF*)) {
    const std::vector<uint8_t> jpeg = largestCoefficientJpeg(
        fill, {crafted::scan({0}, 0, 63, 0, 0), crafted::scan({1}, 0, 63, 0, 0),
               crafted::scan({2}, 0, 63, 0, 0)});
    const auto first = crafted::scanSpans(jpeg)[0];
    const size_t fits = (kFrameBytes - jpeg.size()) / (first.second - first.first);
    return crafted::withScanRepeated(jpeg, 0, int(std::min<size_t>(29, fits)));
}

// The whole-band script over `fill`'s coefficients: all 32 scans, or as
// many as the work budget lets through (one fewer than the scan it refuses).
std::vector<uint8_t> wholeBandJpeg(void (*fill)(int, int, int, JCOEF*), bool withinBudget) {
    std::vector<jpeg_scan_info> script = crafted::wholeBandScript(1, 9);
    if (withinBudget) {
        auto img = produce_mmz_ImageYuv420sp(64, 64, MmzBlob());
        img->decodeFrom(largestCoefficientJpeg(fill, script), 0);
        script.resize(size_t(talvo_image_detail::lastJpegWork().scans - 1));
    }
    return largestCoefficientJpeg(fill, script);
}

// A PNG of `pic` whose compressed data goes on past the last row with as many
// zeros as keep the file within a frame.
std::vector<uint8_t> trailingZerosPng(const cv::Mat& pic) {
    crafted::PngSettings s;
    s.width = pic.cols;
    s.height = pic.rows;
    s.sample = [&pic](int x, int y, int c) { return int(pic.at<cv::Vec3b>(y, x)[2 - c]); };
    const size_t plain = crafted::png(s).size();
    // Deflate writes about 1,030 zeros a byte.
    s.trailingZeros = (kFrameBytes - plain) * 1000;
    return crafted::png(s);
}

// A 64 x 64 PNG whose eXIf chunk lists 4,000 text entries pointing at one
// text of the rest of the most EXIF data the decoder reads (65,527 bytes, a
// JPEG's EXIF segment), then its orientation. (A larger eXIf chunk is left
// out unread.)
std::vector<uint8_t> exifEntriesPng() {
    const uint32_t entries = 4'000;
    const uint32_t textAt = crafted::exifTailAt(entries + 1);
    const uint32_t textSize = 65'527 - textAt;
    std::vector<crafted::ExifEntry> list(entries, {0x010E, 2, textSize, textAt});
    list.push_back({0x0112, 3, 1, 1});
    const auto data = crafted::exif("II", list, std::vector<uint8_t>(textSize, 'a'));
    return crafted::withChunks(ordinary().png64, {crafted::pngChunk("eXIf", data)});
}

// A 64 x 64 PNG behind as many copies of `chunk` as fit in a frame.
std::vector<uint8_t> behindChunks(const std::vector<uint8_t>& chunk) {
    const std::vector<uint8_t>& png = ordinary().png64;
    return crafted::withChunks(
        png, std::vector<std::vector<uint8_t>>((kFrameBytes - png.size()) / chunk.size(), chunk));
}

std::vector<uint8_t> textChunksPng() {
    std::vector<uint8_t> png;
    cv::imencode(".png", cv::Mat(64, 64, CV_8UC3, cv::Scalar(40, 90, 200)), png);
    const std::vector<uint8_t> deflated =
        crafted::zlibDeflated(std::vector<uint8_t>(7'999'000, 'a'));
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t size = png.size(); size + deflated.size() + 64 < kFrameBytes;) {
        const bool itxt = chunks.size() % 2 == 1;
        chunks.push_back(crafted::pngChunk(itxt ? "iTXt" : "zTXt",
                                           crafted::compressedText("Comment", deflated, itxt)));
        size += chunks.back().size();
    }
    return crafted::withChunks(png, chunks);
}

// How far one decode raises the process's peak memory, in MB.
double peakGrowthMb(ImageYuv420sp& img, const std::vector<uint8_t>& bytes) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = crafted::statusKb("VmHWM");
    img.decodeFrom(bytes, 0);
    return double(crafted::statusKb("VmHWM") - before) / 1024;
}

// Milliseconds of one decode; `decoded` gets whether it decoded.
double decodeMs(ImageYuv420sp& img, const std::vector<uint8_t>& bytes, bool* decoded) {
    const auto start = std::chrono::steady_clock::now();
    *decoded = img.decodeFrom(bytes, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_DecodeOrdinary(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = ordinary().baseline;
    auto img = produce_mmz_ImageYuv420sp(kFrameW, kFrameH, MmzBlob());
    const double peakMb = peakGrowthMb(*img, bytes);
    bool decoded = false;
    double ms = 0;
    for (auto _ : state) ms += decodeMs(*img, bytes, &decoded);
    state.counters["decoded"] = decoded ? 1 : 0;
    state.counters["ms"] = ms / double(state.iterations());
    state.counters["peak_MB"] = peakMb;
    state.counters["input_KB"] = double(bytes.size()) / 1024;
}
BENCHMARK(BM_DecodeOrdinary)->Unit(benchmark::kMillisecond)->Iterations(5);

// A picture measured against the reference and, when given, against the
// ordinary picture of its size and kind. Each of its decodes is paired with
// one of each of those, outside the benchmark's time.
void decodeCompared(benchmark::State& state, const std::vector<uint8_t>& bytes,
                    const std::vector<uint8_t>* sameKind = nullptr) {
    const std::vector<uint8_t>& reference = ordinary().baseline;
    auto img = produce_mmz_ImageYuv420sp(kFrameW, kFrameH, MmzBlob());
    const double peakMb = peakGrowthMb(*img, bytes);
    const double referencePeakMb = peakGrowthMb(*img, reference);
    const double kindPeakMb = sameKind != nullptr ? peakGrowthMb(*img, *sameKind) : 0;
    bool decoded = false, otherDecoded = false;
    double ms = 0, referenceMs = 0, kindMs = 0;
    int scans = 0;
    for (auto _ : state) {
        ms += decodeMs(*img, bytes, &decoded);
        state.PauseTiming();
        scans = talvo_image_detail::lastJpegWork().scans;
        referenceMs += decodeMs(*img, reference, &otherDecoded);
        if (sameKind != nullptr) kindMs += decodeMs(*img, *sameKind, &otherDecoded);
        state.ResumeTiming();
    }
    state.counters["decoded"] = decoded ? 1 : 0;
    state.counters["ms"] = ms / double(state.iterations());
    state.counters["peak_MB"] = peakMb;
    state.counters["input_KB"] = double(bytes.size()) / 1024;
    // The scans the decoder read of a JPEG, a refused one included.
    if (bytes[0] == 0xFF) state.counters["scans"] = scans;
    state.counters["time_ratio"] = ms / referenceMs;
    state.counters["memory_ratio"] = peakMb / referencePeakMb;
    if (sameKind != nullptr) {
        state.counters["kind_time_ratio"] = ms / kindMs;
        // A small picture may not raise the peak at all: no ratio then.
        if (kindPeakMb > 0) state.counters["kind_memory_ratio"] = peakMb / kindPeakMb;
    }
}

#define DECODE_BENCHMARK(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(5)

// Ordinary pictures of other kinds. Any progressive picture of the largest
// size at 4:4:4 costs more than the reference, whatever its scans: libjpeg
// keeps all its coefficients (384 MB) and the decoded rows have twice the
// chroma; arithmetic coding costs more than Huffman coding.
void BM_DecodeOrdinary_progressive_444(benchmark::State& state) {
    decodeCompared(state, ordinary().progressive);
}
DECODE_BENCHMARK(BM_DecodeOrdinary_progressive_444);

void BM_DecodeOrdinary_arithmetic_444(benchmark::State& state) {
    decodeCompared(state, ordinary().arithmetic);
}
DECODE_BENCHMARK(BM_DecodeOrdinary_arithmetic_444);

void BM_DecodeOrdinary_arithmetic_progressive_444(benchmark::State& state) {
    decodeCompared(state, ordinary().arithmeticProgressive);
}
DECODE_BENCHMARK(BM_DecodeOrdinary_arithmetic_progressive_444);

// Measured against the same photo with libjpeg's script.
void BM_DecodeOrdinary_mozjpeg_costliest_444(benchmark::State& state) {
    decodeCompared(state, ordinary().mozjpegCostliest, &ordinary().arithmeticProgressive);
}
DECODE_BENCHMARK(BM_DecodeOrdinary_mozjpeg_costliest_444);

void BM_DecodeOrdinary_png_64(benchmark::State& state) { decodeCompared(state, ordinary().png64); }
DECODE_BENCHMARK(BM_DecodeOrdinary_png_64);

void BM_DecodeOrdinary_png_8192(benchmark::State& state) {
    decodeCompared(state, ordinary().png8192);
}
DECODE_BENCHMARK(BM_DecodeOrdinary_png_8192);

void BM_DecodeCrafted_longest_scan_script(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = [] {
        // The file is put together, not encoded: libjpeg reads a small one
        // made the same way to its end first.
        int scans = 0;
        const auto small = longestScriptJpeg(64, 2660);
        if (plainDecodeWarnings(small, &scans) != 0 || scans != 2660) {
            std::fprintf(stderr, "the assembled scan script does not decode cleanly\n");
            std::exit(1);
        }
        return longestScriptJpeg(kLargest, 2660);
    }();
    decodeCompared(state, bytes, &ordinary().arithmeticProgressive);
}
DECODE_BENCHMARK(BM_DecodeCrafted_longest_scan_script);

void BM_DecodeCrafted_at_scan_limit(benchmark::State& state) {
    // The decoder's limit (kMaxJpegScans in platform/image/ImageCodec.cpp).
    static const std::vector<uint8_t> bytes = longestScriptJpeg(kLargest, 32);
    decodeCompared(state, bytes, &ordinary().arithmeticProgressive);
}
DECODE_BENCHMARK(BM_DecodeCrafted_at_scan_limit);

void BM_DecodeCrafted_component_again(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = componentAgainJpeg(lastCoefficientBlock);
    decodeCompared(state, bytes, &ordinary().arithmetic);
}
DECODE_BENCHMARK(BM_DecodeCrafted_component_again);

void BM_DecodeCrafted_component_again_flat(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = componentAgainJpeg(flatBlock);
    decodeCompared(state, bytes, &ordinary().arithmetic);
}
DECODE_BENCHMARK(BM_DecodeCrafted_component_again_flat);

void BM_DecodeCrafted_whole_band_flat(benchmark::State& state) {
    static const std::vector<uint8_t> bytes =
        largestCoefficientJpeg(flatBlock, crafted::wholeBandScript(0, 10));
    decodeCompared(state, bytes, &ordinary().arithmeticProgressive);
}
DECODE_BENCHMARK(BM_DecodeCrafted_whole_band_flat);

void BM_DecodeCrafted_whole_band_full(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = wholeBandJpeg(fullRangeBlock, false);
    decodeCompared(state, bytes, &ordinary().arithmeticProgressive);
}
DECODE_BENCHMARK(BM_DecodeCrafted_whole_band_full);

void BM_DecodeCrafted_at_work_budget(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = wholeBandJpeg(lastCoefficientBlock, true);
    decodeCompared(state, bytes, &ordinary().arithmeticProgressive);
}
DECODE_BENCHMARK(BM_DecodeCrafted_at_work_budget);

// ---- Arithmetic-coded pictures of the largest coefficients ----
//
// The work budget counts the coefficients the scans step through; what one
// coefficient costs depends on its coding. The arithmetic decoder takes a
// binary decision for each bit of a coefficient's magnitude class and each
// bit of its magnitude: with those for the end of the block, the zero test
// and the sign, 33 for a magnitude of 16,385 to 32,768, the largest it takes
// (its magnitude class stops at 15 bits), where an ordinary picture's
// coefficients take a few. Its adaptive estimates learn a
// magnitude that repeats, so that such a coefficient costs the file about
// the one bit of its sign (coded at a fixed probability of one half); and
// once a scan's data ends, the decoder goes on from zero bits, as the format
// has it (libjpeg's encoder leaves out the zero bytes a scan ends with), so
// that a few hundred bytes that have trained the estimates decode every
// block after them to the largest magnitudes. A Huffman-coded coefficient
// costs the decoder one table look-up and the file its magnitude's bits (at
// most 10 for an AC coefficient of an 8-bit picture): Huffman decoding is
// bounded by the file's bytes.
// - largest_magnitudes_4096: a sequential arithmetic-coded JPEG of
//   4096 x 4096 at 4:4:4 whose 64 coefficients in every block are all of the
//   largest magnitude class, alternately signed; it decodes, asking for a
//   quarter of its budget;
// - largest_magnitudes_huffman_4096: the same picture Huffman-coded, with
//   the largest magnitude a Huffman code of an 8-bit picture carries, 1,023
//   (188 MB: 30 times the largest frame a server takes);
// - largest_magnitudes_zero_filled: the arithmetic-coded picture at
//   8192 x 8192 in a file of under 1 KB: its first row of blocks, cut where
//   the decoder then goes on to the largest magnitudes from zero bits (all
//   but a few hundred of the 198 million AC coefficients).
// Each is measured against the photo as an ordinary picture of its size,
// sampling and coding.

constexpr int kMidSide = 4096;

// The photo's top left 4096 x 4096 at 4:4:4, sequential, arithmetic- and
// Huffman-coded.
struct Mid {
    std::vector<uint8_t> arithmetic, huffman;
};

const Mid& midPictures() {
    static const Mid pictures = [] {
        const cv::Mat pic = photo()(cv::Rect(0, 0, kMidSide, kMidSide)).clone();
        crafted::JpegSettings s;
        s.quality = 80;
        s.fullChroma = true;
        Mid m;
        m.huffman = crafted::jpeg(pic, s);
        s.arithmetic = true;
        m.arithmetic = crafted::jpeg(pic, s);
        return m;
    }();
    return pictures;
}

// Every coefficient of the magnitude `dc` or `ac`, the signs alternating
// from block to block and coefficient to coefficient.
template <JCOEF dc, JCOEF ac>
void alternatingBlock(int, int bx, int by, JCOEF* block) {
    block[0] = (bx + by) % 2 ? dc : JCOEF(-dc);
    for (int k = 1; k < 64; ++k) block[crafted::kZigzag[k]] = (bx + by + k) % 2 ? ac : JCOEF(-ac);
}

// Every coefficient of the largest magnitude class the arithmetic decoder
// takes; the DC coefficients differ by 32,768 from block to block.
constexpr auto largestMagnitudeBlock = alternatingBlock<16384, 16385>;

// The same with the largest magnitudes a Huffman code of an 8-bit picture
// carries (libjpeg's encoder writes no more).
constexpr auto largestHuffmanBlock = alternatingBlock<1023, 1023>;

std::vector<uint8_t> largestMagnitudesJpeg(int side, bool arithmetic) {
    crafted::CoefficientJpeg s;
    s.width = s.height = side;
    s.arithmetic = arithmetic;
    s.fill = arithmetic ? largestMagnitudeBlock : largestHuffmanBlock;
    return crafted::jpeg(s);
}

// Whether libjpeg decodes `jpeg` without a warning to AC coefficients of which
// all but one in a thousand are of the largest magnitude class.
bool decodesToLargestMagnitudes(const std::vector<uint8_t>& jpeg) {
    PlainDecompress plain(jpeg);
    jpeg_decompress_struct& d = plain.d;
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    uint64_t all = 0, largest = 0;
    for (int c = 0; c < d.num_components; ++c) {
        const jpeg_component_info& comp = d.comp_info[c];
        for (JDIMENSION by = 0; by < comp.height_in_blocks; ++by) {
            JBLOCKARRAY row = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d),
                                                        arrays[c], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < comp.width_in_blocks; ++bx)
                for (int k = 1; k < 64; ++k, ++all)
                    if (std::abs(int(row[0][bx][k])) >= 16385) ++largest;
        }
    }
    jpeg_finish_decompress(&d);
    return plain.errs.warnings == 0 && largest * 1000 >= all * 999;
}

// The arithmetic-coded picture of the largest magnitudes at 8192 x 8192,
// from its first row of blocks cut short: the first cut, in steps of 100
// bytes, from which the decoder goes on to the largest magnitudes (checked
// on a picture of 64 rows: the decoder's state repeats from block to block).
std::vector<uint8_t> zeroFilledJpeg() {
    crafted::CoefficientJpeg s;
    s.width = kLargest;
    s.height = 8;
    s.arithmetic = true;
    s.fill = largestMagnitudeBlock;
    const std::vector<uint8_t> strip = crafted::jpeg(s);
    const size_t frame = segmentAt(strip, 2, 0xC9);  // SOF9: sequential, arithmetic-coded
    const auto scan = crafted::scanSpans(strip)[0];
    const size_t data =
        scan.first + 2 + ((size_t(strip[scan.first + 2]) << 8) | strip[scan.first + 3]);
    auto withHeight = [frame](std::vector<uint8_t> jpeg, int height) {
        jpeg[frame + 5] = static_cast<uint8_t>(height >> 8);
        jpeg[frame + 6] = static_cast<uint8_t>(height);
        return jpeg;
    };
    for (size_t keep = 100; data + keep < scan.second; keep += 100) {
        std::vector<uint8_t> cut(strip.begin(), strip.begin() + static_cast<long>(data + keep));
        cut.insert(cut.end(), {0xFF, 0xD9});
        if (decodesToLargestMagnitudes(withHeight(cut, 64))) return withHeight(cut, kLargest);
    }
    std::fprintf(stderr, "no cut of the first row decodes to the largest magnitudes\n");
    std::exit(1);
}

void BM_DecodeOrdinary_arithmetic_444_4096(benchmark::State& state) {
    decodeCompared(state, midPictures().arithmetic);
}
DECODE_BENCHMARK(BM_DecodeOrdinary_arithmetic_444_4096);

void BM_DecodeOrdinary_huffman_444_4096(benchmark::State& state) {
    decodeCompared(state, midPictures().huffman);
}
DECODE_BENCHMARK(BM_DecodeOrdinary_huffman_444_4096);

void BM_DecodeCrafted_largest_magnitudes_4096(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = largestMagnitudesJpeg(kMidSide, true);
    decodeCompared(state, bytes, &midPictures().arithmetic);
}
DECODE_BENCHMARK(BM_DecodeCrafted_largest_magnitudes_4096);

void BM_DecodeCrafted_largest_magnitudes_huffman_4096(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = largestMagnitudesJpeg(kMidSide, false);
    decodeCompared(state, bytes, &midPictures().huffman);
}
DECODE_BENCHMARK(BM_DecodeCrafted_largest_magnitudes_huffman_4096);

// About 20 s a decode: three decodes.
void BM_DecodeCrafted_largest_magnitudes_zero_filled(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = zeroFilledJpeg();
    decodeCompared(state, bytes, &ordinary().arithmetic);
}
BENCHMARK(BM_DecodeCrafted_largest_magnitudes_zero_filled)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_DecodeCrafted_exif_entries_png(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = exifEntriesPng();
    decodeCompared(state, bytes, &ordinary().png64);
}
DECODE_BENCHMARK(BM_DecodeCrafted_exif_entries_png);

// A 64 x 64 JPEG of the photo; and the same behind as many EXIF segments of
// 5,000 entries as fit in a frame.
const std::vector<uint8_t>& jpeg64() {
    static const std::vector<uint8_t> bytes = [] {
        cv::Mat small;
        cv::imdecode(ordinary().png64, cv::IMREAD_COLOR).copyTo(small);
        return crafted::jpeg(small, {});
    }();
    return bytes;
}

std::vector<uint8_t> exifSegmentsJpeg() {
    const uint32_t entries = 5'000;
    const uint32_t textAt = crafted::exifTailAt(entries + 1);
    const uint32_t textSize = 65'527 - textAt;
    std::vector<crafted::ExifEntry> list(entries, {0x010E, 2, textSize, textAt});
    list.push_back({0x0112, 3, 1, 3});
    const std::vector<uint8_t> segment =
        crafted::exifSegment(crafted::exif("II", list, std::vector<uint8_t>(textSize, 'a')));
    return crafted::withSegments(jpeg64(),
                                 std::vector<std::vector<uint8_t>>(
                                     (kFrameBytes - jpeg64().size()) / segment.size(), segment));
}

void BM_DecodeCrafted_exif_segments_jpeg(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = exifSegmentsJpeg();
    decodeCompared(state, bytes, &jpeg64());
}
DECODE_BENCHMARK(BM_DecodeCrafted_exif_segments_jpeg);

void BM_DecodeCrafted_trailing_zeros_png_64(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = [] {
        cv::Mat pic;
        cv::imdecode(ordinary().png64, cv::IMREAD_COLOR).copyTo(pic);
        return trailingZerosPng(pic);
    }();
    decodeCompared(state, bytes, &ordinary().png64);
}
DECODE_BENCHMARK(BM_DecodeCrafted_trailing_zeros_png_64);

void BM_DecodeCrafted_trailing_zeros_png_8192(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = trailingZerosPng(ordinary().diagram8192);
    decodeCompared(state, bytes, &ordinary().png8192);
}
DECODE_BENCHMARK(BM_DecodeCrafted_trailing_zeros_png_8192);

void BM_DecodeCrafted_duplicate_exif_png(benchmark::State& state) {
    static const std::vector<uint8_t> bytes =
        behindChunks(crafted::pngChunk("eXIf", crafted::exif("II", {{0x0112, 3, 1, 1}})));
    decodeCompared(state, bytes, &ordinary().png64);
}
DECODE_BENCHMARK(BM_DecodeCrafted_duplicate_exif_png);

void BM_DecodeCrafted_duplicate_trns_png(benchmark::State& state) {
    static const std::vector<uint8_t> bytes =
        behindChunks(crafted::pngChunk("tRNS", {0, 1, 0, 2, 0, 3}));
    decodeCompared(state, bytes, &ordinary().png64);
}
DECODE_BENCHMARK(BM_DecodeCrafted_duplicate_trns_png);

void BM_DecodeCrafted_text_chunks_png(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = textChunksPng();
    decodeCompared(state, bytes, &ordinary().png64);
}
DECODE_BENCHMARK(BM_DecodeCrafted_text_chunks_png);

// ---- Pictures turned by their EXIF orientation ----
//
// What turning the largest pictures costs, each against the same picture
// without its orientation: the reference and the 8192 x 8192 PNG, whose
// turn by orientation 6 (a transpose and a mirror) is done in place, and
// both as pictures of 16,384 x 4,096 (as many pixels), whose transpose
// needs a second buffer of the picture's size; and the photo of that shape
// as a progressive JPEG at 4:4:4.

// A picture with an EXIF orientation of 6, in an APP1 segment right after a
// JPEG's start marker or in an eXIf chunk after a PNG's header.
std::vector<uint8_t> turnedBy6(const std::vector<uint8_t>& bytes) {
    const std::vector<uint8_t> exif = crafted::exif("II", {{0x0112, 3, 1, 6}});
    if (bytes[0] == 0xFF) return crafted::withSegments(bytes, {crafted::exifSegment(exif)});
    return crafted::withChunks(bytes, {crafted::pngChunk("eXIf", exif)});
}

// An 8192 x 8192 picture as one of 16,384 x 4,096: its lower half put
// beside its upper half.
cv::Mat wide(const cv::Mat& square) {
    cv::Mat out;
    cv::hconcat(square(cv::Rect(0, 0, kLargest, kLargest / 2)),
                square(cv::Rect(0, kLargest / 2, kLargest, kLargest / 2)), out);
    return out;
}

struct Wide {
    std::vector<uint8_t> jpeg, png;
};

const Wide& widePictures() {
    static const Wide pictures = [] {
        crafted::JpegSettings s;
        s.quality = 85;
        Wide w;
        w.jpeg = crafted::jpeg(wide(photo()), s);
        cv::imencode(".png", wide(ordinary().diagram8192), w.png);
        return w;
    }();
    return pictures;
}

void BM_DecodeTurned_jpeg_8192(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = turnedBy6(ordinary().baseline);
    decodeCompared(state, bytes, &ordinary().baseline);
}
DECODE_BENCHMARK(BM_DecodeTurned_jpeg_8192);

void BM_DecodeTurned_jpeg_16384x4096(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = turnedBy6(widePictures().jpeg);
    decodeCompared(state, bytes, &widePictures().jpeg);
}
DECODE_BENCHMARK(BM_DecodeTurned_jpeg_16384x4096);

void BM_DecodeTurned_png_8192(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = turnedBy6(ordinary().png8192);
    decodeCompared(state, bytes, &ordinary().png8192);
}
DECODE_BENCHMARK(BM_DecodeTurned_png_8192);

void BM_DecodeTurned_png_16384x4096(benchmark::State& state) {
    static const std::vector<uint8_t> bytes = turnedBy6(widePictures().png);
    decodeCompared(state, bytes, &widePictures().png);
}
DECODE_BENCHMARK(BM_DecodeTurned_png_16384x4096);

// A progressive JPEG is turned once libjpeg has given back its coefficients:
// its peak stays that of the decode.
void BM_DecodeTurned_progressive_444_16384x4096(benchmark::State& state) {
    static const std::vector<uint8_t> plain = [] {
        crafted::JpegSettings s;
        s.quality = 80;
        s.progressive = s.fullChroma = true;
        return crafted::jpeg(wide(photo()), s);
    }();
    static const std::vector<uint8_t> bytes = turnedBy6(plain);
    decodeCompared(state, bytes, &plain);
}
DECODE_BENCHMARK(BM_DecodeTurned_progressive_444_16384x4096);

}  // namespace

int main(int argc, char** argv) {
    // A refused crafted picture logs an ERROR line per decode.
    FLAGS_minloglevel = google::GLOG_FATAL;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

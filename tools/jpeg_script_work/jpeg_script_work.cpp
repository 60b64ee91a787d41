// The table behind the JPEG work budget (kWorkBudgetPercent in
// platform/image/ImageCodec.cpp, docs/images.md): for each sampling, the
// most work that the scan scripts of the encoders in use ask of the decoder,
// as a ratio to libjpeg's own progressive script, over every picture size
// from 1 x 1 to 8192 x 8192. Work is counted as the decoder counts it: a
// scan covers the blocks of its one component, or the whole MCUs of
// several, and costs each block 8 + the coefficients of its band.
//
// Built with the project and run by hand (it takes the machine for some
// seconds): build-release/tools/jpeg_script_work/jpeg_script_work
//
// DecodeLimits.EveryCommonEncodersScriptDecodesAtEverySampling decodes each
// of these scripts at the sizes where the ratio is greatest and checks the
// greatest ratio against the decoder's own count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// After <cstdio>: jpeglib.h uses FILE and size_t without declaring them.
#include <jpeglib.h>

namespace {

constexpr int kMaxSide = 8192;

struct Sampling {
    const char* name;
    int components;
    int h[3], v[3];
};

// A script's work as a sum over a picture's block counts: `perBlock[c]` for
// each block of component c that single-component scans cover, `perMcu` for
// each MCU that interleaved scans cover.
struct Work {
    double perBlock[3] = {0, 0, 0};
    double perMcu = 0;
};

void addScan(Work* work, const Sampling& s, const std::vector<int>& components, int ss, int se) {
    const double unit = 8 + (se - ss + 1);
    if (components.size() == 1) {
        work->perBlock[components[0]] += unit;
        return;
    }
    for (int c : components) work->perMcu += unit * s.h[c] * s.v[c];
}

// libjpeg's own script (jpeg_simple_progression): its form for YCbCr, or for
// other colour spaces.
Work libjpegScript(const Sampling& s, bool ycc) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.input_components = s.components;
    c.in_color_space = JCS_UNKNOWN;
    jpeg_set_defaults(&c);
    if (ycc) jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_simple_progression(&c);
    Work work;
    for (int i = 0; i < c.num_scans; ++i) {
        const jpeg_scan_info& scan = c.scan_info[i];
        addScan(&work, s,
                std::vector<int>(scan.component_index, scan.component_index + scan.comps_in_scan),
                scan.Ss, scan.Se);
    }
    jpeg_destroy_compress(&c);
    return work;
}

// The costliest script of mozjpeg's scan search, its DC scans grouped as
// `dcGroups` and sent in `dcPasses` passes: the luma band in two bands, then
// refined from bit 3; each chroma band the same from bit 2.
Work mozjpegCostliest(const Sampling& s, const std::vector<std::vector<int>>& dcGroups,
                      int dcPasses) {
    Work work;
    for (int pass = 0; pass < dcPasses; ++pass)
        for (const auto& group : dcGroups) addScan(&work, s, group, 0, 0);
    for (int c = 0; c < s.components; ++c) {
        addScan(&work, s, {c}, 1, 8);
        addScan(&work, s, {c}, 9, 63);
        for (int bit = c == 0 ? 3 : 2; bit > 0; --bit) addScan(&work, s, {c}, 1, 63);
    }
    return work;
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

struct Greatest {
    double ratio = 0;
    int w = 0, h = 0;
    void take(double r, int width, int height) {
        if (r > ratio) *this = {r, width, height};
    }
};

}  // namespace

int main() {
    const Sampling samplings[] = {
        {"grey", 1, {1}, {1}},
        {"4:4:4", 3, {1, 1, 1}, {1, 1, 1}},
        {"4:2:2", 3, {2, 1, 1}, {1, 1, 1}},
        {"4:4:0", 3, {1, 1, 1}, {2, 1, 1}},
        {"4:2:0", 3, {2, 1, 1}, {2, 1, 1}},
        {"4:1:1", 3, {4, 1, 1}, {1, 1, 1}},
        {"4:1:0", 3, {4, 1, 1}, {2, 1, 1}},
        {"luma 3 x 1", 3, {3, 1, 1}, {1, 1, 1}},
        {"chroma 2 x 1 over luma 1 x 1", 3, {1, 2, 2}, {1, 1, 1}},
        {"chroma 2 x 2 over luma 1 x 1", 3, {1, 2, 2}, {1, 2, 2}},
    };
    std::printf("%-30s %-22s %-22s %-22s\n", "sampling", "mozjpeg's costliest",
                "with DC in 2 passes", "libjpeg's other script");
    for (const Sampling& s : samplings) {
        const Work standard = libjpegScript(s, s.components == 3);
        const Work otherScript = libjpegScript(s, false);
        const std::vector<std::vector<std::vector<int>>> dcGroupings =
            s.components == 1 ? std::vector<std::vector<std::vector<int>>>{{{0}}}
                              : std::vector<std::vector<std::vector<int>>>{
                                    {{0, 1, 2}}, {{0}, {1, 2}}, {{0}, {1}, {2}}};
        std::vector<Work> onePass, twoPasses;
        for (const auto& groups : dcGroupings) {
            onePass.push_back(mozjpegCostliest(s, groups, 1));
            twoPasses.push_back(mozjpegCostliest(s, groups, 2));
        }
        int maxH = 1, maxV = 1;
        for (int c = 0; c < s.components; ++c) {
            maxH = std::max(maxH, s.h[c]);
            maxV = std::max(maxV, s.v[c]);
        }
        Greatest greatestOne, greatestTwo, greatestOther;
        std::vector<double> rowsOf(size_t(s.components));
        for (int h = 1; h <= kMaxSide; ++h) {
            // Block rows of each component and MCU rows, as libjpeg counts them.
            for (int c = 0; c < s.components; ++c)
                rowsOf[size_t(c)] = double(ceilDiv(uint64_t(h) * s.v[c], 8 * maxV));
            const double mcuRows = double(ceilDiv(h, 8 * maxV));
            for (int w = 1; w <= kMaxSide; ++w) {
                double blocks[3];
                for (int c = 0; c < s.components; ++c)
                    blocks[c] = double(ceilDiv(uint64_t(w) * s.h[c], 8 * maxH)) * rowsOf[size_t(c)];
                const double mcus = double(ceilDiv(w, 8 * maxH)) * mcuRows;
                auto units = [&](const Work& work) {
                    double total = work.perMcu * mcus;
                    for (int c = 0; c < s.components; ++c) total += work.perBlock[c] * blocks[c];
                    return total;
                };
                const double base = units(standard);
                for (const Work& work : onePass) greatestOne.take(units(work) / base, w, h);
                for (const Work& work : twoPasses) greatestTwo.take(units(work) / base, w, h);
                greatestOther.take(units(otherScript) / base, w, h);
            }
        }
        auto cell = [](const Greatest& g) {
            char text[64];
            std::snprintf(text, sizeof text, "%.4f at %d x %d", g.ratio, g.w, g.h);
            return std::string(text);
        };
        std::printf("%-30s %-22s %-22s %-22s\n", s.name, cell(greatestOne).c_str(),
                    cell(greatestTwo).c_str(),
                    s.components == 1 ? "(the same)" : cell(greatestOther).c_str());
        std::fflush(stdout);
    }
    return 0;
}

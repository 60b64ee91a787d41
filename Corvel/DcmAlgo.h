// Reference framing of tracked faces and the per-frame tracking update.
#pragma once

// ---- reference framing ------------------------------------------------------
#include <utility>
#include <vector>

#include "BoundBox.h"

// Settings of one reference-window computation.
struct ContextRefArgs {
    float marginWide;   // margin factor of the first, wide window
    float marginTight;  // margin factor of the tight window that bounds shrinking
    float minAlpha;     // smallest window side (1 / largest zoom)
    bool vertical;      // also frame the vertical spread of the targets
    float verticalPos;  // targets' mean centre lies this fraction of the side below the top
};

// Window side that frames all boxes with margin factor `k`: 1 for no box,
// otherwise clamped to [0, 1] and then raised to at least `minAlpha`. A box
// coordinate that is NaN or infinite ends the process.
float computeAlphaRef(const std::vector<BoundBox<float>>& boxes, float k, float minAlpha,
                      bool vertical);
// Window centre for side `alpha`: the boxes' mean centre, moved down by
// (verticalPos - 0.5) * alpha. (0.5, 0.5) for no box.
std::pair<float, float> calcRefPosByTarBoxes(const std::vector<BoundBox<float>>& boxes, float alpha,
                                             float verticalPos);
// Largest window side that stays inside the frame around `pos`, at least `minAlpha`.
float getAlphaRequiredByPos(const std::pair<float, float>& pos, float minAlpha);
// Moves `pos` so that a window of side `alpha` around it lies inside the frame.
std::pair<float, float> correctedPosByAlpha(const std::pair<float, float>& pos, float alpha);
// Reference window {alpha, x, y} of the boxes: the wide-margin window, shrunk
// in 0.01 steps toward what fits in the frame (never below the tight-margin
// window or minAlpha) unless `noShrink`, then moved inside the frame. A side
// or centre that is not finite (finite boxes whose sums overflow a float) ends
// the process with the same check as a box coordinate that is not a number.
std::vector<float> computeContextRoiRef(const std::vector<BoundBox<float>>& boxes,
                                        const ContextRefArgs& args, bool noShrink);

// ---- tracking update --------------------------------------------------------
#include <memory>
#include <vector>

#include "BoundBox.h"
#include "sivento.h"

class ImageBase;

// One frame of face detection and tracking: runs the face detector on
// `image`, drops boxes below the settings' smallest area and feeds the rest
// to the track table (also when none remain, so that tracks age).
void dcm_update(const std::shared_ptr<ImageBase>& image);
// Empties the track table. Ids and the frame count go on from where they are.
void dcm_reset();
// The face boxes (label 2) of `results` that are tracked: in their order,
// without scores, every box whose area is not below `minBoxArea`.
std::vector<BoundBox<float>> trackable_face_boxes(const DetectionResults& results,
                                                  float minBoxArea);
// Writes the track report of talvo_sivento_dcm_update: `reserved` zeroed, then
// up to 20 confirmed tracks with enough frames, in the table's order.
void dcm_report_traces(SiventoDcmResult& out);
// Writes the track report of talvo_sivento_dcm_s_update: `reserved` zeroed,
// then only the reportable track with the largest (scale, area variation),
// its scale computed now.
void dcm_report_largest_trace(SiventoDcmResult& out);

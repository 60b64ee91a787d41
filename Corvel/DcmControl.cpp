// The process-wide view-window controller behind the control entry points.
#include <glog/logging.h>

#include "DcmController.h"

void dcm_control(const SiventoDcmResult* result, bool delayed, void* out) {
    CHECK(result != nullptr) << "view-window control needs a track report";
    CHECK(out != nullptr) << "view-window control needs a control record";
    // The step reads currentRoi from the record behind `out` before writing the target, window,
    // moving flag and errors back into it, so the host fills currentRoi before each call.
    DcmController::Instance()->run_once(result, delayed, static_cast<DcmControlResult*>(out));
}

void dcm_control_set_args(const void* p) {
    CHECK(p != nullptr) << "controller settings must be given";
    DcmController::Instance()->set_args(p);
}

void dcm_control_reset() { DcmController::Instance()->reset(); }

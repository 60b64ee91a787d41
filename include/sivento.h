/* libsivento: face detection, face tracking and view-window control for
 * NV12 camera frames.
 *
 * This header is the library's whole C interface. Every record below crosses
 * the boundary by value or by pointer into the caller's memory; the library
 * keeps no pointer to any of them after a call returns. Layouts are pinned:
 * the offsets asserted at the end of this file are those of the 32-bit ARM
 * hard-float target; a 64-bit host keeps the same field order with its own
 * pointer size.
 *
 * Calling order: talvo_sivento_lib_init() once, first; then any entry point.
 * There are no error codes: a record that breaks a documented rule ends the
 * process with a fatal log line that names the rule. */
#ifndef SIVENTO_H_
#define SIVENTO_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIVENTO_API __attribute__((visibility("default")))

/* Interface version returned by talvo_sivento_api_version(). */
#define SIVENTO_API_VERSION 0x01000040

/* One NV12 frame in physically contiguous memory: a luma plane of `height`
 * rows followed directly (in virtual and in physical memory) by the
 * interleaved chroma plane of height / 2 rows, one common stride. */
typedef struct ImageInput {
    void* pvirAddr[2];   /* virtual addresses of the luma and chroma planes */
    uint64_t phyAddr[2]; /* physical addresses of the same */
    int32_t stride[2];   /* bytes per row; both must be equal */
    uint16_t height;     /* rows of the luma plane */
    uint16_t width;      /* pixels per row; at most stride */
    /* 4 bytes of alignment on the target; never read */
} __attribute__((aligned(8))) ImageInput;

/* Face boxes written by the two detector entry points. */
typedef struct FaceRois {
    int32_t number_faces; /* valid boxes, 0 to 30 */
    float rois[30][4];    /* {x1, y1, x2, y2} normalised to the frame; only
                             entries 0 .. number_faces-1 are written */
} FaceRois;

/* Mean luma of the central 70 % of each face box. */
typedef struct FaceGrays {
    int32_t number; /* values written (0 when no box was given) */
    float gray[30]; /* 0 to 255; entries from `number` on are untouched */
} FaceGrays;

/* One confirmed track. */
typedef struct DcmTarget {
    uint32_t id;         /* track id, unique for the process */
    float box[4];        /* newest matched box x1, y1, x2, y2 (normalised) */
    float scale;         /* square root of the mean box area */
    float centerArea[4]; /* min cx, max cx, min cy, max cy of recent centres */
    float motionRatio;   /* largest recent centre travel / scale */
    float areaVariation; /* standard deviation / mean of recent box areas */
    uint8_t moving;      /* 1 while the track counts as moving */
    /* 3 bytes of padding; never written */
} DcmTarget;

/* Track report of the update entry points; input of the control ones. */
typedef struct SiventoDcmResult {
    int32_t count;         /* valid entries: 0 to 20 */
    DcmTarget targets[20]; /* only entries 0 .. count-1 are written */
    uint8_t reserved[16];  /* written as zero */
} SiventoDcmResult;

/* In/out record of one view-window control step. Boxes are x1, y1, x2, y2,
 * normalised to the frame. */
typedef struct DcmControlResult {
    float currentRoi[4]; /* in: the window the host shows now */
    float roi[4];        /* out: the window after this step */
    float target[4];     /* out: the smoothed target window */
    float errors[3];     /* out: relative errors {scale, x, y}, before the step */
    uint8_t moving;      /* out: 1 while a movement is in progress */
    /* 3 bytes of padding; never written */
} DcmControlResult;

/* View-window controller settings (defaults in brackets). */
typedef struct DcmControlArgs {
    float maxZoom;         /* largest zoom; smallest window 1/maxZoom [4.0] */
    float marginWide;      /* margin factor of the reference window [2.0] */
    uint8_t useVertical;   /* also frame the vertical spread [1] */
    uint8_t noAlphaShrink; /* skip shrinking the reference window [0] */
    uint8_t pad0[2];
    float marginTight;   /* margin factor that bounds shrinking [1.2] */
    float verticalPos;   /* targets' place from the window top [0.32] */
    uint8_t noSmoothing; /* use the reference without Kalman filters [0] */
    uint8_t pad1[3];
    float kalmanRatio;  /* measurement / process noise ratio [5.0] */
    float zoomOutStart; /* scale error starting a zoom-out [0.15] */
    float zoomOutStop;  /* scale error settling a zoom-out [0.02] */
    float zoomInStart;  /* scale error starting a zoom-in [0.15] */
    float zoomInStop;   /* scale error settling a zoom-in [0.02] */
    float xStart;       /* horizontal error starting a move [0.15] */
    float xStop;        /* horizontal error settling [0.03] */
    float yStart;       /* vertical error starting a move [0.15] */
    float yStop;        /* vertical error settling [0.03] */
    float totalStart;   /* combined error starting a move [0.2] */
    uint8_t cornerMode; /* step the two corners (else centre + side) [1] */
    uint8_t pad2[3];
    int32_t uniformCornerSpeed; /* non-zero: constant-speed corner steps [0] */
    float maxCornerStep;        /* longest corner displacement per step [0.25] */
    float xGain;                /* horizontal step gain [0.09] */
    float yGain;                /* vertical step gain [0.09] */
    float zoomStep;             /* side change per step in centre mode [0.01] */
    float easeRate;             /* ease-in rate per second; <= 0 off [3.0] */
    float cornerSpeed;          /* constant-speed step length [0.02] */
    uint8_t useGainAdapters;    /* adapt proportional corner gains [0] */
    uint8_t pad3[3];
    int32_t gainWindow; /* errors kept by a gain adapter [15] */
    float gainFactor;   /* gain adapter factor [3.0] */
} DcmControlArgs;

/* Tracking settings (defaults in brackets). */
typedef struct TraceArgsInput {
    int32_t reservedInt0;     /* reserved, stored as given [30] */
    int32_t minHistoryFrames; /* boxes before a track is reported [60] */
    int32_t scaleWindow;      /* boxes for scale and area variation [60] */
    int32_t motionWindow;     /* boxes for the motion ratio [30] */
    int32_t centerWindow;     /* boxes for the centre range [60] */
    int32_t maxHistory;       /* history cap of a track [200] */
    int32_t matchWindow;      /* boxes a detection is matched against [3] */
    int32_t confirmFrames;    /* consecutive updates that confirm [15] */
    int32_t lostFrames;       /* updates without a match before loss [30] */
    float maxMatchCost;       /* largest accepted match cost [0.3] */
    float motionOnRatio;      /* motion ratio turning `moving` on [0.7] */
    float motionOffRatio;     /* motion ratio allowing `moving` off [0.2] */
    float areaVarOn;          /* area variation turning `moving` on [0.2] */
    float areaVarOff;         /* area variation allowing `moving` off [0.1] */
    float startDelaySec;      /* delayed-mode start delay, seconds [1.0] */
    float minBoxArea;         /* smallest tracked box area [0.001] */
} TraceArgsInput;

/* The interface version, SIVENTO_API_VERSION. Needs no start-up. */
SIVENTO_API int talvo_sivento_api_version(void);
/* Starts the library once from the configuration root directory. */
SIVENTO_API void talvo_sivento_lib_init(const char* cfg_root_dir);

/* Frame size for talvo_sivento_ffd_invoke (a landscape frame). */
SIVENTO_API void talvo_sivento_ffd_input_image_dim_required(int* height, int* width);
/* Frame size for the face detector (talvo_sivento_dcm_invoke and the updates);
 * the frame's stride must equal its width. */
SIVENTO_API void talvo_sivento_dcm_input_image_dim_required(int* height, int* width);
/* FFD detector on one frame (landscape, or its portrait transpose). */
SIVENTO_API void talvo_sivento_ffd_invoke(ImageInput input, FaceRois* out);
/* Face detector on one frame of exactly the required size. */
SIVENTO_API void talvo_sivento_dcm_invoke(ImageInput input, FaceRois* out);
/* Mean brightness of the central part of each given face box. */
SIVENTO_API void talvo_sivento_face_gray_calc(ImageInput input, const FaceRois* face_rois,
                                              FaceGrays* out);

/* Face detection and tracking on one frame; up to 20 confirmed tracks. */
SIVENTO_API void talvo_sivento_dcm_update(ImageInput input, SiventoDcmResult* out);
/* As talvo_sivento_dcm_update, reporting only the largest track. */
SIVENTO_API void talvo_sivento_dcm_s_update(ImageInput input, SiventoDcmResult* out);
/* Empties the track table and resets the view-window controller. */
SIVENTO_API void talvo_sivento_dcm_reset(void);
/* One controller step; a movement starts only after its start condition has
 * held for the tracking settings' start delay. */
SIVENTO_API void talvo_sivento_dcm_control(const SiventoDcmResult* result, DcmControlResult* out);
/* One controller step; a movement starts at once. */
SIVENTO_API void talvo_sivento_dcm_s_control(const SiventoDcmResult* result, DcmControlResult* out);
/* Replaces the controller settings (a 108-byte DcmControlArgs). */
SIVENTO_API void talvo_sivento_dcm_set_control_args(const void* args);
/* Replaces the tracking settings. */
SIVENTO_API void talvo_sivento_dcm_set_trace_args(const TraceArgsInput* args);

#ifdef __cplusplus
}
#endif

/* ---- Layout pins ------------------------------------------------------- */
#ifdef __cplusplus
#define SIVENTO_STATIC_ASSERT static_assert
#else
#define SIVENTO_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit target */
SIVENTO_STATIC_ASSERT(sizeof(ImageInput) == 40, "ImageInput is 40 bytes");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, phyAddr) == 8, "ImageInput.phyAddr");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, stride) == 24, "ImageInput.stride");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, height) == 32, "ImageInput.height");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, width) == 34, "ImageInput.width");
#else
/* 64-bit host: same order, 8-byte pointers */
SIVENTO_STATIC_ASSERT(sizeof(ImageInput) == 48, "ImageInput (host)");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, phyAddr) == 16, "ImageInput.phyAddr (host)");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, stride) == 32, "ImageInput.stride (host)");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, height) == 40, "ImageInput.height (host)");
SIVENTO_STATIC_ASSERT(offsetof(ImageInput, width) == 42, "ImageInput.width (host)");
#endif
/* The records below hold no pointer: one layout everywhere. */
SIVENTO_STATIC_ASSERT(sizeof(FaceRois) == 484, "FaceRois is 484 bytes");
SIVENTO_STATIC_ASSERT(offsetof(FaceRois, rois) == 4, "FaceRois.rois");
SIVENTO_STATIC_ASSERT(sizeof(FaceGrays) == 124, "FaceGrays is 124 bytes");
SIVENTO_STATIC_ASSERT(offsetof(FaceGrays, gray) == 4, "FaceGrays.gray");
SIVENTO_STATIC_ASSERT(sizeof(DcmTarget) == 52, "DcmTarget is 52 bytes");
SIVENTO_STATIC_ASSERT(offsetof(DcmTarget, box) == 4, "DcmTarget.box");
SIVENTO_STATIC_ASSERT(offsetof(DcmTarget, scale) == 20, "DcmTarget.scale");
SIVENTO_STATIC_ASSERT(offsetof(DcmTarget, centerArea) == 24, "DcmTarget.centerArea");
SIVENTO_STATIC_ASSERT(offsetof(DcmTarget, motionRatio) == 40, "DcmTarget.motionRatio");
SIVENTO_STATIC_ASSERT(offsetof(DcmTarget, areaVariation) == 44, "DcmTarget.areaVariation");
SIVENTO_STATIC_ASSERT(offsetof(DcmTarget, moving) == 48, "DcmTarget.moving");
SIVENTO_STATIC_ASSERT(sizeof(SiventoDcmResult) == 1060, "SiventoDcmResult is 1060 bytes");
SIVENTO_STATIC_ASSERT(offsetof(SiventoDcmResult, targets) == 4, "SiventoDcmResult.targets");
SIVENTO_STATIC_ASSERT(offsetof(SiventoDcmResult, reserved) == 1044, "SiventoDcmResult.reserved");
SIVENTO_STATIC_ASSERT(sizeof(DcmControlResult) == 64, "DcmControlResult is 64 bytes");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlResult, roi) == 16, "DcmControlResult.roi");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlResult, target) == 32, "DcmControlResult.target");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlResult, errors) == 48, "DcmControlResult.errors");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlResult, moving) == 60, "DcmControlResult.moving");
SIVENTO_STATIC_ASSERT(sizeof(DcmControlArgs) == 108, "DcmControlArgs is 108 bytes");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, useVertical) == 8, "DcmControlArgs.useVertical");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, noAlphaShrink) == 9, "DcmControlArgs.noAlphaShrink");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, marginTight) == 12, "DcmControlArgs.marginTight");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, noSmoothing) == 20, "DcmControlArgs.noSmoothing");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, kalmanRatio) == 24, "DcmControlArgs.kalmanRatio");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, totalStart) == 60, "DcmControlArgs.totalStart");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, cornerMode) == 64, "DcmControlArgs.cornerMode");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, uniformCornerSpeed) == 68,
                      "DcmControlArgs.uniformCornerSpeed");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, cornerSpeed) == 92, "DcmControlArgs.cornerSpeed");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, useGainAdapters) == 96,
                      "DcmControlArgs.useGainAdapters");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, gainWindow) == 100, "DcmControlArgs.gainWindow");
SIVENTO_STATIC_ASSERT(offsetof(DcmControlArgs, gainFactor) == 104, "DcmControlArgs.gainFactor");
SIVENTO_STATIC_ASSERT(sizeof(TraceArgsInput) == 64, "TraceArgsInput is 64 bytes");
SIVENTO_STATIC_ASSERT(offsetof(TraceArgsInput, maxMatchCost) == 36, "TraceArgsInput.maxMatchCost");
SIVENTO_STATIC_ASSERT(offsetof(TraceArgsInput, minBoxArea) == 60, "TraceArgsInput.minBoxArea");

#endif /* SIVENTO_H_ */

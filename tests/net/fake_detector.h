// A stand-in detector for the frame-session tests: reports the boxes it is
// given, or one box whose x1 is the mean luma of the first row of the frame
// it receives, and notes whether two calls ever overlapped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "framefeed_session.h"

struct FakeDetector {
    static int height;
    static int width;
    static bool boxFromLuma;
    static std::vector<std::array<float, 4>> boxes;
    static std::atomic<int> calls;
    static std::atomic<int> inFlight;
    static std::atomic<bool> overlapped;
    static ImageInput lastInput;
    // When set, the next call stays in the detector until a second frame
    // either enters it too (the calls overlap) or waits for the shared
    // images; `sawWaitingFrame` tells which. Gives up after 20 seconds.
    static std::atomic<bool> holdNextCall;
    static std::atomic<bool> holding;
    static std::atomic<bool> sawWaitingFrame;
    // While the gate is closed, calls wait in the detector (at most 30 s);
    // `atGate` counts the calls waiting there.
    static std::atomic<bool> gateClosed;
    static std::atomic<int> atGate;

    static void dim(int* h, int* w) {
        *h = height;
        *w = width;
    }
    static void invoke(ImageInput input, FaceRois* out) {
        if (inFlight.fetch_add(1) != 0) overlapped = true;
        ++calls;
        if (holdNextCall.exchange(false)) holdUntilASecondFrameComes();
        waitAtGate();
        lastInput = input;
        if (boxFromLuma) {
            const uint8_t* row = static_cast<const uint8_t*>(input.pvirAddr[0]);
            unsigned sum = 0;
            for (int i = 0; i < input.width; ++i) sum += row[i];
            float v = float(sum) / float(input.width) / 255.0f;
            out->number_faces = 1;
            out->rois[0][0] = v;
            out->rois[0][1] = 0.f;
            out->rois[0][2] = 1.f;
            out->rois[0][3] = 1.f;
        } else {
            out->number_faces = int32_t(boxes.size());
            for (size_t i = 0; i < boxes.size(); ++i)
                for (int k = 0; k < 4; ++k) out->rois[i][k] = boxes[i][k];
        }
        inFlight.fetch_sub(1);
    }
    static void waitAtGate() {
        if (!gateClosed) return;
        ++atGate;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (gateClosed && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --atGate;
    }
    static void holdUntilASecondFrameComes() {
        holding = true;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!overlapped && std::chrono::steady_clock::now() < giveUp) {
            if (sharedImageMutex().waiting() > 0) {
                sawWaitingFrame = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        holding = false;
    }
};

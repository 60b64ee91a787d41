// libFuzzer target: arbitrary bytes through a frame session's receive path
// (reassembly, the frame rules, image preparation and the reply), with the
// stand-in detector in place of the network.
//
// Input: the first byte picks the size of the chunks the stream is cut into
// (1 to 4096 bytes, as the socket would hand them over); the rest is the
// byte stream of one connection. Each input starts as a fresh server does,
// without images, so its first frame of each type picks that image's size.
#include <cstddef>
#include <cstdint>

#include "fake_detector.h"
#include "framefeed_session.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = 3;  // a line per frame would drown the fuzzer
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static BufferRaw recv(kFrameCapacity);
    static BufferRaw frame(kFrameCapacity);
    recv.setSize(0);
    frameImages() = FrameImages();
    const size_t piece = 1 + (size_t(data[0]) * 16) % 4096;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    for (size_t at = 0; at < n; at += piece) {
        const size_t len = n - at < piece ? n - at : piece;
        FeedStatus status = feedFrameBytes(recv, frame, stream + at, len, [](const BufferRaw& f) {
            auto reply = handleFrame(f.data(), frameDetector());
            int32_t count;
            std::memcpy(&count, reply->data(), 4);
            if (reply->size() != 4 + 21 * size_t(count < 0 ? 0 : count)) __builtin_trap();
        });
        if (status == FeedStatus::Oversized) break;  // the session ends here
    }
    return 0;
}

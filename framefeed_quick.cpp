// framefeed_quick: a TCP frame server. A peer streams frames (raw NV12 or
// compressed pictures) to port 36729; each frame runs through the FFD
// detector and the face boxes go back to the peer.
#include <glog/logging.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "framefeed_session.h"
#include "sivento.h"

namespace {

const LabelCodes& labelCodes() {
    static const LabelCodes codes{{1, 0}, {8, 1}, {2, 2}, {4, 3}};
    return codes;
}

}  // namespace

std::shared_ptr<Buffer> getDetectorResults(const DetectionResults& results) {
    return serializeDetections(results, labelCodes());
}

// The frame handler of this server: the FFD detector, boxes under label 2.
const FrameDetector& frameDetector() {
    static const FrameDetector ffdHandler{talvo_sivento_ffd_input_image_dim_required,
                                          talvo_sivento_ffd_invoke, 2, getDetectorResults};
    return ffdHandler;
}

int main(int argc, char* argv[]) {
    if (argc < 2) {
        LOG(ERROR) << "cfg_root_dir must be provided.";
        exit(0);
    }
    LOG(WARNING) << "talvo_sivento_lib_init from cfg file: " << argv[1];
    talvo_sivento_lib_init(argv[1]);

    auto server = std::make_shared<TcpServer>();
    server->start_l<TcpFrameReaderSession>(kFramePort, "0.0.0.0", 1024);
    spreadServerOverPollers(server, EventPollerPool::Instance().executors());

    for (;;) pause();
}

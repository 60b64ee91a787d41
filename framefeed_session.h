// Frame protocol and per-connection sessions shared by the frame servers
// framefeed_quick and framefeed_face. Each program supplies its detector
// through frameDetector(); everything else is common.
//
// Wire format (little-endian): a 32-byte FrameHeader, then `len` payload
// bytes; the server answers each frame with a DetectionReply of
// 4 + 21 * count bytes. A frame that cannot be handled is answered with a
// reply of count -1 and no records.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <iomanip>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "BoundBox.h"
#include "Clock.h"
#include "ImageBase.h"
#include "TcpServer.h"
#include "sivento.h"

constexpr uint32_t kFrameMagic = 0x768A359F;
constexpr uint16_t kFramePort = 36729;
constexpr size_t kFrameHeaderSize = 32;
// The largest frame, header included: 1920 x 1080 pixels at 3 bytes.
constexpr size_t kFrameCapacity = 1920 * 1080 * 3;
// The largest picture a compressed frame is decoded into, on each side (4K
// in either orientation): no header can claim more contiguous memory.
constexpr int32_t kMaxDecodeSide = 4096;
constexpr uint32_t kFrameTypeNv12 = 1;
constexpr uint32_t kFrameTypeCompressed = 2;
// Reply count of a frame that was refused.
constexpr int32_t kFrameRefused = -1;
constexpr size_t kDetectionRecordSize = 21;

struct FrameHeader {
    uint32_t magic;
    int32_t width;
    int32_t height;
    int32_t stride;
    uint32_t type;
    uint32_t unused[2];
    uint32_t len;
};
static_assert(sizeof(FrameHeader) == kFrameHeaderSize, "FrameHeader is 32 bytes");

using LabelCodes = std::unordered_map<uint64_t, uint8_t>;

// The detector that a frame server runs on each frame.
struct FrameDetector {
    void (*dimRequired)(int* height, int* width);
    void (*invoke)(ImageInput input, FaceRois* out);
    // Label under which the boxes are filed in the result map.
    uint64_t boxLabel;
    // Serialises a result map with the program's label table.
    std::shared_ptr<Buffer> (*getDetectorResults)(const DetectionResults& results);
};

// Defined once per program.
const FrameDetector& frameDetector();

// One DetectionReply for `results`: count, then per box its code byte and the
// 20 bytes of its ScoredBBox<float>. A label missing from `codes` gets 0.
inline std::shared_ptr<Buffer> serializeDetections(const DetectionResults& results,
                                                   const LabelCodes& codes) {
    size_t count = 0;
    for (const auto& entry : results) count += entry.second.size();
    auto buf = std::make_shared<BufferRaw>(4 + kDetectionRecordSize * count);
    int32_t n = static_cast<int32_t>(count);
    std::memcpy(buf->data(), &n, sizeof(n));
    char* out = buf->data() + 4;
    for (const auto& entry : results) {
        auto code = codes.find(entry.first);
        uint8_t c = code == codes.end() ? 0 : code->second;
        for (const auto& box : entry.second) {
            *out = static_cast<char>(c);
            std::memcpy(out + 1, &box, sizeof(ScoredBBox<float>));
            out += kDetectionRecordSize;
        }
    }
    buf->setSize(4 + kDetectionRecordSize * count);
    return buf;
}

// The reply to a frame that was refused: count -1, no records.
inline std::shared_ptr<Buffer> refusalReply() {
    auto buf = std::make_shared<BufferRaw>(4);
    std::memcpy(buf->data(), &kFrameRefused, sizeof(kFrameRefused));
    buf->setSize(4);
    return buf;
}

// A lock that serves its waiters in the order they came (a ticket lock).
// Every connection's frame handler queues on it, so a peer that streams
// frames back to back cannot keep the others waiting: each waiting
// connection gets its turn before the streaming one gets its next.
class FairMutex {
  public:
    void lock() {
        std::unique_lock<std::mutex> lock(_mutex);
        const uint64_t ticket = _nextTicket++;
        _turn.wait(lock, [&] { return _serving == ticket; });
    }
    void unlock() {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_serving;
        _turn.notify_all();
    }
    // Callers waiting for their turn (the holder not counted).
    uint64_t waiting() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _nextTicket - _serving - (_nextTicket > _serving ? 1 : 0);
    }

  private:
    std::mutex _mutex;
    std::condition_variable _turn;
    uint64_t _nextTicket = 0;
    uint64_t _serving = 0;
};

// Held from the image preparation to the end of the detector call: the
// process-wide images are shared by all connections.
inline FairMutex& sharedImageMutex() {
    static FairMutex mtx;
    return mtx;
}

// The process-wide images, each null until the first frame that needs it:
// the source image of each frame type and the image of the detector's size.
struct FrameImages {
    std::shared_ptr<ImageYuv420sp> source[2];
    std::shared_ptr<ImageYuv420sp> resized;
};

inline FrameImages& frameImages() {
    static FrameImages images;
    return images;
}

// Source image of a frame type (1 or 2).
inline std::shared_ptr<ImageYuv420sp>& sourceImageSlot(uint32_t type) {
    return frameImages().source[type == kFrameTypeNv12 ? 0 : 1];
}

// Bytes of the NV12 picture of a header, for positive sizes. Two sizes near
// 2^31 times 3 pass 2^63, so the product is taken unsigned.
inline uint64_t pictureBytes(const FrameHeader& h) {
    return uint64_t(uint32_t(h.height)) * uint64_t(uint32_t(h.stride)) * 3 / 2;
}

// Whether a header (type and width == stride already checked) makes a
// picture the server can hold: even, positive sizes; a raw picture no larger
// than a frame; a compressed one decoded into at most kMaxDecodeSide pixels
// on each side.
inline bool pictureSizeAcceptable(const FrameHeader& h) {
    if (h.width <= 0 || h.height <= 0 || (h.width & 1) || (h.height & 1)) return false;
    if (h.type == kFrameTypeCompressed) {
        return h.width <= kMaxDecodeSide && h.height <= kMaxDecodeSide;
    }
    return pictureBytes(h) <= kFrameCapacity;
}

// Puts the payload of the frame at `frame` (a whole frame, header included,
// as the reassembly delivers it) into the source image of its type and
// returns that image; null, after an ERROR line, for a frame that cannot be
// handled. The caller holds sharedImageMutex().
inline std::shared_ptr<ImageBase> parse_image(const char* frame) {
    FrameHeader h;
    std::memcpy(&h, frame, sizeof(h));
    const char* payload = frame + kFrameHeaderSize;
    if (h.type != kFrameTypeNv12 && h.type != kFrameTypeCompressed) {
        LOG(ERROR) << "invalid type: " << h.type;
        return nullptr;
    }
    if (h.width != h.stride) {
        LOG(ERROR) << "Check failed: width == stride "
                   << "width = " << h.width << " while stride = " << h.stride;
        return nullptr;
    }
    if (!pictureSizeAcceptable(h)) {
        LOG(ERROR) << "invalid picture size: width = " << h.width << ", height = " << h.height
                   << ", stride = " << h.stride;
        return nullptr;
    }
    if (h.type == kFrameTypeNv12 && h.len != pictureBytes(h)) {
        LOG(ERROR) << "Check failed: pheader->len == height * stride * 3 / 2 "
                   << "len invalid: " << h.len;
        return nullptr;
    }
    auto& pImageSrc = sourceImageSlot(h.type);
    if (!pImageSrc) pImageSrc = produce_mmz_ImageYuv420sp(h.stride, h.height, MmzBlob());
    if (pImageSrc->stride() != h.stride) {
        LOG(ERROR) << "Check failed: pImageSrc->stride() == stride "
                   << " stride invalid: stride = " << h.stride
                   << ", while imageResized stride = " << pImageSrc->stride();
        return nullptr;
    }
    if (pImageSrc->height() != h.height) {
        LOG(ERROR) << "height invalid: height = " << h.height
                   << ", while imageSrc height = " << pImageSrc->height();
        return nullptr;
    }
    if (h.type == kFrameTypeNv12) {
        std::memcpy(pImageSrc->virtualAddress(), payload, h.len);
    } else {
        std::vector<uint8_t> bytes(payload, payload + h.len);
        if (!pImageSrc->decodeFrom(bytes, 0)) return nullptr;
    }
    pImageSrc->flushCache();
    return pImageSrc;
}

// Runs `detector` on the whole frame at `frame` and returns the reply for it.
inline std::shared_ptr<Buffer> handleFrame(const char* frame, const FrameDetector& detector) {
    DetectionResults results;
    {
        std::lock_guard<FairMutex> lock(sharedImageMutex());
        std::shared_ptr<ImageBase> src = parse_image(frame);
        if (!src) return refusalReply();

        int height = 0;
        int width = 0;
        detector.dimRequired(&height, &width);
        auto& pImageSrcResized = frameImages().resized;
        if (!pImageSrcResized)
            pImageSrcResized = produce_mmz_ImageYuv420sp(width, height, MmzBlob());
        pImageSrcResized->resizeFrom(src, 0, 0);

        const auto& img = *pImageSrcResized;
        const size_t hs = size_t(img.height()) * size_t(img.stride());
        ImageInput input{};
        input.pvirAddr[0] = img.virtualAddress();
        input.pvirAddr[1] = img.virtualAddress() + hs;
        input.phyAddr[0] = img.physicalAddress();
        input.phyAddr[1] = img.physicalAddress() + hs;
        input.stride[0] = input.stride[1] = img.stride();
        input.height = static_cast<uint16_t>(img.height());
        input.width = static_cast<uint16_t>(img.width());

        FaceRois rois;
        rois.number_faces = 0;
        Clock<std::chrono::steady_clock> clock;
        clock.reset();
        detector.invoke(input, &rois);
        LOG(WARNING) << "Frame process elapsed " << clock.elapsed_ms() << " ms.";

        if (rois.number_faces > 0) {
            auto& boxes = results[detector.boxLabel];
            const int n = rois.number_faces < 30 ? rois.number_faces : 30;
            for (int i = 0; i < n; ++i) {
                ScoredBBox<float> box;
                box.score = 1.0f;
                box.box.reset(rois.rois[i][0], rois.rois[i][1], rois.rois[i][2], rois.rois[i][3]);
                boxes.push_back(box);
            }
        }
    }
    return detector.getDetectorResults(results);
}

enum class FeedStatus {
    Ok,         // every byte taken; complete frames handed on
    BadMagic,   // the buffered bytes did not start a frame and were dropped
    Oversized,  // a header announced a frame larger than a frame can be
};

// Takes one received chunk into `recv` and hands each frame that it completes,
// in order, to `onFrame` after moving it to `frame` (both buffers of capacity
// kFrameCapacity). A chunk is taken in parts when a frame ends inside it, so
// frames that follow each other closely never overflow `recv`.
template <typename OnFrame>
FeedStatus feedFrameBytes(BufferRaw& recv, BufferRaw& frame, const char* data, size_t n,
                          OnFrame&& onFrame) {
    size_t offset = 0;
    for (;;) {
        const size_t s = recv.size();
        const size_t take = std::min(recv.getCapacity() - s, n - offset);
        if (take == 0 && offset < n) {
            recv.setSize(s + (n - offset));  // throws: no room and no frame to make room
        }
        if (take) std::memcpy(recv.data() + s, data + offset, take);
        recv.setSize(s + take);
        offset += take;

        while (recv.size() >= kFrameHeaderSize) {
            FrameHeader h;
            std::memcpy(&h, recv.data(), sizeof(h));
            // The buffer is emptied before the line that reports it.
            const size_t dropped = recv.size() + (n - offset);
            if (h.magic != kFrameMagic) {
                recv.setSize(0);
                LOG(ERROR) << "Frame Data Error, Drop " << dropped << " bytes.";
                return FeedStatus::BadMagic;
            }
            const uint64_t frameSize = uint64_t(h.len) + kFrameHeaderSize;
            if (frameSize > frame.getCapacity()) {
                recv.setSize(0);
                LOG(ERROR) << "len invalid: " << h.len << ", a frame holds at most "
                           << frame.getCapacity() - kFrameHeaderSize << " payload bytes";
                LOG(ERROR) << "Frame Data Error, Drop " << dropped << " bytes.";
                return FeedStatus::Oversized;
            }
            if (recv.size() < frameSize) break;
            CHECK(frame.getCapacity() >= frameSize);
            std::memcpy(frame.data(), recv.data(), frameSize);
            frame.setSize(frameSize);
            std::memmove(recv.data(), recv.data() + frameSize, recv.size() - frameSize);
            recv.setSize(recv.size() - frameSize);
            LOG(WARNING) << "Recv a valid frame.";
            onFrame(frame);
        }
        if (offset >= n) return FeedStatus::Ok;
    }
}

// Limits that keep the sessions' memory bounded whatever the peers do. A
// session holds two buffers of kFrameCapacity bytes, 12.4 MB of address space
// that becomes resident as far as it is written; the buffers go back to the
// system when the session ends.
//
// At most kMaxFrameSessions sessions are open in the process at a time, which
// bounds their buffers to 398 MB (an eighth of a 32-bit process's 3 GB) and
// what peers that stall with a frame almost whole can hold to 199 MB. When all
// places are held, a newcomer takes the place of the connection that has been
// silent longest, if that one has been silent for kReclaimSilence; otherwise
// it is refused at once, before any buffer is made.
constexpr size_t kMaxFrameSessions = 32;
// How long a connection must have sent nothing before a newcomer may take its
// place: one housekeeping round. A peer that lost its power or its network
// looks like this, and would otherwise hold its place until a restart.
constexpr std::chrono::seconds kReclaimSilence{TcpServer::kManagerSeconds};
// A connection that holds part of a frame and takes no byte in this many
// housekeeping rounds in a row is closed: a frame that stops arriving half-way
// gives its place and memory back 10 to 12 s after its last byte. Rounds
// rather than clock time: while a poller is busy with one connection's frame,
// the others' bytes wait, and so does the round.
constexpr int kFrameStallRounds = 5;

// A place among the kMaxFrameSessions sessions of the process, held for a
// session's life unless a newcomer takes it over, and what its connection
// last did. When all places are held and none has been silent long enough,
// taking one throws, and the server then refuses the connection with an
// ERROR line that carries the text.
class FrameSessionPlace {
  public:
    using SteadyClock = std::chrono::steady_clock;

    explicit FrameSessionPlace(const Socket::Ptr& sock)
        : _sock(sock),
          _poller(sock->getPoller().get()),
          _peer(sock->get_peer_ip() + ":" + std::to_string(sock->get_peer_port())) {
        Places& places = registry();
        Socket::Ptr victimSock;
        std::string victimPeer;
        SteadyClock::duration silence{};
        {
            std::lock_guard<std::mutex> lock(places.mutex);
            const auto now = SteadyClock::now();
            _lastHeard = now;
            if (places.held.size() >= kMaxFrameSessions) {
                FrameSessionPlace* victim = longestSilent(places, now, &silence);
                if (!victim) {
                    throw std::runtime_error(_StrPrinter()
                                             << "too many connections: " << places.held.size()
                                             << " open, refusing " << _peer);
                }
                victim->dropLocked(places);
                victimSock = victim->_sock.lock();
                victimPeer = victim->_peer;
            }
            places.held.push_back(this);
            _held = true;
        }
        if (victimPeer.empty()) return;
        LOG(ERROR) << "Connection silent: " << victimPeer << " sent nothing for " << std::fixed
                   << std::setprecision(1) << std::chrono::duration<double>(silence).count()
                   << " s; closing it to make room for " << _peer << ".";
        // The close runs on the connection's own poller; from now on the
        // session takes no byte (see enter()).
        if (victimSock) victimSock->emitErr(SockException("self shutdown", Err_shutdown));
    }
    ~FrameSessionPlace() { release(); }
    FrameSessionPlace(const FrameSessionPlace&) = delete;
    FrameSessionPlace& operator=(const FrameSessionPlace&) = delete;

    // Gives the place back, if it still holds it.
    void release() {
        Places& places = registry();
        std::lock_guard<std::mutex> lock(places.mutex);
        if (_held) dropLocked(places);
    }
    // Whether the place is still this connection's: false once a newcomer
    // has taken it over, while the connection closes.
    bool held() {
        std::lock_guard<std::mutex> lock(registry().mutex);
        return _held;
    }

    // Bytes came in: the connection is busy until leave(), its frame
    // handling included, and not silent meanwhile. False, and nothing
    // marked, when the place has gone to a newcomer.
    bool enter() {
        std::lock_guard<std::mutex> lock(registry().mutex);
        if (!_held) return false;
        _busy = true;
        _lastHeard = SteadyClock::now();
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(registry().mutex);
        _busy = false;
        _lastHeard = SteadyClock::now();
    }

    // Places held now.
    static size_t taken() {
        std::lock_guard<std::mutex> lock(registry().mutex);
        return registry().held.size();
    }

  private:
    struct Places {
        std::mutex mutex;
        std::vector<FrameSessionPlace*> held;
    };
    // Never destroyed: a session may end while the process exits.
    static Places& registry() {
        static Places* places = new Places;
        return *places;
    }

    void dropLocked(Places& places) {
        places.held.erase(std::find(places.held.begin(), places.held.end(), this));
        _held = false;
    }

    // The connection that has been silent longest, if for kReclaimSilence or
    // more; null when there is none. A busy connection is not silent. Nor is
    // one whose poller is busy with another connection: its bytes wait unread
    // meanwhile, so its silence counts only until that poller became busy
    // (a busy connection was last heard when it became busy).
    static FrameSessionPlace* longestSilent(const Places& places, SteadyClock::time_point now,
                                            SteadyClock::duration* silence) {
        FrameSessionPlace* longest = nullptr;
        for (FrameSessionPlace* p : places.held) {
            if (p->_busy) continue;
            SteadyClock::time_point heardUntil = now;
            for (const FrameSessionPlace* q : places.held) {
                if (q->_busy && q->_poller == p->_poller)
                    heardUntil = std::min(heardUntil, q->_lastHeard);
            }
            const auto s = heardUntil - p->_lastHeard;
            if (s >= kReclaimSilence && (!longest || s > *silence)) {
                longest = p;
                *silence = s;
            }
        }
        return longest;
    }

    const std::weak_ptr<Socket> _sock;
    const EventPoller* const _poller;
    const std::string _peer;
    // Guarded by the registry's mutex. While the connection is busy,
    // _lastHeard is when it became so.
    bool _held = false;
    bool _busy = false;
    SteadyClock::time_point _lastHeard;
};

class TcpFrameReaderSession : public TcpSession {
  public:
    explicit TcpFrameReaderSession(const Socket::Ptr& sock) : TcpSession(sock), _place(sock) {
        sock->setSendTimeOutSecond(10);
        sock->setReadBuffer(std::make_shared<BufferRaw>(4096));
        LOG(INFO) << "Connect : " << get_peer_ip() << ":" << get_peer_port();
        _pFrame = std::make_shared<BufferRaw>(kFrameCapacity);
        _pRecvBuffer = std::make_shared<BufferRaw>(kFrameCapacity);
    }

    ~TcpFrameReaderSession() override {
        // The place goes back before the line: a peer that reads it may
        // connect at once.
        _place.release();
        LOG(INFO) << "Disconnect: " << get_peer_ip() << ":" << get_peer_port();
        _pRecvBuffer.reset();
        _pFrame.reset();
    }

    void onRecv(const std::shared_ptr<Buffer>& buf) override {
        std::lock_guard<std::mutex> lock(_mutex);
        // A connection whose place went to a newcomer is closing: its bytes
        // are not taken.
        if (!_place.enter()) return;
        struct Leave {
            FrameSessionPlace& place;
            ~Leave() { place.leave(); }
        } leave{_place};
        _recvSinceRound = true;
        FeedStatus status = feedFrameBytes(*_pRecvBuffer, *_pFrame, buf->data(), buf->size(),
                                           [this](const BufferRaw&) { frameHandler(); });
        if (status == FeedStatus::Oversized) {
            // The stream cannot be followed past a frame that never fits.
            send(refusalReply());
            shutdown();
        }
    }

    void onError(const SockException& ex) override {
        LOG(ERROR) << getIdentifier() << ": " << ex.getErrCode() << " " << ex.what();
    }

    // Housekeeping: closes the connection when its frame has stalled.
    void onManager() override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_place.held()) return;  // already closing
        if (_pRecvBuffer->size() == 0 || _recvSinceRound) {
            _recvSinceRound = false;
            _stalledRounds = 0;
            return;
        }
        if (++_stalledRounds < kFrameStallRounds) return;
        LOG(ERROR) << "Frame stalled: " << get_peer_ip() << ":" << get_peer_port() << " sent "
                   << _pRecvBuffer->size() << " bytes of a frame and nothing more for "
                   << kFrameStallRounds * TcpServer::kManagerSeconds
                   << " s; closing the connection.";
        shutdown();
    }

  private:
    void frameHandler() { send(handleFrame(_pFrame->data(), frameDetector())); }

    FrameSessionPlace _place;
    std::mutex _mutex;
    std::shared_ptr<BufferRaw> _pFrame;
    std::shared_ptr<BufferRaw> _pRecvBuffer;
    // Whether bytes came since the last housekeeping round, and the rounds
    // in a row that a partly received frame got none.
    bool _recvSinceRound = false;
    int _stalledRounds = 0;
};

// Gives every other event poller of `executors` a clone of `server` that
// serves the same port; a clone is made once per poller.
inline void spreadServerOverPollers(const TcpServer::Ptr& server,
                                    const std::vector<TaskExecutor::Ptr>& executors) {
    for (const auto& executor : executors) {
        auto poller = std::dynamic_pointer_cast<EventPoller>(executor);
        if (!poller) continue;
        if (poller == server->getPoller()) continue;
        auto& clone = server->_cloned_server[poller.get()];
        if (!clone) clone = server->onCreatServer(poller);
        if (clone) clone->copyFrom(server);
    }
}

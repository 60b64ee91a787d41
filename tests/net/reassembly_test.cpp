// Frame reassembly from the byte stream and the reply format.
#include <gtest/gtest.h>

#include "fake_detector.h"
#include "framefeed_session.h"
#include "net_test_util.h"

namespace {

// Feeds chunks into a fresh pair of session buffers and records each frame
// handed on (its bytes) and the status of each chunk.
struct Reassembly {
    // `recv` holds bytes that do not yet make a whole frame; the tests read its size to see what
    // stays buffered.
    BufferRaw recv{kFrameCapacity};
    BufferRaw frame{kFrameCapacity};
    // Each handed-on frame is copied out at the callback, so later feeds cannot change what was
    // recorded.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<FeedStatus> statuses;

    void feed(const std::vector<uint8_t>& chunk) { feed(chunk.data(), chunk.size()); }
    void feed(const uint8_t* p, size_t n) {
        // One status per chunk, while the callback may run zero or more times within that chunk.
        statuses.push_back(feedFrameBytes(recv, frame, reinterpret_cast<const char*>(p), n,
                                          [this](const BufferRaw& f) {
                                              auto d = reinterpret_cast<const uint8_t*>(f.data());
                                              frames.emplace_back(d, d + f.size());
                                          }));
    }
    // The stream cut into chunks of `piece` bytes.
    void feedInPieces(const std::vector<uint8_t>& stream, size_t piece) {
        // The last piece is shorter when the stream length is not a multiple of `piece`.
        for (size_t at = 0; at < stream.size(); at += piece)
            feed(stream.data() + at, std::min(piece, stream.size() - at));
    }
};

// `a` is taken by value, so callers' vectors are left as they were.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Reassembly, HeaderInPiecesWaitsForTheWholeFrame) {
    // 8 x 4 NV12 is 8 * 4 * 3 / 2 = 48 payload bytes, so the frame is 80 bytes.
    auto f = makeNv12Frame(8, 4);  // 32 + 48 bytes
    Reassembly r;
    // Until all 32 header bytes are in, every byte is simply kept: 31 fed, 31 held.
    for (size_t i = 0; i < 31; ++i) r.feed(&f[i], 1);
    EXPECT_EQ(r.recv.size(), 31u);
    r.feed(&f[31], 1);  // the header is complete, the payload is not
    // Bytes 32 to 78 give 47 of the 48 payload bytes, one short, so no frame yet.
    r.feed(&f[32], 47);
    EXPECT_TRUE(r.frames.empty());
    r.feed(&f[79], 1);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], f);
    // Once the whole frame is handed on, nothing stays buffered.
    EXPECT_EQ(r.recv.size(), 0u);
}

TEST(Reassembly, EveryCompleteFrameOfAChunkIsHandedOnInOrder) {
    auto a = makeNv12Frame(8, 4);
    auto b = makeNv12Frame(16, 2);
    auto c = makeNv12Frame(4, 2);
    Reassembly r;
    // Two whole frames and the first 10 bytes of a third in one chunk.
    auto stream = concat(concat(a, b), c);
    // a and b are 80 bytes each and c is 44, so 170 bytes are fed; the 10 left over stay in
    // `recv`.
    r.feed(stream.data(), a.size() + b.size() + 10);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], a);
    EXPECT_EQ(r.frames[1], b);
    EXPECT_EQ(r.recv.size(), 10u);
    // The remaining 34 bytes of c complete the third frame.
    r.feed(stream.data() + a.size() + b.size() + 10, c.size() - 10);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[2], c);
}

TEST(Reassembly, WrongMagicDropsEverythingBuffered) {
    LogCapture log;
    auto good = makeNv12Frame(8, 4);
    auto bad = makeFrame(1, 8, 4, 8, 48, std::vector<uint8_t>(48, 1), 0x12345678);
    Reassembly r;
    // With fewer than 32 bytes there is no header yet, so the wrong magic is not seen.
    r.feed(bad.data(), 10);  // not yet a header: nothing is judged
    EXPECT_EQ(r.statuses.back(), FeedStatus::Ok);
    // Now 40 bytes are held, and all of them are dropped, not just the header.
    r.feed(bad.data() + 10, 30);
    EXPECT_EQ(r.statuses.back(), FeedStatus::BadMagic);
    EXPECT_EQ(r.recv.size(), 0u);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "Frame Data Error, Drop 40 bytes."), 1);
    // The next chunk starts a frame again.
    r.feed(good);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], good);
}

TEST(Reassembly, LargestFrameFitsEvenWhenTheNextOneSharesItsLastChunk) {
    // len 6,220,768: the frame is exactly the buffer's capacity.
    std::vector<uint8_t> payload(kFrameCapacity - 32);
    // 4096 mod 251 is 80, so a byte shifted by a whole chunk would not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i % 251);
    auto big = makeFrame(2, 1920, 1080, 1920, uint32_t(payload.size()), payload);
    ASSERT_EQ(big.size(), 6220800u);
    auto small = makeNv12Frame(8, 4);
    Reassembly r;
    // 6,220,880 bytes in 4096-byte chunks: the last 3152-byte chunk holds big's final 3072 bytes
    // and all 80 of small.
    r.feedInPieces(concat(big, small), 4096);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], big);
    EXPECT_EQ(r.frames[1], small);
    for (auto s : r.statuses) EXPECT_EQ(s, FeedStatus::Ok);
}

TEST(Reassembly, AFrameThatCanNeverFitIsRefusedAtItsHeader) {
    struct Case {
        uint32_t len;
        std::string text;
    } cases[] = {
        {6220769u, "len invalid: 6220769, a frame holds at most 6220768 payload bytes"},
        // 2^32 - 16: the frame size does not wrap to a short frame.
        {4294967280u, "len invalid: 4294967280, a frame holds at most 6220768 payload bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        LogCapture log;
        Reassembly r;
        // The frame is 96 bytes, which the second log line counts as dropped.
        auto f = makeFrame(2, 8, 4, 8, c.len, std::vector<uint8_t>(64, 0));
        r.feed(f);
        EXPECT_EQ(r.statuses.back(), FeedStatus::Oversized);
        EXPECT_TRUE(r.frames.empty());
        EXPECT_EQ(r.recv.size(), 0u);
        // For 2^32 - 16, 32 + len would wrap to 16 in 32 bits; the frame must still be refused.
        EXPECT_EQ(log.count(google::GLOG_ERROR, c.text), 1);
        EXPECT_EQ(log.count(google::GLOG_ERROR, "Frame Data Error, Drop 96 bytes."), 1);
    }
}

// A reply is a 4-byte count, then 21-byte records: a code byte, then the box bytes.
ScoredBBox<float> recordAt(const std::shared_ptr<Buffer>& reply, size_t i, uint8_t* code) {
    ScoredBBox<float> b;
    const char* rec = reply->data() + 4 + 21 * i;
    *code = uint8_t(rec[0]);
    std::memcpy(&b, rec + 1, sizeof(b));
    return b;
}

TEST(DetectionReply, RecordsFollowTheBoxesWithTheirLabelCodes) {
    const LabelCodes quick{{1, 0}, {8, 1}, {2, 2}, {4, 3}};
    DetectionResults results;
    for (int i = 0; i < 3; ++i) {
        ScoredBBox<float> b;
        b.score = 1.0f;
        b.box.reset(0.1f * i, 0.2f, 0.3f + 0.1f * i, 0.9f);
        results[2].push_back(b);
    }
    auto reply = serializeDetections(results, quick);
    // 67 = 4 + 3 * 21.
    ASSERT_EQ(reply->size(), 67u);
    EXPECT_EQ(replyCount({reinterpret_cast<uint8_t*>(reply->data()),
                          reinterpret_cast<uint8_t*>(reply->data()) + 4}),
              3);
    for (size_t i = 0; i < 3; ++i) {
        uint8_t code;
        auto b = recordAt(reply, i, &code);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(b.score, 1.0f);
        EXPECT_EQ(b.box.x1, results[2][i].box.x1);
        EXPECT_EQ(b.box.x2, results[2][i].box.x2);
        EXPECT_EQ(b.box.y2, 0.9f);
    }

    DetectionResults unknown;
    unknown[77].push_back(results[2][0]);
    auto r2 = serializeDetections(unknown, quick);
    // 25 = 4 + 21 for the one record.
    ASSERT_EQ(r2->size(), 25u);
    // Starting at 9 shows that the zero was written by `recordAt`; label 77 is not in the table.
    uint8_t code = 9;
    recordAt(r2, 0, &code);
    EXPECT_EQ(code, 0);

    auto empty = serializeDetections(DetectionResults(), quick);
    // No boxes gives a count of 0 and no records.
    EXPECT_EQ(empty->toString(), std::string(4, '\0'));
    // All 0xff bytes read back as a count of -1, which the other tests take as a refusal.
    EXPECT_EQ(refusalReply()->toString(), std::string(4, '\xff'));
}

}  // namespace

// Mirror sessions: which stream and session a picture is stamped with, which
// pictures the window may be handed, and the two together through the real
// picture queue as a cast ends and the next begins.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MirrorPictureQueue.h"
#include "PictureSession.h"

namespace {

// ---- Producer: where streams start --------------------------------------------

struct StampStep {
    // Time stamp of the picture in milliseconds. Only its order against earlier steps matters,
    // including across the 2^32 wrap.
    uint64_t timestampMs;
    uint32_t session;   // the session current when the picture is queued
    bool startStream;   // StartStream before it
    // Expected stamp as {session, stream}, checked field by field after Stamp.
    KvPictureStamp want;
};

// One named sequence of steps. Each stamp depends on every step before it in the same case.
struct StampCase {
    const char* name;
    std::vector<StampStep> steps;
};

TEST(presentPictureStreams, StreamsStartWhereTheyShould) {
    // Worked example for the one-second rule: the stream's last time stamp before the boundary is
    // 9000. A picture at 10000 (exactly 1000 ms later) stays {0, 1}, while one at 10001 becomes
    // {2, 2}.
    const StampCase cases[] = {
        {"first picture starts stream 1 of the current session", {{500, 7, false, {7, 1}}, {533, 7, false, {7, 1}}}},
        {"time stamps that go on stay in the stream", {{0, 0, false, {0, 1}}, {33, 0, false, {0, 1}}, {33, 0, false, {0, 1}}}},
        {"time stamps going back start a stream of the current session",
         {{9000, 0, false, {0, 1}}, {9033, 0, false, {0, 1}}, {0, 0, false, {0, 2}}}},
        {"a boundary alone does not move a running stream",
         {{9000, 0, false, {0, 1}}, {9033, 1, false, {0, 1}}, {9600, 2, false, {0, 1}}}},
        // A decoder drains with the stream's last time stamp: still the old stream.
        {"drained pictures after a boundary stay in the old stream, the next cast starts a new one",
         {{9000, 0, false, {0, 1}}, {9000, 2, false, {0, 1}}, {9000, 2, false, {0, 1}}, {0, 2, false, {2, 2}}}},
        // A sender whose clock carries on across casts: what the link still
        // held of the old cast spans less than a second past the boundary.
        {"a stream of an ended session going on beyond a second past the boundary is the new session's",
         {{9000, 0, false, {0, 1}}, {9300, 1, false, {0, 1}}, {10000, 2, false, {0, 1}}, {10001, 2, false, {2, 2}},
          {10034, 2, false, {2, 2}}}},
        {"the second is counted from the stream's last time stamp before the boundary",
         {{5000, 0, false, {0, 1}}, {7000, 1, false, {1, 2}}}},
        {"an explicit start takes the current session whatever the time stamp",
         {{100, 0, false, {0, 1}}, {200, 3, true, {3, 2}}, {300, 3, false, {3, 2}}}},
        {"time stamps wrap at 2^32 without starting a stream",
         {{0xFFFFFFF0u, 0, false, {0, 1}}, {0x100000010ull, 0, false, {0, 1}}}},
        {"after a start the boundary is forgotten",
         {{9000, 0, false, {0, 1}}, {9100, 1, false, {0, 1}}, {0, 1, false, {1, 2}}, {900, 2, false, {1, 2}},
          {2600, 2, false, {2, 3}}}},
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh KvPictureStreams per case, so stream numbers restart at 1 and no boundary
        // carries over from another case.
        KvPictureStreams streams;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const StampStep& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            // StartStream runs before Stamp so the explicit start applies to this very picture. In
            // the "explicit start" case, the picture at 200 becomes {3, 2}.
            if (s.startStream) streams.StartStream();
            const KvPictureStamp got = streams.Stamp(s.timestampMs, s.session);
            EXPECT_EQ(got.session, s.want.session);
            EXPECT_EQ(got.stream, s.want.stream);
        }
    }
}

// ---- Consumer: which pictures are handed out -------------------------------------

struct GateStep {
    // Session the consumer treats as current when it judges this picture.
    uint32_t current;
    // Stamp the producer gave the picture; compared against current and against the last shown
    // stamp.
    KvPictureStamp stamp;
    // Compared only with the last picture shown in the same session and stream.
    uint64_t timestampMs;
    KvPictureVerdict want;  // a shown picture is remembered
};

// Named sequence of steps judged by one gate.
struct GateCase {
    const char* name;
    std::vector<GateStep> steps;
};

TEST(presentPictureGate, ShowsOnlyTheCurrentSessionAndNeverGoesBack) {
    using V = KvPictureVerdict;
    const GateCase cases[] = {
        {"pictures of the current session show", {{1, {1, 1}, 10, V::Show}, {1, {1, 1}, 43, V::Show}}},
        {"a picture of an ended session does not", {{2, {1, 1}, 10, V::OldSession}, {2, {0, 1}, 10, V::OldSession}}},
        {"nor of a session not begun yet", {{2, {3, 1}, 10, V::OldSession}}},
        {"older than one shown in its stream is refused, the same time stamp is not",
         {{1, {1, 1}, 100, V::Show}, {1, {1, 1}, 99, V::Older}, {1, {1, 1}, 100, V::Show}, {1, {1, 1}, 101, V::Show}}},
        {"a new stream of the session may start lower", {{1, {1, 1}, 9000, V::Show}, {1, {1, 2}, 0, V::Show}}},
        {"a new session may start lower", {{1, {1, 1}, 9000, V::Show}, {2, {2, 2}, 0, V::Show}}},
        {"time stamps compare across the wrap",
         {{1, {1, 1}, 0xFFFFFFF0u, V::Show}, {1, {1, 1}, 0x100000005ull, V::Show}, {1, {1, 1}, 0xFFFFFFF8u, V::Older}}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a gate that has shown nothing.
        KvPictureGate gate;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const GateStep& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            const KvPictureVerdict got = gate.Judge(s.current, s.stamp, s.timestampMs);
            EXPECT_EQ(got, s.want);
            // Only a shown picture updates the gate's memory, so a refused one leaves it
            // unchanged. After 99 is refused, 100 is still compared with the remembered 100 and
            // shows again.
            if (got == KvPictureVerdict::Show) gate.Shown(s.stamp, s.timestampMs);
        }
    }
}

// ---- Both, through the queue ---------------------------------------------------------

// One thing that happens, on the producer's or the consumer's side.
constexpr int64_t kNone = -1;
// Begin uses no time stamp; the default 0 is ignored for it.
struct QueueStep {
    enum Kind { Queue, Begin, Take } kind;
    int64_t timestampMs = 0;  // Queue: the picture's time stamp; Take: the one handed out, or kNone
};

// Steps that interleave producer, session boundary and consumer on one queue.
struct QueueCase {
    const char* name;
    std::vector<QueueStep> steps;
    // Expected value of GetDiscards().oldSession once every step has run.
    uint64_t oldSession;  // discards counted at the end
};

TEST(presentPictureQueue, ACastNeverShowsThePreviousCastsPictures) {
    using S = QueueStep;
    // In the second case, 133 and 166 arrive after Begin but still carry the old session, because
    // a boundary alone does not move a running stream. Both are dropped (count 2), and only the
    // next cast's restart at 0 shows.
    const QueueCase cases[] = {
        {"packs queued before the end of a cast are dropped",
         {{S::Queue, 100}, {S::Queue, 133}, {S::Begin}, {S::Take, kNone}}, 2},
        {"the jitter buffer's tail after the end is dropped, the next cast shows",
         {{S::Queue, 100}, {S::Take, 100}, {S::Begin}, {S::Queue, 133}, {S::Queue, 166}, {S::Take, kNone},
          {S::Begin}, {S::Queue, 0}, {S::Take, 0}},
         2},
        {"the old stream's drained pictures after the new cast began are dropped, the new stream shows",
         {{S::Queue, 5000}, {S::Take, 5000}, {S::Begin}, {S::Begin}, {S::Queue, 5000}, {S::Queue, 5000},
          {S::Queue, 0}, {S::Queue, 33}, {S::Take, 33}},
         2},
        {"old pictures still on the link when the new cast starts are dropped",
         {{S::Queue, 5000}, {S::Take, 5000}, {S::Begin}, {S::Begin}, {S::Queue, 5033}, {S::Take, kNone},
          {S::Queue, 0}, {S::Take, 0}},
         1},
        {"the newest of the current session wins over old and overtaken ones",
         {{S::Queue, 100}, {S::Begin}, {S::Queue, 0}, {S::Queue, 33}, {S::Queue, 66}, {S::Take, 66}}, 1},
        {"without a boundary a stream that starts over shows",
         {{S::Queue, 5000}, {S::Take, 5000}, {S::Queue, 0}, {S::Take, 0}}, 0},
    };
    // Uniform content; only time stamps tell the pictures apart. The small size keeps each copy
    // cheap.
    const std::vector<uint8_t> picture(KvI420Bytes(64, 36), 0x80);
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new queue per case, so sessions, streams and discard counters start over.
        CMirrorPictureQueue queue;
        ASSERT_TRUE(queue.IsCreated());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const QueueStep& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            if (s.kind == S::Queue) {
                // The producer side: every Queue step must find a free pack, since no case fills
                // the queue.
                ASSERT_EQ(queue.DisplayRemoteVideo(picture.data(), 64, 36, static_cast<uint64_t>(s.timestampMs)), 0);
            } else if (s.kind == S::Begin) {
                // Takes effect for pictures stamped and taken after this call; pictures already
                // queued keep their old stamp.
                queue.BeginSession();
            } else {
                VideoPicturePack* pack = queue.TakeNewest();
                if (s.timestampMs == kNone) {
                    EXPECT_EQ(pack, nullptr);
                } else {
                    ASSERT_NE(pack, nullptr);
                    EXPECT_EQ(pack->ullTimestamp, static_cast<uint64_t>(s.timestampMs));
                    // A handed-out picture must belong to the session current at take time.
                    EXPECT_EQ(pack->unSession, queue.Session());
                }
                // On kNone steps this passes null, like the dropped cases in the size test.
                queue.GiveBack(pack);
            }
        }
        // Counts pictures refused as belonging to another session. In the "still on the link"
        // case, 5033 lies within a second of 5000, stays in session 0 and is dropped (count 1).
        EXPECT_EQ(queue.GetDiscards().oldSession.load(), c.oldSession);
        EXPECT_EQ(queue.GetDiscards().older.load(), 0u);
        // Every pack is free again.
        int queued = 0;
        while (queued < KV_PRESENT_PICTURE_PACKS && queue.DisplayRemoteVideo(picture.data(), 64, 36, 1) == 0) ++queued;
        // The loop stops at the pack count or at the first refusal. Reaching the count means every
        // discarded or taken pack went back to the free list.
        EXPECT_EQ(queued, KV_PRESENT_PICTURE_PACKS);
    }
}

}  // namespace

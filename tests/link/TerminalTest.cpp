// The terminal: parameters, online and offline, statistics, and how video
// frames are classified before they reach the application.
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "FakeClock.h"
#include "KvTerminal.h"
#include "LogCapture.h"

namespace {

// One recorded OnRemoteVideo call. Only the length, picture size, damaged flag and key flag are
// kept, so each test compares them field by field.
struct Call {
    int length;
    int width, height, damaged, key;
};

// Application callbacks that record what the terminal hands up. The first argument, the data
// pointers and the timestamps are ignored.
struct Cmd : CKvTermCmdIFace {
    std::vector<Call> video;
    std::vector<int> audioReserved;
    void OnRemoteVideo(int, const uint8_t*, int length, uint32_t, int width, int height, int damaged,
                       int key) override {
        video.push_back({length, width, height, damaged, key});
    }
    void OnRemoteAudio(int, const uint8_t*, int, uint32_t, int r1, int r2, int r3) override {
        // The three trailing audio arguments are OR-ed into one value, so a single 0 shows that
        // all three were zero.
        audioReserved.push_back(r1 | r2 | r3);
    }
};

// Lets the test play the video output thread.
struct TestTerminal : CKvTerminal {
    using CKvTerminal::CKvTerminal;
    using CKvTerminal::OnAudioFrame;
    using CKvTerminal::OnVideoFrame;
};

// A 1280x720 baseline sequence parameter set behind a 4-byte start code.
const std::vector<uint8_t> kSps720 = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xf4, 0x02, 0x80, 0x2d, 0xc0};
// OnVideoFrame reports this unit as a key frame (key 1 in DamagedFlag). Before kSps720 has been
// seen, it is still counted as a frame without size and held back.
const std::vector<uint8_t> kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
// OnVideoFrame reports this unit as a non-key unit (key 0). It reaches the application only once a
// picture size is known.
const std::vector<uint8_t> kSlice = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x00};

// For example, pid 12345 gives 30000 + 345 * 4 = 31380. Results run from 30000 to 37996, so P+3
// never passes 37999.
uint16_t TestPort() {
    // Spread concurrent test runs over the range; each run owns P..P+3.
    return static_cast<uint16_t>(30000 + (getpid() % 2000) * 4);
}

TEST(TerminalTest, SpsHeaderOfTheFixtureIs720p) {
    KvPictureSize size;
    ASSERT_TRUE(KvTerm_IsKeyFrame(kSps720, &size));
    EXPECT_EQ(1280, size.width);
    EXPECT_EQ(720, size.height);
}

TEST(TerminalTest, TransParams) {
    struct Case {
        uint32_t jitter;
        int nack;
        uint32_t stored;
        int jitterLogs;
    };
    // Each case gives the jitter passed in, the NACK flag, the jitter stored and the expected
    // number of warnings. 601 is cut to 600 with one warning, while 600, 0 and 300 are stored as
    // given with none.
    for (const Case c : {Case{601, 1, 600, 1}, Case{600, 1, 600, 0}, Case{0, 0, 0, 0}, Case{300, 1, 300, 0}}) {
        kv::LogCapture log;
        Cmd cmd;
        CKvTerminal term(&cmd);
        // Defaults before any parameters are set: a 300 ms jitter buffer, FEC method 0 and group
        // size 22.
        EXPECT_EQ(300u, term.JitterBufferMs());
        EXPECT_EQ(0, term.FecMethod());
        EXPECT_EQ(22, term.FecGroupSize());
        term.IFace_SetTransParams(c.jitter, c.nack);
        EXPECT_EQ(c.stored, term.JitterBufferMs());
        EXPECT_EQ(c.jitterLogs, log.CountContaining("IFace_SetTransParams with invald jitter buff:"));
        // Whatever the inputs, setting parameters switches FEC to method 1 with ratio 30 and group
        // size 28.
        EXPECT_EQ(1, term.FecMethod());
        EXPECT_EQ(30, term.FecRatio());
        EXPECT_EQ(28, term.FecGroupSize());
        EXPECT_EQ(c.nack != 0, term.Avcom().VideoChannel().GetNackEnabled());
    }
}

TEST(TerminalTest, OnlineNeedsAnAddressAndAPort) {
    kv::LogCapture log;
    Cmd cmd;
    CKvTerminal term(&cmd);
    // Port 0 is refused with a log line, and a null address is refused as well. Neither leaves the
    // terminal online or a socket open.
    EXPECT_EQ(-1, term.IFace_OnlineUser("127.0.0.1", 0));
    EXPECT_EQ(1, log.Count("CKvTolvan::Create failed, type:2 must set local ip port:0!"));
    EXPECT_EQ(-1, term.IFace_OnlineUser(nullptr, 5000));
    EXPECT_FALSE(term.IsOnline());
    EXPECT_TRUE(term.IsClosing());
    EXPECT_FALSE(term.Endpoint().IsSocketOpen(KV_UDP_AUDIO));
}

TEST(TerminalTest, OnlineOfflineAndStatistics) {
    kv::LogCapture log;
    Cmd cmd;
    CKvTerminal term(&cmd);
    float r[4], l[4];
    // Before going online, every rate reads 0 and every loss reads 100.
    term.IFace_GetRateStatistics(&r[0], &r[1], &r[2], &r[3]);
    term.IFace_GetLossStatistics(&l[0], &l[1], &l[2], &l[3]);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(0.0f, r[k]);
        EXPECT_EQ(100.0f, l[k]);
    }
    term.IFace_SetTransParams(100, 1);
    const uint16_t port = TestPort();
    ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", port));
    EXPECT_TRUE(term.IsOnline());
    EXPECT_EQ(port, term.Endpoint().LocalPort(KV_UDP_AUDIO));
    // The video socket sits two ports above the audio one, so going online with port P also
    // occupies P+2.
    EXPECT_EQ(port + 2, term.Endpoint().LocalPort(KV_UDP_VIDEO));
    // Calling online while already online first goes offline, logs that once, and still returns 0.
    ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", port));  // online again: offline first
    EXPECT_EQ(1, log.Count("user is still online when call IFace_OnlineUser, offline first!"));
    term.IFace_GetLossStatistics(&l[0], &l[1], &l[2], &l[3]);
    EXPECT_EQ(100.0f, l[0]);  // no report from a peer yet
    term.IFace_OfflineUser();
    EXPECT_FALSE(term.IsOnline());
    term.IFace_GetRateStatistics(&r[0], &r[1], &r[2], &r[3]);
    // Going offline resets the rates to 0. A second offline call has no visible effect.
    for (float v : r) EXPECT_EQ(0.0f, v);
    term.IFace_OfflineUser();  // offline again: nothing
}

TEST(TerminalTest, FramesBeforeTheFirstSpsAreDropped) {
    kv::LogCapture log;
    Cmd cmd;
    TestTerminal term(&cmd);
    // 399 non-key units without a known size cause no warning.
    for (int k = 0; k < 399; ++k) term.OnVideoFrame(0, kSlice.data(), static_cast<int>(kSlice.size()), 0, 1, 0);
    EXPECT_EQ(0, log.Count("Cannot recv idr frame for a long time!"));
    // The 400th unit, here a key frame without size, brings the long-wait warning exactly once.
    // All 400 units were counted and none reached the application.
    term.OnVideoFrame(0, kIdr.data(), static_cast<int>(kIdr.size()), 0, 1, 0);
    EXPECT_EQ(1, log.Count("Cannot recv idr frame for a long time!"));
    EXPECT_EQ(400u, term.FramesWithoutSize());
    EXPECT_TRUE(cmd.video.empty());
    // The size-bearing unit goes up at once as a 1280x720 key frame and resets the count to 0.
    term.OnVideoFrame(0, kSps720.data(), static_cast<int>(kSps720.size()), 0, 1, 0);
    ASSERT_EQ(1u, cmd.video.size());
    EXPECT_EQ(1280, cmd.video[0].width);
    EXPECT_EQ(720, cmd.video[0].height);
    EXPECT_EQ(1, cmd.video[0].key);
    EXPECT_EQ(0u, term.FramesWithoutSize());
}

// Video waits for a key frame after joining a stream late and after a
// damaged unit: every unit meanwhile is counted, and one line says why at
// most every five seconds; an intact key frame ends the wait.
TEST(TerminalTest, WaitsForAKeyFrameAreCountedAndReportedSparingly) {
    kv::LogCapture log;
    // The clock starts at 50000 ms and moves only when the test advances it, so the report
    // interval is exact.
    kv::FakeClock clock(50000);
    Cmd cmd;
    TestTerminal term(&cmd, &clock);
    auto put = [&](const std::vector<uint8_t>& f, int intact) {
        term.OnVideoFrame(0, f.data(), static_cast<int>(f.size()), 0, intact, 0);
    };
    const std::string joined = "Video waits for a key frame (the stream was joined after its last key frame): ";
    const std::string damaged = "Video waits for a key frame (a unit arrived damaged): ";
    // The first waiting unit is reported at once ("1 units"); the next two are only counted.
    for (int k = 0; k < 3; ++k) put(kSlice, 1);
    EXPECT_EQ(3u, term.UnitsAwaitingKeyFrame());
    EXPECT_EQ(1, log.Count(joined + "1 units since the last report, key frame asked for"));
    // After one full report interval, the next unit reports the three counted since then: units
    // two, three and four.
    clock.Advance(KV_TERM_KEY_WAIT_REPORT_MS);
    put(kSlice, 1);
    EXPECT_EQ(1, log.Count(joined + "3 units since the last report, key frame asked for"));
    // kSps720 ends the wait without being counted, so the total stays at 4.
    put(kSps720, 1);
    EXPECT_EQ(1, log.Count("Key frame arrived: video goes on"));
    EXPECT_EQ(4u, term.UnitsAwaitingKeyFrame());

    // Intact units after a damaged one wait too; a damaged key frame does
    // not end the wait, an intact one does.
    struct Step {
        const std::vector<uint8_t>* frame;
        int intact;
        bool waits;
    };
    const Step steps[] = {{&kSlice, 1, false}, {&kSlice, 0, true}, {&kSlice, 1, true},
                          {&kIdr, 0, true},    {&kIdr, 1, false},  {&kSlice, 1, false}};
    // Each step adds one to the count exactly when it waits. A damaged slice, the intact slice
    // after it and a damaged key frame all wait; the intact key frame ends the wait.
    uint64_t waited = term.UnitsAwaitingKeyFrame();
    for (const Step& st : steps) {
        put(*st.frame, st.intact);
        EXPECT_EQ(waited + (st.waits ? 1 : 0), term.UnitsAwaitingKeyFrame());
        waited = term.UnitsAwaitingKeyFrame();
    }
    // The clock did not move, so the three damage waits produce a single report line.
    EXPECT_EQ(1, log.CountContaining(damaged));
    EXPECT_EQ(2, log.Count("Key frame arrived: video goes on"));
    // The 7 units are kSps720 plus all six steps. Units counted as waiting still reach
    // OnRemoteVideo once a size is known, while the four slices sent before kSps720 never do.
    EXPECT_EQ(7u, cmd.video.size()) << "every unit from the first key frame on goes up";
}

TEST(TerminalTest, DamagedFlag) {
    Cmd cmd;
    TestTerminal term(&cmd);
    term.OnVideoFrame(0, kSps720.data(), static_cast<int>(kSps720.size()), 0, 1, 0);
    struct Case {
        const std::vector<uint8_t>* frame;
        int intact, gap;
        int damaged, key;
    };
    // Columns are unit, intact and gap, then the expected damaged and key flags. A gap marks a
    // non-key unit damaged but not an intact key frame; a unit that is not intact is damaged
    // whatever the gap.
    const Case cases[] = {
        {&kSlice, 1, 0, 0, 0}, {&kSlice, 1, 1, 1, 0}, {&kIdr, 1, 1, 0, 1},
        {&kIdr, 0, 0, 1, 1},   {&kSlice, 0, 1, 1, 0}, {&kSps720, 1, 1, 0, 1},
    };
    for (const auto& c : cases) {
        cmd.video.clear();
        term.OnVideoFrame(0, c.frame->data(), static_cast<int>(c.frame->size()), 0, c.intact, c.gap);
        ASSERT_EQ(1u, cmd.video.size());
        EXPECT_EQ(c.damaged, cmd.video[0].damaged) << c.intact << c.gap;
        EXPECT_EQ(c.key, cmd.video[0].key);
    }
    // The audio path passes the data up with all three trailing arguments zero.
    term.OnAudioFrame(0, kSlice.data(), 4, 10);
    ASSERT_EQ(1u, cmd.audioReserved.size());
    EXPECT_EQ(0, cmd.audioReserved[0]);
}

TEST(TerminalTest, FrameRateForSmoother) {
    kv::LogCapture log;
    Cmd cmd;
    CKvTerminal term(&cmd);
    term.SetVideoFrameRateForSmoother(30);
    // 30 frames per second gives a 33 ms interval, about 1000 / 30.
    EXPECT_EQ(33, term.VideoFrameIntervalMs());
    // A rate of 0 is rejected with a log line, and the previous 33 ms interval stays.
    term.SetVideoFrameRateForSmoother(0);
    EXPECT_EQ(33, term.VideoFrameIntervalMs());
    EXPECT_EQ(1, log.Count("SetVideoFrameRateForSmoother with invalid framerate:0!"));
}

}  // namespace

// The communicator with its channels, request records and report thread; the
// send hooks record what would go on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "FakeClock.h"
#include "KvAVCommn.h"
#include "LinkTestUtil.h"
#include "LogCapture.h"

namespace {

using linktest::Bytes;

struct Wires {
    linktest::Wire audio, video, request;
    static int Audio(int n, const uint8_t* b, void* self) { return linktest::Wire::Hook(n, b, &static_cast<Wires*>(self)->audio); }
    static int Video(int n, const uint8_t* b, void* self) { return linktest::Wire::Hook(n, b, &static_cast<Wires*>(self)->video); }
    static int Request(int n, const uint8_t* b, void* self) {
        return linktest::Wire::Hook(n, b, &static_cast<Wires*>(self)->request);
    }
};

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Request records among the datagrams of the request channel.
size_t CountRecords(const std::vector<Bytes>& sent, uint32_t type) {
    size_t n = 0;
    for (const auto& d : sent) {
        if (d.size() != 20 + 16 + 20 || (d[1] & 0x7f) != KV_RTP_PT_REQUEST) continue;
        n += KvLe_Get32(&d[36]) == KV_REQUEST_MAGIC && KvLe_Get32(&d[44]) == type;
    }
    return n;
}

class CommunicatorTest : public ::testing::Test {
protected:
    kv::FakeClock clock{20000};
    kv::ScopedClock scoped{&clock};
    kv::LogCapture log;
    Wires wires;
    CKvAVCommn com{&clock};
    std::atomic<int> keyRequests{0};

    // answer: the link sends media and answers the peer's requests.
    void Open(int nack, int fecMethod = 1, int fecRatio = 30, bool answer = true) {
        com.SetSendHooks(&Wires::Audio, &Wires::Video, &Wires::Request);
        com.SetAnswerRequests(answer);
        com.SetKeyFrameRequestFunc([](void* self) { static_cast<CommunicatorTest*>(self)->keyRequests++; }, this);
        com.EnableVideoNack(nack);
        ASSERT_EQ(1, com.Create(fecMethod, fecRatio, 28, &wires, this, &wires));
    }
    // A data block on the request channel, as the peer sends it.
    int FeedRequest(uint16_t seq, const Bytes& record) {
        Bytes d = linktest::Datagram(KV_RTP_PT_REQUEST, seq, linktest::DataBlock(record));
        return com.VideoRequestInput(static_cast<int>(d.size()), d.data());
    }
};

TEST_F(CommunicatorTest, InputsRefuseWhileStopped) {
    Bytes d = linktest::Datagram(KV_RTP_PT_AUDIO, 1, linktest::DataBlock(Bytes(40, 1)));
    EXPECT_EQ(0, com.AudioInput(static_cast<int>(d.size()), d.data()));
    EXPECT_EQ(0, com.VideoInput(static_cast<int>(d.size()), d.data()));
    EXPECT_EQ(0, com.VideoRequestInput(static_cast<int>(d.size()), d.data()));
    Open(1);
    EXPECT_EQ(1, com.AudioInput(static_cast<int>(d.size()), d.data()));
    EXPECT_EQ(0, com.AudioRequestInput(static_cast<int>(d.size()), d.data()));  // audio requests: never
    com.Close();
    EXPECT_EQ(0, com.AudioInput(static_cast<int>(d.size()), d.data()));
}

TEST_F(CommunicatorTest, KeyFrameRequestsAreSpacedBySecond) {
    Open(1);
    struct Step {
        uint32_t advance;
        size_t records;  // key-frame records on the wire so far
    };
    // Each request goes out as three copies.
    for (const Step s : {Step{0, 3}, Step{999, 3}, Step{1, 6}, Step{1000, 9}}) {
        clock.Advance(s.advance);
        com.SendKeyFrameRequest();
        std::lock_guard<std::mutex> g(wires.request.lock);
        EXPECT_EQ(s.records, CountRecords(wires.request.sent, KV_REQUEST_TYPE_KEY_FRAME)) << s.advance;
    }
    EXPECT_EQ(3, log.Count("Send Idr request to remote!"));
}

TEST_F(CommunicatorTest, RequestRecordsAreChecked) {
    Open(1);
    Bytes good(KV_REQUEST_RECORD_LEN);
    KvRequest_Write(good.data(), 77, KV_REQUEST_TYPE_KEY_FRAME, 0, 0);
    Bytes longer = good;
    longer.push_back(0);
    Bytes badField = good;
    KvLe_Put32(&badField[12], 0);
    Bytes badMagic = good;
    KvLe_Put32(&badMagic[0], 0x12345678);

    FeedRequest(1, longer);
    FeedRequest(2, badField);
    FeedRequest(3, badMagic);
    EXPECT_EQ(1, log.Count("Recv invalid video nack request len:21!"));
    EXPECT_EQ(1, log.Count("Recv invalid video nack request crc:fabc1234!"));
    EXPECT_EQ(1, log.Count("Recv invalid video nack request crc:12345678!"));
    EXPECT_EQ(0, keyRequests.load());

    // A good key-frame request arrives three times: the peer's key-frame
    // callback runs once; requests with new numbers run it again, but not
    // sooner than 500 ms after the last one that did.
    FeedRequest(4, good);
    FeedRequest(5, good);
    FeedRequest(6, good);
    EXPECT_EQ(1, keyRequests.load());
    uint16_t seq = 7;
    uint32_t number = 78;
    struct Step {
        uint32_t advanceMs;
        int keyRequests;
    };
    for (const Step& step : {Step{0, 1}, Step{499, 1}, Step{1, 2}, Step{100, 2}, Step{400, 3}}) {
        clock.Advance(step.advanceMs);
        KvRequest_Write(good.data(), number++, KV_REQUEST_TYPE_KEY_FRAME, 0, 0);
        FeedRequest(seq++, good);
        EXPECT_EQ(step.keyRequests, keyRequests.load()) << "after " << step.advanceMs << " ms more";
    }
    EXPECT_EQ(3u, com.RemoteKeyFramesDropped());
}

// A receive-only link answers no request: forged records would otherwise
// make it send towards whoever they name.
TEST_F(CommunicatorTest, ReceiveOnlyLinkAnswersNoRequest) {
    Open(1, 1, 30, /*answer=*/false);
    // Fill the video channel's store with its own reports, as a long run does.
    for (int i = 0; i < KV_VIDEO_STORE_SLOTS + 10; ++i) com.VideoChannel().SendReport();
    Bytes record(KV_REQUEST_RECORD_LEN);
    KvRequest_Write(record.data(), 1, KV_REQUEST_TYPE_RETRANS, 0, 65535);
    FeedRequest(1, record);
    KvRequest_Write(record.data(), 2, KV_REQUEST_TYPE_KEY_FRAME, 0, 0);
    FeedRequest(2, record);
    com.VideoChannel().SendReport();  // a send serves waiting requests
    size_t resent = 0;
    for (const Bytes& d : wires.video.Take()) resent += (d[1] & 0x7f) > KV_RTP_PT_RETRANS_OFFSET;
    EXPECT_EQ(0u, resent);
    EXPECT_EQ(0, keyRequests.load());
    EXPECT_EQ(2u, com.RequestsIgnored());
}

TEST_F(CommunicatorTest, RequestsAreIgnoredWithNackOff) {
    Open(0);
    Bytes good(KV_REQUEST_RECORD_LEN);
    KvRequest_Write(good.data(), 5, KV_REQUEST_TYPE_KEY_FRAME, 0, 0);
    FeedRequest(1, good);
    EXPECT_EQ(0, keyRequests.load());
    EXPECT_EQ(0u, com.RequestsReceived());
}

TEST_F(CommunicatorTest, ReportsFlowWithoutMedia) {
    EXPECT_EQ(500, com.ReportPeriodMs());
    Open(1);
    // The report thread runs on real time: wait for two passes.
    ASSERT_TRUE(WaitFor([&] { return com.ReportPasses() >= 2; }));
    com.Close();
    const uint64_t passes = com.ReportPasses();
    EXPECT_EQ(passes, wires.audio.CountType(KV_RTP_PT_REPORT));
    EXPECT_EQ(passes, wires.video.CountType(KV_RTP_PT_REPORT));
    // No peer reports: the request channel also reported between passes.
    EXPECT_EQ(passes + com.UnheardReports(), wires.request.CountType(KV_RTP_PT_REPORT));
}

// A receiver that joins a running stream can ask for nothing (not even a key
// frame) until a report tells it where the request channel is: the answering
// side reports there often until it hears the peer, and again when the peer
// has been quiet for two periods.
TEST_F(CommunicatorTest, AnsweringLinkReportsOftenUntilItHearsThePeer) {
    Open(1);
    EXPECT_TRUE(com.PeerUnheard());
    // The report thread runs on real time: several reports between two full
    // passes (a pass comes every 500 ms; the test waits at most 5 s).
    ASSERT_TRUE(WaitFor([&] { return com.UnheardReports() >= 3; }));

    uint32_t fields[KV_REPORT_FIELDS] = {};
    Bytes report = linktest::Datagram(KV_RTP_PT_REPORT, 1, linktest::ReportBlock(false, fields));
    ASSERT_EQ(1, com.VideoRequestInput(static_cast<int>(report.size()), report.data()));
    EXPECT_FALSE(com.PeerUnheard());
    EXPECT_FALSE(com.UnheardReportPass());
    clock.Advance(2 * 500 - 1);
    EXPECT_FALSE(com.PeerUnheard());
    clock.Advance(1);
    EXPECT_TRUE(com.PeerUnheard());
    const uint64_t before = wires.request.CountType(KV_RTP_PT_REPORT);
    EXPECT_TRUE(com.UnheardReportPass());
    EXPECT_LT(before, wires.request.CountType(KV_RTP_PT_REPORT));

    // Heard again, then closed and opened for a new stream: a new receiver
    // is not heard yet, whatever the old one sent.
    report = linktest::Datagram(KV_RTP_PT_REPORT, 2, linktest::ReportBlock(false, fields));
    ASSERT_EQ(1, com.VideoRequestInput(static_cast<int>(report.size()), report.data()));
    EXPECT_FALSE(com.PeerUnheard());
    com.Close();
    Open(1);
    EXPECT_TRUE(com.PeerUnheard());
}

TEST_F(CommunicatorTest, ReceiveOnlyLinkReportsOnlyOnItsPeriod) {
    Open(1, 1, 30, /*answer=*/false);
    EXPECT_FALSE(com.PeerUnheard());
    EXPECT_FALSE(com.UnheardReportPass());
}

TEST_F(CommunicatorTest, RequestChannelReportsOnlyWithNack) {
    Open(0);
    com.ReportPass();
    com.Close();
    EXPECT_GE(wires.audio.CountType(KV_RTP_PT_REPORT), 1u);
    EXPECT_EQ(0u, wires.request.CountType(KV_RTP_PT_REPORT));
}

TEST_F(CommunicatorTest, WarnsWhenThePeerSendsNoRequestChannelReports) {
    Open(1);
    for (int k = 0; k < 300; ++k) com.ReportPass();
    EXPECT_GE(log.Count("Remote maybe close video nack!!!"), 1);
}

TEST_F(CommunicatorTest, FecSettingsOnTheMediaChannels) {
    struct Case {
        int method, ratio;
        bool encoding;
        int redundancy;
    };
    for (const Case c : {Case{1, 40, true, 40}, Case{1, 0, false, 30}, Case{0, 40, true, 30}}) {
        CKvAVCommn other(&clock);
        Wires w;
        other.SetSendHooks(&Wires::Audio, &Wires::Video, &Wires::Request);
        ASSERT_EQ(1, other.Create(c.method, c.ratio, 28, &w, nullptr, &w));
        EXPECT_EQ(c.encoding, other.VideoChannel().EncoderEnabled()) << c.method << "/" << c.ratio;
        EXPECT_EQ(c.encoding, other.AudioChannel().EncoderEnabled());
        EXPECT_EQ(c.redundancy, other.VideoChannel().CurrentRedundancy());
        EXPECT_EQ(50, other.AudioChannel().CurrentRedundancy());
        EXPECT_EQ(28, other.VideoChannel().EncoderGroupSize());
        EXPECT_EQ(8, other.AudioChannel().EncoderGroupSize());
        other.Close();
    }
}

TEST_F(CommunicatorTest, CloseReturnsEveryBuffer) {
    Open(1);
    for (uint16_t s = 1; s < 50; ++s) {
        Bytes d = linktest::Datagram(KV_RTP_PT_VIDEO, s, linktest::SliceBlock(Bytes(100, 1), s, 1, 0), 1, 28,
                                     static_cast<uint8_t>(s % 28));
        com.VideoInput(static_cast<int>(d.size()), d.data());
    }
    com.Close();
    EXPECT_EQ(0u, com.VideoChannel().PoolBuffersMissingAtClose());
    EXPECT_EQ(0u, com.AudioChannel().PoolBuffersMissingAtClose());
    EXPECT_EQ(0u, com.VideoNackChannel().PoolBuffersMissingAtClose());
}

}  // namespace

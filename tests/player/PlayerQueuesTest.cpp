// The player's packet and frame queues across threads (run under TSan), and
// its clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "PlayerQueues.h"

using kvplayer::CFrameQueue;
using kvplayer::CPacketQueue;
using kvplayer::CPlaybackClock;
using kvplayer::QueuedFrame;

namespace {
AVPacket* MakePacket(int size, int64_t pts) {
    AVPacket* p = av_packet_alloc();
    if (av_new_packet(p, size) == 0) {
        p->pts = pts;
        p->duration = 1;
    }
    return p;
}
}  // namespace

TEST(PacketQueue, SerialsSeparateWhatCameBeforeAFlush) {
    CPacketQueue q;
    ASSERT_TRUE(q.Init());
    q.Start();
    const int startSerial = q.Serial();
    constexpr int kPackets = 3000;
    constexpr int kFlushEvery = 500;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kPackets; ++i) {
            if (i > 0 && i % kFlushEvery == 0) q.PutFlush();
            AVPacket* p = MakePacket(100 + i % 50, i);
            while (!q.Put(p)) {  // full: the consumer makes room
                av_packet_free(&p);
                p = MakePacket(100 + i % 50, i);
                std::this_thread::yield();
            }
            av_packet_free(&p);
        }
        done.store(true);
    });
    AVPacket* got = av_packet_alloc();
    int lastSerial = startSerial;
    int64_t lastPts = -1;
    bool first = true;
    for (;;) {
        int serial = 0;
        bool flush = false;
        const int r = q.Get(got, /*block=*/false, &serial, &flush);
        if (r == 0) {
            if (done.load() && q.Packets() == 0) break;
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(r, 1);
        ASSERT_GE(serial, lastSerial);
        if (flush) {
            // The start's flush entry, then each flush raises the serial (a
            // flush entry itself is dropped by a later flush not yet read).
            if (!first) {
                EXPECT_GT(serial, lastSerial);
            }
        } else if (serial == lastSerial) {
            // Within one serial the packets keep their order.
            EXPECT_GT(got->pts, lastPts);
        }
        // A packet queued before a flush is never handed out after it.
        if (!flush) {
            EXPECT_EQ(got->pts / kFlushEvery, serial - startSerial) << got->pts;
        }
        lastSerial = serial;
        first = false;
        if (!flush) lastPts = got->pts;
        av_packet_unref(got);
    }
    producer.join();
    EXPECT_EQ(lastSerial, startSerial + (kPackets - 1) / kFlushEvery);
    EXPECT_EQ(q.Bytes(), 0);
    EXPECT_EQ(q.Duration(), 0);
    av_packet_free(&got);
}

TEST(PacketQueue, AbortWakesABlockedReader) {
    CPacketQueue q;
    ASSERT_TRUE(q.Init());
    q.Start();
    AVPacket* got = av_packet_alloc();
    int serial = 0;
    bool flush = false;
    ASSERT_EQ(q.Get(got, true, &serial, &flush), 1);  // the start's flush entry
    EXPECT_TRUE(flush);
    std::atomic<int> result{2};
    std::thread reader([&] { result.store(q.Get(got, /*block=*/true, nullptr, nullptr)); });
    q.Abort();
    reader.join();
    EXPECT_EQ(result.load(), -1);
    AVPacket* p = MakePacket(10, 0);
    EXPECT_FALSE(q.Put(p));  // aborted: refused and unreferenced
    EXPECT_EQ(p->size, 0);
    av_packet_free(&p);
    av_packet_free(&got);
}

TEST(PacketQueue, AFullQueueRefusesWithoutLeaking) {
    CPacketQueue q;
    ASSERT_TRUE(q.Init());
    q.Start();  // one flush entry
    for (int i = 1; i < CPacketQueue::kCapacity; ++i) {
        AVPacket* p = MakePacket(1, i);
        ASSERT_TRUE(q.Put(p)) << i;
        av_packet_free(&p);
    }
    EXPECT_TRUE(q.Full());
    AVPacket* p = MakePacket(1, 0);
    EXPECT_FALSE(q.Put(p));
    av_packet_free(&p);
    EXPECT_TRUE(q.PutEmpty(0) == false);
    q.PutFlush();  // drops everything, leaves the flush entry
    EXPECT_EQ(q.Packets(), 1);
}

TEST(FrameQueue, KeepsOrderAndTheLastShownFrame) {
    CPacketQueue packets;
    ASSERT_TRUE(packets.Init());
    packets.Start();
    CFrameQueue frames;
    ASSERT_TRUE(frames.Init(&packets, 3, /*keepLast=*/true));
    constexpr int kFrames = 2000;
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            QueuedFrame* f = frames.PeekWritable();
            if (!f) return;
            f->pts = i;
            f->serial = 1;
            frames.Push();
        }
    });
    for (int i = 0; i < kFrames; ++i) {
        QueuedFrame* f = frames.PeekReadable();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->pts, i);
        frames.Next();
        // The frame just taken stays readable as the last shown one.
        EXPECT_EQ(frames.PeekLast()->pts, i);
    }
    writer.join();
    EXPECT_EQ(frames.Remaining(), 0);
    EXPECT_TRUE(frames.ShownOnce());
}

TEST(FrameQueue, AbortWakesABlockedWriter) {
    CPacketQueue packets;
    ASSERT_TRUE(packets.Init());
    packets.Start();
    CFrameQueue frames;
    ASSERT_TRUE(frames.Init(&packets, 2, /*keepLast=*/false));
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (;;) {
            QueuedFrame* f = frames.PeekWritable();
            if (!f) return;
            frames.Push();
            written.fetch_add(1);
        }
    });
    while (written.load() < 2) std::this_thread::yield();
    packets.Abort();
    frames.Signal();
    writer.join();
    EXPECT_EQ(written.load(), 2);
    EXPECT_EQ(frames.PeekReadable(), nullptr);
}

TEST(PlaybackClock, Values) {
    std::atomic<int> queueSerial{1};
    CPlaybackClock c;
    c.Init(&queueSerial, /*now=*/100.0);
    EXPECT_TRUE(std::isnan(c.Get(100.0)));  // never set
    c.Set(5.0, 1, 100.0);
    EXPECT_DOUBLE_EQ(c.Get(101.5), 6.5);  // runs with time
    c.paused = true;
    c.Set(6.5, 1, 101.5);
    EXPECT_DOUBLE_EQ(c.Get(200.0), 6.5);  // stands while paused
    c.paused = false;
    c.Set(6.5, 1, 200.0);
    c.SetSpeed(0.9, 200.0);
    EXPECT_NEAR(c.Get(210.0), 6.5 + 9.0, 1e-9);  // slower
    queueSerial.store(2);
    EXPECT_TRUE(std::isnan(c.Get(210.0)));  // a seek made it stale

    CPlaybackClock ext;
    ext.Init(nullptr, 0.0);
    c.Set(3.0, 2, 210.0);
    ext.SyncTo(c, 210.0);  // unknown: takes the other clock
    EXPECT_NEAR(ext.Get(211.0), 4.0, 1e-9);
    ext.Set(4.05, 2, 211.0);
    ext.SyncTo(c, 211.0);  // close enough: keeps its own value
    EXPECT_NEAR(ext.Get(211.0), 4.05, 1e-9);
}

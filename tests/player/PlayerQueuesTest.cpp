// The player's packet and frame queues across threads (run under TSan), and
// its clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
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

// A stream switch replaces the writer of a frame queue while its reader (the
// UI thread) goes on reading: the packet queue is aborted, the old writer
// joined, the packet queue started under a new serial and a new writer
// started. The reader must only ever see whole frames (their pixels match
// their numbers: nothing freed or half written under it), drop the old
// serial's frames itself, and show serials in order.
TEST(FrameQueue, AWriterReplacedUnderItsReaderFreesNothingTheReaderHolds) {
    CPacketQueue packets;
    ASSERT_TRUE(packets.Init());
    packets.Start();
    CFrameQueue frames;
    ASSERT_TRUE(frames.Init(&packets, 3, /*keepLast=*/true));
    constexpr int kRounds = 40;
    constexpr int kFramesPerRound = 30;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, outOfOrder{0}, shown{0}, dropped{0};
    auto whole = [](const QueuedFrame* f) {
        return f->frame->data[0] && f->frame->data[0][0] == static_cast<uint8_t>(f->pts) &&
               f->frame->data[0][15 * f->frame->linesize[0] + 15] == static_cast<uint8_t>(f->pts);
    };
    std::thread reader([&] {
        int lastSerial = -1;
        while (!done.load()) {
            if (frames.Remaining() == 0) {
                std::this_thread::yield();
                continue;
            }
            QueuedFrame* vp = frames.Peek();
            if (vp->serial != packets.Serial()) {
                dropped.fetch_add(1);
                frames.Next();
                continue;
            }
            if (!whole(vp)) bad.fetch_add(1);
            if (vp->serial < lastSerial) outOfOrder.fetch_add(1);
            lastSerial = vp->serial;
            frames.Next();
            shown.fetch_add(1);
            // The picture shown last is drawn again, as a redraw would.
            if (frames.ShownOnce() && !whole(frames.PeekLast())) bad.fetch_add(1);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        const int serial = packets.Serial();
        std::thread writer([&, serial, round] {
            for (int i = 0; i < kFramesPerRound; ++i) {
                QueuedFrame* f = frames.PeekWritable();
                if (!f) return;  // aborted: the switch
                f->frame->format = AV_PIX_FMT_GRAY8;
                f->frame->width = f->frame->height = 16;
                if (av_frame_get_buffer(f->frame, 0) < 0) return;
                const uint8_t mark = static_cast<uint8_t>(round * kFramesPerRound + i);
                for (int y = 0; y < 16; ++y) std::memset(f->frame->data[0] + y * f->frame->linesize[0], mark, 16);
                f->pts = mark;
                f->serial = serial;
                frames.Push();
            }
        });
        // Let the round run part of the way (or all of it), then switch.
        for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
        packets.Abort();
        frames.Signal();
        writer.join();
        packets.Clear();
        packets.Start();  // the new stream's serial
    }
    // Bounded: the reader drains the stale frames in a moment.
    for (int spin = 0; spin < 10000000 && frames.Remaining() > 0; ++spin) std::this_thread::yield();
    done.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(shown.load(), 0);
    // The last Start made every frame still queued stale, and the reader
    // took them out itself.
    EXPECT_EQ(frames.Remaining(), 0);
}

// A subtitle queue frees each subtitle's rectangles when its reader is done
// with it, and the queue frees those still queued when it goes.
TEST(FrameQueue, SubtitlesAreFreedByTheirReader) {
    CPacketQueue packets;
    ASSERT_TRUE(packets.Init());
    packets.Start();
    CFrameQueue subs;
    ASSERT_TRUE(subs.Init(&packets, 1, /*keepLast=*/false));
    auto fill = [](AVSubtitle& sub) {
        sub.num_rects = 1;
        sub.rects = static_cast<AVSubtitleRect**>(av_mallocz(sizeof(AVSubtitleRect*)));
        sub.rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        sub.rects[0]->data[0] = static_cast<uint8_t*>(av_mallocz(64));
    };
    QueuedFrame* slot = subs.PeekWritable();
    ASSERT_NE(slot, nullptr);
    fill(slot->sub);
    subs.Push();
    ASSERT_EQ(subs.PeekReadable(), slot);
    subs.Next();
    QueuedFrame* again = subs.PeekWritable();
    ASSERT_EQ(again, slot);  // one slot: the same one, emptied
    EXPECT_EQ(again->sub.num_rects, 0u);
    EXPECT_EQ(again->sub.rects, nullptr);
    fill(again->sub);
    subs.Push();  // left queued: the queue's destructor frees it (LSan)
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

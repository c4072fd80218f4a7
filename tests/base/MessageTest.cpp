/*
 * Exercises CKvThreadProcessData2: each post copies the bytes into a queue, and a worker thread
 * drains the queue in order through a callback. Also exercises KvMessageWakeBatch, which holds
 * back wake-ups of workers posted to inside it. Recorder is the callback's user data: it stores
 * each message and, through its gate event, can hold the worker inside the callback so tests can
 * fill or close a queue with work pending. WaitFor polls for the asynchronous results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KvEvent.h"
#include "KvMessage.h"
#include "LogCapture.h"

namespace {

// Records what the worker processed; can hold the worker inside Process.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> seen;
    CKvEvent gate;  // when `blocking`, Process waits for it
    // Read on the worker thread, hence atomic. Tests create the gate before setting it.
    std::atomic<bool> blocking{false};
    // Counted before the possible wait, so a test can tell the worker has taken a message and is
    // holding it.
    std::atomic<int> entered{0};
    static int Callback(int length, unsigned char* data, void* user) {
        auto* self = static_cast<Recorder*>(user);
        self->entered.fetch_add(1);
        // The 5 s bound keeps a test that never posts the gate from hanging.
        if (self->blocking.load()) self->gate.WaitTime(5000);
        std::lock_guard<std::mutex> g(self->lock);
        // Stores a copy of the bytes, so the checks compare content.
        self->seen.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(length));
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }
};

// Polls every 5 ms for up to 1000 tries (about 5 s) and checks once more after the last sleep.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// "m<i>", built without operator+ on temporaries (GCC 12 warns falsely there at -O3).
std::string Numbered(int i) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "m%d", i);
    return buf;
}

// Returns PostData's answer, which the tests read as 1 for queued and 0 for refused.
int Post(CKvMessage2& m, const std::string& s) {
    return m.PostData(static_cast<int>(s.size()), reinterpret_cast<const unsigned char*>(s.data()));
}

// Changing `text` after posting does not change what the worker sees. The 70000-byte message
// arrives whole and last.
TEST(MessageThreadTest, ProcessesInOrderWithCopies) {
    Recorder rec;
    CKvThreadProcessData2 worker(&Recorder::Callback, &rec);
    std::string text = "first";
    EXPECT_EQ(1, Post(worker, text));
    text = "XXXXX";  // the queued message is a copy
    for (int i = 0; i < 200; ++i) EXPECT_EQ(1, Post(worker, Numbered(i)));
    std::string big(70000, 'b');  // larger than any recycled block
    EXPECT_EQ(1, Post(worker, big));
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 202; }));
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ("first", rec.seen[0]);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(Numbered(i), rec.seen[static_cast<size_t>(i) + 1]);
    EXPECT_EQ(big, rec.seen[201]);
}

// With the worker held on "held", 4096 posts fill the queue silently. The 4097th drops the oldest,
// "0", and logs once. The worker then sees "held", "1" to "4095" and "newest": 1 + 4095 + 1 = 4097
// messages.
TEST(MessageThreadTest, FullRingDropsTheOldest) {
    kv::LogCapture log;
    Recorder rec;
    ASSERT_EQ(1, rec.gate.Create());
    rec.blocking = true;
    CKvThreadProcessData2 worker(&Recorder::Callback, &rec);
    ASSERT_EQ(1, Post(worker, "held"));  // the worker takes it and blocks
    ASSERT_TRUE(WaitFor([&] { return rec.entered.load() == 1; }));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(1, Post(worker, std::to_string(i)));
    EXPECT_EQ(0, log.Count("Queue(size:4096) is full, just drop the front packs"));
    EXPECT_EQ(1, Post(worker, "newest"));
    EXPECT_EQ(1, log.Count("Queue(size:4096) is full, just drop the front packs"));
    rec.blocking = false;
    rec.gate.Post();
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 4097; }));
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ("held", rec.seen[0]);
    EXPECT_EQ("1", rec.seen[1]);  // "0" was dropped
    EXPECT_EQ("newest", rec.seen.back());
}

// Close runs while the worker is held, and the releaser opens the gate after 50 ms so the held
// call can finish. The ten queued messages never reach the callback, later posts return 0, and
// nothing about malloc is logged.
TEST(MessageThreadTest, CloseFreesQueuedMessagesWithoutProcessingThem) {
    kv::LogCapture log;
    Recorder rec;
    ASSERT_EQ(1, rec.gate.Create());
    rec.blocking = true;
    CKvThreadProcessData2 worker(&Recorder::Callback, &rec);
    ASSERT_EQ(1, Post(worker, "held"));
    ASSERT_TRUE(WaitFor([&] { return rec.entered.load() == 1; }));
    for (int i = 0; i < 10; ++i) Post(worker, "queued");
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rec.gate.Post();
    });
    worker.Close();
    releaser.join();
    EXPECT_EQ(1, rec.entered.load());
    EXPECT_EQ(0, Post(worker, "late"));  // after Close: refused, silently
    EXPECT_EQ(0, log.CountContaining("malloc"));
}

// A worker constructed with a callback is already running. A further Create returns 0 and logs
// once with the queue length 4096, and posting still works.
TEST(MessageThreadTest, CreateWhileRunningIsRefusedAndWorkerGoesOn) {
    kv::LogCapture log;
    Recorder rec;
    CKvThreadProcessData2 worker(&Recorder::Callback, &rec);
    EXPECT_EQ(0, worker.Create());
    EXPECT_EQ(1, log.Count("CKvMessage::Create failed! nMsgQueueLen:4096"));
    EXPECT_EQ(1, Post(worker, "still here"));
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }));
}

// Two Close calls in a row are accepted, and Create afterwards starts the worker again.
TEST(MessageThreadTest, CanBeClosedAndCreatedAgain) {
    Recorder rec;
    CKvThreadProcessData2 worker(&Recorder::Callback, &rec);
    worker.Close();
    worker.Close();
    ASSERT_EQ(1, worker.Create());
    EXPECT_EQ(1, Post(worker, "again"));
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }));
}

// Four producers post 500 each, so all 2000 must arrive.
TEST(MessageThreadTest, ManyProducers) {
    Recorder rec;
    CKvThreadProcessData2 worker(&Recorder::Callback, &rec);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) Post(worker, "x");
        });
    for (auto& p : producers) p.join();
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 2000; }));
}

}  // namespace

namespace {

TEST(MessageWakeBatchTest, HeldWakesReachEveryWorkerWhenTheBatchCloses) {
    constexpr int kWorkers = 10;  // more than a batch holds: the last ones are woken at once
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<std::unique_ptr<CKvThreadProcessData2>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        recs.push_back(std::make_unique<Recorder>());
        workers.push_back(std::make_unique<CKvThreadProcessData2>(&Recorder::Callback, recs.back().get()));
    }
    {
        // Wakes posted inside are held until this outermost batch ends.
        KvMessageWakeBatch outer;
        {
            KvMessageWakeBatch inner;  // closing an inner batch wakes nobody yet
            for (int w = 0; w < kWorkers; ++w)
                for (int i = 0; i < 3; ++i) ASSERT_EQ(1, Post(*workers[w], Numbered(i)));
        }
        EXPECT_TRUE(WaitFor([&] { return recs[kWorkers - 1]->Count() == 3; }));
        EXPECT_EQ(0u, recs[0]->Count());  // its wake-up is still held
    }
    for (int w = 0; w < kWorkers; ++w) {
        ASSERT_TRUE(WaitFor([&] { return recs[w]->Count() == 3; })) << "worker " << w;
        std::lock_guard<std::mutex> g(recs[w]->lock);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Numbered(i), recs[w]->seen[static_cast<size_t>(i)]);
    }
}

// The worker is destroyed while its wake is held. The second batch then shows a later worker is
// still woken normally.
TEST(MessageWakeBatchTest, WorkerTakenDownWhileItsWakeIsHeld) {
    Recorder rec;
    auto worker = std::make_unique<CKvThreadProcessData2>(&Recorder::Callback, &rec);
    {
        KvMessageWakeBatch batch;
        ASSERT_EQ(1, Post(*worker, "late"));
        worker.reset();  // the held wake must not touch the freed worker
    }
    Recorder rec2;
    CKvThreadProcessData2 next(&Recorder::Callback, &rec2);
    {
        KvMessageWakeBatch batch;
        ASSERT_EQ(1, Post(next, "next"));
    }
    EXPECT_TRUE(WaitFor([&] { return rec2.Count() == 1; }));
}

}  // namespace

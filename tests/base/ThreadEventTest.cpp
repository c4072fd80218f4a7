/*
 * Exercises the thread, event and recursive-section wrappers through their public calls alone.
 * Thread tests give CKvThread a body and a stop notifier over shared state, then check Close,
 * status and re-creation. The Cooperative body wakes when its notifier posts the event, while the
 * Stubborn body ignores the request, so Close has to give up on it. Event tests pin down the
 * auto-reset behaviour: several posts count once, a wait that succeeds or times out leaves the
 * event reset, and a closed event refuses work until it is created again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "KvEvent.h"
#include "KvMutex.h"
#include "KvThread.h"
#include "LogCapture.h"

namespace {

// A body that loops until its stop notifier sets the flag.
struct Cooperative {
    // Set by Stop and cleared by the test before each Create, so every new body loops until its
    // own stop request.
    std::atomic<bool> stop{false};
    std::atomic<int> stopCalls{0};
    std::atomic<int> loops{0};
    CKvEvent wake;
    // Waits at most 50 ms per pass, so the flag is rechecked even without a post; a post from Stop
    // ends the wait at once.
    static int Body(void* p) {
        auto* self = static_cast<Cooperative*>(p);
        while (!self->stop.load()) {
            self->wake.WaitTime(50);
            self->loops.fetch_add(1);
        }
        return 0;
    }
    static void Stop(void* p) {
        auto* self = static_cast<Cooperative*>(p);
        self->stopCalls.fetch_add(1);
        self->stop.store(true);
        // Posting after the store wakes the sleeping body so it sees the flag now rather than
        // after its 50 ms timeout.
        self->wake.Post();
    }
};

// A body that ignores the stop request until the test lets it go. Shared
// ownership keeps its state alive after the thread is detached.
struct Stubborn {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // p points at a shared_ptr held by the test, not at the Stubborn itself; without release the
    // body polls every 10 ms for 1000 passes, about 10 s, before finishing on its own.
    static int Body(void* p, void*) {
        auto* self = static_cast<std::shared_ptr<Stubborn>*>(p)->get();
        for (int i = 0; i < 1000 && !self->release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        self->finished.store(true);
        return 0;
    }
    // Does nothing, so the body keeps running after Close asks it to stop.
    static void Stop(void*, void*) {}
};

TEST(KvThreadTest, CooperativeStopAndRecreate) {
    Cooperative state;
    ASSERT_TRUE(state.wake.Create());
    CKvThread thread;
    thread.SetName("Worker");
    for (int round = 0; round < 3; ++round) {
        // Stop left the flag true in the previous round; without clearing it, the new body would
        // leave its loop on the first check.
        state.stop = false;
        ASSERT_EQ(1, thread.Create(&Cooperative::Body, &Cooperative::Stop, &state));
        EXPECT_TRUE(thread.IsAlive());
        EXPECT_EQ(1, thread.Close());
        EXPECT_EQ(KV_THREAD_CLOSED, thread.GetStatus());
        EXPECT_FALSE(thread.HasHandle());
    }
    EXPECT_EQ(3, state.stopCalls.load());
}

TEST(KvThreadTest, CloseRightAfterCreateWaitsForTheBody) {
    Cooperative state;
    ASSERT_TRUE(state.wake.Create());
    CKvThread thread;
    ASSERT_EQ(1, thread.Create(&Cooperative::Body, &Cooperative::Stop, &state));
    thread.Close();
    // The body ran to its end: nothing of it is left running.
    const int loops = state.loops.load();
    // 120 ms spans more than two of the body's 50 ms waits, so a body still running would have
    // raised the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(loops, state.loops.load());
}

TEST(KvThreadTest, CloseOnNeverStartedThreadCallsNoNotifier) {
    CKvThread thread;
    EXPECT_EQ(1, thread.Close());
}

TEST(KvThreadTest, CreateWhileRunningIsRefusedAndLogged) {
    kv::LogCapture log;
    Cooperative state;
    ASSERT_TRUE(state.wake.Create());
    CKvThread thread;
    thread.SetName("Busy");
    ASSERT_EQ(1, thread.Create(&Cooperative::Body, &Cooperative::Stop, &state));
    // The second Create is refused with 0, and the log line carries the thread's name and its
    // status.
    EXPECT_EQ(0, thread.Create(&Cooperative::Body, &Cooperative::Stop, &state));
    EXPECT_EQ(1, log.Count("CreateThread:Busy failed, status:1!"));
    EXPECT_TRUE(thread.IsAlive());
    EXPECT_EQ(0, state.stopCalls.load());
    thread.Close();
}

TEST(KvThreadTest, MissingBodyOrNotifierIsRefused) {
    kv::LogCapture log;
    CKvThread thread;
    EXPECT_EQ(0, thread.Create(static_cast<KvThreadFunc>(nullptr), &Cooperative::Stop, nullptr));
    EXPECT_EQ(0, thread.Create(&Cooperative::Body, static_cast<KvThreadStopFunc>(nullptr), nullptr));
    EXPECT_EQ(2, log.Count("CreateThread:DefaultName failed, status:2!"));
}

TEST(KvThreadTest, StubbornBodyIsLetGoAfterEightWaitsAndThreadCanBeCreatedAgain) {
    kv::LogCapture log;
    auto stubborn = std::make_shared<Stubborn>();
    // The body receives holder.get(), a pointer to this shared_ptr, which stays valid because
    // holder lives until the end of the test.
    auto holder = std::make_shared<std::shared_ptr<Stubborn>>(stubborn);
    CKvThread thread;
    thread.SetName("Stubborn");
    ASSERT_EQ(1, thread.Create(&Stubborn::Body, &Stubborn::Stop, holder.get(), nullptr));
    const auto start = std::chrono::steady_clock::now();
    thread.Close();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The test expects Close to wait at least 1.5 s for the body before it logs the forced close
    // and returns.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(1, log.Count("Thread:Stubborn force close is call,force the running thread out!"));
    EXPECT_EQ(KV_THREAD_CLOSED, thread.GetStatus());
    // The body is still in its loop, so the forced close left it running apart from the object.
    EXPECT_FALSE(stubborn->finished.load());

    // The object is usable again at once.
    Cooperative state;
    ASSERT_TRUE(state.wake.Create());
    ASSERT_EQ(1, thread.Create(&Cooperative::Body, &Cooperative::Stop, &state));
    thread.Close();

    // Let the detached body end before its state goes away.
    stubborn->release = true;
    for (int i = 0; i < 500 && !stubborn->finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stubborn->finished.load());
    // finished is set just before the body returns; the short sleep lets it return before the
    // shared state goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(KvNameTest, LongNamesKeepTheirFirst63Characters) {
    const std::string name64(64, 'x');
    CKvThread thread;
    thread.SetName(name64.c_str());
    EXPECT_EQ(std::string(63, 'x'), thread.GetName());
    CKvEvent event;
    EXPECT_STREQ("DefaultName", event.GetName());
    event.SetName(std::string(63, 'y').c_str());
    EXPECT_EQ(std::string(63, 'y'), event.GetName());
}

TEST(KvEventTest, PostBeforeWaitIsSeenOnceAndWaitsReset) {
    CKvEvent event;
    ASSERT_EQ(1, event.Create());
    ASSERT_NE(0, event.Post());
    ASSERT_NE(0, event.Post());  // several posts count as one
    EXPECT_EQ(1, event.WaitTime(0));
    EXPECT_EQ(0, event.WaitTime(10));  // the first wait reset it
    EXPECT_EQ(0, event.WaitTime(0));    // a timed-out wait leaves it reset too
    event.Post();
    EXPECT_EQ(1, event.Wait());
    EXPECT_EQ(0, event.WaitTime(0));
}

TEST(KvEventTest, PostAfterTimeoutIsSeenByNextWait) {
    CKvEvent event;
    ASSERT_EQ(1, event.Create());
    EXPECT_EQ(0, event.WaitTime(5));
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Post();
    });
    EXPECT_EQ(1, event.WaitTime(5000));
    poster.join();
}

TEST(KvEventTest, ResetClearsAPendingPost) {
    CKvEvent event;
    ASSERT_EQ(1, event.Create());
    event.Post();
    event.Reset();
    EXPECT_EQ(0, event.WaitTime(0));
}

TEST(KvEventTest, ClosedEventRefusesAndCanBeCreatedAgain) {
    kv::LogCapture log;
    CKvEvent event;
    event.SetName("Gone");
    ASSERT_EQ(1, event.Create());
    event.Close();
    EXPECT_EQ(0, event.Post());
    EXPECT_EQ(1, log.Count("KvEvent:Gone post failed point is null!!"));
    EXPECT_EQ(0, event.Wait());
    EXPECT_EQ(0, event.WaitTime(1));
    ASSERT_EQ(1, event.Create());
    EXPECT_NE(0, event.Post());
    EXPECT_EQ(1, event.WaitTime(0));
}

TEST(KvEventTest, WaiterOfAClosedEventReturnsZero) {
    CKvEvent event;
    ASSERT_EQ(1, event.Create());
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event.Wait(); });
    // Gives the waiter time to block inside Wait before Close, so the test covers a waiter that is
    // already asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    event.Close();
    waiter.join();  // hangs here if Close left the waiter asleep
    EXPECT_EQ(0, result.load());
}

// Two threads hand a turn back and forth; a lost wake-up shows as a wait
// that runs out.
TEST(KvEventTest, PingPongLosesNoPost) {
    CKvEvent ping, pong;
    ASSERT_EQ(1, ping.Create());
    ASSERT_EQ(1, pong.Create());
    constexpr int kRounds = 20000;
    std::atomic<int> missed{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Each side waits before it posts again, so no post lands on one still pending; a
            // timeout can only mean a lost wake-up.
            if (!ping.WaitTime(5000)) ++missed;
            pong.Post();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.Post();
        if (!pong.WaitTime(5000)) ++missed;
    }
    other.join();
    EXPECT_EQ(0, missed.load());
}

TEST(KvMutexTest, SectionIsRecursiveAndGuardsAcrossThreads) {
    CKvMutexX section;
    {
        CKvMutex outer(&section);
        CKvMutex inner(&section);  // same thread enters again
    }
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            CKvMutex guard(&section);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // 2 × 10000 increments add up to 20000 only if the guard kept the two threads from
    // interleaving on counter.
    EXPECT_EQ(20000, counter);
    CKvMutex none(nullptr);  // a guard over none does nothing
}

}  // namespace

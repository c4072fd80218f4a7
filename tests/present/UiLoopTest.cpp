// The UI loop without a screen (SDL's offscreen video driver): commands and
// wakes from other threads run on the UI thread, wakes coalesce without
// getting lost, events reach the window they name, and the loop ends when
// asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "UiLoop.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        SleepMs(10);
    }
    return done();
}

// A window that notes the events it is given.
class RecordingWindow : public IUiWindow {
public:
    explicit RecordingWindow(SDL_Window* window) : m_window(window) {}
    uint32_t WindowId() const override { return SDL_GetWindowID(m_window); }
    void OnSdlEvent(const SDL_Event& event) override { m_types.push_back(event.type); }
    std::vector<uint32_t> m_types;  // UI thread

private:
    SDL_Window* m_window;
};

class presentUiLoop : public testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        if (!m_loop.Init()) GTEST_SKIP() << "no offscreen SDL video driver";
    }
    void TearDown() override {
        m_loop.Shutdown();
        unsetenv("SDL_VIDEODRIVER");
    }

    void RunWithLoop(const std::function<void()>& script) {
        std::thread worker([&] {
            script();
            m_loop.RequestQuit();
        });
        EXPECT_TRUE(m_loop.Run());
        worker.join();
    }

    // Keeps the UI thread busy inside a posted command until the returned
    // promise is set.
    std::shared_ptr<std::promise<void>> HoldUiThread() {
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        auto holding = std::make_shared<std::atomic<bool>>(false);
        m_loop.Post([released, holding] {
            holding->store(true);
            released.wait();
        });
        EXPECT_TRUE(WaitFor([&] { return holding->load(); }));
        return release;
    }

    static int PendingEvents(uint32_t type) {
        return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, type, type);
    }

    CUiLoop m_loop;
};

TEST_F(presentUiLoop, PostedCommandsRunOnTheUiThreadInOrder) {
    const std::thread::id ui = std::this_thread::get_id();
    std::vector<int> order;  // UI thread
    std::atomic<bool> allOnUi{true};
    std::atomic<int> ran{0};
    RunWithLoop([&] {
        for (int i = 0; i < 50; ++i) {
            m_loop.Post([&, i] {
                allOnUi = allOnUi && std::this_thread::get_id() == ui;
                order.push_back(i);
                ++ran;
            });
        }
        EXPECT_TRUE(WaitFor([&] { return ran.load() == 50; }));
    });
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(allOnUi.load());
}

TEST_F(presentUiLoop, WakesCoalesceIntoOnePendingEvent) {
    std::atomic<bool> handled{false};
    const int id = m_loop.AddWake([&] { handled = true; });
    ASSERT_GE(id, 0);
    RunWithLoop([&] {
        auto release = HoldUiThread();
        for (int i = 0; i < 1000; ++i) m_loop.Wake(id);
        EXPECT_EQ(PendingEvents(KV_UI_EVENT_REFRESH), 1);
        release->set_value();
        EXPECT_TRUE(WaitFor([&] { return handled.load(); }));
        EXPECT_TRUE(WaitFor([&] { return PendingEvents(KV_UI_EVENT_REFRESH) == 0; }));
    });
}

TEST_F(presentUiLoop, NoWakeIsLost) {
    // The producer raises a value and wakes; the handler reads the value.
    // However the two interleave, the handler ends up seeing the last value.
    std::atomic<int> produced{0};
    std::atomic<int> seen{0};
    // The handler dawdles after reading, as drawing does, so that values keep
    // arriving while it runs.
    const int id = m_loop.AddWake([&] {
        seen = produced.load();
        SleepMs(1);
    });
    ASSERT_GE(id, 0);
    constexpr int kRounds = 3000;
    RunWithLoop([&] {
        for (int i = 1; i <= kRounds; ++i) {
            produced = i;
            m_loop.Wake(id);
            std::this_thread::yield();
        }
        EXPECT_TRUE(WaitFor([&] { return seen.load() == kRounds; }));
    });
    EXPECT_EQ(seen.load(), kRounds);
}

TEST_F(presentUiLoop, WakeSlotsAreSeparateAndRemovable) {
    std::atomic<int> first{0}, second{0};
    const int a = m_loop.AddWake([&] { ++first; });
    const int b = m_loop.AddWake([&] { ++second; });
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_NE(a, b);
    RunWithLoop([&] {
        m_loop.Wake(b);
        EXPECT_TRUE(WaitFor([&] { return second.load() > 0; }));
        EXPECT_EQ(first.load(), 0);
        // A slot removed while its wake is queued: the wake does nothing.
        std::promise<void> release;
        std::atomic<bool> holding{false};
        m_loop.Post([&] {
            holding = true;
            release.get_future().wait();
            m_loop.RemoveWake(a);  // the wake below is queued behind this command
        });
        ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
        m_loop.Wake(a);
        release.set_value();
        std::promise<void> drained;
        m_loop.Post([&] { drained.set_value(); });
        EXPECT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(first.load(), 0);
        m_loop.Wake(-1);
        m_loop.Wake(CUiLoop::kMaxWakes);
    });
    // Slots run out and are given back.
    std::vector<int> taken;
    for (int id; (id = m_loop.AddWake([] {})) >= 0;) taken.push_back(id);
    EXPECT_EQ(static_cast<int>(taken.size()), CUiLoop::kMaxWakes - 1);
    m_loop.RemoveWake(taken.front());
    EXPECT_EQ(m_loop.AddWake([] {}), taken.front());
}

TEST_F(presentUiLoop, EventsGoToTheWindowTheyName) {
    SDL_Window* w1 = SDL_CreateWindow("one", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    SDL_Window* w2 = SDL_CreateWindow("two", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(w1, nullptr);
    ASSERT_NE(w2, nullptr);
    RecordingWindow one(w1), two(w2);
    ASSERT_TRUE(m_loop.Register(&one));
    ASSERT_TRUE(m_loop.Register(&two));
    EXPECT_FALSE(m_loop.Register(&two));
    EXPECT_FALSE(m_loop.Register(nullptr));

    struct Sent {
        uint32_t type;
        uint32_t windowId;
    };
    const Sent sent[] = {
        {SDL_WINDOWEVENT, one.WindowId()},
        {SDL_KEYDOWN, two.WindowId()},
        {KV_UI_EVENT_WINDOW_2, two.WindowId()},
        {SDL_MOUSEBUTTONDOWN, one.WindowId()},
        {SDL_WINDOWEVENT, 4242},  // no such window
        {KV_UI_EVENT_WINDOW_2, 0},  // no window named
    };
    one.m_types.clear();
    two.m_types.clear();
    RunWithLoop([&] {
        for (const Sent& s : sent) {
            SDL_Event e{};
            e.type = s.type;
            switch (s.type) {
                case SDL_WINDOWEVENT:
                    e.window.windowID = s.windowId;
                    e.window.event = SDL_WINDOWEVENT_MOVED;
                    break;
                case SDL_KEYDOWN:
                    e.key.windowID = s.windowId;
                    break;
                case SDL_MOUSEBUTTONDOWN:
                    e.button.windowID = s.windowId;
                    break;
                default:
                    e.user.windowID = s.windowId;
                    break;
            }
            EXPECT_EQ(SDL_PushEvent(&e), 1);
        }
        std::promise<void> drained;
        m_loop.Post([&] { drained.set_value(); });
        EXPECT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    // Window events SDL raised itself for the window may be there too; the
    // order of the ones sent is kept.
    auto only = [](const std::vector<uint32_t>& types, std::vector<uint32_t> wanted) {
        std::vector<uint32_t> out;
        for (uint32_t t : types)
            for (uint32_t w : wanted)
                if (t == w) out.push_back(t);
        return out;
    };
    EXPECT_EQ(only(one.m_types, {SDL_KEYDOWN, SDL_MOUSEBUTTONDOWN, KV_UI_EVENT_WINDOW_2}),
              std::vector<uint32_t>({SDL_MOUSEBUTTONDOWN}));
    EXPECT_EQ(only(two.m_types, {SDL_KEYDOWN, SDL_MOUSEBUTTONDOWN, KV_UI_EVENT_WINDOW_2}),
              std::vector<uint32_t>({SDL_KEYDOWN, KV_UI_EVENT_WINDOW_2}));
    EXPECT_FALSE(only(one.m_types, {SDL_WINDOWEVENT}).empty());

    // Unregistered, a window hears nothing more.
    m_loop.Unregister(&one);
    one.m_types.clear();
    RunWithLoop([&] {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.windowID = SDL_GetWindowID(w1);
        EXPECT_EQ(SDL_PushEvent(&e), 1);
        std::promise<void> drained;
        m_loop.Post([&] { drained.set_value(); });
        EXPECT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    EXPECT_TRUE(one.m_types.empty());
    m_loop.Unregister(&two);
    SDL_DestroyWindow(w1);
    SDL_DestroyWindow(w2);
}

TEST_F(presentUiLoop, QuitEndsTheLoop) {
    // Asked before Run: Run returns at once, and can run again afterwards.
    m_loop.RequestQuit();
    EXPECT_TRUE(m_loop.Run());

    // SDL_QUIT without a handler ends the loop.
    std::thread pusher([] {
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
    });
    EXPECT_TRUE(m_loop.Run());
    pusher.join();

    // With a handler, SDL_QUIT is the application's to decide.
    std::atomic<bool> quitSeen{false};
    m_loop.SetQuitHandler([&] { quitSeen = true; });
    RunWithLoop([&] {
        SDL_Event e{};
        e.type = SDL_QUIT;
        EXPECT_EQ(SDL_PushEvent(&e), 1);
        EXPECT_TRUE(WaitFor([&] { return quitSeen.load(); }));
    });
    EXPECT_TRUE(quitSeen.load());
}

TEST(presentUiLoopThreads, RunBelongsToTheUiThread) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    CUiLoop loop;
    EXPECT_FALSE(loop.Run());  // not initialised
    if (!loop.Init()) GTEST_SKIP() << "no offscreen SDL video driver";
    bool ranElsewhere = true;
    std::thread other([&] { ranElsewhere = loop.Run(); });
    other.join();
    EXPECT_FALSE(ranElsewhere);
    EXPECT_TRUE(loop.IsUiThread());
    loop.Shutdown();
    unsetenv("SDL_VIDEODRIVER");
}

}  // namespace

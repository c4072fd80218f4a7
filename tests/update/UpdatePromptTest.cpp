// The question goes through the UI loop: the update thread posts it and
// waits; the UI thread answers (SDL's dummy video driver has no message
// boxes, so the answer is No), and a stop abandons a question never shown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "UiLoop.h"
#include "UpdatePrompt.h"

namespace {

TEST(UpdatePrompt, AnsweredOnTheUiThread) {
    setenv("SDL_VIDEODRIVER", "dummy", /*overwrite=*/1);
    CUiLoop loop;
    ASSERT_TRUE(loop.Init());
    std::atomic<bool> stop{false};
    KvConsent answer = KvConsent::kYes;
    std::thread asker([&] {
        answer = KvAskUpdateOnUiThread(&loop, "caption", "text\r\nline", stop);
        loop.RequestQuit();
    });
    ASSERT_TRUE(loop.Run());
    asker.join();
    EXPECT_EQ(answer, KvConsent::kNo);  // a box that cannot be shown is not a Yes
    loop.Shutdown();
}

TEST(UpdatePrompt, StopAbandonsAQuestionNobodyShows) {
    setenv("SDL_VIDEODRIVER", "dummy", /*overwrite=*/1);
    CUiLoop loop;
    ASSERT_TRUE(loop.Init());  // but never run: the question stays queued
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    KvConsent answer = KvConsent::kYes;
    std::thread asker([&] {
        answer = KvAskUpdateOnUiThread(&loop, "caption", "text", stop);
        done.store(true);
    });
    stop.store(true);
    asker.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(answer, KvConsent::kNotAsked);
    loop.Shutdown();
}

TEST(UpdatePrompt, NoLoopIsNotAsked) {
    std::atomic<bool> stop{false};
    EXPECT_EQ(KvAskUpdateOnUiThread(nullptr, "c", "t", stop), KvConsent::kNotAsked);
}

}  // namespace

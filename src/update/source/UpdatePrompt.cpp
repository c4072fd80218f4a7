#include "UpdatePrompt.h"

#include <SDL.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "UiLoop.h"

namespace {

// Shared by the waiting update thread and the posted command, which may run
// after the waiter has given up.
struct Answer {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;        // guarded by lock
    bool yes = false;         // guarded by lock
};

constexpr int kYesButton = 1;
constexpr int kNoButton = 0;

// SDL's boxes draw each '\n' as a line break; a '\r' would show as a glyph.
std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

}  // namespace

KvConsent KvAskUpdateOnUiThread(CUiLoop* loop, const std::string& caption, const std::string& text,
                                const std::atomic<bool>& stop) {
    if (!loop || !loop->IsInitialized()) return KvConsent::kNotAsked;
    auto answer = std::make_shared<Answer>();
    const bool posted = loop->Post([answer, caption, body = WithoutCarriageReturns(text)] {
        const SDL_MessageBoxButtonData buttons[] = {
            {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, kNoButton, "No"},
            {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, kYesButton, "Yes"},
        };
        SDL_MessageBoxData data{};
        data.flags = SDL_MESSAGEBOX_INFORMATION;
        data.title = caption.c_str();
        data.message = body.c_str();
        data.numbuttons = 2;
        data.buttons = buttons;
        int pressed = -1;
        const bool shown = SDL_ShowMessageBox(&data, &pressed) == 0;
        std::lock_guard<std::mutex> lock(answer->lock);
        answer->yes = shown && pressed == kYesButton;
        answer->done = true;
        answer->cond.notify_all();
    });
    if (!posted) return KvConsent::kNotAsked;
    std::unique_lock<std::mutex> lock(answer->lock);
    // Bounded by `stop`: the closer sets it before the loop goes away.
    while (!answer->done) {
        if (stop.load()) return KvConsent::kNotAsked;
        answer->cond.wait_for(lock, std::chrono::milliseconds(100));
    }
    return answer->yes ? KvConsent::kYes : KvConsent::kNo;
}

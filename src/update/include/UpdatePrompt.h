#pragma once
// The update question on the UI thread: a message box with Yes and No that
// the update thread asks for through CUiLoop::Post and waits for.
#include <atomic>
#include <string>

#include "UpdateChecker.h"

class CUiLoop;

// Asks through `loop` (null or not initialised: not asked) and waits for the
// answer until `stop` is set. The box is SDL's message box, Yes the default
// (Return), No on Escape; closing it counts as No.
KvConsent KvAskUpdateOnUiThread(CUiLoop* loop, const std::string& caption, const std::string& text,
                                const std::atomic<bool>& stop);

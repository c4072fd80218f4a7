#pragma once
// Message boxes for the user: a modal box with one OK button when a display
// is there, a line on standard error otherwise.
#include <string_view>

namespace kv {

// Shows `text` (UTF-8) with `caption` (empty: the program's file name) and
// returns when the user has closed the box. With SDL's video subsystem
// initialised the box is SDL's simple message box; without it, or when the
// box cannot be shown, "caption: text" goes to standard error.
//
// UI thread only: SDL's video functions belong to the thread that
// initialised SDL, and the box runs a nested event loop on it.
void Kv_MessageBox(std::string_view text, std::string_view caption = {});

}  // namespace kv

#pragma once
// Message boxes for the user: a line on standard error, and a modal box
// with one OK button when a display is there.
#include <string_view>

namespace kv {

// Writes "caption: text" to standard error (`caption` empty: the program's
// file name), then, with SDL's video subsystem initialised, shows `text`
// (UTF-8) in SDL's simple message box and returns when the user has closed
// it.
//
// UI thread only: SDL's video functions belong to the thread that
// initialised SDL, and the box runs a nested event loop on it.
void Kv_MessageBox(std::string_view text, std::string_view caption = {});

}  // namespace kv

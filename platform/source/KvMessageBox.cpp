#include "KvMessageBox.h"

#include <SDL.h>

#include <cstdio>
#include <string>

#include "KvProcess.h"

namespace kv {

void Kv_MessageBox(std::string_view text, std::string_view caption) {
    std::string title(caption);
    if (title.empty()) {
        const std::string path = ProgramPath();
        const size_t slash = path.rfind('/');
        title = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    const std::string body(text);
    // The line goes out first, also when a box follows: SDL's X11 box draws
    // with the server's core fonts, which often lack CJK glyphs, and it waits
    // for a click; the terminal (or the journal) then still has the text.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
    std::fflush(stderr);
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0)
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(), body.c_str(), nullptr);
}

}  // namespace kv

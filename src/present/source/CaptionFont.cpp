/*
 * Opens the caption font, first from KV_CAPTION_FONT_FILE and otherwise from a fontconfig search
 * for a bold Simplified Chinese font that can draw both of the caption's CJK characters.
 */
#include "CaptionFont.h"

#include <SDL_ttf.h>

#include <fontconfig/fontconfig.h>

#include <memory>

namespace {
// Destroys fontconfig patterns when they leave scope, so each return path frees them.
struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// The caption's characters outside ASCII: 投 (U+6295) and 屏 (U+5C4F).
constexpr FcChar32 kCaptionCjk[] = {0x6295, 0x5C4F};
}  // namespace

// Writes the outputs only on success; null arguments, a failed config, no match or a font lacking
// a character all return false.
bool KvFindCaptionFallbackFont(std::string* path, int* faceIndex) {
    if (!path || !faceIndex) return false;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return false;
    bool found = false;
    Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>("Noto Sans CJK SC:style=Bold:lang=zh-cn")));
    if (pattern) {
        FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
        FcDefaultSubstitute(pattern.get());
        FcResult result = FcResultNoMatch;
        Pattern match(FcFontMatch(config, pattern.get(), &result));
        FcChar8* file = nullptr;
        FcCharSet* charset = nullptr;
        int index = 0;
        // The best match may be any font at all; only one that can draw the
        // caption is taken.
        if (match && FcPatternGetString(match.get(), FC_FILE, 0, &file) == FcResultMatch &&
            FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &charset) == FcResultMatch) {
            found = true;
            // Stays true only if the match's charset holds every character in kCaptionCjk.
            for (FcChar32 c : kCaptionCjk) found = found && FcCharSetHasChar(charset, c);
            // A match with no face index is opened as face 0.
            if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) != FcResultMatch) index = 0;
            // The path is copied here, while the match that owns the string still lives.
            if (found) {
                *path = reinterpret_cast<const char*>(file);
                *faceIndex = index;
            }
        }
    }
    FcConfigDestroy(config);
    return found;
}

TTF_Font* KvOpenCaptionFont() {
    TTF_Font* font = TTF_OpenFont(KV_CAPTION_FONT_FILE, KV_CAPTION_POINT_SIZE);
    if (font) return font;
    std::string path;
    int index = 0;
    // Null when neither the built-in file nor a fallback font opens.
    if (!KvFindCaptionFallbackFont(&path, &index)) return nullptr;
    return TTF_OpenFontIndex(path.c_str(), KV_CAPTION_POINT_SIZE, index);
}

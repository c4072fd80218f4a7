#pragma once
// Where the caption's font comes from.
//
// The caption "Brisval投屏" is drawn with "PingFang Bold.ttf" from the
// working directory. Linux machines rarely have that file, so when it is
// missing a bold font that covers the caption's Chinese characters is looked
// up with fontconfig ("Noto Sans CJK SC:style=Bold" first choice).
#include <string>

typedef struct _TTF_Font TTF_Font;

// The caption text, UTF-8.
inline constexpr const char* KV_CAPTION_TEXT = "Brisval投屏";
inline constexpr const char* KV_CAPTION_FONT_FILE = "PingFang Bold.ttf";
constexpr int KV_CAPTION_POINT_SIZE = 60;

// Asks fontconfig for a bold CJK font that has every character of the
// caption. true with the file and its face index (font collections hold
// several faces); false when none is installed.
bool KvFindCaptionFallbackFont(std::string* path, int* faceIndex);

// Opens the caption's font: KV_CAPTION_FONT_FILE, else the fontconfig
// fallback. Null when neither opens (TTF_Init must have succeeded); the
// caller closes it with TTF_CloseFont.
TTF_Font* KvOpenCaptionFont();

#pragma once
// Where things go on the mirror window: pure arithmetic on window, screen and
// picture sizes, with no SDL in it, so that it can be checked by tables.
#include <cstdint>

struct KvRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    friend bool operator==(const KvRect&, const KvRect&) = default;
};

// The largest rectangle of the picture's aspect that fits the window,
// centred (letterbox or pillarbox). With window W x H and picture w x h:
//   H*w > W*h (picture wider than the window): width W, height W*h/w,
//                                              x 0, y (H - W*h/w)/2
//   otherwise:                                 height H, width H*w/h,
//                                              y 0, x (W - H*w/h)/2
// Products are unsigned and taken in 64 bits, so no size can wrap them;
// every division truncates. A picture with no area gives an empty rectangle.
KvRect KvLetterboxRect(uint32_t windowWidth, uint32_t windowHeight, uint32_t pictureWidth,
                       uint32_t pictureHeight);

// The caption's box in the top-left corner: x 10, y 10, width screen width *
// 250 / 1920, height screen height * 60 / 1080 (250 x 60 on a 1920 x 1080
// screen). The caption texture is stretched into it.
KvRect KvCaptionRect(uint32_t screenWidth, uint32_t screenHeight);

/*
 * Lays out the picture rectangle, fitted and centered in the window with its aspect kept, and the
 * caption rectangle, scaled from 250x60 on a 1920x1080 screen at a fixed 10,10 offset; 1280x720
 * gives 166x40.
 */
#include "PresentLayout.h"

KvRect KvLetterboxRect(uint32_t windowWidth, uint32_t windowHeight, uint32_t pictureWidth,
                       uint32_t pictureHeight) {
    if (pictureWidth == 0 || pictureHeight == 0) return {};
    const uint64_t W = windowWidth;
    const uint64_t H = windowHeight;
    const uint64_t w = pictureWidth;
    const uint64_t h = pictureHeight;
    KvRect rect;
    // Cross-multiplied in 64 bits to compare H/W with h/w without division. For a 1920x1080 window
    // and a 720x1280 picture, 777600 is not above 2457600, so width = 607 and x = 656.
    if (H * w > W * h) {
        const uint64_t height = W * h / w;  // below H in this branch
        rect.x = 0;
        rect.w = static_cast<int>(W);
        rect.h = static_cast<int>(height);
        rect.y = static_cast<int>((H - height) / 2);
    } else {
        const uint64_t width = H * w / h;  // at most W in this branch
        rect.y = 0;
        rect.h = static_cast<int>(H);
        rect.w = static_cast<int>(width);
        rect.x = static_cast<int>((W - width) / 2);
    }
    return rect;
}

KvRect KvCaptionRect(uint32_t screenWidth, uint32_t screenHeight) {
    KvRect rect;
    rect.x = 10;
    rect.y = 10;
    rect.w = static_cast<int>(static_cast<uint64_t>(screenWidth) * 250 / 1920);
    rect.h = static_cast<int>(static_cast<uint64_t>(screenHeight) * 60 / 1080);
    return rect;
}

/*
 * Holds the pieces the sources share: a fixed ring of pending items, an AAC encoder wrapper and a
 * routine that paints decimal numbers into an 8-bit plane. Video items take over an AVPacket's
 * data, and audio items are copied into the slot's own buffer. Pop releases the packet of the item
 * it handed out before, so a CastItem's data pointer stays valid only until the next Pop.
 * AacFrameEncoder must be opened before Add does anything. Add then gathers PCM into whole
 * 4096-byte frames, stamps each encoded frame from its own frame count and pushes it into the
 * ring.
 */
#include "CastSource.h"

extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KvAVSender.h"

// ---- PendingItems ----

PendingItems::PendingItems() {
    // Packets are allocated once, here. A slot whose allocation failed keeps a null packet, which
    // PushVideo checks and ReleaseLast skips.
    for (Slot& s : m_slots) s.packet = av_packet_alloc();
}

PendingItems::~PendingItems() {
    for (Slot& s : m_slots) av_packet_free(&s.packet);
}

void PendingItems::ReleaseLast() {
    // The payload of the item handed out last is freed only at this point, once the caller is done
    // with it. Audio slots need no release because their buffer is part of the slot.
    if (m_last >= 0 && m_slots[m_last].packet) av_packet_unref(m_slots[m_last].packet);
    m_last = -1;
}

bool PendingItems::PushVideo(AVPacket* moveFrom, uint32_t dueMs, uint32_t ptsMs, bool key) {
    // A full ring still drops the packet's reference, so the caller's packet is left empty whether
    // or not the push succeeds.
    if (m_count == kSlots) {
        av_packet_unref(moveFrom);
        return false;
    }
    // Tail slot: with head 62 and count 3 it is (62 + 3) % 64 = 1.
    Slot& s = m_slots[(m_head + m_count) % kSlots];
    if (!s.packet) {
        av_packet_unref(moveFrom);
        return false;
    }
    // Any reference the slot still holds is dropped before it takes over moveFrom's.
    av_packet_unref(s.packet);
    av_packet_move_ref(s.packet, moveFrom);
    s.item = CastItem{};
    s.item.video = true;
    // data points into the packet's own buffer, which the slot keeps until the item is popped and
    // later released.
    s.item.data = s.packet->data;
    s.item.length = s.packet->size;
    s.item.dueMs = dueMs;
    s.item.ptsMs = ptsMs;
    s.item.key = key;
    ++m_count;
    return true;
}

bool PendingItems::PushAudio(const uint8_t* frame, int length, uint32_t dueMs, uint32_t ptsMs) {
    // Empty frames and frames longer than a slot's 1024-byte buffer are refused; the caller sees
    // this the same way as a full ring.
    if (m_count == kSlots || length <= 0 || length > kAudioBytes) return false;
    Slot& s = m_slots[(m_head + m_count) % kSlots];
    std::memcpy(s.audio, frame, static_cast<size_t>(length));
    s.item = CastItem{};
    s.item.data = s.audio;
    s.item.length = length;
    s.item.dueMs = dueMs;
    s.item.ptsMs = ptsMs;
    ++m_count;
    return true;
}

bool PendingItems::Pop(CastItem* out) {
    // Releasing first is what limits the previous item's data to the time before this call.
    ReleaseLast();
    if (m_count == 0) return false;
    *out = m_slots[m_head].item;
    // The slot is remembered so that its packet is released on the next Pop rather than now.
    m_last = m_head;
    m_head = (m_head + 1) % kSlots;
    --m_count;
    return true;
}

// ---- AacFrameEncoder ----

bool AacFrameEncoder::Open(std::string* error) {
    if (!m_aac.Open()) {
        *error = "the AAC encoder (fdk-aac) cannot be opened";
        return false;
    }
    // Add hands the encoder exactly one 4096-byte buffer per Encode call (1024 stereo 16-bit
    // samples), so any other frame size is refused.
    if (m_aac.GetEncoderFrameBytes() != kFramePcmBytes) {
        *error = "the AAC encoder takes " + std::to_string(m_aac.GetEncoderFrameBytes()) +
                 " PCM bytes per frame, expected 4096";
        m_aac.Close();
        return false;
    }
    // The fill and frame count are reset, so a reopened encoder starts its stamps again at zero.
    m_open = true;
    m_pcmFill = 0;
    m_framesOut = 0;
    return true;
}

void AacFrameEncoder::Close() {
    if (m_open) m_aac.Close();
    m_open = false;
}

void AacFrameEncoder::Add(const uint8_t* pcm, size_t bytes, uint32_t dueBaseMs, PendingItems* out,
                          CastSourceStats* stats) {
    // PCM may arrive in any chunk size. Each pass tops up m_pcm and encodes only when it is full;
    // a remainder stays buffered for the next call.
    while (m_open && bytes > 0) {
        // Example: with 1000 bytes held and 5000 offered, take is 3096 and a frame is encoded. The
        // next pass takes the remaining 1904 bytes, which stay buffered.
        const size_t take = std::min(bytes, sizeof(m_pcm) - m_pcmFill);
        std::memcpy(m_pcm + m_pcmFill, pcm, take);
        m_pcmFill += take;
        pcm += take;
        bytes -= take;
        if (m_pcmFill < sizeof(m_pcm)) break;
        m_pcmFill = 0;
        int written = 0;
        if (m_aac.Encode(std::span<const uint8_t>(m_pcm, sizeof(m_pcm)), std::span<uint8_t>(m_out), &written) <= 0)
            continue;
        // Output: 2-byte length (host order) + frame; 0 while the encoder fills its delay line.
        uint16_t length = 0;
        std::memcpy(&length, m_out, 2);
        // Output withheld during the encoder's start-up delay, or shorter than its announced
        // length, gives no item and does not advance the frame count.
        if (length == 0 || written < 2 + length) continue;
        // Frame 3 is stamped 3 * 1024 * 1000 / 44100 = 69 ms, using integer division.
        const uint32_t ptsMs = static_cast<uint32_t>(m_framesOut * kFrameSamples * 1000 / kSampleRate);
        ++m_framesOut;
        // An oversized frame has already advanced the frame count, so later stamps keep their
        // place in time.
        if (length > KV_SENDER_AUDIO_MAX) {
            ++stats->audioTooLarge;
            continue;
        }
        if (!out->PushAudio(m_out + 2, length, dueBaseMs + ptsMs, ptsMs)) ++stats->queueFull;
    }
}

// ---- DrawNumber ----

namespace {
// 5 x 7 dots per digit, one row per entry, the highest of the 5 bits leftmost.
constexpr uint8_t kGlyphs[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};
// Plane values for the digits and for the band behind them.
constexpr uint8_t kInk = 235;
constexpr uint8_t kPaper = 16;

void FillRect(uint8_t* plane, int stride, int width, int height, int x0, int y0, int w, int h, uint8_t v) {
    // The right and bottom edges are cut to the plane, then the left and top are raised to 0. A
    // rectangle that lies partly off any side is drawn only where it overlaps the plane.
    const int x1 = std::min(width, x0 + w), y1 = std::min(height, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    for (int y = y0; y < y1; ++y)
        if (x1 > x0) std::memset(plane + static_cast<size_t>(y) * stride + x0, v, static_cast<size_t>(x1 - x0));
}
}  // namespace

void DrawNumber(uint8_t* plane, int stride, int width, int height, int x, int y, int cell, uint32_t number) {
    char text[16];
    // snprintf returns the digit count; a uint32_t has at most 10 digits, which fits in text.
    const int digits = std::snprintf(text, sizeof(text), "%u", number);
    // Each digit takes 5 dots plus one dot of spacing.
    const int advance = 6 * cell;
    // The band reaches one cell beyond the text on each side, so its height is 7 rows plus 2 cells
    // = 9 cells. With cell 4 and number 42, it is 2 * 24 + 4 = 52 pixels wide, starting at x - 4.
    FillRect(plane, stride, width, height, x - cell, y - cell, digits * advance + cell, 9 * cell, kPaper);
    for (int d = 0; d < digits; ++d) {
        // Every character written by %u is a decimal digit, so text[d] - '0' selects a glyph.
        const uint8_t* glyph = kGlyphs[text[d] - '0'];
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph[row] & (0x10 >> col))
                    FillRect(plane, stride, width, height, x + d * advance + col * cell, y + row * cell, cell, cell,
                             kInk);
    }
}

// Generated test stream: a moving picture with its frame number drawn in,
// encoded live with libx264 in low-latency settings (zerolatency, no
// B-frames, parameter sets in band), and a 440 Hz tone encoded with fdk-aac.
// A key-frame request makes the next picture an IDR picture.
//
// Along the top runs the index strip (KvIndexStrip.h) that a screen probe reads
// back. With A/V marks, every multiple of the mark period flashes the strip's
// flash cells white for 100 ms of media time and replaces the tone by a
// 2 kHz beep for the same 100 ms, both starting at the mark's media time.
// The AAC encoder hands out its first sound only after a delay of its own
// (2048 samples for fdk-aac LC, measured at Open); the tone is generated that
// far ahead, so that the sound of media time t decodes from the frame stamped
// t.
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "CastSource.h"
#include "KvIndexStrip.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMarkLengthMs = 100;  // flash and beep
constexpr double kBeepHz = 2000.0;
constexpr double kBeepLevel = 24000.0;  // the tone is 8000

class TestSource : public CastSource {
public:
    TestSource(int width, int height, int fps, int bitrateKbps, int keyIntervalS, bool audio, uint32_t markPeriodMs)
        : m_width(width), m_height(height), m_fps(fps), m_kbps(bitrateKbps), m_keyIntervalS(keyIntervalS),
          m_audio(audio), m_markPeriodMs(markPeriodMs) {}
    ~TestSource() override {
        avcodec_free_context(&m_enc);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        m_aac.Close();
    }

    bool Open(std::string* error) override {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) {
            *error = "libavcodec has no libx264 encoder";
            return false;
        }
        m_enc = avcodec_alloc_context3(codec);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_enc || !m_frame || !m_packet) {
            *error = "out of memory";
            return false;
        }
        m_enc->width = m_width;
        m_enc->height = m_height;
        m_enc->pix_fmt = AV_PIX_FMT_YUV420P;
        m_enc->time_base = AVRational{1, m_fps};
        m_enc->framerate = AVRational{m_fps, 1};
        m_enc->gop_size = m_keyIntervalS * m_fps;
        m_enc->max_b_frames = 0;
        m_enc->bit_rate = static_cast<int64_t>(m_kbps) * 1000;
        m_enc->rc_max_rate = m_enc->bit_rate;
        m_enc->rc_buffer_size = static_cast<int>(m_enc->bit_rate / 2);
        m_enc->thread_count = 2;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        const int rc = avcodec_open2(m_enc, codec, &opts);
        av_dict_free(&opts);
        if (rc < 0) {
            *error = "libx264 refused the settings (" + std::to_string(m_width) + "x" + std::to_string(m_height) + ")";
            return false;
        }
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = m_width;
        m_frame->height = m_height;
        if (av_frame_get_buffer(m_frame, 0) < 0) {
            *error = "out of memory for the picture";
            return false;
        }
        if (m_audio) {
            if (!m_aac.Open(error)) return false;
            m_encoderDelay = EncoderDelaySamples();
            m_toneSamples = m_encoderDelay;
        }
        return true;
    }

    bool Next(CastItem* item) override {
        // Bounded: every step queues a picture or feeds the audio encoder,
        // which yields a frame at least every other step.
        for (int guard = 0; guard < 1000; ++guard) {
            if (m_pending.Pop(item)) return true;
            if (!m_audio || VideoDueMs() <= AudioDueMs()) {
                if (!EncodePicture()) return false;
            } else {
                EncodeTone();
            }
        }
        return false;
    }

    void RequestKeyFrame() override { m_keyRequested.store(true, std::memory_order_relaxed); }

    std::string Describe() const override {
        return "testsrc " + std::to_string(m_width) + "x" + std::to_string(m_height) + "@" + std::to_string(m_fps) +
               " libx264 " + std::to_string(m_kbps) + " kbit/s" +
               (m_audio ? " + tone (fdk-aac, generated " + std::to_string(m_encoderDelay) + " samples ahead)" : "") +
               (m_markPeriodMs ? ", A/V marks every " + std::to_string(m_markPeriodMs) + " ms" : "");
    }

private:
    // How many samples later a sound comes out of the AAC encoder than it
    // went in, counting from the first frame it hands out: a beep after 1024
    // samples of silence is encoded with an fdk-aac encoder of its own,
    // decoded with FFmpeg's AAC decoder (which adds no delay of its own) and
    // its first loud sample found. What a receiver's decoder adds is the
    // receiver's. 0 when it cannot be measured.
    static uint64_t EncoderDelaySamples() {
        constexpr int kFrame = AacFrameEncoder::kFrameSamples;
        constexpr int kFrames = 12;
        constexpr float kLoud = static_cast<float>(kBeepLevel * 2 / 3 / 32768.0);
        CKvAudioFdkAac encoder;
        const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!aac || !encoder.Open() || encoder.GetEncoderFrameBytes() != AacFrameEncoder::kFramePcmBytes) return 0;
        AVCodecContext* dec = avcodec_alloc_context3(aac);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        uint64_t result = 0, decoded = 0;
        bool found = false;
        if (dec && packet && frame && avcodec_open2(dec, aac, nullptr) == 0) {
            int16_t pcm[kFrame * 2];
            uint8_t out[2 + KV_AAC_BITSTREAM_BYTES];
            for (int f = 0; f < kFrames && !found; ++f) {
                for (int i = 0; i < kFrame; ++i) {
                    const int n = f * kFrame + i - kFrame;  // the beep starts at sample 1024
                    const auto v = n >= 0 && n < 2 * kFrame
                                       ? static_cast<int16_t>(kBeepLevel * std::sin(2.0 * kPi * kBeepHz * n /
                                                                                    AacFrameEncoder::kSampleRate))
                                       : int16_t{0};
                    pcm[2 * i] = v;
                    pcm[2 * i + 1] = v;
                }
                int written = 0;
                if (encoder.Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pcm), sizeof(pcm)),
                                   std::span<uint8_t>(out), &written) <= 0)
                    continue;
                uint16_t length = 0;
                std::memcpy(&length, out, 2);
                if (length == 0 || written < 2 + length || av_new_packet(packet, length) < 0) continue;
                std::memcpy(packet->data, out + 2, length);
                const int sent = avcodec_send_packet(dec, packet);
                av_packet_unref(packet);
                if (sent < 0) continue;
                while (!found && avcodec_receive_frame(dec, frame) == 0) {
                    if (frame->format == AV_SAMPLE_FMT_FLTP) {
                        const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
                        for (int i = 0; i < frame->nb_samples && !found; ++i)
                            if (left[i] > kLoud || left[i] < -kLoud) {
                                found = true;
                                result = decoded + static_cast<uint64_t>(i);
                            }
                    }
                    decoded += static_cast<uint64_t>(frame->nb_samples);
                    av_frame_unref(frame);
                }
            }
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&dec);
        return found && result > static_cast<uint64_t>(kFrame) ? result - kFrame : 0;
    }

    uint32_t VideoDueMs() const { return static_cast<uint32_t>(m_pictures * 1000 / static_cast<uint64_t>(m_fps)); }
    uint32_t AudioDueMs() const {
        return static_cast<uint32_t>(m_toneFrames * AacFrameEncoder::kFrameSamples * 1000 / AacFrameEncoder::kSampleRate);
    }

    void Draw(uint32_t n) {
        uint8_t* y = m_frame->data[0];
        const int ys = m_frame->linesize[0];
        // Diagonal stripes drifting right and down.
        for (int row = 0; row < m_height; ++row) {
            uint8_t* line = y + static_cast<size_t>(row) * ys;
            const uint32_t base = static_cast<uint32_t>(row) + 3 * n;
            for (int col = 0; col < m_width; ++col)
                line[col] = static_cast<uint8_t>(48 + ((static_cast<uint32_t>(col) + base) & 127));
        }
        // Fresh noise in the bottom quarter, so that the encoder has detail to
        // spend the bit rate on, as a real screen with moving content does.
        uint32_t seed = n * 2654435761u + 1;
        for (int row = m_height - m_height / 4; row < m_height; ++row) {
            uint8_t* line = y + static_cast<size_t>(row) * ys;
            for (int col = 0; col < m_width; ++col) {
                seed = seed * 1664525u + 1013904223u;
                line[col] = static_cast<uint8_t>(32 + (seed >> 25));
            }
        }
        // A bright square bouncing from side to side.
        const int side = std::max(8, m_height / 6) & ~1;
        const int span = std::max(1, m_width - side);
        const int pos = static_cast<int>((n * 8) % (2 * static_cast<uint32_t>(span)));
        const int sx = (pos < span ? pos : 2 * span - pos) & ~1;
        const int sy = (m_height - side) / 2 & ~1;
        for (int row = sy; row < sy + side && row < m_height; ++row)
            std::memset(y + static_cast<size_t>(row) * ys + sx, 220, static_cast<size_t>(std::min(side, m_width - sx)));
        // Chroma: neutral, the square tinted.
        for (int plane = 1; plane <= 2; ++plane) {
            const int cs = m_frame->linesize[plane];
            for (int row = 0; row < m_height / 2; ++row)
                std::memset(m_frame->data[plane] + static_cast<size_t>(row) * cs, 128, static_cast<size_t>(m_width / 2));
            for (int row = sy / 2; row < (sy + side) / 2 && row < m_height / 2; ++row)
                std::memset(m_frame->data[plane] + static_cast<size_t>(row) * cs + sx / 2, plane == 1 ? 80 : 200,
                            static_cast<size_t>(std::min(side, m_width - sx) / 2));
        }
        const kvtool::IndexStripLayout strip = kvtool::IndexStripLayout::For(m_width, m_height);
        const int cell = std::max(2, m_height / 36);
        DrawNumber(y, ys, m_width, m_height, 2 * cell, strip.height + 2 * cell, cell, n);
        kvtool::DrawIndexStrip(y, ys, strip, n,
                               InMark(static_cast<uint64_t>(n) * 1000000 / static_cast<uint64_t>(m_fps)));
    }

    // Whether the media time `us` lies within a mark's first 100 ms.
    bool InMark(uint64_t us) const {
        if (m_markPeriodMs == 0) return false;
        return us % (static_cast<uint64_t>(m_markPeriodMs) * 1000) < static_cast<uint64_t>(kMarkLengthMs) * 1000;
    }

    bool EncodePicture() {
        if (av_frame_make_writable(m_frame) < 0) return false;
        const uint32_t n = static_cast<uint32_t>(m_pictures);
        Draw(n);
        m_frame->pts = static_cast<int64_t>(m_pictures);
        m_frame->pict_type = AV_PICTURE_TYPE_NONE;
        if (m_keyRequested.exchange(false, std::memory_order_relaxed)) {
            m_frame->pict_type = AV_PICTURE_TYPE_I;
            ++m_stats.idrForced;
        }
        ++m_pictures;
        if (avcodec_send_frame(m_enc, m_frame) < 0) return false;
        while (avcodec_receive_packet(m_enc, m_packet) == 0) {
            const uint32_t ms = static_cast<uint32_t>(m_packet->pts * 1000 / m_fps);
            const bool key = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
            if (!m_pending.PushVideo(m_packet, ms, ms, key)) ++m_stats.queueFull;
        }
        return true;
    }

    void EncodeTone() {
        int16_t pcm[AacFrameEncoder::kFrameSamples * 2];
        const uint64_t periodSamples = static_cast<uint64_t>(m_markPeriodMs) * AacFrameEncoder::kSampleRate / 1000;
        const uint64_t beepSamples = static_cast<uint64_t>(kMarkLengthMs) * AacFrameEncoder::kSampleRate / 1000;
        for (int i = 0; i < AacFrameEncoder::kFrameSamples; ++i) {
            const uint64_t sample = m_toneSamples + static_cast<uint64_t>(i);
            const double t = static_cast<double>(sample) / AacFrameEncoder::kSampleRate;
            int16_t v = static_cast<int16_t>(8000.0 * std::sin(2.0 * kPi * 440.0 * t));
            // The beep starts at phase 0 on the mark's first sample, so that
            // its onset in the played PCM is sharp.
            if (periodSamples > 0 && sample % periodSamples < beepSamples) {
                const double since = static_cast<double>(sample % periodSamples) / AacFrameEncoder::kSampleRate;
                v = static_cast<int16_t>(kBeepLevel * std::sin(2.0 * kPi * kBeepHz * since));
            }
            pcm[2 * i] = v;
            pcm[2 * i + 1] = v;
        }
        m_toneSamples += AacFrameEncoder::kFrameSamples;
        ++m_toneFrames;
        m_aac.Add(reinterpret_cast<const uint8_t*>(pcm), sizeof(pcm), 0, &m_pending, &m_stats);
    }

    const int m_width, m_height, m_fps, m_kbps, m_keyIntervalS;
    const bool m_audio;
    const uint32_t m_markPeriodMs;  // 0: no A/V marks
    AVCodecContext* m_enc = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    AacFrameEncoder m_aac;
    PendingItems m_pending;
    uint64_t m_pictures = 0;
    uint64_t m_toneFrames = 0;
    uint64_t m_toneSamples = 0;  // the next sample of the tone to generate
    uint64_t m_encoderDelay = 0;  // samples; see EncoderDelaySamples
    std::atomic<bool> m_keyRequested{false};  // set by the sender's request thread, taken by Next
};

}  // namespace

std::unique_ptr<CastSource> MakeTestSource(int width, int height, int fps, int bitrateKbps, int keyIntervalS,
                                           bool audio, uint32_t markPeriodMs) {
    return std::make_unique<TestSource>(width, height, fps, bitrateKbps, keyIntervalS, audio, markPeriodMs);
}

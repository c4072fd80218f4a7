// A media file as the source: FFmpeg demuxes it; H.264 video is passed
// through in Annex B form; AAC-LC audio at 44.1 kHz stereo is passed through
// with ADTS headers; any other audio is decoded, resampled to 44.1 kHz
// stereo 16-bit and encoded with fdk-aac, the link's fixed audio format.
//
// Items are stamped with their decode time stamps: the receiver releases
// units in stamp order and resynchronises whenever a stamp goes back, which
// presentation stamps of a stream with B-frames would do all the time.
#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "CastSource.h"
#include "KvAVSender.h"
#include "KvRTPSliceCore.h"

namespace {

// The object type of AAC-LC as an AudioSpecificConfig writes it; the ADTS profile field holds this
// value minus one.
constexpr int kAacLcAot = 2;
// The position of 44.1 kHz in the AAC sampling-frequency table.
constexpr int kSampleRateIndex44100 = 4;
// An ADTS header without a CRC is 7 bytes long.
constexpr int kAdtsHeaderLen = 7;

// frameLength counts the header itself, so callers pass the payload length plus 7. The 13-bit
// length is spread over bytes 3 to 5: for 207 it gives byte 3 = 0, byte 4 = 25 and byte 5 = (7 <<
// 5) | 0x1F.
void WriteAdtsHeader(uint8_t* h, int aot, int rateIndex, int channelConfig, int frameLength) {
    h[0] = 0xFF;
    h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    // Packs the profile (object type minus one), the sampling index and the top bit of the 3-bit
    // channel configuration.
    h[2] = static_cast<uint8_t>(((aot - 1) & 3) << 6 | (rateIndex & 15) << 2 | ((channelConfig >> 2) & 1));
    h[3] = static_cast<uint8_t>((channelConfig & 3) << 6 | ((frameLength >> 11) & 3));
    h[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    h[5] = static_cast<uint8_t>((frameLength & 7) << 5 | 0x1F);
    h[6] = 0xFC;  // buffer fullness 0x7FF (variable), one raw data block
}

class FileSource : public CastSource {
public:
    FileSource(std::string path, bool audio) : m_path(std::move(path)), m_audio(audio) {}
    // Each of these FFmpeg free calls accepts a null pointer, and m_aac.Close does nothing unless
    // the encoder is open. Teardown therefore also runs after an Open that stopped partway.
    ~FileSource() override {
        av_bsf_free(&m_bsf);
        avcodec_free_context(&m_dec);
        swr_free(&m_swr);
        av_frame_free(&m_decoded);
        av_packet_free(&m_packet);
        av_packet_free(&m_filtered);
        avformat_close_input(&m_fmt);
        m_aac.Close();
    }

    bool Open(std::string* error) override {
        // An allocation failure is reported through error; whatever was allocated is freed by the
        // destructor.
        m_packet = av_packet_alloc();
        m_filtered = av_packet_alloc();
        m_decoded = av_frame_alloc();
        if (!m_packet || !m_filtered || !m_decoded) {
            *error = "out of memory";
            return false;
        }
        if (avformat_open_input(&m_fmt, m_path.c_str(), nullptr, nullptr) < 0) {
            *error = "cannot open " + m_path;
            return false;
        }
        if (avformat_find_stream_info(m_fmt, nullptr) < 0) {
            *error = "cannot read the streams of " + m_path;
            return false;
        }
        // A video stream is required, and only H.264 is accepted.
        m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (m_video < 0) {
            *error = m_path + " has no video stream";
            return false;
        }
        const AVStream* vs = m_fmt->streams[m_video];
        if (vs->codecpar->codec_id != AV_CODEC_ID_H264) {
            *error = m_path + ": the video is " + avcodec_get_name(vs->codecpar->codec_id) + ", not H.264";
            return false;
        }
        // The filter rewrites length-prefixed H.264 into start-code form and puts the parameter
        // sets from extradata in band.
        const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
        if (!filter || av_bsf_alloc(filter, &m_bsf) < 0 || avcodec_parameters_copy(m_bsf->par_in, vs->codecpar) < 0) {
            *error = "the h264_mp4toannexb filter is not available";
            return false;
        }
        m_bsf->time_base_in = vs->time_base;
        if (av_bsf_init(m_bsf) < 0) {
            *error = "the h264_mp4toannexb filter refused the stream";
            return false;
        }
        m_width = vs->codecpar->width;
        m_height = vs->codecpar->height;
        if (m_audio) {
            // Audio related to the chosen video stream is preferred. A file without audio is still
            // accepted, leaving m_audioIndex at -1, so TakeAudio is never reached.
            m_audioIndex = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, m_video, nullptr, 0);
            if (m_audioIndex >= 0 && !OpenAudio(error)) return false;
        }
        return true;
    }

    bool Next(CastItem* item) override {
        // Bounded: each read takes one packet of the file; reads that yield
        // nothing (other streams, decoder warm-up) are passed over.
        for (int guard = 0; guard < 100000; ++guard) {
            // Queued items go out before anything new is read, so the output of one read is handed
            // out in full before the next read.
            if (m_pending.Pop(item)) return true;
            if (m_ended) return false;
            const int rc = av_read_frame(m_fmt, m_packet);
            if (rc < 0) {
                // Any read failure ends the source as EOF does, but only failures other than EOF
                // are counted.
                if (rc != AVERROR_EOF) ++m_stats.readErrors;
                m_ended = true;
                // Sending null makes the filter give up what it holds. Later calls pop those items
                // until the ring is empty and then return false.
                av_bsf_send_packet(m_bsf, nullptr);  // flush the filter
                DrainVideo();
                continue;
            }
            if (m_packet->stream_index == m_video) {
                // A refused packet is counted, and DrainVideo still collects whatever the filter
                // already holds.
                if (av_bsf_send_packet(m_bsf, m_packet) < 0) ++m_stats.readErrors;
                DrainVideo();
            } else if (m_packet->stream_index == m_audioIndex) {
                TakeAudio();
            }
            // m_packet is reused for every read, so its reference is dropped here. PushVideo takes
            // over m_filtered, not m_packet.
            av_packet_unref(m_packet);
        }
        return false;
    }

    std::string Describe() const override {
        std::string text = "file " + m_path + " (H.264 " + std::to_string(m_width) + "x" + std::to_string(m_height);
        if (m_audioIndex >= 0) text += m_passThrough ? ", AAC passed through" : ", audio re-encoded with fdk-aac";
        return text + ")";
    }

private:
    bool OpenAudio(std::string* error) {
        const AVCodecParameters* par = m_fmt->streams[m_audioIndex]->codecpar;
        // Without a config the profile gives the object type: FFmpeg numbers AAC profiles as
        // object type minus one.
        int aot = par->profile == FF_PROFILE_AAC_LOW ? kAacLcAot : par->profile + 1;
        int rateIndex = -1;
        int channels = par->ch_layout.nb_channels;
        // The first two bytes hold 5 bits of object type, 4 bits of sampling index and 4 bits of
        // channel configuration, and these override the codec parameters. For example, bytes 0x12
        // 0x10 give type 2, index 4 and 2 channels.
        if (par->extradata && par->extradata_size >= 2) {  // AudioSpecificConfig
            aot = par->extradata[0] >> 3;
            rateIndex = ((par->extradata[0] & 7) << 1) | (par->extradata[1] >> 7);
            channels = (par->extradata[1] >> 3) & 15;
        } else if (par->profile == FF_PROFILE_UNKNOWN) {
            aot = kAacLcAot;  // AAC without a config is ADTS in band, which is LC in practice
        }
        // Without a config the index is set only for 44.1 kHz. Any other rate leaves it at -1,
        // which forces re-encoding.
        if (rateIndex < 0 && par->sample_rate == AacFrameEncoder::kSampleRate) rateIndex = kSampleRateIndex44100;
        // Only AAC-LC at 44.1 kHz in stereo goes through unchanged; any other audio, AAC included,
        // is decoded and re-encoded.
        m_passThrough = par->codec_id == AV_CODEC_ID_AAC && aot == kAacLcAot && rateIndex == kSampleRateIndex44100 &&
                        channels == 2;
        if (m_passThrough) return true;

        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        m_dec = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!m_dec || avcodec_parameters_to_context(m_dec, par) < 0 || avcodec_open2(m_dec, codec, nullptr) < 0) {
            *error = std::string("cannot decode the audio (") + avcodec_get_name(par->codec_id) + ")";
            return false;
        }
        m_dec->pkt_timebase = m_fmt->streams[m_audioIndex]->time_base;
        // The fdk-aac encoder is opened only for re-encoding; its Open refuses an encoder with
        // another frame size.
        return m_aac.Open(error);
    }

    // Milliseconds of a stream time stamp (decode stamps may start below 0),
    // or kNoStamp.
    int64_t StampMs(const AVPacket* p, int stream) const {
        // The presentation stamp is used when there is no decode stamp. av_rescale_q rounds, so a
        // stamp of 3003 in a 1/90000 time base gives 33 ms.
        int64_t ts = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        if (ts == AV_NOPTS_VALUE) return kNoStamp;
        return av_rescale_q(ts, m_fmt->streams[stream]->time_base, AVRational{1, 1000});
    }

    // Timeline position (from the first stamp of either medium) and the
    // stamp of the item (from the first stamp of its own medium).
    void Place(int64_t ms, int64_t* firstOfMedium, uint32_t* due, uint32_t* pts) {
        // An item without a stamp takes the previous item's time, which is 0 before any item.
        if (ms == kNoStamp) ms = m_lastMs;  // no stamp: with the one before
        // The first stamp of either medium becomes timeline zero, and each medium also keeps its
        // own first stamp for pts.
        if (m_originMs == INT64_MIN) m_originMs = ms;
        if (*firstOfMedium == INT64_MIN) *firstOfMedium = ms;
        // Stamps before an origin clamp to 0 instead of wrapping as uint32_t: with origin 100 and
        // ms 60, due is 0.
        m_lastMs = ms;
        *due = static_cast<uint32_t>(std::max<int64_t>(0, ms - m_originMs));
        *pts = static_cast<uint32_t>(std::max<int64_t>(0, ms - *firstOfMedium));
    }

    void DrainVideo() {
        // Each packet is placed before the size check, so a skipped oversized AU still moves
        // m_lastMs and can set the first stamps.
        while (av_bsf_receive_packet(m_bsf, m_filtered) == 0) {
            uint32_t due = 0, pts = 0;
            Place(StampMs(m_filtered, m_video), &m_firstVideoMs, &due, &pts);
            // An AU bigger than the sender's frame buffer is counted and dropped; its reference is
            // released because nothing took it over.
            if (static_cast<uint32_t>(m_filtered->size) > KV_FRAME_BUFFER_SIZE) {
                ++m_stats.videoTooLarge;
                av_packet_unref(m_filtered);
                continue;
            }
            const bool key = (m_filtered->flags & AV_PKT_FLAG_KEY) != 0;
            // PushVideo leaves m_filtered empty in both outcomes, so it is ready for the next
            // receive.
            if (!m_pending.PushVideo(m_filtered, due, pts, key)) ++m_stats.queueFull;
        }
    }

    void TakeAudio() {
        uint32_t due = 0, pts = 0;
        const int64_t ms = StampMs(m_packet, m_audioIndex);
        if (m_passThrough) {
            Place(ms, &m_firstAudioMs, &due, &pts);
            const uint8_t* d = m_packet->data;
            const int n = m_packet->size;
            // An ADTS sync word in the first 12 bits means the packet already carries its header,
            // and it is sent as it is.
            if (n >= 2 && d[0] == 0xFF && (d[1] & 0xF0) == 0xF0) {  // already ADTS
                if (n > static_cast<int>(KV_SENDER_AUDIO_MAX)) ++m_stats.audioTooLarge;
                else if (!m_pending.PushAudio(d, n, due, pts)) ++m_stats.queueFull;
                return;
            }
            // A raw frame needs room for the 7-byte header within the sender's audio limit.
            if (n <= 0 || n + kAdtsHeaderLen > static_cast<int>(KV_SENDER_AUDIO_MAX)) {
                ++m_stats.audioTooLarge;
                return;
            }
            // The header always declares LC, 44.1 kHz and stereo, the same conditions OpenAudio
            // required for pass-through.
            WriteAdtsHeader(m_adts, kAacLcAot, kSampleRateIndex44100, 2, n + kAdtsHeaderLen);
            std::memcpy(m_adts + kAdtsHeaderLen, d, static_cast<size_t>(n));
            if (!m_pending.PushAudio(m_adts, n + kAdtsHeaderLen, due, pts)) ++m_stats.queueFull;
            return;
        }
        // Re-encoded audio is placed only once: its first packet fixes the timeline base, and
        // AacFrameEncoder stamps each later frame from its frame count, not from packet stamps.
        if (m_audioDueBase == UINT32_MAX) {
            Place(ms, &m_firstAudioMs, &due, &pts);
            m_audioDueBase = due;
        }
        // A packet the decoder refuses is counted and skipped. One packet may yield several
        // frames, and each is resampled.
        if (avcodec_send_packet(m_dec, m_packet) < 0) {
            ++m_stats.readErrors;
            return;
        }
        while (avcodec_receive_frame(m_dec, m_decoded) == 0) {
            Resample(m_decoded);
            av_frame_unref(m_decoded);
        }
    }

    void Resample(const AVFrame* f) {
        // The resampler is built from the first decoded frame's layout, format and rate, and every
        // later frame is fed to the same context.
        if (!m_swr) {
            AVChannelLayout in{};
            // An unspecified or empty layout is replaced by the default layout for its channel
            // count, at least mono.
            if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels == 0)
                av_channel_layout_default(&in, std::max(1, f->ch_layout.nb_channels));
            else
                av_channel_layout_copy(&in, &f->ch_layout);
            AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
            const int rc = swr_alloc_set_opts2(&m_swr, &out, AV_SAMPLE_FMT_S16, AacFrameEncoder::kSampleRate, &in,
                                               static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&in);
            // On failure the context is freed, so the next frame builds it again.
            if (rc < 0 || swr_init(m_swr) < 0) {
                swr_free(&m_swr);
                ++m_stats.readErrors;
                return;
            }
        }
        uint8_t* out = m_pcm;
        // Output is capped at kPcmSamples stereo samples per call, which fills m_pcm. For example,
        // 1024 samples at 48 kHz give about 941 samples, 3764 bytes.
        int got = swr_convert(m_swr, &out, kPcmSamples, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        // Bounded: each round drains what the resampler kept back.
        for (int round = 0; got > 0 && round < 64; ++round) {
            // got counts stereo 16-bit samples of 4 bytes each; every frame shares the base fixed
            // by the first audio packet.
            m_aac.Add(m_pcm, static_cast<size_t>(got) * 4, m_audioDueBase, &m_pending, &m_stats);
            // Null input asks the resampler for output it held back; the loop stops when it
            // returns 0.
            got = swr_convert(m_swr, &out, kPcmSamples, nullptr, 0);
        }
    }

    static constexpr int kPcmSamples = 8192;
    static constexpr int64_t kNoStamp = INT64_MIN;

    const std::string m_path;
    const bool m_audio;
    AVFormatContext* m_fmt = nullptr;
    AVBSFContext* m_bsf = nullptr;
    AVCodecContext* m_dec = nullptr;
    SwrContext* m_swr = nullptr;
    AVPacket* m_packet = nullptr;
    AVPacket* m_filtered = nullptr;
    AVFrame* m_decoded = nullptr;
    int m_video = -1;
    int m_audioIndex = -1;
    int m_width = 0, m_height = 0;
    bool m_passThrough = false;
    bool m_ended = false;
    // INT64_MIN means not set yet, the same value that kNoStamp uses as its marker.
    int64_t m_originMs = INT64_MIN;
    int64_t m_firstVideoMs = INT64_MIN;
    int64_t m_firstAudioMs = INT64_MIN;
    int64_t m_lastMs = 0;
    uint32_t m_audioDueBase = UINT32_MAX;  // timeline position of the first re-encoded audio
    AacFrameEncoder m_aac;
    PendingItems m_pending;
    // Buffer for a raw AAC frame with the ADTS header put in front of it.
    uint8_t m_adts[KV_SENDER_AUDIO_MAX];
    uint8_t m_pcm[kPcmSamples * 4];
};

}  // namespace

// Nothing is opened until Open is called on the returned source.
std::unique_ptr<CastSource> MakeFileSource(const std::string& path, bool audio) {
    return std::make_unique<FileSource>(path, audio);
}

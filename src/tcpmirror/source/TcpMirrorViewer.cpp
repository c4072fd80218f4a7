// The TCP mirror's viewer: FFmpeg reads the connection's byte stream from the
// ring through a custom I/O context, finds the video stream by probing,
// decodes it with the send/receive calls and queues I420 pictures for the
// window.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>

#include "KvLog.h"
#include "TcpMirrorInternal.h"

namespace {

// FFmpeg's I/O buffer: one read asks for at most this much.
constexpr int kIoBufferBytes = 1 << 20;
// Probing a live stream must not wait for megabytes: the first key frame and
// the parameter sets are enough to know the size.
constexpr int64_t kProbeBytes = 512 * 1024;
constexpr int64_t kAnalyzeUs = 500000;

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct IoCloser {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct SwsCloser {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

struct ReadState {
    CTcpChunkRing* ring;
    uint32_t lastArrivalMs = 0;
};

int ReadPacket(void* opaque, uint8_t* buf, int size) {
    auto* state = static_cast<ReadState*>(opaque);
    uint32_t arrival = 0;
    const long n = state->ring->Read(buf, static_cast<size_t>(size), &arrival);
    if (n == CTcpChunkRing::kAborted) return AVERROR_EXIT;
    if (n == CTcpChunkRing::kEnd) return AVERROR_EOF;
    state->lastArrivalMs = arrival;
    return static_cast<int>(n);
}

std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

// Converts decoded frames to tightly packed I420 and queues them.
class PictureSink {
public:
    // `show` false (no window can exist): pictures are counted only.
    PictureSink(CMirrorPictureQueue& queue, CTcpMirror::Stats& stats, bool show)
        : m_queue(queue), m_stats(stats), m_bShow(show) {}

    void Put(const AVFrame& frame, uint32_t arrivalMs) {
        const int w = frame.width, h = frame.height;
        if (w <= 0 || h <= 0) return;
        if (!m_bShow) {
            m_stats.pictures.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const size_t bytes = KvI420Bytes(w, h);
        if (bytes == 0) return;
        if (m_buffer.size() != bytes) m_buffer.assign(bytes, 0);  // only when the size changes
        uint8_t* y = m_buffer.data();
        uint8_t* u = y + static_cast<size_t>(w) * h;
        uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
        if (frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P) {
            CopyPlane(y, w, frame.data[0], frame.linesize[0], w, h);
            CopyPlane(u, w / 2, frame.data[1], frame.linesize[1], w / 2, h / 2);
            CopyPlane(v, w / 2, frame.data[2], frame.linesize[2], w / 2, h / 2);
        } else {
            m_sws.reset(sws_getCachedContext(m_sws.release(), w, h, static_cast<AVPixelFormat>(frame.format), w, h,
                                             AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!m_sws) return;
            uint8_t* planes[4] = {y, u, v, nullptr};
            const int strides[4] = {w, w / 2, w / 2, 0};
            sws_scale(m_sws.get(), frame.data, frame.linesize, 0, h, planes, strides);
        }
        m_stats.pictures.fetch_add(1, std::memory_order_relaxed);
        m_queue.DisplayRemoteVideo(m_buffer.data(), w, h, arrivalMs);
    }

private:
    static void CopyPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height) {
        for (int row = 0; row < height; ++row)
            std::memcpy(dst + static_cast<size_t>(row) * dstStride, src + static_cast<size_t>(row) * srcStride,
                        static_cast<size_t>(width));
    }

    CMirrorPictureQueue& m_queue;
    CTcpMirror::Stats& m_stats;
    const bool m_bShow;
    std::vector<uint8_t> m_buffer;
    std::unique_ptr<SwsContext, SwsCloser> m_sws;
};

// Takes every picture the decoder has ready. A negative FFmpeg error other
// than "again" and "end", else 0.
int Drain(AVCodecContext* codec, AVFrame* frame, PictureSink& sink, uint32_t arrivalMs) {
    for (;;) {
        const int r = avcodec_receive_frame(codec, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        sink.Put(*frame, arrivalMs);
        av_frame_unref(frame);
    }
}

}  // namespace

int RunTcpMirrorViewer(CTcpMirror::Impl& mirror, CTcpChunkRing& ring) {
    ReadState state{&ring};
    // The I/O context outlives the format context, which only borrows it.
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    std::unique_ptr<AVIOContext, IoCloser> io(
        ioBuffer ? avio_alloc_context(ioBuffer, kIoBufferBytes, 0, &state, &ReadPacket, nullptr, nullptr) : nullptr);
    if (!io) {
        av_free(ioBuffer);
        KVLOG_INFO("AVIOContext avio is NULL.");
        return -1;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(avformat_alloc_context());
    if (!format) {
        KVLOG_INFO("avformat_alloc_context fail.");
        return -1;
    }
    format->pb = io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->probesize = kProbeBytes;
    format->max_analyze_duration = kAnalyzeUs;

    AVFormatContext* raw = format.release();
    int ret = avformat_open_input(&raw, nullptr, nullptr, nullptr);
    if (ret < 0) {
        // avformat_open_input freed the context.
        KVLOG_INFO("Couldn't open input stream. ret=%d.", ret);
        KVLOG_INFO("---------------------(%s)", ErrorText(ret).c_str());
        return ret;
    }
    format.reset(raw);
    ret = avformat_find_stream_info(format.get(), nullptr);
    if (ret < 0) {
        KVLOG_INFO("Couldn't find stream information.");
        return ret;
    }
    int videoIndex = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            videoIndex = static_cast<int>(i);
            break;
        }
    }
    if (videoIndex < 0) {
        KVLOG_INFO("Didn't find a video stream.");
        return -1;
    }
    const AVCodecParameters* par = format->streams[videoIndex]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) {
        KVLOG_INFO("Codec not found.");
        return -1;
    }
    std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0 ||
        avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        KVLOG_INFO("Could not open codec.");
        return -1;
    }
    KVLOG_INFO("---------------- File Information ------width[%d]-----height[%d]----", par->width, par->height);
    // A new connection is a new mirror session: whatever the last one left
    // queued (its window may never have taken it) is not shown in this one.
    mirror.m_pictures.BeginSession();
    mirror.m_pictures.StartStream();
    if (mirror.m_pLoop) {
        const int w = par->width, h = par->height;
        mirror.m_pLoop->Post([weak = mirror.weak_from_this(), w, h] {
            if (auto self = weak.lock()) self->OpenWindow(w, h);
        });
    }

    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    if (!frame || !packet) {
        KVLOG_INFO("av_malloc packet fail- exiting.");
        return -1;
    }
    PictureSink sink(mirror.m_pictures, mirror.m_stats, mirror.m_pLoop != nullptr);
    for (;;) {
        ret = av_read_frame(format.get(), packet.get());
        if (ret < 0) break;
        if (packet->stream_index == videoIndex) {
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                KVLOG_DEBUG("TCP mirror: a packet did not decode: %s", ErrorText(sent).c_str());
            }
            const int drained = Drain(codec.get(), frame.get(), sink, state.lastArrivalMs);
            if (drained < 0) KVLOG_DEBUG("TCP mirror: decoding failed: %s", ErrorText(drained).c_str());
        }
        av_packet_unref(packet.get());
    }
    if (ret == AVERROR_EOF) {
        // The sender closed: show what the decoder still holds.
        avcodec_send_packet(codec.get(), nullptr);
        Drain(codec.get(), frame.get(), sink, state.lastArrivalMs);
        ret = 0;
    }
    return ret;
}

#include "KvX264_Decoder.h"

#include <cstring>
#include <exception>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "KvLog.h"

namespace {

// The work buffer holds the largest accepted unit plus FFmpeg's input padding,
// so that even a unit of the maximum size is followed by zero bytes.
constexpr size_t kWorkBufferBytes = KV_DEC_MAX_AU_BYTES + AV_INPUT_BUFFER_PADDING_SIZE;

// Size the decoder is prepared for before the first sequence parameter set.
constexpr int kInitialWidth = 1920;
constexpr int kInitialHeight = 1280;

// Refused pictures are logged once per this many.
constexpr uint64_t kRefusedLogEvery = 100;

bool HasStartCode(const uint8_t* p) {
    return (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) || (p[0] == 0 && p[1] == 0 && p[2] == 1);
}

}  // namespace

CX264_Decoder::CX264_Decoder() : m_pWorkBuffer(new uint8_t[kWorkBufferBytes]()) {}

CX264_Decoder::~CX264_Decoder() {
    Release();
    delete[] m_pWorkBuffer;
}

void CX264_Decoder::SetThreads(int count, bool frameThreads) {
    m_nThreadCount = count < 0 ? 0 : count;
    m_bFrameThreads = frameThreads;
}

bool CX264_Decoder::Open() {
    Release();
    m_pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!m_pCodec) {
        KVLOG_ERROR("avcodec_find_decoder find h264 failed!!");
        return false;
    }
    m_pContext = avcodec_alloc_context3(m_pCodec);
    m_pFrame = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (!m_pContext || !m_pFrame || !m_pPacket) {
        KVLOG_ERROR("avcodec_open2 failed!!");
        Release();
        return false;
    }
    m_pContext->width = kInitialWidth;
    m_pContext->height = kInitialHeight;
    m_pContext->pix_fmt = AV_PIX_FMT_YUV420P;
    m_nOutputFormat = KV_DEC_OUT_I420;
    // Slice threading decodes the slices of one picture in parallel and hands
    // the picture out at once; frame threading would hold back one picture
    // per extra thread.
    m_pContext->thread_count = m_nThreadCount;
    m_pContext->thread_type = m_bFrameThreads ? FF_THREAD_FRAME : FF_THREAD_SLICE;

    if (avcodec_open2(m_pContext, m_pCodec, nullptr) < 0) {
        KVLOG_ERROR("avcodec_open2 failed!!");
        Release();
        return false;
    }
    m_pParser = av_parser_init(AV_CODEC_ID_H264);
    if (!m_pParser) {
        KVLOG_ERROR("av_parser_init failed!!");
        Release();
        return false;
    }
    // Every call carries whole access units, so the parser hands the input on
    // at once instead of holding it until the next unit shows where it ends
    // (which would delay every picture by one unit and keep the last one back
    // while the sender is idle).
    m_pParser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return true;
}

void CX264_Decoder::Close() { Release(); }

void CX264_Decoder::Release() {
    m_pCodec = nullptr;
    if (m_pContext) avcodec_free_context(&m_pContext);
    if (m_pFrame) av_frame_free(&m_pFrame);
    if (m_pPacket) av_packet_free(&m_pPacket);
    if (m_pParser) {
        av_parser_close(m_pParser);
        m_pParser = nullptr;
    }
}

int CX264_Decoder::Decode(std::span<const uint8_t> accessUnit, std::span<uint8_t> out, int* outWidth,
                          int* outHeight) {
    try {
        return DecodeInner(accessUnit, out, outWidth, outHeight);
    } catch (const std::exception&) {
        KVLOG_ERROR("decode1 Exception");
        return -1;
    } catch (...) {
        KVLOG_ERROR("decode1 Exception");
        return -1;
    }
}

int CX264_Decoder::DecodeInner(std::span<const uint8_t> accessUnit, std::span<uint8_t> out,
                               int* outWidth, int* outHeight) {
    // The zeroed tail is the parser's input padding.
    std::memset(m_pWorkBuffer, 0, kWorkBufferBytes);
    if (accessUnit.size() > KV_DEC_MAX_AU_BYTES) {
        KVLOG_ERROR("Invalid NALU with too large size:%d!", static_cast<int>(accessUnit.size()));
        return 0;
    }
    if (!accessUnit.empty()) std::memcpy(m_pWorkBuffer, accessUnit.data(), accessUnit.size());
    if (accessUnit.size() <= 5) {
        KVLOG_ERROR("Invalid NALU with too short Head!!!");
        return 0;
    }
    if (!HasStartCode(m_pWorkBuffer)) {
        KVLOG_ERROR("Invalid NALU Head!!!");
        return 0;
    }
    if (!m_pContext || !m_pParser) return 0;  // not open

    int result = 0;
    const uint8_t* input = m_pWorkBuffer;
    int remaining = static_cast<int>(accessUnit.size());
    while (remaining > 0) {
        av_packet_unref(m_pPacket);
        const int used = av_parser_parse2(m_pParser, m_pContext, &m_pPacket->data, &m_pPacket->size,
                                          input, remaining, 0, 0, 0);
        if (used < 0) break;
        input += used;
        remaining -= used;
        if (m_pPacket->size > 0) {
            const int bytes = SendAndReceive(out);
            if (bytes > 0) result = bytes;
        } else if (used == 0) {
            break;  // no progress: the parser wants nothing more of this input
        }
    }
    // The packet's data belongs to the parser; drop the reference to it.
    m_pPacket->data = nullptr;
    m_pPacket->size = 0;

    if (outWidth && outHeight) {
        *outWidth = m_pContext->width;
        *outHeight = m_pContext->height;
    }
    return result;
}

int CX264_Decoder::SendAndReceive(std::span<uint8_t> out) {
    int result = 0;
    // A damaged unit is reported by send; the decoder recovers by itself on
    // later units, and pictures already inside it are still drained below.
    avcodec_send_packet(m_pContext, m_pPacket);
    while (avcodec_receive_frame(m_pContext, m_pFrame) == 0) {
        const int bytes = CopyI420(out);
        if (bytes > 0) result = bytes;
        av_frame_unref(m_pFrame);
    }
    return result;
}

int CX264_Decoder::Drain(std::span<uint8_t> out, PictureFn onPicture, void* user) {
    if (!m_pContext) return 0;
    int pictures = 0;
    try {
        // An empty packet tells the decoder that no more input follows; it
        // then gives out what it holds, and reports the end.
        if (avcodec_send_packet(m_pContext, nullptr) == 0) {
            while (avcodec_receive_frame(m_pContext, m_pFrame) == 0) {
                const int bytes = CopyI420(out);
                if (bytes > 0) {
                    ++pictures;
                    if (onPicture) onPicture(user, bytes, m_pContext->width, m_pContext->height);
                }
                av_frame_unref(m_pFrame);
            }
        }
    } catch (...) {
        KVLOG_ERROR("decode1 Exception");
    }
    // Out of the end state, references dropped: ready for a new stream.
    avcodec_flush_buffers(m_pContext);
    return pictures;
}

int CX264_Decoder::CopyI420(std::span<uint8_t> out) {
    const int width = m_pContext->width;
    const int height = m_pContext->height;
    // A picture smaller than the decoder's current size (one left over from
    // before a size change) is not shown. Both sides are checked, not only
    // the area: a rotated picture has the same area, and copying it with the
    // new size would read past its planes.
    if (width <= 0 || height <= 0 || m_pFrame->width < width || m_pFrame->height < height) return 0;

    const int format = m_pFrame->format;
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    const int chromaWidth = width / 2;
    const int chromaHeight = height / 2;
    const size_t chromaBytes = static_cast<size_t>(chromaWidth) * chromaHeight;
    const size_t total = lumaBytes + 2 * chromaBytes;
    if ((format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) || total > out.size()) {
        ++m_ullRefusedPictures;
        if (m_ullRefusedPictures % kRefusedLogEvery == 1) {
            KVLOG_ERROR("Decoded picture %dx%d format:%d refused, output buffer:%zu, refused:%llu",
                        width, height, format, out.size(),
                        static_cast<unsigned long long>(m_ullRefusedPictures));
        }
        return 0;
    }

    uint8_t* dst = out.data();
    const uint8_t* src = m_pFrame->data[0];
    for (int row = 0; row < height; ++row, src += m_pFrame->linesize[0], dst += width)
        std::memcpy(dst, src, static_cast<size_t>(width));
    for (int plane = 1; plane <= 2; ++plane) {
        src = m_pFrame->data[plane];
        for (int row = 0; row < chromaHeight; ++row, src += m_pFrame->linesize[plane], dst += chromaWidth)
            std::memcpy(dst, src, static_cast<size_t>(chromaWidth));
    }
    return static_cast<int>(total);
}

#pragma once
// CX264_Decoder: one received H.264 access unit (Annex B, start codes
// included) in, one I420 picture out, into a buffer the caller owns.
//
// Decoding is libavcodec's "h264" decoder fed through the H.264 parser with
// the send/receive calls. FFmpeg needs no global registration and no lock
// manager any more: its codec and parser objects are independent, so one
// decoder per thread is safe without process-wide locking.
//
// A decoder is used by one thread at a time (its channel's video output
// thread); nothing in it is shared between instances.
#include <cstddef>
#include <cstdint>
#include <span>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVCodecParserContext;

// Output format code: planar I420, planes copied Y, U, V without conversion.
constexpr int KV_DEC_OUT_I420 = 4;
// Largest access unit Decode accepts.
constexpr size_t KV_DEC_MAX_AU_BYTES = 2097152;

class CX264_Decoder {
public:
    CX264_Decoder();
    virtual ~CX264_Decoder();
    CX264_Decoder(const CX264_Decoder&) = delete;
    CX264_Decoder& operator=(const CX264_Decoder&) = delete;

    // Decoder threads, applied by the next Open. The default is slice
    // threading on every core: it adds no frame of delay (frame threading
    // holds back one picture per extra thread). count 0 means one thread per
    // core; frameThreads selects frame threading instead (benchmarks only).
    void SetThreads(int count, bool frameThreads);

    bool Open();
    void Close();

    // Decodes one access unit and writes the last picture it produced to
    // `out` as I420. Returns the picture's byte count, 0 when no picture came
    // out or the input or picture was refused, -1 when the decoding threw.
    // *outWidth and *outHeight (both given) receive the decoder's current
    // size after every call that passed the input checks.
    int Decode(std::span<const uint8_t> accessUnit, std::span<uint8_t> out, int* outWidth,
               int* outHeight);

    // The end of a stream: hands out the pictures the decoder still holds
    // (a stream with reordered frames keeps some back until later units
    // show their order), each written to `out` as Decode would and passed to
    // `onPicture` (bytes, width, height) while valid, then forgets the
    // stream's references so that the next unit may begin a new stream.
    // Returns the pictures handed out.
    using PictureFn = void (*)(void* user, int bytes, int width, int height);
    int Drain(std::span<uint8_t> out, PictureFn onPicture, void* user);

    bool IsOpen() const { return m_pContext != nullptr; }
    // Pictures dropped because they would not fit the caller's buffer or were
    // not 8-bit 4:2:0.
    uint64_t GetRefusedPictures() const { return m_ullRefusedPictures; }

private:
    int DecodeInner(std::span<const uint8_t> accessUnit, std::span<uint8_t> out, int* outWidth,
                    int* outHeight);
    int SendAndReceive(std::span<uint8_t> out);
    int CopyI420(std::span<uint8_t> out);
    void Release();

    const AVCodec* m_pCodec = nullptr;          // null when closed
    AVCodecContext* m_pContext = nullptr;       // null when closed
    AVFrame* m_pFrame = nullptr;                // null when closed
    AVCodecParserContext* m_pParser = nullptr;  // null when closed
    AVPacket* m_pPacket = nullptr;              // made at Open; points into parser output
    int m_nOutputFormat = KV_DEC_OUT_I420;
    uint8_t* m_pWorkBuffer = nullptr;  // KV_DEC_MAX_AU_BYTES + FFmpeg input padding

    int m_nThreadCount = 0;
    bool m_bFrameThreads = false;
    uint64_t m_ullRefusedPictures = 0;
};

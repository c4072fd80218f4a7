/*
 * Wraps fdk-aac: ADTS AAC frames decode to 16-bit PCM, and 16-bit stereo PCM encodes to AAC-LC
 * blocks, each with a 2-byte length prefix. Open fixes the format at 44100 Hz, 2 channels, 16
 * bits, then opens the decoder and the encoder and allocates the PCM and bitstream buffers; every
 * failure goes through Close. Decode and Conceal decode into the constructor's buffer, and
 * TakeOutput copies the result into the PCM buffer that the returned span points to, so each span
 * holds only until the next decode. ParseAdtsHeader reads the format from a frame header and uses
 * no library state.
 */
#include "KvAudioFdkAac.h"

#include <cstring>
#include <exception>
#include <new>

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include "KvLog.h"

// The byte counts below treat decoder output as 2 bytes per sample, and Encode passes 2-byte
// elements, so a wider INT_PCM would make every size wrong.
static_assert(sizeof(INT_PCM) == sizeof(int16_t), "fdk-aac must be built for 16-bit PCM");

namespace {

// Sampling frequencies of the ADTS sampling_frequency_index 0..12.
constexpr int kAdtsSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};

// Encode refuses any encoded block longer than this rather than truncating its length prefix.
constexpr uint16_t kMaxFrameLength = 0xFFFF;  // what the 2-byte length field can hold

}  // namespace

// The decode output buffer lives as long as the object; Close does not free it, so it survives
// reopening.
CKvAudioFdkAac::CKvAudioFdkAac() : m_pDecOut(new uint8_t[KV_AAC_DEC_OUT_BYTES]()) {}

CKvAudioFdkAac::~CKvAudioFdkAac() {
    // The encoder and decoder state and Open's buffers belong to Close; an
    // instance destroyed while open releases them here too.
    Close();
    // This comes after Close because Close never touches m_pDecOut.
    delete[] m_pDecOut;
}

bool CKvAudioFdkAac::Open() {
    try {
        // Closing first lets a second Open release the previous handles and buffers instead of
        // leaking them.
        Close();
        m_ucOpened = 1;
        // OpenEncoder reads m_nChannels, so the format must be set before it runs.
        m_nChannels = 2;
        m_nBitsPerSample = 16;
        m_nSampleRate = 44100;
        if (!OpenDecoder()) {
            Close();
            return false;
        }
        if (!OpenEncoder()) {
            Close();
            return false;
        }
        // Both buffers are zero-filled; nothrow failures are caught by the null check below.
        m_pPcmOut = new (std::nothrow) uint8_t[KV_AAC_PCM_OUT_BYTES]();
        m_pBitstream = new (std::nothrow) uint8_t[KV_AAC_BITSTREAM_BYTES]();
        if (!m_pPcmOut || !m_pBitstream) {
            KVLOG_ERROR("CKvAudioFdkAac::Open failed, alloc failed!");
            Close();
            return false;
        }
        return true;
    } catch (...) {
        KVLOG_ERROR("CKvAudioFdkAac::Open failed, something error happened!");
        Close();
        return false;
    }
}

bool CKvAudioFdkAac::OpenDecoder() {
    // The decoder takes ADTS-framed input with one transport layer, so Decode expects frames that
    // carry their ADTS headers.
    m_hDecoder = aacDecoder_Open(TT_MP4_ADTS, 1);
    if (!m_hDecoder) {
        KVLOG_ERROR("mfDecOpen failed aacDecoder_Open failed!");
        return false;
    }
    // Lost frames are concealed by noise substitution: the decoder's default
    // (energy interpolation) holds every frame back by one frame, 23 ms that
    // the mirror's sound would trail its pictures by.
    if (aacDecoder_SetParam(m_hDecoder, AAC_CONCEAL_METHOD, 1) != AAC_DEC_OK)
        KVLOG_WARN("aacDecoder_SetParam AAC_CONCEAL_METHOD failed: concealment delays the sound by a frame");
    return true;
}

bool CKvAudioFdkAac::OpenEncoder() {
    // On failure the handle is nulled so that Close does not pass a half-opened encoder to
    // aacEncClose.
    if (aacEncOpen(&m_hEncoder, 0, static_cast<UINT>(m_nChannels)) != AACENC_OK) {
        KVLOG_ERROR("aacEncOpen failed!");
        m_hEncoder = nullptr;
        return false;
    }
    const struct {
        AACENC_PARAM param;
        UINT value;
    } params[] = {
        {AACENC_AOT, 2},              // AAC-LC
        {AACENC_SBR_MODE, 1},
        {AACENC_SAMPLERATE, 44100},
        {AACENC_CHANNELMODE, MODE_2},  // stereo
        {AACENC_CHANNELORDER, 0},     // MPEG channel order
        {AACENC_BITRATE, 56000},
        {AACENC_TRANSMUX, TT_MP4_ADTS},
        {AACENC_AFTERBURNER, 0},
    };
    // The parameters are applied in table order, and the first one refused closes the encoder.
    for (const auto& p : params) {
        if (aacEncoder_SetParam(m_hEncoder, p.param, p.value) != AACENC_OK) {
            KVLOG_ERROR("aacEncoder_SetParam failed!");
            CloseEncoderHandle();
            return false;
        }
    }
    // Encoding with no buffers applies the parameters.
    if (aacEncEncode(m_hEncoder, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        KVLOG_ERROR("aacEncEncode failed!");
        CloseEncoderHandle();
        return false;
    }
    AACENC_InfoStruct info{};
    if (aacEncInfo(m_hEncoder, &info) != AACENC_OK) {
        KVLOG_ERROR("aacEncInfo failed!");
        CloseEncoderHandle();
        return false;
    }
    // frameLength is samples per channel, and each stereo sample is 2 × 2 bytes: a frameLength of
    // 1024 gives 4096 bytes per Encode frame.
    m_nEncFrameBytes = static_cast<int>(info.frameLength) * 4;
    m_pEncInput = new (std::nothrow) int16_t[static_cast<size_t>(m_nEncFrameBytes) / sizeof(int16_t)]();
    if (!m_pEncInput) {
        KVLOG_ERROR("CKvAudioFdkAac::Open failed, alloc failed!");
        CloseEncoderHandle();
        return false;
    }
    // The config is clamped to the member array, so a longer one from the library is cut rather
    // than overflowing.
    const UINT confSize = info.confSize <= KV_AAC_CONFIG_BYTES ? info.confSize : KV_AAC_CONFIG_BYTES;
    std::memcpy(m_aucConfig, info.confBuf, confSize);
    m_nConfigSize = static_cast<int>(confSize);
    return true;
}

void CKvAudioFdkAac::CloseEncoderHandle() {
    if (m_hEncoder) aacEncClose(&m_hEncoder);
    m_hEncoder = nullptr;
}

// Each handle and buffer is checked or nulled, so Close on a closed instance only re-zeroes the
// config.
void CKvAudioFdkAac::Close() {
    if (m_hDecoder) {
        aacDecoder_Close(m_hDecoder);
        m_hDecoder = nullptr;
    }
    CloseEncoderHandle();
    delete[] m_pEncInput;
    m_pEncInput = nullptr;
    delete[] m_pPcmOut;
    m_pPcmOut = nullptr;
    delete[] m_pBitstream;
    m_pBitstream = nullptr;
    std::memset(m_aucConfig, 0, sizeof(m_aucConfig));
    m_nConfigSize = 0;
}

bool CKvAudioFdkAac::Decode(std::span<const uint8_t> frame, std::span<const uint8_t>* pcm) {
    // The span is cleared first, so every false return and the incomplete-frame case leave it
    // empty.
    if (pcm) *pcm = {};
    if (!m_hDecoder || !m_pPcmOut) return false;

    // fdk-aac takes a non-const pointer but only reads the input.
    static uint8_t emptyInput = 0;
    // An empty frame still passes a non-null pointer, with a size of 0.
    UCHAR* buffers[1] = {frame.empty() ? &emptyInput : const_cast<UCHAR*>(frame.data())};
    const UINT sizes[1] = {static_cast<UINT>(frame.size())};
    UINT bytesValid = static_cast<UINT>(frame.size());
    if (aacDecoder_Fill(m_hDecoder, buffers, sizes, &bytesValid) != AAC_DEC_OK) return false;

    // The capacity is counted in samples.
    const AAC_DECODER_ERROR err =
        aacDecoder_DecodeFrame(m_hDecoder, reinterpret_cast<INT_PCM*>(m_pDecOut),
                               m_nDecOutCapacity / static_cast<int>(sizeof(INT_PCM)), 0);
    // The input is buffered but holds no whole frame yet: success with an empty span.
    if (err == AAC_DEC_NOT_ENOUGH_BITS) return true;
    if (err != AAC_DEC_OK) return false;

    return TakeOutput(pcm);
}

bool CKvAudioFdkAac::TakeOutput(std::span<const uint8_t>* pcm) {
    const CStreamInfo* info = aacDecoder_GetStreamInfo(m_hDecoder);
    if (!info || info->sampleRate <= 0) return false;
    // 64-bit arithmetic keeps the product from overflowing; 1024 samples × 2 channels × 2 bytes
    // gives 4096, which must fit both the decode buffer and the PCM buffer.
    const long long samples = static_cast<long long>(info->frameSize) * info->numChannels;
    const long long bytes = samples * static_cast<long long>(sizeof(int16_t));
    if (samples < 0 || bytes > m_nDecOutCapacity || bytes > static_cast<long long>(KV_AAC_PCM_OUT_BYTES))
        return false;
    std::memcpy(m_pPcmOut, m_pDecOut, static_cast<size_t>(bytes));
    // The span points into m_pPcmOut, which the next Decode or Conceal overwrites and Close frees.
    if (pcm) *pcm = std::span<const uint8_t>(m_pPcmOut, static_cast<size_t>(bytes));
    return true;
}

bool CKvAudioFdkAac::Conceal(std::span<const uint8_t>* pcm) {
    if (pcm) *pcm = {};
    if (!m_hDecoder || !m_pPcmOut) return false;
    // Before the first frame the decoder knows neither rate nor channels and
    // cannot make a substitute.
    const CStreamInfo* info = aacDecoder_GetStreamInfo(m_hDecoder);
    if (!info || info->sampleRate <= 0 || info->frameSize <= 0) return false;
    // The decoder's concealment makes one frame in place of the lost one
    // from the spectra it last decoded, fading to silence over a long loss.
    const AAC_DECODER_ERROR err =
        aacDecoder_DecodeFrame(m_hDecoder, reinterpret_cast<INT_PCM*>(m_pDecOut),
                               m_nDecOutCapacity / static_cast<int>(sizeof(INT_PCM)), AACDEC_CONCEAL);
    // IS_OUTPUT_VALID also accepts results where the library still wrote a usable frame, not only
    // AAC_DEC_OK.
    if (!IS_OUTPUT_VALID(err)) return false;
    return TakeOutput(pcm);
}

uint32_t CKvAudioFdkAac::DecodedFrameUs() const {
    if (!m_hDecoder) return 0;
    const CStreamInfo* info = aacDecoder_GetStreamInfo(m_hDecoder);
    if (!info || info->sampleRate <= 0 || info->frameSize <= 0) return 0;
    // 1024 samples at 44100 Hz gives 1024000000 / 44100 = 23219 µs (integer division); 0 while no
    // stream is known.
    return static_cast<uint32_t>(int64_t{info->frameSize} * 1000000 / info->sampleRate);
}

int CKvAudioFdkAac::Encode(std::span<const uint8_t> pcm, std::span<uint8_t> out, int* outBytes) {
    if (outBytes) *outBytes = 0;
    if (!m_hEncoder || !m_pEncInput || !m_pBitstream) {
        KVLOG_ERROR("aacEncEncode mfEncode failed!");
        return 0;
    }
    const size_t frameBytes = static_cast<size_t>(m_nEncFrameBytes);
    // Input must be whole frames. Empty input passes this check (0 % n is 0) and means flush.
    if (pcm.size() % frameBytes != 0) {
        KVLOG_ERROR("aacEncEncode sample size:%d not support!", static_cast<int>(pcm.size()));
        return 0;
    }
    const bool flush = pcm.empty();
    // A flush runs the loop once, so it returns at most one block; callers see 0 once the encoder
    // holds nothing more.
    const size_t frames = flush ? 1 : pcm.size() / frameBytes;

    size_t written = 0;
    int blocks = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (!flush) std::memcpy(m_pEncInput, pcm.data() + i * frameBytes, frameBytes);

        void* inPtr = m_pEncInput;
        INT inId = IN_AUDIO_DATA;
        INT inSize = static_cast<INT>(frameBytes);
        INT inElemSize = 2;
        AACENC_BufDesc inDesc{};
        inDesc.numBufs = 1;
        inDesc.bufs = &inPtr;
        inDesc.bufferIdentifiers = &inId;
        inDesc.bufSizes = &inSize;
        inDesc.bufElSizes = &inElemSize;

        void* outPtr = m_pBitstream;
        INT outId = OUT_BITSTREAM_DATA;
        INT outSize = static_cast<INT>(KV_AAC_BITSTREAM_BYTES);
        INT outElemSize = 1;
        AACENC_BufDesc outDesc{};
        outDesc.numBufs = 1;
        outDesc.bufs = &outPtr;
        outDesc.bufferIdentifiers = &outId;
        outDesc.bufSizes = &outSize;
        outDesc.bufElSizes = &outElemSize;

        AACENC_InArgs inArgs{};
        // -1 samples tells the encoder that input has ended; otherwise the count is 16-bit samples
        // over both channels, 2048 for a 4096-byte frame.
        inArgs.numInSamples = flush ? -1 : static_cast<INT>(frameBytes / 2);
        AACENC_OutArgs outArgs{};
        const AACENC_ERROR err = aacEncEncode(m_hEncoder, &inDesc, &outDesc, &inArgs, &outArgs);
        if (err != AACENC_OK && err != AACENC_ENCODE_EOF) {
            KVLOG_ERROR("aacEncEncode mfEncode failed!");
            return 0;
        }
        const size_t produced = outArgs.numOutBytes > 0 ? static_cast<size_t>(outArgs.numOutBytes) : 0;
        if (flush && produced == 0) break;  // nothing left inside the encoder
        // Outside a flush, a frame that yields no bytes still writes a zero length prefix and
        // counts as a block.
        if (produced > kMaxFrameLength || written + 2 + produced > out.size()) {
            KVLOG_ERROR("aacEncEncode output buffer:%d too small!", static_cast<int>(out.size()));
            return 0;
        }
        const uint16_t length = static_cast<uint16_t>(produced);
        // The length is copied in host byte order, not a fixed one: a 300-byte block takes 302
        // bytes of out.
        std::memcpy(out.data() + written, &length, sizeof(length));
        std::memcpy(out.data() + written + 2, m_pBitstream, produced);
        written += 2 + produced;
        ++blocks;
    }
    if (outBytes) *outBytes = static_cast<int>(written);
    return blocks;
}

int CKvAudioFdkAac::GetAudioSpecificConfig(uint8_t* buffer, int bufferSize) const {
    // The buffer must hold KV_AAC_CONFIG_BYTES even when the stored config is shorter.
    if (!buffer || bufferSize < static_cast<int>(KV_AAC_CONFIG_BYTES)) {
        KVLOG_ERROR("GetAudioSpecificConfig failed, bufsize:%d is invalid!", bufferSize);
        return 0;
    }
    // m_nConfigSize is 0 before Open and after Close, so the call fails then.
    if (m_nConfigSize == 0) {
        KVLOG_ERROR("AAC enc is not invalid when call GetAudioSpecificConfig!");
        return 0;
    }
    std::memcpy(buffer, m_aucConfig, static_cast<size_t>(m_nConfigSize));
    return m_nConfigSize;
}

// ADTS fixed header, the part checked here:
//
//   byte 0   byte 1     byte 2                 byte 3
//   FF       1111 xxxx  pp ffff x c            cc xxxxxx
//   sync     sync ...   profile, frequency     channel configuration
//                       index, private, ch bit 2    bits 1-0
bool CKvAudioFdkAac::ParseAdtsHeader(std::span<const uint8_t> data, int* sampleRate, int* channels,
                                     int* bitsPerSample) const {
    // A packet must be longer than the 7-byte fixed header, so a header with no payload is
    // refused.
    if (data.size() <= 7) {
        KVLOG_ERROR("Invalid audio adts packet found, len:%d!", static_cast<int>(data.size()));
        return false;
    }
    // This checks the 12-bit sync word: byte 0 all ones and the top nibble of byte 1 all ones.
    if (data[0] != 0xFF || data[1] < 0xF0) {
        KVLOG_ERROR("Invalid audio adts packet found!");
        return false;
    }
    bool ok = true;
    // For byte 2 = 0x50: (0x50 >> 2) & 0x0F = 4, which gives 44100.
    const int index = (data[2] >> 2) & 0x0F;
    int rate = 0;
    if (index <= 12) {
        rate = kAdtsSampleRates[index];
    } else {
        KVLOG_ERROR("Unsupport audio sample rate with index:%d!", index);
        ok = false;
    }
    // For byte 2 bit 0 = 0 and byte 3 = 0x80: (0 << 2) | 2 = 2 channels.
    int count = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    if (count != 1 && count != 2) {
        KVLOG_ERROR("Unsupport audio channel num:%d!", count);
        count = 0;
        ok = false;
    }
    // The outputs are written even on failure: a rate of 0 for a bad index, 0 channels for a bad
    // count.
    if (sampleRate) *sampleRate = rate;
    if (channels) *channels = count;
    if (bitsPerSample) *bitsPerSample = 16;
    return ok;
}

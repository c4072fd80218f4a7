#pragma once
// CKvAudioFdkAac: the AAC codec of one audio channel, on fdk-aac.
//
// The decoder turns ADTS-framed AAC-LC frames into 16-bit interleaved PCM;
// the encoder produces ADTS AAC-LC from PCM in the same format. The format of
// the whole system is fixed: 44,100 Hz, 2 channels, 16-bit, 1024 samples per
// channel and frame (4096 PCM bytes).
//
// An instance is used by one thread at a time (its channel's audio output
// thread); it holds no shared state.
#include <cstddef>
#include <cstdint>
#include <span>

struct AACENCODER;
struct AAC_DECODER_INSTANCE;

constexpr size_t KV_AAC_DEC_OUT_BYTES = 16384;   // decoder output buffer
constexpr size_t KV_AAC_PCM_OUT_BYTES = 20480;   // PCM handed to the caller
constexpr size_t KV_AAC_BITSTREAM_BYTES = 20480; // encoder output per frame
constexpr size_t KV_AAC_CONFIG_BYTES = 64;       // AudioSpecificConfig capacity

class CKvAudioFdkAac {
public:
    CKvAudioFdkAac();
    virtual ~CKvAudioFdkAac();
    CKvAudioFdkAac(const CKvAudioFdkAac&) = delete;
    CKvAudioFdkAac& operator=(const CKvAudioFdkAac&) = delete;

    // Opens the decoder and the encoder and allocates the PCM and bitstream
    // buffers.
    bool Open();
    void Close();

    // Decodes one received ADTS frame. On success *pcm views the decoded PCM
    // (valid until the next call), which is empty when the decoder needs more
    // input.
    bool Decode(std::span<const uint8_t> frame, std::span<const uint8_t>* pcm);

    // Makes one frame of substitute PCM in place of a frame that never
    // arrived (the decoder's own concealment, from what it decoded last), so
    // that the PCM keeps its timing. false before any frame was decoded.
    // *pcm as for Decode.
    bool Conceal(std::span<const uint8_t>* pcm);

    // Duration of one decoded frame in microseconds (23,219 for AAC-LC at
    // 44.1 kHz); 0 before the first frame was decoded.
    uint32_t DecodedFrameUs() const;

    // Encodes whole encoder frames of PCM. Each produced frame is written to
    // `out` as a 2-byte length (host order) followed by the frame. Empty
    // input flushes the encoder. Returns the number of frames, 0 on failure
    // (including output that would not fit `out`); *outBytes receives the
    // bytes written.
    int Encode(std::span<const uint8_t> pcm, std::span<uint8_t> out, int* outBytes);

    // Copies the encoder's AudioSpecificConfig; returns its size or 0.
    int GetAudioSpecificConfig(uint8_t* buffer, int bufferSize) const;

    // Checks one ADTS header. Fills what it could read even when it fails.
    bool ParseAdtsHeader(std::span<const uint8_t> data, int* sampleRate, int* channels,
                         int* bitsPerSample) const;

    int GetEncoderFrameBytes() const { return m_nEncFrameBytes; }

private:
    bool OpenDecoder();
    // Copies the frame the decoder just wrote into the PCM output buffer.
    bool TakeOutput(std::span<const uint8_t>* pcm);
    bool OpenEncoder();
    void CloseEncoderHandle();

    AACENCODER* m_hEncoder = nullptr;            // null until opened
    AAC_DECODER_INSTANCE* m_hDecoder = nullptr;  // null until opened
    int m_nEncFrameBytes = 2048;                 // PCM bytes per encoder input frame
    int16_t* m_pEncInput = nullptr;              // m_nEncFrameBytes, made by the encoder open
    int m_nDecOutCapacity = static_cast<int>(KV_AAC_DEC_OUT_BYTES);
    uint8_t* m_pDecOut = nullptr;     // KV_AAC_DEC_OUT_BYTES, made by the constructor
    uint8_t* m_pPcmOut = nullptr;     // KV_AAC_PCM_OUT_BYTES, made by Open
    uint8_t* m_pBitstream = nullptr;  // KV_AAC_BITSTREAM_BYTES, made by Open
    uint8_t m_aucConfig[KV_AAC_CONFIG_BYTES] = {};
    int m_nConfigSize = 0;  // 0 until the encoder is open
    uint8_t m_ucOpened = 0;
    int m_nChannels = 2;
    int m_nBitsPerSample = 16;
    int m_nSampleRate = 44100;
};

#pragma once
// CTsMux: records one H.264 stream and one ADTS AAC stream into an MPEG-2
// transport stream file as the frames arrive.
//
// Layout chosen by this muxer: PAT on PID 0, PMT on PID 0x0FFF, video
// (stream type 0x1B, PES id 0xE0) on 0x0100 carrying the PCR, audio
// (stream type 0x0F, PES id 0xC0) on 0x0101. Video starts at the first access
// unit that carries an SPS before its first slice (access unit delimiters
// and SEI in front of it are skipped); audio is written only after that.
// Units that carry a slice get a PCR. Times are 90 kHz values; PTS are
// counted from the first video unit written.
//
// Video and audio arrive on different threads: each stream has its own lock
// for its PES buffer and state, and every file write takes the write lock,
// so the two streams interleave at packet granularity.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "KvMutex.h"

constexpr size_t KV_TS_PACKET_SIZE = 188;
constexpr size_t KV_TS_PES_PAYLOAD_MAX = 1048576;

constexpr uint16_t KV_TS_PID_PAT = 0x0000;
constexpr uint16_t KV_TS_PID_PMT = 0x0FFF;
constexpr uint16_t KV_TS_PID_VIDEO = 0x0100;
constexpr uint16_t KV_TS_PID_AUDIO = 0x0101;

// MPEG-2 CRC-32 (polynomial 0x04C11DB7, initial value all ones, no
// reflection, no final XOR), as used by PSI sections.
uint32_t KvTsCrc32(std::span<const uint8_t> data);

class CTsMux {
public:
    CTsMux();
    virtual ~CTsMux();
    CTsMux(const CTsMux&) = delete;
    CTsMux& operator=(const CTsMux&) = delete;

    // Opens (appending to) the file and starts accepting input.
    bool Open(const char* path);
    void Close();

    // One H.264 access unit (Annex B) with its 90 kHz time.
    bool PutVideoEsPacket(std::span<const uint8_t> accessUnit, uint64_t time90k);
    // One ADTS frame with its 90 kHz time.
    bool PutAudioEsPacket(std::span<const uint8_t> frame, uint64_t time90k);

    uint64_t GetBytesWritten() const;
    uint32_t GetPacketCount() const;
    // Millisecond tick at the last successful Open.
    uint32_t GetOpenTimeMs() const { return m_unOpenTimeMs.load(std::memory_order_relaxed); }

private:
    struct PesBuffer {
        uint8_t streamId = 0;
        uint64_t pts = 0;
        size_t payloadLength = 0;
        uint8_t* payload = nullptr;  // KV_TS_PES_PAYLOAD_MAX bytes
    };

    static size_t BuildPesHeader(const PesBuffer& pes, uint8_t* header);
    void WritePes(uint16_t pid, const PesBuffer& pes, bool withPcr);
    void WriteTables();
    uint8_t NextContinuity(uint16_t pid);
    void WritePacket(const uint8_t* packet);

    // Video stream state: guarded by m_videoLock.
    PesBuffer m_videoPes;
    // Audio stream state: guarded by m_audioLock.
    PesBuffer m_audioPes;
    // Continuity counters of PAT, PMT, video and audio. Video's is guarded by
    // m_videoLock, audio's by m_audioLock; PAT and PMT go out from either
    // stream and are guarded by m_writeLock.
    uint8_t m_aucContinuity[4] = {};
    // Guarded by m_writeLock: the file, the totals and the table timing. The
    // file is swapped by Open/Close, which also hold both stream locks.
    uint32_t m_unPacketCount = 0;
    FILE* m_pFile = nullptr;
    char m_acPath[1024] = {};
    uint64_t m_ullBytesWritten = 0;

    mutable CKvMutexX m_writeLock;
    CKvMutexX m_videoLock;
    CKvMutexX m_audioLock;

    // Written under both stream locks, read under either.
    bool m_bRefusing = true;
    // Set by the video stream (base time first), read by the audio stream.
    std::atomic<bool> m_bVideoStarted{false};
    std::atomic<uint64_t> m_ullBaseTime{0};
    // Guarded by m_videoLock.
    uint64_t m_ullLastVideoTime = 0;
    // Guarded by m_writeLock.
    uint64_t m_ullLastTableTime = 0;
    std::atomic<uint32_t> m_unOpenTimeMs{0};
};

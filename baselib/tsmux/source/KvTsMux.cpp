/*
 * Turns H.264 access units and ADTS frames, handed in by PutVideoEsPacket and PutAudioEsPacket,
 * into one PES packet each and slices that PES into 188-byte TS packets appended to the open file.
 * Each put validates its input under its stream's lock. It then copies the input into that
 * stream's preallocated PES buffer, with a PTS counted from the base time, and calls WritePes.
 * WritePes builds the PES header, fills the adaptation fields and takes one continuity counter per
 * packet from NextContinuity. Every packet, including the PAT and PMT that WriteTables emits, ends
 * in WritePacket under m_writeLock. Open must come before the puts, which return false until then
 * and after Close.
 */
#include "KvTsMux.h"

#include <array>
#include <cstring>
#include <mutex>

#include "KvAnnexB.h"
#include "KvClock.h"
#include "KvLog.h"

namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint8_t kVideoStreamId = 0xE0;
constexpr uint8_t kAudioStreamId = 0xC0;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeAdtsAac = 0x0F;
// Six bytes of start code, stream_id and length, three bytes of flags and header length, then the
// 5-byte PTS.
constexpr size_t kPesHeaderBytes = 14;
constexpr size_t kTsHeaderBytes = 4;
// Payload bytes a packet carries after the TS header, the adaptation field
// length byte and the PES header, with no adaptation field content.
constexpr size_t kFirstPacketRoom = KV_TS_PACKET_SIZE - kTsHeaderBytes - 1 - kPesHeaderBytes;  // 169
// Mask for the 33-bit PTS and PCR fields, so larger times wrap: 2^33 + 5 becomes 5.
constexpr uint64_t k33Bits = (uint64_t{1} << 33) - 1;

// Access unit delimiter put in front of the first unit of each picture time.
constexpr uint8_t kAud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// Entry i is the register after byte i, placed in the top byte, is shifted through eight
// polynomial steps, MSB first.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// TS packet header:
//
//   47 | TEI PUSI PRIO PID(13) | SC(2) AFC(2) CC(4)
void PutTsHeader(uint8_t* p, uint16_t pid, bool unitStart, bool adaptation, uint8_t continuity) {
    p[0] = kSyncByte;
    // The PID's top five bits share this byte with the unit-start bit 0x40: PID 0x0FFF gives 0x4F
    // here with unit start, and 0xFF in the next byte.
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid & 0xFF);
    p[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (continuity & 0x0F));
}

// PCR: 33-bit base, 6 reserved bits, 9-bit extension, from the 27 MHz value.
void PutPcr(uint8_t* p, uint64_t pts) {
    // Multiplying by 300 and dividing back gives the masked pts as the base and 0 as the
    // extension. The PCR therefore equals the PTS of the unit that carries it.
    const uint64_t v = (pts & k33Bits) * 300;
    const uint64_t base = v / 300;
    const uint32_t ext = static_cast<uint32_t>(v % 300);
    // The top 32 bits of the base fill four bytes. The fifth byte holds the base's lowest bit in
    // bit 7, six reserved one bits (0x7E) and the extension's ninth bit.
    p[0] = static_cast<uint8_t>(base >> 25);
    p[1] = static_cast<uint8_t>(base >> 17);
    p[2] = static_cast<uint8_t>(base >> 9);
    p[3] = static_cast<uint8_t>(base >> 1);
    p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
    p[5] = static_cast<uint8_t>(ext & 0xFF);
}

// Writes the PSI section that follows the pointer field and its CRC; returns
// the bytes written.
size_t PutSection(uint8_t* p, std::span<const uint8_t> body) {
    std::memcpy(p, body.data(), body.size());
    // The CRC covers the section body only, from table_id on, and is appended big-endian.
    const uint32_t crc = KvTsCrc32(body);
    p[body.size() + 0] = static_cast<uint8_t>(crc >> 24);
    p[body.size() + 1] = static_cast<uint8_t>(crc >> 16);
    p[body.size() + 2] = static_cast<uint8_t>(crc >> 8);
    p[body.size() + 3] = static_cast<uint8_t>(crc);
    return body.size() + 4;
}

// program_association_section: one program (1) whose PMT is on 0x0FFF.
constexpr uint8_t kPatSection[] = {
    0x00,                                    // table_id
    0xB0, 0x0D,                              // syntax 1, '0', reserved 11, section_length 13
    0x00, 0x01,                              // transport_stream_id
    0xC1,                                    // reserved, version 0, current_next 1
    0x00, 0x00,                              // section_number, last_section_number
    0x00, 0x01,                              // program_number 1
    0xE0 | (KV_TS_PID_PMT >> 8), KV_TS_PID_PMT & 0xFF,  // reserved, program_map_PID
};

// TS_program_map_section: H.264 video and ADTS AAC audio, PCR on video.
constexpr uint8_t kPmtSection[] = {
    0x02,                                        // table_id
    0xB0, 0x17,                                  // syntax 1, '0', reserved 11, section_length 23
    0x00, 0x01,                                  // program_number
    0xC1,                                        // reserved, version 0, current_next 1
    0x00, 0x00,                                  // section_number, last_section_number
    0xE0 | (KV_TS_PID_VIDEO >> 8), KV_TS_PID_VIDEO & 0xFF,  // reserved, PCR_PID
    0xF0, 0x00,                                  // reserved, program_info_length 0
    kStreamTypeH264, 0xE0 | (KV_TS_PID_VIDEO >> 8), KV_TS_PID_VIDEO & 0xFF, 0xF0, 0x00,
    kStreamTypeAdtsAac, 0xE0 | (KV_TS_PID_AUDIO >> 8), KV_TS_PID_AUDIO & 0xFF, 0xF0, 0x00,
};

}  // namespace

uint32_t KvTsCrc32(std::span<const uint8_t> data) {
    uint32_t crc = 0xFFFFFFFFu;
    // Each input byte is XORed with the register's top byte to pick the table entry that replaces
    // the byte shifted out.
    for (uint8_t b : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

CTsMux::CTsMux() {
    m_videoPes.streamId = kVideoStreamId;
    // Both buffers are allocated once at full size, so the puts only copy into them after their
    // size checks.
    m_videoPes.payload = new uint8_t[KV_TS_PES_PAYLOAD_MAX];
    m_audioPes.streamId = kAudioStreamId;
    m_audioPes.payload = new uint8_t[KV_TS_PES_PAYLOAD_MAX];
}

CTsMux::~CTsMux() {
    Close();
    delete[] m_videoPes.payload;
    delete[] m_audioPes.payload;
}

bool CTsMux::Open(const char* path) {
    // Lock order is video, audio, then write, the same as in Close. Each put holds one stream lock
    // and then takes m_writeLock, so no put is inside a PES while the file is swapped.
    std::lock_guard<CKvMutexX> video(m_videoLock);
    std::lock_guard<CKvMutexX> audio(m_audioLock);
    std::lock_guard<CKvMutexX> write(m_writeLock);
    m_videoPes.payloadLength = 0;
    m_videoPes.pts = 0;
    m_audioPes.payloadLength = 0;
    m_audioPes.pts = 0;
    if (m_pFile) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    // "ab+" appends to an existing file. Continuity counters, packet count and byte total are not
    // reset here and carry over from the previous file.
    m_pFile = path ? std::fopen(path, "ab+") : nullptr;
    if (!m_pFile) {
        KVLOG_ERROR("Open ts file: %s failed!", path ? path : "");
        // After a failed open both puts keep returning false until a later Open succeeds.
        m_bRefusing = true;
        return false;
    }
    std::snprintf(m_acPath, sizeof(m_acPath), "%s", path);
    m_bRefusing = false;
    // A new file waits again for a video unit with an SPS and takes a fresh base time from it.
    m_bVideoStarted.store(false, std::memory_order_relaxed);
    m_ullBaseTime.store(0, std::memory_order_relaxed);
    m_ullLastVideoTime = 0;
    m_ullLastTableTime = 0;
    m_unOpenTimeMs.store(Kv_GetTickCount(), std::memory_order_relaxed);
    return true;
}

void CTsMux::Close() {
    std::lock_guard<CKvMutexX> video(m_videoLock);
    std::lock_guard<CKvMutexX> audio(m_audioLock);
    std::lock_guard<CKvMutexX> write(m_writeLock);
    // Clearing the video start makes audio wait for video again after the next Open.
    m_bRefusing = true;
    m_bVideoStarted.store(false, std::memory_order_relaxed);
    m_ullBaseTime.store(0, std::memory_order_relaxed);
    m_ullLastVideoTime = 0;
    m_ullLastTableTime = 0;
    if (m_pFile) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
}

uint64_t CTsMux::GetBytesWritten() const {
    std::lock_guard<CKvMutexX> write(m_writeLock);
    return m_ullBytesWritten;
}

uint32_t CTsMux::GetPacketCount() const {
    std::lock_guard<CKvMutexX> write(m_writeLock);
    return m_unPacketCount;
}

bool CTsMux::PutVideoEsPacket(std::span<const uint8_t> accessUnit, uint64_t time90k) {
    std::lock_guard<CKvMutexX> video(m_videoLock);
    if (m_bRefusing) return false;

    const uint8_t* d = accessUnit.data();
    const size_t len = accessUnit.size();
    // Walks the small units in front of the first slice only.
    const KvAnnexBStart start = len > 4 ? KvAnnexB_ScanStart(accessUnit) : KvAnnexBStart{};
    if (!start.startCode) {
        KVLOG_ERROR("PutVideoEsPacket fail, data len:%d invalid!", static_cast<int>(len));
        return false;
    }
    // d[2] == 1 means the 3-byte start code 00 00 01; otherwise the 4-byte form is assumed. The
    // NAL header byte follows the start code, and its low five bits give the NAL type.
    const size_t header = d[2] == 1 ? 3 : 4;
    const int firstNalType = d[header] & 0x1F;

    // A unit of a new time gets an access unit delimiter in front, unless it
    // brings its own (two in one access unit would be malformed).
    bool delimiter = false;
    // Only a change of time counts as a new picture, so units sharing a time90k share one
    // delimiter. The last time is also updated for units that are dropped below before video
    // starts.
    if (time90k != m_ullLastVideoTime) {
        m_ullLastVideoTime = time90k;
        delimiter = firstNalType != KV_NAL_AUD;
    }
    const size_t payload = len + (delimiter ? sizeof(kAud) : 0);
    // The 6 delimiter bytes count toward the limit: a 1048572-byte unit with a delimiter needs
    // 1048578 bytes and is rejected.
    if (payload > KV_TS_PES_PAYLOAD_MAX) {
        KVLOG_ERROR("Input video packet is too large:%d!", static_cast<int>(len));
        KVLOG_ERROR("PutVideoEsPacket fail, generate pes packet failed!");
        return false;
    }

    if (!m_bVideoStarted.load(std::memory_order_relaxed)) {
        // The file starts where a decoder can: at a unit that carries its
        // SPS before its first slice (delimiters and SEI in front skipped).
        if (!start.sps) return true;
        // The first unit written becomes the base, so its PTS is 0.
        if (m_ullBaseTime.load(std::memory_order_relaxed) == 0)
            m_ullBaseTime.store(time90k, std::memory_order_relaxed);
        // This release store comes after the base-time store and pairs with the audio stream's
        // acquire load. Audio that sees video started therefore also sees the base.
        m_bVideoStarted.store(true, std::memory_order_release);
    }

    size_t at = 0;
    if (delimiter) {
        std::memcpy(m_videoPes.payload, kAud, sizeof(kAud));
        at = sizeof(kAud);
    }
    std::memcpy(m_videoPes.payload + at, d, len);
    m_videoPes.payloadLength = payload;
    // With base 900000 and time 903600 the PTS is 3600, which is 40 ms into the file.
    m_videoPes.pts = time90k - m_ullBaseTime.load(std::memory_order_relaxed);
    WritePes(KV_TS_PID_VIDEO, m_videoPes, /*withPcr=*/start.firstSlice != 0);
    return true;
}

bool CTsMux::PutAudioEsPacket(std::span<const uint8_t> frame, uint64_t time90k) {
    std::lock_guard<CKvMutexX> audio(m_audioLock);
    if (m_bRefusing) return false;
    if (frame.size() <= 6) {
        KVLOG_ERROR("PutAudioEsPacket fail, data len:%d invalid!", static_cast<int>(frame.size()));
        return false;
    }
    // 0xFF followed by a byte of at least 0xF0 is the 12-bit ADTS syncword 0xFFF.
    if (frame[0] != 0xFF || frame[1] < 0xF0) {
        KVLOG_ERROR("PutAudioEsPacket fail, data invalid!");
        return false;
    }
    // Audio that comes before video has started, or is timed before the base, is dropped but
    // reported as success. The file therefore opens on the video start.
    if (!m_bVideoStarted.load(std::memory_order_acquire)) return true;
    const uint64_t base = m_ullBaseTime.load(std::memory_order_relaxed);
    if (time90k < base) return true;
    if (frame.size() > KV_TS_PES_PAYLOAD_MAX) {
        KVLOG_ERROR("Input audio packet is too large:%d!", static_cast<int>(frame.size()));
        KVLOG_ERROR("PutAudioEsPacket fail, generate pes packet failed!");
        return false;
    }
    std::memcpy(m_audioPes.payload, frame.data(), frame.size());
    m_audioPes.payloadLength = frame.size();
    m_audioPes.pts = time90k - base;
    WritePes(KV_TS_PID_AUDIO, m_audioPes, /*withPcr=*/false);
    return true;
}

// PES header (14 bytes):
//
//   00 00 01 | stream_id | PES_packet_length(16) | 80 | 80 (PTS only) | 05 |
//   0010 PTS[32..30] 1 | PTS[29..15] 1 | PTS[14..0] 1
size_t CTsMux::BuildPesHeader(const PesBuffer& pes, uint8_t* h) {
    // PES_packet_length counts the 3 flag and length bytes and the 5 PTS bytes, then the payload:
    // 1000 payload bytes give 1008 (0x03F0). Above 0xFFFF the field is written as 0.
    const size_t following = 8 + pes.payloadLength;
    const uint16_t pesLength = following <= 0xFFFF ? static_cast<uint16_t>(following) : 0;
    const uint64_t pts = pes.pts & k33Bits;
    h[0] = 0x00;
    h[1] = 0x00;
    h[2] = 0x01;
    h[3] = pes.streamId;
    h[4] = static_cast<uint8_t>(pesLength >> 8);
    h[5] = static_cast<uint8_t>(pesLength & 0xFF);
    h[6] = 0x80;
    h[7] = 0x80;
    h[8] = 0x05;
    // The PTS is split into 3, 15 and 15 bits, each followed by a marker bit 1, with 0010 in
    // front. PTS 0 gives 21 00 01 00 01.
    h[9] = static_cast<uint8_t>(0x20 | ((pts >> 29) & 0x0E) | 0x01);
    h[10] = static_cast<uint8_t>(pts >> 22);
    h[11] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 0x01);
    h[12] = static_cast<uint8_t>(pts >> 7);
    h[13] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 0x01);
    return kPesHeaderBytes;
}

void CTsMux::WritePes(uint16_t pid, const PesBuffer& pes, bool withPcr) {
    uint8_t packet[KV_TS_PACKET_SIZE];
    // In the first packet the adaptation field is 7 bytes with a PCR (flags byte plus 6 PCR bytes)
    // and 1 byte without (the flags byte alone).
    const size_t adaptation = withPcr ? 7 : 1;
    const size_t total = pes.payloadLength;
    const uint8_t* src = pes.payload;

    // For a one-packet PES, 100 payload bytes give afLength 69: the flags byte and 68 stuffing
    // bytes, then 14 header bytes and 100 payload bytes end exactly at 188. This path writes
    // neither tables nor a PCR.
    if (total < kFirstPacketRoom - adaptation) {
        // The whole PES fits one packet: pad it with adaptation field stuffing.
        const size_t afLength = kFirstPacketRoom - total;
        PutTsHeader(packet, pid, /*unitStart=*/true, /*adaptation=*/true, NextContinuity(pid));
        packet[4] = static_cast<uint8_t>(afLength);
        packet[5] = 0x00;
        std::memset(packet + 6, 0xFF, afLength - 1);
        uint8_t* p = packet + 5 + afLength;
        p += BuildPesHeader(pes, p);
        std::memcpy(p, src, total);
        WritePacket(packet);
        return;
    }

    {
        std::lock_guard<CKvMutexX> write(m_writeLock);
        // Tables go out before the first multi-packet PES after Open, when the last table time is
        // 0. After that they go out once this PTS is more than 0.35 s (31500 ticks) past the last
        // table time.
        if (m_ullLastTableTime == 0 ||
            static_cast<double>(pes.pts - m_ullLastTableTime) / 90000.0 > 0.35) {
            m_ullLastTableTime = pes.pts;
            // WriteTables runs with m_writeLock held, and each of its WritePacket calls takes the
            // lock again on the same thread.
            WriteTables();
        }
    }

    PutTsHeader(packet, pid, /*unitStart=*/true, /*adaptation=*/true, NextContinuity(pid));
    packet[4] = static_cast<uint8_t>(adaptation);
    if (withPcr) {
        packet[5] = 0x10;
        PutPcr(packet + 6, pes.pts);
    } else {
        packet[5] = 0x00;
    }
    uint8_t* p = packet + 5 + adaptation;
    p += BuildPesHeader(pes, p);
    // The first packet carries 169 - 7 = 162 payload bytes with a PCR and 168 without; the rest
    // goes into continuation packets.
    const size_t first = kFirstPacketRoom - adaptation;
    std::memcpy(p, src, first);
    WritePacket(packet);

    size_t done = first;
    while (done < total) {
        const size_t left = total - done;
        size_t chunk;
        if (left > 183) {
            PutTsHeader(packet, pid, false, /*adaptation=*/false, NextContinuity(pid));
            chunk = 184;
            std::memcpy(packet + 4, src + done, chunk);
        } else if (left >= 182) {
            PutTsHeader(packet, pid, false, /*adaptation=*/true, NextContinuity(pid));
            packet[4] = 1;
            packet[5] = 0x00;
            chunk = 182;
            std::memcpy(packet + 6, src + done, chunk);
        } else {
            // 100 bytes left give afLength 83: the flags byte and 82 stuffing bytes, with the
            // payload running from offset 88 to 188.
            const size_t afLength = 183 - left;
            PutTsHeader(packet, pid, false, /*adaptation=*/true, NextContinuity(pid));
            packet[4] = static_cast<uint8_t>(afLength);
            packet[5] = 0x00;
            std::memset(packet + 6, 0xFF, afLength - 1);
            chunk = left;
            std::memcpy(packet + 5 + afLength, src + done, chunk);
        }
        WritePacket(packet);
        done += chunk;
    }
}

// Called with m_writeLock held.
void CTsMux::WriteTables() {
    uint8_t packet[KV_TS_PACKET_SIZE];

    // Prefilling with 0xFF makes the bytes after the section stuffing. The PAT section with its
    // CRC takes 16 bytes and the PMT 26, starting after the pointer field.
    std::memset(packet, 0xFF, sizeof(packet));
    PutTsHeader(packet, KV_TS_PID_PAT, /*unitStart=*/true, /*adaptation=*/false, NextContinuity(KV_TS_PID_PAT));
    packet[4] = 0x00;  // pointer_field
    PutSection(packet + 5, kPatSection);
    WritePacket(packet);

    std::memset(packet, 0xFF, sizeof(packet));
    PutTsHeader(packet, KV_TS_PID_PMT, /*unitStart=*/true, /*adaptation=*/false, NextContinuity(KV_TS_PID_PMT));
    packet[4] = 0x00;
    PutSection(packet + 5, kPmtSection);
    WritePacket(packet);
}

uint8_t CTsMux::NextContinuity(uint16_t pid) {
    int index;
    switch (pid) {
        case KV_TS_PID_PAT: index = 0; break;
        case KV_TS_PID_PMT: index = 1; break;
        case KV_TS_PID_VIDEO: index = 2; break;
        case KV_TS_PID_AUDIO: index = 3; break;
        default:
            // An unknown PID gets 0 and advances no counter.
            KVLOG_ERROR("continuity_counter update failed, invalid packet type:%d", pid);
            return 0;
    }
    const uint8_t value = m_aucContinuity[index];
    // Returns the current value and stores the next one, wrapping from 15 to 0 as the 4-bit field
    // requires.
    m_aucContinuity[index] = static_cast<uint8_t>((value + 1) & 0x0F);
    return value;
}

void CTsMux::WritePacket(const uint8_t* packet) {
    std::lock_guard<CKvMutexX> write(m_writeLock);
    // The packet count grows for every packet, even with no file or a failed fwrite.
    // m_ullBytesWritten grows only after a full 188-byte write.
    ++m_unPacketCount;
    if (!m_pFile) return;
    if (std::fwrite(packet, 1, KV_TS_PACKET_SIZE, m_pFile) != KV_TS_PACKET_SIZE) {
        KVLOG_ERROR("fwrite ts packet to file failed!");
        return;
    }
    m_ullBytesWritten += KV_TS_PACKET_SIZE;
}

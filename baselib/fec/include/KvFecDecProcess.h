#pragma once
// FEC group decoder of a received RTP channel.
//
// The sender numbers its media packets into groups of k and follows each group
// with m parity packets. Packets come in here in sequence order (from the
// reordering stage). While a group arrives complete and in order its packets
// are handed on at once; as soon as a media packet is missing the rest of the
// group is held, the missing packets are rebuilt from parity when enough
// packets are in, and the group is handed on in position order. A group that
// cannot be rebuilt is handed on with its holes and counted as loss.
//
// What the parity protects, the FEC data unit of a media packet:
//
//   | RTP header (12 + CSRCs + extension 18) | payload | AA 78 78 78 78 78 78 AA |
//   '--------------- the packet as sent on the wire ---'------ watermark ------'
//
// units are zero-filled up to the block size of the group (its longest unit).
// A parity packet's payload:
//
//   0      2      4      6   7
//   | blk  | blk  | blk  | k | parity bytes (block size) ...
//   (block size three times, 16-bit big-endian; k = media packets in the group)
//
// In the FEC header extension (group number, size byte, position byte) a media
// packet carries (group, k, position) and a parity packet (group, m, index).
// Group numbers run 1..255 and then start again at 1; 0 is no group.
//
// Threading: one decoder is driven by its channel's receive thread only; the
// two 64-bit counters may also be read by the statistics caller.
#include <atomic>
#include <cstdint>

#include "KvPacketBufman.h"
#include "KvVanderDec.h"

constexpr int MAX_GROUP_SIZE = 76;
constexpr int MAX_FEC_SRC_PKT_LEN = 2013;  // a unit's payload must stay below this
constexpr int FEC_PARITY_HEADER_LEN = 7;
constexpr int FEC_WATERMARK_LEN = 8;
constexpr uint8_t kFecWatermark[FEC_WATERMARK_LEN] = {0xAA, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xAA};
constexpr uint8_t RTP_PT_FEC = 16;
constexpr uint8_t RTP_PT_REPORT = 22;
constexpr uint8_t RTP_PT_REPORT_RESENT = 122;
constexpr uint16_t RTP_EXT_FEC = 18;

// The fields of a PacketBuffer and the bytes in front of its payload, as they
// were at some moment.
struct T_FecPacketImage {
    uint8_t aucHeaderRoom[KV_PACKET_HEADER_ROOM];
    uint32_t payloadLen;
    uint32_t headerLen;
    uint16_t payloadLen16;
    uint16_t seq;
    uint32_t timestamp;
    uint8_t payloadType;
    uint8_t marker;
    uint8_t fecGroup;
    uint8_t fecGroupSize;
    uint8_t fecPos;
};

// State of the group being received.
struct T_FecDecGroup {
    bool bStarted = false;
    bool bFirst = true;  // no group opened since start
    T_VanderPacket atData[MAX_GROUP_SIZE];
    T_VanderPacket atParity[MAX_GROUP_SIZE];
    T_FecPacketImage atArrival[MAX_GROUP_SIZE];  // per position: the packet as it arrived
    T_FecPacketImage atCurrent[MAX_GROUP_SIZE];  // per position: saved at prepare, put back at flush
    bool abSaved[MAX_GROUP_SIZE] = {};           // atCurrent holds the packet's bytes
    uint8_t ucGroupNo = 0;
    uint8_t ucK = 0;
    uint8_t ucM = 0;
    uint8_t ucDataRecv = 0;
    uint8_t ucParityRecv = 0;
    bool bPos0Passed = false;  // position 0 was handed on as it arrived
    uint8_t ucLastPassed = 0;  // highest position already handed on
    bool bRecover = false;     // a media packet is missing: the group must be rebuilt
    bool bPos0Seen = false;
    bool bPrepared = false;
    bool bFlushed = false;
    int nBlockSize = 0;  // from the first parity packet
    int nParityHeaderLen = FEC_PARITY_HEADER_LEN;
};

class CKvFecDecProcess {
public:
    CKvFecDecProcess();
    virtual ~CKvFecDecProcess();
    CKvFecDecProcess(const CKvFecDecProcess&) = delete;
    CKvFecDecProcess& operator=(const CKvFecDecProcess&) = delete;

    // Called whenever packets are counted as lost.
    virtual void FecDecode_OnLoss() {}
    // Hands one packet on (parity packets too; the receiver ignores them). The
    // decoder keeps its own reference; the callee takes one if it keeps the packet.
    virtual void FecDecode_Output(PacketBuffer* packet) = 0;
    // An empty buffer for a rebuilt packet (reference count 1, handed to the
    // decoder), or none.
    virtual PacketBuffer* FecDecode_NewBuffer() = 0;

    // Makes the group state and the erasure decoder; 0, or -1 ("calloc return
    // null when FecDecode_CreateNew!").
    int FecDecode_CreateNew();
    // Starts a run (a second start changes nothing); 0, or -1 without state.
    int FecDecode_Start();
    // Stops and releases every held buffer; 0, or -1 without state.
    int FecDecode_Stop();
    // The main entry: one packet in sequence order. The decoder takes its own
    // reference on what it stores; the caller keeps and releases its own.
    void FecDecode_Put(PacketBuffer* packet);
    // 0 when a gap in front of this packet holds nothing the group needs, else 1.
    int FecDecode_GapCheck(const PacketBuffer* packet);
    // 1 when FEC cannot fill the gap in front of this packet, else 0.
    int FecDecode_cannotRecover(const PacketBuffer* packet);
    // Packets handed on, and handed on plus lost (1 when both are 0).
    void FecDecode_Statistics(uint64_t* handedOn, uint64_t* total) const;
    // (k, last parity count) of the current group; false before the first group.
    bool FecDecode_GroupParams(int* k, int* parityCount) const;
    // From now on every packet passes through.
    void FecDecode_Disable();
    int FecDecode_SetParam(int type);
    int FecDecode_GetParam(int type);

protected:
    // Media packets the channel's output accepted; the channel adds to it.
    std::atomic<uint64_t> m_ullHandedOn{0};

private:
    enum class Stored { Yes, No, Duplicate };

    bool ValidFecBytes(const PacketBuffer* packet, bool logInvalid) const;
    void OpenGroup(const PacketBuffer* packet);
    void CountUnrecovered(uint16_t currentSeq);
    void CloseGroup(uint16_t currentSeq);
    bool GroupEnd(uint16_t* end) const;
    static bool SeqAfter(uint16_t a, uint16_t b);
    Stored Store(PacketBuffer* packet);
    Stored StoreMedia(PacketBuffer* packet);
    Stored StoreParity(PacketBuffer* packet);
    void TryRecover();
    bool Prepare();
    void Flush();
    bool RebuildPacket(int pos, PacketBuffer* buf);
    void ReleaseAll();
    void CountLost(uint64_t count);

    T_FecDecGroup* m_ptGroup = nullptr;  // owned; receive thread only
    VanderDec* m_ptVanderDec = nullptr;  // owned; receive thread only
    uint8_t m_aucWatermark[FEC_WATERMARK_LEN];
    int m_nWatermarkLen = FEC_WATERMARK_LEN;
    uint8_t m_ucLastParityCount = 0;  // receive thread only
    // The lowest redundancy (percent) that gives the last group whose parity
    // count is known that count for its size, and that group's size and
    // count; -1 while unknown. Groups end with frames, so their sizes (and
    // parity counts) differ: a group's own count is estimated from its size.
    int m_nRedundancyFloor = -1;  // receive thread only
    int m_nFloorK = 0;
    int m_nFloorM = 0;
    // The parity count expected for a group of k data packets.
    int ExpectedParityCount(int k) const;
    void NoteParityCount(int k, int m);
    std::atomic<uint8_t> m_ucEnabled{0};
    std::atomic<uint64_t> m_ullLost{0};  // written by the receive thread
};

#pragma once
// CKvRTPSliceCommn: a channel as the communicator uses it. On top of the
// channel core it adds the block layer: outgoing records become data blocks
// (and, on the sending half, units become slice blocks), incoming blocks are
// checked, slices are joined back into units, and report blocks are
// exchanged to learn the peer's loss and the round-trip time and to adapt the
// FEC redundancy.
//
// Threads: block receive and the reassembly state belong to the thread that
// feeds the channel (a socket receive thread, under the communicator's input
// lock). SendReport runs on the report thread, SendBlock on the receive
// threads that raise requests, SendSlices on the sender's media thread; the
// packetiser's send lock serialises them. Report results that other threads
// read are atomics.
#include <atomic>
#include <cstdint>

#include "KvRTPBase.h"
#include "KvRTPSliceCore.h"
#include "KvRtpBlock.h"

typedef void (*KvChannelNotifyFunc)(void* user);

class CKvRTPSliceCommn : public CKvRTPBase {
public:
    CKvRTPSliceCommn(int storeSlots, uint32_t payloadType, const char* name, kv::Clock* clock = nullptr);
    ~CKvRTPSliceCommn() override;

    // sliceMode 1: the peer's units arrive as slice blocks and reports use the
    // slice form; 0: data blocks. 1 / 0.
    int Create(int sliceMode, CKvCommReciveProcess* receive, CKvNeedRemoteRetransRequestBase* requester,
               KvRtpSendHook hook, void* hookUser);
    void Close() override;

    // One record (at most 1000 bytes) as a data block. The slice count and
    // index only steer the FEC encoder's frame-aligned groups. 1 / 0.
    int SendBlock(const uint8_t* record, int length, int sliceCount, int sliceIndex);
    // One unit as slice blocks of at most 1000 bytes with the next frame
    // number (sending half). fecFrameCount/fecIndex: the packets of the
    // frame this unit belongs to and its place there, for frame-aligned FEC
    // groups. 1 / 0.
    int SendSlices(const uint8_t* unit, int length, int fecFrameCount, int fecIndex);
    int SendReport();

    int SetFecRedundancy(int percent);
    int SetFecGroupSize(int packets);
    void EnableAdaptiveRedundancy() { m_bAdaptive.store(true); }

    void SetRemoteRequestCallback(KvChannelNotifyFunc func, void* user);
    void SetNeedKeyFrameCallback(KvChannelNotifyFunc func, void* user);

    // Report exchange results (any thread).
    bool IsReportReceived() const { return m_nReportReceived.load(std::memory_order_acquire) != 0; }
    uint32_t PeerLoss() const { return m_unPeerLoss.load(std::memory_order_relaxed); }
    // Round-trip time from the last echoing report, in ms (s * 1000 + us / 1000).
    int RttMs() const { return m_nRttMs.load(std::memory_order_relaxed); }
    int CurrentRedundancy() const { return m_ucCurRedundancy.load(std::memory_order_relaxed); }
    int SliceMode() const { return m_nSliceMode; }
    uint64_t BlocksRefused() const { return m_ullBlocksRefused.load(std::memory_order_relaxed); }
    uint64_t UnitsJoined() const { return m_ullUnitsJoined.load(std::memory_order_relaxed); }
    uint64_t ReportsReceived() const { return m_ullReports.load(std::memory_order_relaxed); }

protected:
    // Primary slot 1: the peer asked for a key frame.
    void FecEncode_OnRemoteKeyFrameRequest() override;
    // Primary slot 6: one in-order block.
    void BlockDeliver(int length, const uint8_t* data) override;
    // FEC decoder slot 1: packets were counted as lost.
    void FecDecode_OnLoss() override;

private:
    class JoinSink;
    void HandleReport(const uint8_t* data);

    uint32_t m_unBlockPayloadType;  // data and slice blocks carry the channel's type
    char m_acName[64];

    std::atomic<bool> m_bAdaptive{false};
    std::atomic<uint8_t> m_ucCurRedundancy{30};  // receive thread (reports) and owner (setters)
    std::atomic<uint8_t> m_ucCfgRedundancy{30};
    uint8_t m_ucRedundancyOffset = 0;
    std::atomic<uint32_t> m_unPeerLoss{100};
    std::atomic<int> m_nReportReceived{0};

    // The next report to send (r0..r6): written by the receive thread
    // (r3..r6) and the report thread (r0..r2), so guarded by m_reportLock.
    CKvMutexX m_reportLock;
    uint32_t m_aunReport[KV_REPORT_FIELDS] = {};
    std::atomic<int> m_nRttMs{0};

    int m_nSliceMode = 0;                    // set by Create
    KvPieceJoiner m_joiner;                  // receive thread; buffer made at Create (slice mode)
    std::atomic<uint32_t> m_unSendFrameNo{0};  // sending half: units sent as slices

    KvChannelNotifyFunc m_pRemoteRequest = nullptr;  // set before Create
    void* m_pRemoteRequestUser = nullptr;
    KvChannelNotifyFunc m_pNeedKeyFrame = nullptr;
    void* m_pNeedKeyFrameUser = nullptr;

    std::atomic<uint64_t> m_ullBlocksRefused{0};
    std::atomic<uint64_t> m_ullUnitsJoined{0};
    std::atomic<uint64_t> m_ullReports{0};
};

/*
 * Sends audio and video frames to one peer over three UDP channels (audio, video, and video
 * requests) and feeds whatever that peer sends back into the same channel pair, m_Avcom. Open
 * checks the peer, derives the three peer ports, binds one socket per channel, creates m_Avcom
 * with this object as the user of every send hook, and starts one receive thread per channel.
 * Frames are wrapped in media unit headers and handed to m_Avcom, which sends through the hooks
 * into Send. Send may drop, hold back or duplicate a datagram before Wire puts it on the socket.
 * Close clears the receive flags, closes the channels, joins the threads and only then closes the
 * sockets.
 */
#include "KvAVSender.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "KvClock.h"
#include "KvLog.h"
#include "KvNet.h"
#include "KvRtp.h"
#include "KvRtpBlock.h"

namespace {
// Carries a channel number through the thread API's void* argument without any allocation;
// ArgChannel turns it back into the channel.
inline void* ChannelArg(KvUdpChannel c) { return reinterpret_cast<void*>(static_cast<intptr_t>(c)); }
inline KvUdpChannel ArgChannel(void* p) { return static_cast<KvUdpChannel>(reinterpret_cast<intptr_t>(p)); }
// Indexed by channel number in Open's thread loop, so each thread is named after the channel it
// reads.
const char* const kThreadNames[KV_UDP_CHANNELS] = {"TxAudioRecvThr", "TxVideoRecvThr", "TxNackRecvThr"};
}  // namespace

// The hooks are installed before Open, so every datagram m_Avcom sends reaches Send; Open passes
// this object as the hook user.
CKvAVSender::CKvAVSender(kv::Clock* clock) : m_pClock(clock), m_Avcom(clock) {
    for (auto& r : m_nReceiving) r.store(0);
    m_Avcom.SetSendHooks(&CKvAVSender::SendAudioHook, &CKvAVSender::SendVideoHook, &CKvAVSender::SendRequestHook);
}

CKvAVSender::~CKvAVSender() { Close(); }

// Only stored here: Open hands it to m_Avcom, so it must be set before Open to take effect.
void CKvAVSender::SetKeyFrameRequestFunc(KvAVKeyFrameRequestFunc func, void* user) {
    m_pKeyFunc = func;
    m_pKeyUser = user;
}

// Returns 1 on success and 0 otherwise; a failure after the peer check tears down whatever was
// opened through Close. A second Open while open is refused.
int CKvAVSender::Open(const KvSenderOptions& o) {
    if (IsOpen()) return 0;
    uint32_t peer = 0;
    // The upper bound keeps the request port in 16 bits: 65532 + 3 = 65535.
    if (!o.peerIp || !kv::Net_ParseIPv4(o.peerIp, &peer) || o.peerPort == 0 || o.peerPort > 65532) {
        KVLOG_ERROR("CKvAVSender::Open invalid peer %s:%d", o.peerIp ? o.peerIp : "", o.peerPort);
        return 0;
    }
    m_unPeerIp = peer;
    m_usPeerPort[KV_UDP_AUDIO] = o.peerPort;
    // Example: peer port 5000 gives audio 5000, video 5002 and requests 5003.
    m_usPeerPort[KV_UDP_VIDEO] = static_cast<uint16_t>(o.peerPort + 2);
    m_usPeerPort[KV_UDP_VIDEO_NACK] = static_cast<uint16_t>(o.peerPort + 3);
    {
        // The impairment state is shared with Send under m_seamLock, so it is reset here while no
        // send can be using it.
        CKvMutex guard(&m_seamLock);
        m_impair = o.impairment;
        // Send takes a random number modulo burst, so a burst below 1 would divide by zero; 1
        // makes every loss a single datagram.
        if (m_impair.burst < 1) m_impair.burst = 1;
        // Seeding from the options makes an impaired run repeat exactly for the same seed.
        m_random.Seed(m_impair.seed);
        m_nLossLeft = 0;
        m_unPassed = 0;
        // Discards any datagram held back for reordering by an earlier session.
        for (auto& h : m_held) h.present = false;
    }
    for (int c = 0; c < KV_UDP_CHANNELS; ++c) {
        // Port 0 lets the system choose the local port; the chosen port is read back, or recorded
        // as 0 if it cannot be read.
        if (UdpSocketInit(0, o.localIp, &m_nSocket[c]) != 0) {
            Close();
            return 0;
        }
        kv::NetAddr4 local;
        m_usLocalPort[c] = kv::Net_LocalAddr(m_nSocket[c], &local) ? local.port : 0;
    }

    // Requests from the receiver are parsed only with video NACK on; this
    // side never asks the receiver to resend its reports.
    m_Avcom.EnableVideoNack(1);
    m_Avcom.SetAnswerRequests(true);
    m_Avcom.EnableDynamicFecGroup();
    m_Avcom.SetKeyFrameRequestFunc(m_pKeyFunc, m_pKeyUser);
    if (!m_Avcom.Create(o.fecMethod, o.fecRatio, o.fecGroupSize, this, this, this)) {
        Close();
        return 0;
    }
    m_Avcom.VideoChannel().SetNackEnabled(false);
    // Set before the threads start, so a thread that fails to start is followed by a Close that
    // clears it again.
    m_bOpen.store(true, std::memory_order_release);

    for (int c = 0; c < KV_UDP_CHANNELS; ++c) {
        // Raised before the thread starts so its loop does not end at once; StopThread lowers it.
        m_nReceiving[c].store(1);
        m_thread[c].SetName(kThreadNames[c]);
        if (!m_thread[c].Create(&CKvAVSender::RecvThread, &CKvAVSender::StopThread, this,
                                ChannelArg(static_cast<KvUdpChannel>(c)))) {
            KVLOG_ERROR("CKvAVSender::Open thread %s create failed!", kThreadNames[c]);
            Close();
            return 0;
        }
    }
    return 1;
}

// Each socket still at -1 is skipped and every socket is left at -1. The flags drop first, so each
// receive loop ends at its next wait timeout; sockets are closed only after the threads are
// joined, since each thread keeps its socket number.
void CKvAVSender::Close() {
    m_bOpen.store(false, std::memory_order_release);
    for (auto& r : m_nReceiving) r.store(0);
    m_Avcom.Close();
    for (auto& t : m_thread) t.Close();
    for (int& s : m_nSocket) {
        if (s >= 0) kv::Net_Close(s);
        s = -1;
    }
}

// Returns 1 only if every fragment was accepted; a fragment that fails does not stop the ones
// after it.
int CKvAVSender::SendVideoFrame(const uint8_t* frame, int length, uint32_t ptsMs) {
    if (!IsOpen() || !frame || length <= 0 || static_cast<uint32_t>(length) > KV_FRAME_BUFFER_SIZE) return 0;
    CKvMutex guard(&m_sendLock);
    // Ceiling division: with fragment size F, a frame of 2F + 1 bytes gives 3 fragments, the last
    // holding 1 byte.
    const uint32_t count = (static_cast<uint32_t>(length) + KV_SENDER_FRAGMENT - 1) / KV_SENDER_FRAGMENT;
    // One number per frame, shared by all of its fragments, so the receiver can group them.
    ++m_unFrameNo;
    int ok = 1;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t offset = k * KV_SENDER_FRAGMENT;
        const uint32_t s = std::min<uint32_t>(KV_SENDER_FRAGMENT, static_cast<uint32_t>(length) - offset);
        KvMediaUnitHeader h;
        h.mediaLen = s;
        h.captureMs = ptsMs;
        h.ptsMs = ptsMs;
        h.frameNo = m_unFrameNo;
        h.fragCount = static_cast<uint16_t>(count);
        h.fragIndex = static_cast<uint16_t>(k);
        h.fragMarker = 1;
        // m_aucUnit is a single scratch buffer reused for every fragment and audio frame, which is
        // why it is filled and sent only under m_sendLock.
        KvMediaUnit_Write(m_aucUnit, h);
        std::memcpy(m_aucUnit + KV_MEDIA_UNIT_HEADER_LEN, frame + offset, s);
        if (!m_Avcom.VideoChannel().SendSlices(m_aucUnit, static_cast<int>(KV_MEDIA_UNIT_HEADER_LEN + s),
                                               static_cast<int>(count), static_cast<int>(k)))
            ok = 0;
        m_stats.videoUnits.fetch_add(1, std::memory_order_relaxed);
    }
    m_stats.videoFrames.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

// Audio is never fragmented: a frame above KV_SENDER_AUDIO_MAX is refused and anything smaller
// goes out as one block.
int CKvAVSender::SendAudioFrame(const uint8_t* frame, int length, uint32_t ptsMs) {
    if (!IsOpen() || !frame || length <= 0 || static_cast<uint32_t>(length) > KV_SENDER_AUDIO_MAX) return 0;
    CKvMutex guard(&m_sendLock);
    KvMediaUnitHeader h;
    h.mediaLen = static_cast<uint32_t>(length);
    h.captureMs = ptsMs;
    h.ptsMs = ptsMs;
    KvMediaUnit_Write(m_aucUnit, h);
    std::memcpy(m_aucUnit + KV_MEDIA_UNIT_HEADER_LEN, frame, static_cast<size_t>(length));
    m_stats.audioFrames.fetch_add(1, std::memory_order_relaxed);
    return m_Avcom.AudioChannel().SendBlock(m_aucUnit, static_cast<int>(KV_MEDIA_UNIT_HEADER_LEN) + length, 0, 0);
}

int CKvAVSender::SendAudioHook(int length, const uint8_t* bytes, void* self) {
    return static_cast<CKvAVSender*>(self)->Send(KV_UDP_AUDIO, length, bytes);
}
int CKvAVSender::SendVideoHook(int length, const uint8_t* bytes, void* self) {
    return static_cast<CKvAVSender*>(self)->Send(KV_UDP_VIDEO, length, bytes);
}
int CKvAVSender::SendRequestHook(int length, const uint8_t* bytes, void* self) {
    return static_cast<CKvAVSender*>(self)->Send(KV_UDP_VIDEO_NACK, length, bytes);
}

// Gives a percentage in [0, 100) with four decimals: Next() % 1000000 is 0..999999, and dividing
// by 10000 gives 0.0000..99.9999, for comparison with the *Pct fields.
double CKvAVSender::Draw() { return static_cast<double>(m_random.Next() % 1000000) / 10000.0; }

// Returns Net_SendTo's result, or 0 when the channel has no socket; each channel goes to the peer
// port derived in Open.
int CKvAVSender::Wire(KvUdpChannel c, int length, const uint8_t* bytes) {
    const int sock = m_nSocket[c];
    if (sock < 0) return 0;
    kv::NetAddr4 to;
    to.ip = m_unPeerIp;
    to.port = m_usPeerPort[c];
    return kv::Net_SendTo(sock, bytes, static_cast<size_t>(length), to);
}

// Returns -1 for bad input and otherwise the length sent; a datagram dropped or held back also
// reports its full length, so the caller counts it as sent.
int CKvAVSender::Send(KvUdpChannel c, int length, const uint8_t* bytes) {
    if (!bytes || length <= 0 || length > static_cast<int>(KV_UDP_RECV_BUFFER)) return -1;
    m_stats.datagrams.fetch_add(1, std::memory_order_relaxed);
    if (length > 1) {
        // In an RTP header the low 7 bits of the second byte are the payload type; types above
        // KV_RTP_PT_RETRANS_OFFSET are counted as resends.
        const uint8_t pt = bytes[1] & 0x7f;
        if (pt == KV_RTP_PT_FEC) m_stats.parity.fetch_add(1, std::memory_order_relaxed);
        if (pt > KV_RTP_PT_RETRANS_OFFSET) m_stats.retransmitted.fetch_add(1, std::memory_order_relaxed);
    }
    CKvMutex guard(&m_seamLock);
    // With no impairment the datagram goes straight out; with impairment the first cleanStart
    // datagrams still pass untouched, and m_unPassed only counts while impairment is active.
    if (!m_impair.Active() || m_unPassed++ < m_impair.cleanStart) return Wire(c, length, bytes);
    m_stats.impaired.fetch_add(1, std::memory_order_relaxed);

    // A draw under lossPct starts a burst of 1..burst drops, this datagram included; with burst 3,
    // Next() % 3 is 0..2, giving 1 to 3 drops.
    if (m_nLossLeft == 0 && m_impair.lossPct > 0 && Draw() < m_impair.lossPct)
        m_nLossLeft = 1 + static_cast<int>(m_random.Next() % static_cast<uint32_t>(m_impair.burst));
    if (m_nLossLeft > 0) {
        --m_nLossLeft;
        m_stats.dropped.fetch_add(1, std::memory_order_relaxed);
        return length;  // gone, as on a lossy network
    }
    // One held slot per channel, so reordering never mixes channels and at most one datagram per
    // channel waits.
    Held& held = m_held[c];
    // A held datagram goes out right after the next one sent on its channel, which swaps their
    // order; it stays held until that next send or until Open discards it.
    if (!held.present && m_impair.reorderPct > 0 && Draw() < m_impair.reorderPct) {
        std::memcpy(held.bytes, bytes, static_cast<size_t>(length));
        held.length = length;
        held.present = true;
        m_stats.reordered.fetch_add(1, std::memory_order_relaxed);
        return length;
    }
    int result = Wire(c, length, bytes);
    // The copy goes out right after the original.
    if (m_impair.dupPct > 0 && Draw() < m_impair.dupPct) {
        Wire(c, length, bytes);
        m_stats.duplicated.fetch_add(1, std::memory_order_relaxed);
    }
    if (held.present) {
        Wire(c, held.length, held.bytes);
        held.present = false;
    }
    return result;
}

// Only lowers the flag; the loop sees it after its current wait of at most KV_UDP_WAIT_MS.
void CKvAVSender::StopThread(void* self, void* channel) {
    static_cast<CKvAVSender*>(self)->m_nReceiving[ArgChannel(channel)].store(0);
}

// Each thread owns its receive buffer for its whole life. It reads its socket number once, which
// is why Close joins the threads before closing the sockets.
int CKvAVSender::RecvThread(void* self, void* channel) {
    auto* s = static_cast<CKvAVSender*>(self);
    const KvUdpChannel c = ArgChannel(channel);
    auto* buf = new (std::nothrow) uint8_t[KV_UDP_RECV_BUFFER];
    if (!buf) return 0;
    const int sock = s->m_nSocket[c];
    while (s->m_nReceiving[c].load() && sock >= 0) {
        if (kv::Net_WaitReadable(sock, KV_UDP_WAIT_MS) <= 0) continue;
        kv::NetAddr4 from;
        const int n = kv::Net_RecvFrom(sock, buf, KV_UDP_RECV_BUFFER, &from);
        // A datagram read after the stop was asked for is not delivered.
        if (n <= 0 || !s->m_nReceiving[c].load()) continue;
        // Only the receiver's socket of this channel speaks to this socket:
        // anything else (a forged request, a stranger's datagram) is dropped
        // before it can make this side send.
        if (from.ip != s->m_unPeerIp || from.port != s->m_usPeerPort[c]) {
            s->m_stats.foreign.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        s->m_stats.received.fetch_add(1, std::memory_order_relaxed);
        // Datagrams on the request channel fall to the default case.
        switch (c) {
            case KV_UDP_AUDIO:
                s->m_Avcom.AudioInput(n, buf);
                break;
            case KV_UDP_VIDEO:
                s->m_Avcom.VideoInput(n, buf);
                break;
            default:
                s->m_Avcom.VideoRequestInput(n, buf);
                break;
        }
    }
    delete[] buf;
    return 0;
}

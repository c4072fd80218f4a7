#pragma once
// Mirror sessions and the streams of pictures in them: which pictures the
// window may show.
//
// A session is one mirror cast, from its start (a phone's push, a TCP
// connection) to its end (Stop, the user closing the window). Its number
// moves on at each start and each end (CMirrorPictureQueue::BeginSession).
// A stream is one run of pictures from the producer whose time stamps go on
// from one picture to the next; a stream belongs to the session that was
// current when it started, and keeps it: pictures of a stream that started
// before a boundary (the end of a jitter buffer, the pictures a decoder
// drains when the next stream's time stamps start over, old pictures still
// on the link) are never shown in the session after it.
//
//   producer:  KvPictureStreams::Stamp(pts, current session) -> {session, stream}
//   consumer:  KvPictureGate::Judge(current session, stamp, pts) -> Show / OldSession / Older
//
// Time stamps are milliseconds compared in 32 bits, modulo 2^32 (they wrap).
//
// Both classes are pure: no locks, no threads, no clock. KvPictureStreams
// belongs to the producer's thread, KvPictureGate to the consumer's.
#include <cstdint>

// What a picture is stamped with.
struct KvPictureStamp {
    uint32_t session = 0;  // the session its stream belongs to
    uint32_t stream = 0;   // counts the producer's streams
};

// Producer side: decides where a stream starts.
//
// A new stream starts with the first picture, with a picture whose time stamp
// goes back (a new cast, or the phone's encoder started over), and when a
// stream of an older session has gone on for more than kAdoptAfterMs of time
// stamps beyond where it stood at the boundary. The last rule is for a sender
// whose time stamps carry on from one cast to the next: what the link still
// held of the old cast at the boundary spans at most its jitter buffer (600
// ms at most), so a stream that goes on longer than that past the boundary is
// the new cast's. The pictures a decoder drains carry the time stamp of the
// stream's last unit, so they never start a stream.
class KvPictureStreams {
public:
    static constexpr uint32_t kAdoptAfterMs = 1000;

    // The stamp of the next picture, `currentSession` being the session
    // number now.
    KvPictureStamp Stamp(uint64_t timestampMs, uint32_t currentSession);
    // The next picture starts a new stream whatever its time stamp (a new
    // connection).
    void StartStream() { m_bStarted = false; }

private:
    void Start(uint32_t session);

    bool m_bStarted = false;
    KvPictureStamp m_stamp;
    uint32_t m_unLastMs = 0;
    bool m_bBoundarySeen = false;  // a picture met a newer session than its stream's
    uint32_t m_unBoundaryMs = 0;   // the stream's last time stamp before that
};

// Consumer side: whether a taken picture may be shown.
enum class KvPictureVerdict {
    Show,
    OldSession,  // its stream belongs to an earlier session
    Older,       // older than a picture shown before of its session and stream
};

class KvPictureGate {
public:
    // Judges a picture without remembering it.
    KvPictureVerdict Judge(uint32_t currentSession, const KvPictureStamp& stamp, uint64_t timestampMs) const;
    // Remembers a picture that is shown.
    void Shown(const KvPictureStamp& stamp, uint64_t timestampMs);

private:
    bool m_bShown = false;
    KvPictureStamp m_last;
    uint32_t m_unLastMs = 0;
};

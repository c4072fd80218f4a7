#pragma once
// The byte ring between the TCP mirror's receive thread and its viewer.
//
// The receive thread reads the connection straight into the ring's free
// space (no copy of its own) and commits each received chunk with its
// arrival time; the viewer's read callback copies bytes out. Neither side
// drops anything: a full ring makes the receive thread wait, which stops it
// reading the socket, so TCP's flow control paces the sender; an empty ring
// makes the reader wait for the next chunk. The reader sees the end of the
// input only once the connection has ended and every byte was read.
//
// Abort (window closed, application exit) wakes both sides at once.
//
// Threads: one writer and one reader at a time; Abort from any thread. The
// memory is allocated once, by the constructor.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

class CTcpChunkRing {
public:
    // Results of Read besides a byte count.
    static constexpr long kEnd = 0;       // the connection ended and everything was read
    static constexpr long kAborted = -1;  // Abort was called

    explicit CTcpChunkRing(size_t capacity);
    CTcpChunkRing(const CTcpChunkRing&) = delete;
    CTcpChunkRing& operator=(const CTcpChunkRing&) = delete;

    bool IsAllocated() const { return !m_buffer.empty(); }
    size_t Capacity() const { return m_buffer.size(); }

    // Empties the ring for a new connection (no writer or reader may be
    // inside).
    void Reset();

    // Writer: contiguous free space of at most `most` bytes, waiting while
    // the ring is full. Empty when aborted.
    std::span<uint8_t> WaitForSpace(size_t most);
    // Writer: makes `length` bytes written into the last span readable, as
    // one chunk that arrived at `arrivalMs`.
    void Commit(size_t length, uint32_t arrivalMs);
    // Writer: the connection ended; the reader gets kEnd after the last byte.
    void Finish();

    // Reader: copies up to `size` bytes, waiting while the ring is empty and
    // the connection goes on. A byte count, kEnd or kAborted. `arrivalMs`
    // receives the arrival time of the newest chunk the bytes came from.
    long Read(uint8_t* out, size_t size, uint32_t* arrivalMs);

    void Abort();
    bool IsAborted() const;

    uint64_t Chunks() const;

private:
    struct ChunkEnd {
        uint64_t end;  // total bytes written when the chunk was committed
        uint32_t arrivalMs;
    };
    static constexpr size_t kChunkMarks = 512;

    std::vector<uint8_t> m_buffer;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_written = 0;  // bytes ever committed (guarded by m_lock)
    uint64_t m_read = 0;     // bytes ever read
    uint64_t m_chunks = 0;
    bool m_finished = false;
    bool m_aborted = false;
    // Chunk boundaries with their arrival times, oldest first; when more
    // chunks are in flight than marks, the oldest marks are merged away.
    ChunkEnd m_marks[kChunkMarks] = {};
    size_t m_markHead = 0;
    size_t m_markCount = 0;
    uint32_t m_lastArrivalMs = 0;
};

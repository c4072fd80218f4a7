/*
 * A bounded byte ring between one writer and one reader, both under one mutex and one condition
 * variable. The writer asks WaitForSpace for a writable span, fills it, then calls Commit with the
 * byte count and an arrival time; the reader calls Read. m_written and m_read are running totals:
 * their difference is the fill level, and each taken modulo the capacity is a position. Commit
 * also records where each chunk ends and when it arrived, so Read can report the newest arrival
 * its bytes reached. Finish lets the reader drain what is left and then get kEnd; Abort wakes
 * every waiter at once.
 */
#include "TcpChunkRing.h"

#include <algorithm>
#include <cstring>

CTcpChunkRing::CTcpChunkRing(size_t capacity) : m_buffer(capacity) {}

void CTcpChunkRing::Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_written = m_read = m_chunks = 0;
    m_finished = m_aborted = false;
    m_markHead = m_markCount = 0;
    m_lastArrivalMs = 0;
}

// Offers at most `most` bytes and never past the buffer's end. With capacity 8, written 14 and
// read 10, free is 4 and the write position is 6, so only 2 bytes are offered and the next call
// starts at 0. An empty span means the ring was aborted.
std::span<uint8_t> CTcpChunkRing::WaitForSpace(size_t most) {
    std::unique_lock<std::mutex> guard(m_lock);
    const size_t capacity = m_buffer.size();
    m_changed.wait(guard, [&] { return m_aborted || m_written - m_read < capacity; });
    if (m_aborted || capacity == 0) return {};
    const size_t free = capacity - static_cast<size_t>(m_written - m_read);
    const size_t at = static_cast<size_t>(m_written % capacity);
    const size_t contiguous = std::min(free, capacity - at);
    return std::span<uint8_t>(m_buffer.data() + at, std::min(contiguous, most));
}

void CTcpChunkRing::Commit(size_t length, uint32_t arrivalMs) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_aborted || length == 0) return;
        m_written += length;
        ++m_chunks;
        if (m_markCount == kChunkMarks) {
            // Merge the oldest mark into the next: the bytes of both count
            // as having arrived with the later chunk.
            m_markHead = (m_markHead + 1) % kChunkMarks;
            --m_markCount;
        }
        // Each mark holds the running total at the chunk's end, so Read can tell a fully consumed
        // chunk by comparing it with m_read.
        m_marks[(m_markHead + m_markCount) % kChunkMarks] = ChunkEnd{m_written, arrivalMs};
        ++m_markCount;
    }
    m_changed.notify_all();
}

void CTcpChunkRing::Finish() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_finished = true;
    }
    m_changed.notify_all();
}

// Blocks until there is data, Finish or Abort. An abort wins over leftover data; after Finish, the
// remaining bytes are still returned before kEnd. The copy crosses the wrap in at most two memcpy
// steps.
long CTcpChunkRing::Read(uint8_t* out, size_t size, uint32_t* arrivalMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return m_aborted || m_finished || m_written > m_read; });
    if (m_aborted) return kAborted;
    if (m_written == m_read) return kEnd;  // finished and drained
    const size_t capacity = m_buffer.size();
    size_t copied = 0;
    while (copied < size && m_read < m_written) {
        const size_t at = static_cast<size_t>(m_read % capacity);
        const size_t n = std::min({size - copied, static_cast<size_t>(m_written - m_read), capacity - at});
        std::memcpy(out + copied, m_buffer.data() + at, n);
        copied += n;
        m_read += n;
    }
    // The newest chunk any of these bytes came from.
    while (m_markCount > 0) {
        const ChunkEnd& oldest = m_marks[m_markHead];
        m_lastArrivalMs = oldest.arrivalMs;
        // With marks ending at 100 and 250 and m_read at 180, the first mark is dropped and the
        // second stays, and its time is reported.
        if (oldest.end > m_read) break;  // partly read: it stays
        m_markHead = (m_markHead + 1) % kChunkMarks;
        --m_markCount;
    }
    if (arrivalMs) *arrivalMs = m_lastArrivalMs;
    guard.unlock();
    // Notifies after unlocking so a writer blocked in WaitForSpace can use the room just freed.
    m_changed.notify_all();
    return static_cast<long>(copied);
}

void CTcpChunkRing::Abort() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_aborted = true;
    }
    m_changed.notify_all();
}

bool CTcpChunkRing::IsAborted() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_aborted;
}

uint64_t CTcpChunkRing::Chunks() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_chunks;
}

/*
 * Keeps a fixed-capacity ring of pointers with no lock of its own; CKvMessage2 calls it under its
 * m_lock.
 */
#include "KvRanks.h"

#include <cstdlib>

CKvRanks::CKvRanks(int capacity)
    : m_nCapacity(capacity > 0 ? capacity : 0),
      m_ppItems(static_cast<void**>(std::calloc(static_cast<size_t>(m_nCapacity ? m_nCapacity : 1), sizeof(void*)))) {
    // A failed allocation leaves capacity 0, so every push is refused.
    if (!m_ppItems) m_nCapacity = 0;
}

CKvRanks::~CKvRanks() {
    void* item = nullptr;
    while (Pop(&item)) std::free(item);
    std::free(m_ppItems);
}

int CKvRanks::Push(void* item) {
    if (IsFull()) return 0;
    m_ppItems[m_nWrite] = item;
    m_nWrite = (m_nWrite + 1 == m_nCapacity) ? 0 : m_nWrite + 1;
    ++m_nCount;
    return 1;
}

int CKvRanks::Pop(void** item) {
    if (m_nCount <= 0) return 0;
    *item = m_ppItems[m_nRead];
    // The emptied slot is cleared so the ring holds no stale pointer.
    m_ppItems[m_nRead] = nullptr;
    m_nRead = (m_nRead + 1 == m_nCapacity) ? 0 : m_nRead + 1;
    --m_nCount;
    return 1;
}

#pragma once
// CKvRanks: a fixed-capacity ring of pointers. No lock of its own: users call
// it under their own critical section. Pointers still held at destruction are
// freed with free().
#include <cstdint>

class CKvRanks {
public:
    explicit CKvRanks(int capacity);
    virtual ~CKvRanks();
    CKvRanks(const CKvRanks&) = delete;
    CKvRanks& operator=(const CKvRanks&) = delete;

    int Push(void* item);   // 1, or 0 when full
    int Pop(void** item);   // 1, or 0 when empty
    bool IsFull() const { return m_nCount >= m_nCapacity; }
    int Count() const { return m_nCount; }
    int Capacity() const { return m_nCapacity; }

private:
    int m_nCapacity;
    int m_nWrite = 0;
    int m_nRead = 0;
    int m_nCount = 0;
    void** m_ppItems;
};

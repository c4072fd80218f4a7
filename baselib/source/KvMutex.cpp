#include "KvMutex.h"

CKvMutexX::CKvMutexX() : m_pSection(new std::recursive_mutex) {}

CKvMutexX::~CKvMutexX() {
    // Let a holder on another thread finish before the section goes away.
    m_pSection->lock();
    m_pSection->unlock();
    delete m_pSection;
}

bool CKvMutexX::Lock() {
    if (!m_pSection) return false;
    m_pSection->lock();
    return true;
}

bool CKvMutexX::Unlock() {
    if (!m_pSection) return false;
    m_pSection->unlock();
    return true;
}

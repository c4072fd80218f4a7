#pragma once
// CKvThread: a named worker thread with a cooperative stop and, as last
// resort, a forced one.
//
// The owner creates and closes the thread; the body runs on its own thread.
// Close calls the owner's stop notifier (which must only set the body's stop
// flag and wake it), then waits 8 x 200 ms for the body to return. A body
// that ignores the request cannot be killed safely on POSIX: it is detached
// and logged at FATAL. The state it shares with this object (status, finish
// event) lives in a block that the detached thread keeps alive, so the
// CKvThread can be created again at once.
#include <atomic>
#include <memory>
#include <thread>

#include "KvEvent.h"

typedef int (*KvThreadFunc)(void* param1);
typedef int (*KvThreadFunc2)(void* param1, void* param2);
typedef void (*KvThreadStopFunc)(void* param1);
typedef void (*KvThreadStopFunc2)(void* param1, void* param2);

constexpr int KV_THREAD_RUNNING = 1;
constexpr int KV_THREAD_CLOSED = 2;

class CKvThread {
public:
    CKvThread();
    virtual ~CKvThread();
    CKvThread(const CKvThread&) = delete;
    CKvThread& operator=(const CKvThread&) = delete;

    int Create(KvThreadFunc func, KvThreadStopFunc stop, void* param1);
    int Create(KvThreadFunc2 func, KvThreadStopFunc2 stop, void* param1, void* param2);
    int Close();
    void SetName(const char* name);
    const char* GetName() const { return m_acName; }

    int GetStatus() const;
    bool HasHandle() const { return m_pth != nullptr; }
    // Running, or started and not yet closed.
    bool IsAlive() const { return GetStatus() == KV_THREAD_RUNNING || HasHandle(); }

private:
    // What the running body and this object share. The thread holds its own
    // reference, so a detached body never touches freed memory.
    struct Run {
        std::atomic<int> status{KV_THREAD_CLOSED};
        CKvEvent finish;
        KvThreadFunc func = nullptr;
        KvThreadFunc2 func2 = nullptr;
        void* param1 = nullptr;
        void* param2 = nullptr;
        char name[64] = {};
    };
    static void StartRoutine(std::shared_ptr<Run> run);
    int Start();
    void Clear();

    KvThreadFunc m_pFunc = nullptr;
    KvThreadFunc2 m_pFunc2 = nullptr;
    KvThreadStopFunc m_pStop = nullptr;
    KvThreadStopFunc2 m_pStop2 = nullptr;
    void* m_pParam1 = nullptr;
    void* m_pParam2 = nullptr;
    std::unique_ptr<std::thread> m_pth;  // owner's thread only
    char m_acName[64];
    std::shared_ptr<Run> m_run;  // state of the current (or last) body
};

#include "KvThread.h"

#include <system_error>

#include "KvLog.h"
#include "KvProcess.h"

namespace {
constexpr int kStopWaits = 8;
constexpr uint32_t kStopWaitMs = 200;
}  // namespace

CKvThread::CKvThread() { Kv_CopyName(m_acName, "DefaultName"); }

CKvThread::~CKvThread() {
    // Owners call Close first; a thread still attached here would abort the
    // process in std::thread's destructor, so let it go instead.
    if (m_pth && m_pth->joinable()) m_pth->detach();
}

void CKvThread::SetName(const char* name) { Kv_CopyName(m_acName, name); }

int CKvThread::GetStatus() const {
    return m_run ? m_run->status.load(std::memory_order_acquire) : KV_THREAD_CLOSED;
}

void CKvThread::StartRoutine(std::shared_ptr<Run> run) {
    kv::SetCurrentThreadName(run->name);
    run->status.store(KV_THREAD_RUNNING, std::memory_order_release);
    if (run->func2)
        run->func2(run->param1, run->param2);
    else if (run->func)
        run->func(run->param1);
    run->status.store(KV_THREAD_CLOSED, std::memory_order_release);
    run->finish.Post();
}

int CKvThread::Create(KvThreadFunc func, KvThreadStopFunc stop, void* param1) {
    if (!func || !stop || GetStatus() == KV_THREAD_RUNNING) {
        KVLOG_FATAL("CreateThread:%s failed, status:%d!", m_acName, GetStatus());
        return 0;
    }
    m_pFunc = func;
    m_pStop = stop;
    m_pParam1 = param1;
    return Start();
}

int CKvThread::Create(KvThreadFunc2 func, KvThreadStopFunc2 stop, void* param1, void* param2) {
    if (!func || !stop || GetStatus() == KV_THREAD_RUNNING) {
        KVLOG_ERROR("CreateThread:%s failed, status:%d!", m_acName, GetStatus());
        return 0;
    }
    m_pFunc2 = func;
    m_pStop2 = stop;
    m_pParam1 = param1;
    m_pParam2 = param2;
    return Start();
}

int CKvThread::Start() {
    // A fresh shared block per start: a body detached by an earlier forced
    // close keeps the old one.
    auto run = std::make_shared<Run>();
    run->finish.SetName(m_acName);
    run->finish.Create();
    run->func = m_pFunc;
    run->func2 = m_pFunc2;
    run->param1 = m_pParam1;
    run->param2 = m_pParam2;
    Kv_CopyName(run->name, m_acName);
    // Marked running before the thread exists, so that a Close right after
    // Create waits for the body instead of abandoning a thread about to start.
    run->status.store(KV_THREAD_RUNNING, std::memory_order_release);
    try {
        m_pth = std::make_unique<std::thread>(&CKvThread::StartRoutine, run);
    } catch (const std::system_error&) {
        KVLOG_FATAL("CreateThread:%s failed!", m_acName);
        run->status.store(KV_THREAD_CLOSED);
        m_pFunc = nullptr;
        m_pFunc2 = nullptr;
        m_pParam1 = nullptr;
        m_pParam2 = nullptr;
        m_run = run;
        return 0;
    }
    m_run = std::move(run);
    return 1;
}

int CKvThread::Close() {
    if (GetStatus() == KV_THREAD_CLOSED && !m_pth) return 1;

    if (m_pth) {
        if (m_pFunc && m_pStop)
            m_pStop(m_pParam1);
        else if (m_pFunc2 && m_pStop2)
            m_pStop2(m_pParam1, m_pParam2);
    }

    if (m_pth && GetStatus() == KV_THREAD_CLOSED) {
        m_pth->join();
    } else if (m_pth) {
        for (int i = 0; i < kStopWaits; ++i) {
            if (m_run->finish.WaitTime(kStopWaitMs) || GetStatus() == KV_THREAD_CLOSED) break;
        }
        if (GetStatus() == KV_THREAD_CLOSED) {
            m_pth->join();
        } else {
            // No safe way to kill a thread here: let it run on detached. It
            // holds its own reference to the shared block.
            m_pth->detach();
            KVLOG_FATAL("Thread:%s force close is call,force the running thread out!", m_acName);
        }
    } else if (GetStatus() == KV_THREAD_RUNNING) {
        KVLOG_ERROR("Thread:%s is not closed,but m_pth is NULL!", m_acName);
    }
    Clear();
    return 1;
}

void CKvThread::Clear() {
    m_pFunc = nullptr;
    m_pFunc2 = nullptr;
    m_pStop = nullptr;
    m_pStop2 = nullptr;
    m_pParam1 = nullptr;
    m_pParam2 = nullptr;
    m_pth.reset();
    m_run.reset();
}

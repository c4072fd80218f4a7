// Cost of a logging call: with the logger switched off (the delivered
// configuration) and with the writer running, where the call formats the
// message into a cached record and queues it.
#include <benchmark/benchmark.h>

#include <thread>

#include "KvLog.h"

namespace {

void BM_LogDisabled(benchmark::State& state) {
    ILog4zManager* log = ILog4zManager::getInstance();
    log->stop();
    CKvLog::Startup();
    log->enableLogger(0, false);
    int i = 0;
    for (auto _ : state) {
        KVLOG_ERROR("packet %d lost", i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_LogDisabled);

void BM_LogLevelFiltered(benchmark::State& state) {
    ILog4zManager* log = ILog4zManager::getInstance();
    log->enableLogger(0, true);
    log->setLoggerLevel(0, KV_LOG_LEVEL_ERROR);
    log->setLoggerDisplay(0, false);
    log->setLoggerOutFile(0, false);
    log->start();
    int i = 0;
    for (auto _ : state) {
        KVLOG_DEBUG("packet %d lost", i);
        benchmark::DoNotOptimize(++i);
    }
    log->stop();
}
BENCHMARK(BM_LogLevelFiltered);

void BM_LogQueued(benchmark::State& state) {
    ILog4zManager* log = ILog4zManager::getInstance();
    log->enableLogger(0, true);
    log->setLoggerLevel(0, KV_LOG_LEVEL_DEBUG);
    log->setLoggerDisplay(0, false);
    log->setLoggerOutFile(0, false);
    log->start();
    int64_t n = 0;
    for (auto _ : state) {
        KVLOG_ERROR("packet %d lost, seq:%u", static_cast<int>(n), 1234u);
        // Keep the backlog inside the 200-record cache, as a steady logger
        // runs: a push from cached records is measured, not malloc, sleeps or
        // the wait for the writer.
        if ((++n & 63) == 0 && log->getStatusTotalPushQueue() - log->getStatusTotalPopQueue() > 128) {
            state.PauseTiming();
            while (log->getStatusTotalPushQueue() - log->getStatusTotalPopQueue() > 0) std::this_thread::yield();
            state.ResumeTiming();
        }
    }
    log->stop();
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_LogQueued);

}  // namespace

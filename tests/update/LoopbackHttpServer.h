#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the update tests: answers GETs
// from a table of paths, one connection at a time, and records the paths it
// was asked for. A "generated" file is produced in chunks on the fly, so a
// large download never sits whole in memory on either side.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackHttpServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        uint64_t generatedSize = 0;                       // > 0: body made by `generate`
        std::function<void(uint64_t offset, char* out, size_t len)> generate;
        bool stall = false;                               // accept, then never answer
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    bool Ok() const { return m_fd >= 0; }
    uint16_t Port() const { return m_port; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/recv/"; }
    void Set(const std::string& path, Route route);
    std::vector<std::string> Requests() const;

private:
    void Serve();
    void Answer(int client);

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_lock;
    std::map<std::string, Route> m_routes;  // guarded by m_lock
    std::vector<std::string> m_requests;  // guarded by m_lock
    std::thread m_thread;
};

#pragma once
// Small network clients for talking to the running renderer the way a control
// point does: HTTP and SOAP through libcurl (with a chosen source address),
// an SSDP M-SEARCH client and a GENA listener that receives NOTIFY requests.
// Every wait is bounded.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dmrtest {

struct HttpResult {
    long status = 0;  // 0 when the request did not complete
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// One HTTP request. `sourceIp` non-empty binds the client to that address.
HttpResult Http(const std::string& method, const std::string& url,
                const std::vector<std::string>& headers = {}, const std::string& body = "",
                const std::string& sourceIp = "");

struct SoapResult {
    long httpStatus = 0;
    int errorCode = 0;  // UPnPError errorCode, 0 on success
    std::string errorDescription;
    std::string responseName;  // local name of the response element
    std::map<std::string, std::string> outputs;
    std::string body;
};

// POSTs a SOAP action to `controlUrl`; `argsXml` is the inside of the
// action element.
SoapResult Soap(const std::string& controlUrl, const std::string& serviceType, const std::string& action,
                const std::string& argsXml, const std::string& sourceIp);

// Sends an SSDP M-SEARCH for `searchTarget` and collects the responses that
// arrive within `waitMs`.
std::vector<std::string> SsdpSearch(const std::string& searchTarget, int waitMs);

// Value of an HTTP-style header in a raw message (case-insensitive name).
std::string HeaderValue(const std::string& message, const std::string& name);

// Receives GENA NOTIFY requests on `address` and answers each with 200 OK.
class GenaListener {
public:
    struct Notify {
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };

    explicit GenaListener(const std::string& address = "127.0.0.1");
    ~GenaListener();
    GenaListener(const GenaListener&) = delete;
    GenaListener& operator=(const GenaListener&) = delete;

    bool Ok() const { return m_fd >= 0; }
    std::string CallbackUrl() const;
    // Waits (bounded) for a NOTIFY for which `match` holds and returns it.
    bool WaitFor(const std::function<bool(const Notify&)>& match, Notify* out, int timeoutMs = 15000);
    std::vector<Notify> Received() const;

private:
    void Run();
    void ServeOne(int client);

    std::string m_address;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Notify> m_received;  // guarded by m_lock
};

// A property set (GENA body) as name -> value, in document order.
std::vector<std::pair<std::string, std::string>> ParsePropertySet(const std::string& body, bool* ok);

}  // namespace dmrtest

/*
 * Provides the control-point side of the renderer tests. Http runs one bounded libcurl request and
 * collects the status, lower-cased headers and body through OnBody and OnHeader. Soap wraps an
 * action in an envelope, posts it through Http and reads the reply with libxml2, either as a
 * UPnPError or as the first element inside Body. SsdpSearch sends one multicast M-SEARCH and
 * gathers datagrams until a deadline. GenaListener binds a TCP socket and runs a thread that
 * serves one connection at a time, answers 200 OK and appends each parsed NOTIFY to a
 * mutex-guarded list that WaitFor and Received read; HeaderValue and ParsePropertySet parse what
 * arrives.
 */
#include "NetHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace dmrtest {
namespace {

// Each byte goes through unsigned char first, because passing a negative char to std::tolower is
// undefined.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A string of only spaces, tabs, CR or LF gives an empty result; otherwise both ends are cut, so "
// a b\r\n" becomes "a b".
std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    const size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// libcurl treats a return value different from size * count as an error and aborts the transfer,
// so the full count is returned after appending.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        (*static_cast<std::map<std::string, std::string>*>(user))[Lower(Trim(line.substr(0, colon)))] =
            Trim(line.substr(colon + 1));
    }
    return size * count;
}

// Local name of an element (the name after any namespace prefix).
std::string LocalName(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Only direct text and CDATA children are joined, so text inside nested elements is left out; an
// element with no text gives an empty string.
std::string ChildText(const xmlNode* node) {
    std::string text;
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr) {
            text += reinterpret_cast<const char*>(c->content);
        }
    }
    return text;
}

// Depth-first, pre-order search that returns the first matching element anywhere below `node`, or
// null. Because the match is on the local name, "s:Body" and "Body" are treated alike.
xmlNode* FindByLocalName(xmlNode* node, const std::string& name) {
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (LocalName(c) == name) return c;
        if (xmlNode* found = FindByLocalName(c, name)) return found;
    }
    return nullptr;
}

// Strict parse: a reply that is not well-formed XML gives null.
xmlDoc* Parse(const std::string& text) {
    // Empty input returns null without calling the parser.
    if (text.empty()) return nullptr;
    // XML_PARSE_NONET stops the parser from fetching anything over the network; the other two
    // flags keep libxml2 from printing errors and warnings.
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

}  // namespace

HttpResult Http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::string& body, const std::string& sourceIp) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    // If libcurl cannot create a handle, the default result is returned, with status 0.
    if (curl == nullptr) return result;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // CURLOPT_CUSTOMREQUEST puts `method` verbatim on the request line, whatever libcurl would
    // otherwise choose.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // NOSIGNAL keeps libcurl's timeouts from relying on signals, which matters because requests
    // run on several test threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The 20 s total and 5 s connect limits bound every call, even against a renderer that never
    // answers.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    // With an empty body no request body is set. CURLOPT_POSTFIELDS does not copy the data, so
    // `body` must stay alive until curl_easy_perform returns, which it does here.
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // CURLOPT_INTERFACE also accepts an IP address, so the connection leaves from that address and
    // the renderer sees it as the caller.
    if (!sourceIp.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, sourceIp.c_str());
    // The status is read only after a completed transfer; on failure it stays 0, while headers and
    // body may still hold partial data.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

// `action`, `serviceType` and `argsXml` are inserted without escaping, so callers must pass text
// that is already valid XML.
SoapResult Soap(const std::string& controlUrl, const std::string& serviceType, const std::string& action,
                const std::string& argsXml, const std::string& sourceIp) {
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + serviceType + "\">" + argsXml + "</u:" + action + "></s:Body></s:Envelope>";
    // The SOAPACTION header carries "serviceType#action" in double quotes.
    const HttpResult http = Http("POST", controlUrl,
                                 {"Content-Type: text/xml; charset=\"utf-8\"",
                                  "SOAPACTION: \"" + serviceType + "#" + action + "\""},
                                 envelope, sourceIp);
    SoapResult result;
    result.httpStatus = http.status;
    result.body = http.body;
    xmlDoc* doc = Parse(http.body);
    // When the reply is not well-formed XML, only httpStatus and body are filled and errorCode
    // stays 0.
    if (doc == nullptr) return result;
    // xmlDoc begins with the same fields as xmlNode, children included, so the document can be
    // searched as a node that contains the root element.
    auto* root = reinterpret_cast<xmlNode*>(doc);
    if (xmlNode* error = FindByLocalName(root, "UPnPError")) {
        xmlNode* code = FindByLocalName(error, "errorCode");
        xmlNode* text = FindByLocalName(error, "errorDescription");
        // A missing errorCode element gives -1; a non-numeric one gives 0 through atoi.
        result.errorCode = code != nullptr ? std::atoi(ChildText(code).c_str()) : -1;
        result.errorDescription = text != nullptr ? ChildText(text) : "";
    } else if (xmlNode* bodyNode = FindByLocalName(root, "Body")) {
        for (xmlNode* c = bodyNode->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            result.responseName = LocalName(c);
            for (xmlNode* arg = c->children; arg != nullptr; arg = arg->next) {
                if (arg->type == XML_ELEMENT_NODE) result.outputs[LocalName(arg)] = ChildText(arg);
            }
            break;
        }
    }
    xmlFreeDoc(doc);
    return result;
}

std::vector<std::string> SsdpSearch(const std::string& searchTarget, int waitMs) {
    std::vector<std::string> responses;
    // The socket is never bound, so the kernel picks an ephemeral port on sendto, and unicast
    // replies arrive on that port.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return responses;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const std::string request =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
        searchTarget + "\r\nUSER-AGENT: Linux/1 UPnP/1.1 renderer-test/1\r\n\r\n";
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // At most 1000 datagrams are read. The loop also stops at the deadline or on the first poll
    // timeout or error.
    for (int i = 0; i < 1000; ++i) {
        // The remaining time is recomputed on each pass, so the whole wait stays within waitMs:
        // with waitMs 1500 and a reply after 400 ms, the next poll waits about 1100 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        // recv on a datagram socket truncates any datagram longer than the buffer to 4096 bytes.
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) responses.emplace_back(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return responses;
}

// Lines are split on CRLF and the first matching name wins. A status or request line has no colon
// before its value and is skipped. For "ST: upnp:rootdevice" with name "st", the result is
// "upnp:rootdevice". A missing header and an empty value both give "".
std::string HeaderValue(const std::string& message, const std::string& name) {
    const std::string wanted = Lower(name);
    size_t pos = 0;
    while (pos < message.size()) {
        const size_t end = message.find("\r\n", pos);
        const std::string line = message.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(Trim(line.substr(0, colon))) == wanted) {
            return Trim(line.substr(colon + 1));
        }
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    return "";
}

GenaListener::GenaListener(const std::string& address) : m_address(address) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 is left in `addr`, so the kernel picks a free port; getsockname then reads it back
    // into m_port.
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof(addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // On any failure m_fd is -1 and no thread is started, so Ok() reports false and
        // CallbackUrl carries port 0.
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
    // The thread starts last, after m_fd and m_port are final, so Run never sees a half-built
    // listener.
    m_thread = std::thread([this] { Run(); });
}

GenaListener::~GenaListener() {
    // Run checks m_stop at least every 100 ms. Joining before close means the thread never polls a
    // closed descriptor.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
}

std::string GenaListener::CallbackUrl() const {
    return "http://" + m_address + ":" + std::to_string(m_port) + "/notify";
}

void GenaListener::Run() {
    // Connections are served one after another. A slow client can hold the loop for up to the 5 s
    // read deadline in ServeOne.
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int client = accept(m_fd, nullptr, nullptr);
        if (client < 0) continue;
        ServeOne(client);
        close(client);
    }
}

// Reads until the headers plus Content-Length bytes have arrived, the peer closes, 1 MiB is
// buffered or 5 s pass; it then records the request and replies.
void GenaListener::ServeOne(int client) {
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (data.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline) {
        // With the blank line at offset 120 and Content-Length 300, reading stops once 120 + 4 +
        // 300 = 424 bytes are held.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) break;
        pollfd p{client, POLLIN, 0};
        // The 200 ms poll lets the deadline and size checks run again even when the client sends
        // nothing.
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[8192];
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                // A missing or non-numeric Content-Length gives 0, so reading ends as soon as the
                // headers are complete.
                contentLength = static_cast<size_t>(std::atol(HeaderValue(data.substr(0, headerEnd), "content-length").c_str()));
            }
        }
    }
    // Without a complete header block, nothing is recorded and no reply is sent.
    if (headerEnd == std::string::npos) return;
    Notify notify;
    const std::string head = data.substr(0, headerEnd);
    // Parsing starts at the first CRLF so the request line is skipped. Each pass takes the text
    // between this CRLF and the next one.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) notify.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        pos = next;
    }
    // Header names are cut at their first colon, so none can contain ':', and this key can never
    // collide with a real header.
    notify.headers[":request-line"] = head.substr(0, head.find("\r\n"));
    // Any bytes read past Content-Length stay in the body.
    notify.body = data.substr(headerEnd + 4);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a peer that has already closed fail with an error instead of
    // raising SIGPIPE.
    send(client, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_received.push_back(std::move(notify));
    }
    // Waiters in WaitFor wake and rescan the whole list.
    m_changed.notify_all();
}

// The predicate runs before the first wait, so a notification that arrived earlier still matches.
// The earliest matching entry wins. Entries are never removed, so the same one can satisfy later
// calls too. Returns false on timeout.
bool GenaListener::WaitFor(const std::function<bool(const Notify&)>& match, Notify* out, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    const Notify* found = nullptr;
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Notify& n : m_received) {
            if (match(n)) {
                found = &n;
                return true;
            }
        }
        return false;
    });
    // `found` points into m_received, so it is copied while the lock is still held; after
    // unlocking, ServeOne may grow the vector and move its elements.
    if (found != nullptr && out != nullptr) *out = *found;
    return found != nullptr;
}

std::vector<GenaListener::Notify> GenaListener::Received() const {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a snapshot copy, so callers can read it without holding the lock.
    return m_received;
}

// `ok` becomes true only for well-formed XML whose root local name is "propertyset", and then the
// list may still be empty. Each element child of each property contributes one pair, in document
// order, with duplicates kept.
std::vector<std::pair<std::string, std::string>> ParsePropertySet(const std::string& body, bool* ok) {
    std::vector<std::pair<std::string, std::string>> out;
    *ok = false;
    xmlDoc* doc = Parse(body);
    if (doc == nullptr) return out;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root != nullptr && LocalName(root) == "propertyset") {
        *ok = true;
        for (xmlNode* prop = root->children; prop != nullptr; prop = prop->next) {
            if (prop->type != XML_ELEMENT_NODE) continue;
            for (xmlNode* var = prop->children; var != nullptr; var = var->next) {
                if (var->type == XML_ELEMENT_NODE) out.emplace_back(LocalName(var), ChildText(var));
            }
        }
    }
    xmlFreeDoc(doc);
    return out;
}

}  // namespace dmrtest

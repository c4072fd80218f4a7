/*
 * Implements the UPnP side of casting: finding a MediaRenderer by SSDP multicast, reading its
 * device description over HTTP, calling SOAP actions on its services and accepting the receiver's
 * event posts. Every HTTP request goes through HttpExchange. It opens a new non-blocking IPv4
 * connection, sends with Connection: close and reads until the peer closes, all under one
 * deadline. XML is handled by string searching, not a parser: FirstElementText finds an element by
 * local name, and XmlEscape and XmlUnescape cover the five predefined entities. CallAction needs a
 * Renderer filled by ReadRenderer, whose description URL can come from DiscoverRenderer.
 * NotificationListener must be opened before Wait returns anything.
 */
#include "PhoneControl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace phone {
namespace {

// The 1 MiB upper bound on an HTTP answer, also applied to each chunk size.
constexpr size_t kMaxAnswer = 1 << 20;
// The standard SSDP multicast group and port.
constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

using Steady = std::chrono::steady_clock;

// The remaining time is clamped at 0 because poll treats a negative timeout as waiting forever.
int MsLeft(Steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// An interrupted poll is retried; a timeout or any other error gives false. Any event counts,
// errors and hang-up included, and the following send or recv reports them.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Only dotted IPv4 text is accepted; host names are not resolved.
bool ToSockaddr(const std::string& ip, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

std::string FormatIp(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// Connects with a time-out; the socket is left blocking-free (non-blocking).
int ConnectTo(const std::string& ip, uint16_t port, int timeoutMs, std::string* error) {
    sockaddr_in to{};
    if (!ToSockaddr(ip, port, &to)) {
        *error = "not an IPv4 address: " + ip;
        return -1;
    }
    // The socket is non-blocking so that poll can bound the connect.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A non-blocking connect normally fails with EINPROGRESS; completion is then awaited with
    // poll.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, timeoutMs)) {
            *error = "cannot connect to " + ip + ":" + std::to_string(port) +
                     (errno == EINPROGRESS ? std::string(": timed out") : ": " + std::string(std::strerror(errno)));
            close(fd);
            return -1;
        }
        int soError = 0;
        socklen_t len = sizeof(soError);
        // poll reports the socket writable both when the connect succeeds and when it fails, so
        // SO_ERROR tells the two apart.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            *error = "cannot connect to " + ip + ":" + std::to_string(port) + ": " + std::strerror(soError);
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Sends in pieces as the socket accepts them, with one deadline bounding the whole request.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool SendAll(int fd, std::string_view bytes, Steady::time_point deadline) {
    while (!bytes.empty()) {
        if (!WaitFor(fd, POLLOUT, MsLeft(deadline))) return false;
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads until the peer closes, the limit or the deadline.
bool ReadAll(int fd, std::string* out, size_t limit, Steady::time_point deadline) {
    char buf[4096];
    for (;;) {
        if (!WaitFor(fd, POLLIN, MsLeft(deadline))) return false;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero bytes means the peer closed, which is the normal end because requests ask for
        // Connection: close.
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
        // Going over the limit counts as a failure, although the bytes read stay in out.
        if (out->size() > limit) return false;
    }
}

// Compares case-insensitively; the casts to unsigned char keep tolower defined for bytes above
// 127.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// The value of header `name` in an HTTP head, trimmed; empty when absent.
std::string HeaderValue(std::string_view head, std::string_view name) {
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        // The name must be followed directly by ':', so "ST" matches neither "STATUS: x" nor "ST :
        // x". The first matching line wins.
        if (StartsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return std::string(value);
        }
        // Skips the CRLF; on the last line without one, pos passes the end and the loop stops.
        pos = end + 2;
    }
    return {};
}

// Decodes a chunked body; false when it is malformed.
bool Dechunk(std::string_view body, std::string* out) {
    out->clear();
    size_t pos = 0;
    while (pos < body.size()) {
        const size_t eol = body.find("\r\n", pos);
        if (eol == std::string_view::npos) return false;
        size_t size = 0;
        size_t i = pos;
        // The size is read from the leading hex digits, so "1a" gives 26; any other text before
        // the CRLF is ignored.
        for (; i < eol && std::isxdigit(static_cast<unsigned char>(body[i])); ++i) {
            size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(body[i]))
                                                       ? body[i] - '0'
                                                       : std::tolower(static_cast<unsigned char>(body[i])) - 'a' + 10);
            // The size is checked after each digit, so it is refused long before it could
            // overflow.
            if (size > kMaxAnswer) return false;
        }
        if (i == pos) return false;
        // A zero-size chunk ends the body, and anything after it is ignored.
        if (size == 0) return true;
        if (eol + 2 + size > body.size()) return false;
        out->append(body.substr(eol + 2, size));
        // Moves past the chunk data and the two bytes of CRLF that follow it.
        pos = eol + 2 + size + 2;
    }
    // Running out of data before a zero-size chunk makes the body malformed.
    return false;
}

}  // namespace

// Accepts only http with a literal IPv4 host. The port defaults to 80 and must be 1 to 65535; a
// URL without a path gets "/".
bool ParseHttpUrl(std::string_view url, HttpUrl* out) {
    constexpr std::string_view kScheme = "http://";
    if (!StartsWithNoCase(url, kScheme)) return false;
    url.remove_prefix(kScheme.size());
    const size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    out->path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const size_t colon = authority.find(':');
    out->host = std::string(authority.substr(0, colon));
    out->port = 80;
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        // Limiting the port to 5 digits keeps the accumulated value small before the range check.
        if (digits.empty() || digits.size() > 5) return false;
        unsigned long port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + static_cast<unsigned long>(c - '0');
        }
        if (port == 0 || port > 65535) return false;
        out->port = static_cast<uint16_t>(port);
    }
    in_addr a{};
    return inet_pton(AF_INET, out->host.c_str(), &a) == 1;
}

bool ResolveUrl(const HttpUrl& base, std::string_view ref, HttpUrl* out) {
    // An absolute http reference is parsed on its own, and other schemes are refused.
    if (StartsWithNoCase(ref, "http://")) return ParseHttpUrl(ref, out);
    if (ref.find("://") != std::string_view::npos) return false;
    *out = base;
    if (!ref.empty() && ref.front() == '/') {
        out->path = std::string(ref);
    } else {
        // A relative reference replaces the last path segment: base "/desc/dev.xml" with "ctl"
        // gives "/desc/ctl".
        const size_t dir = base.path.rfind('/');
        out->path = base.path.substr(0, dir == std::string::npos ? 0 : dir + 1) + std::string(ref);
        // A leading slash is added when the base path gave none.
        if (out->path.empty() || out->path.front() != '/') out->path.insert(out->path.begin(), '/');
    }
    return true;
}

// All five predefined entities are escaped, so the result fits both element text and quoted
// attributes.
std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Only the five named entities are decoded; any other '&' sequence is copied as it is. The output
// is not scanned again, so "&amp;lt;" gives "&lt;".
std::string XmlUnescape(std::string_view text) {
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool matched = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    i += entity.size();
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) out.push_back(text[i++]);
    }
    return out;
}

// Matches on the local name, so "u:controlURL" and "controlURL" both match "controlURL", and
// closing tags are passed over. The text is returned raw, and the end tag must carry the same
// prefix as the start tag.
bool FirstElementText(std::string_view xml, std::string_view name, std::string* text) {
    size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string_view::npos) {
        size_t nameStart = pos + 1;
        const size_t close = xml.find('>', nameStart);
        // A '<' with no '>' after it ends the search without a match.
        if (close == std::string_view::npos) return false;
        std::string_view tag = xml.substr(nameStart, close - nameStart);
        const size_t space = tag.find_first_of(" \t\r\n/");
        const std::string_view tagName = tag.substr(0, space);
        const size_t colon = tagName.find(':');
        const std::string_view local = colon == std::string_view::npos ? tagName : tagName.substr(colon + 1);
        if (local == name && !tag.empty() && tag.front() != '/') {
            // A self-closing element gives empty text and true.
            if (!tag.empty() && tag.back() == '/') {  // <name/>
                text->clear();
                return true;
            }
            const std::string end = "</" + std::string(tagName) + ">";
            const size_t stop = xml.find(end, close + 1);
            if (stop == std::string_view::npos) return false;
            *text = std::string(xml.substr(close + 1, stop - close - 1));
            return true;
        }
        pos = close + 1;
    }
    return false;
}

bool HttpExchange(const HttpUrl& url, std::string_view method, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body, int timeoutMs, HttpResult* result, std::string* error) {
    // The connect uses its own timeoutMs, but the time it takes is spent from this deadline, which
    // also bounds sending and reading.
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    Fd sock(ConnectTo(url.host, url.port, timeoutMs, error));
    if (sock.fd < 0) return false;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // Records the local address of this connection, the interface that reaches the receiver.
    if (getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) result->localIp = FormatIp(local.sin_addr);

    // The HOST header always names the port, even when it is 80.
    std::string request = std::string(method) + " " + url.path + " HTTP/1.1\r\nHOST: " + url.host + ":" +
                          std::to_string(url.port) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // A POST always declares its length, 0 for an empty body.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request.append(body);
    if (!SendAll(sock.fd, request, deadline)) {
        *error = "cannot send the request to " + url.host;
        return false;
    }
    std::string answer;
    // The answer ends at the peer's close, so its Content-Length is never read.
    if (!ReadAll(sock.fd, &answer, kMaxAnswer, deadline)) {
        *error = "no whole answer from " + url.host + ":" + std::to_string(url.port) + url.path;
        return false;
    }
    const size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos || answer.compare(0, 5, "HTTP/") != 0) {
        *error = "not an HTTP answer from " + url.host;
        return false;
    }
    const size_t space = answer.find(' ');
    // The status is the number after the first space, provided that space lies in the head:
    // "HTTP/1.1 200 OK" gives 200.
    result->status = space < headEnd ? std::atoi(answer.c_str() + space + 1) : 0;
    const std::string_view head(answer.data(), headEnd);
    std::string_view content(answer);
    content.remove_prefix(headEnd + 4);
    // Only chunked transfer encoding is decoded; any other body is taken as it is.
    if (StartsWithNoCase(HeaderValue(head, "Transfer-Encoding"), "chunked")) {
        if (!Dechunk(content, &result->body)) {
            *error = "malformed chunked answer from " + url.host;
            return false;
        }
    } else {
        result->body.assign(content);
    }
    return true;
}

bool DiscoverRenderer(int timeoutMs, std::string* location, std::string* error) {
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in group{};
    ToSockaddr(kSsdpGroup, kSsdpPort, &group);
    // MX: 1 asks responders to answer within one second.
    const std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") + kSsdpGroup + ":1900\r\n" +
                               "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + kRendererType + "\r\n\r\n";
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    Steady::time_point nextSearch = Steady::now();
    int searches = 0;
    char buf[2048];
    while (MsLeft(deadline) > 0) {
        // Three searches, a second apart: one datagram may be lost.
        if (searches < 3 && Steady::now() >= nextSearch) {
            // Only a failure of the first send is fatal, because later sends are repeats.
            if (sendto(sock.fd, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                       sizeof(group)) < 0 && searches == 0) {
                *error = std::string("cannot send the search: ") + std::strerror(errno);
                return false;
            }
            ++searches;
            nextSearch = Steady::now() + std::chrono::seconds(1);
        }
        // Waits until the next search is due, at least 1 ms and never past the deadline. After the
        // third search the wait is the whole remaining time.
        const int wait = std::min(MsLeft(deadline), std::max(1, MsLeft(nextSearch)));
        if (!WaitFor(sock.fd, POLLIN, searches < 3 ? wait : MsLeft(deadline))) continue;
        // One byte of buf is left unused; a longer datagram is cut short by recv.
        const ssize_t n = recv(sock.fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0) continue;
        const std::string_view answer(buf, static_cast<size_t>(n));
        if (answer.compare(0, 5, "HTTP/") != 0) continue;
        const std::string st = HeaderValue(answer, "ST");
        // The first answer whose ST names a MediaRenderer and whose LOCATION parses as an IPv4
        // http URL wins, and every other answer is passed over.
        if (st.find("MediaRenderer") == std::string::npos) continue;
        const std::string where = HeaderValue(answer, "LOCATION");
        HttpUrl url;
        if (!ParseHttpUrl(where, &url)) continue;
        *location = where;
        return true;
    }
    *error = "no MediaRenderer answered the search within " + std::to_string(timeoutMs / 1000) + " s";
    return false;
}

// "urn:schemas-upnp-org:service:AVTransport:1" gives "AVTransport"; a type without ":service:"
// gives an empty name.
std::string ServiceShortName(std::string_view serviceType) {
    constexpr std::string_view kMarker = ":service:";
    const size_t at = serviceType.find(kMarker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = serviceType.substr(at + kMarker.size());
    return std::string(rest.substr(0, rest.find(':')));
}

bool ReadRenderer(std::string_view descriptionUrl, int timeoutMs, Renderer* renderer, std::string* error) {
    if (!ParseHttpUrl(descriptionUrl, &renderer->description)) {
        *error = "the description URL must be http://A.B.C.D:PORT/path: " + std::string(descriptionUrl);
        return false;
    }
    HttpResult got;
    if (!HttpExchange(renderer->description, "GET", {}, {}, timeoutMs, &got, error)) return false;
    if (got.status != 200) {
        *error = "the description answered HTTP " + std::to_string(got.status);
        return false;
    }
    renderer->localIp = got.localIp;
    // Control URLs are resolved against URLBase when the description gives one that parses, and
    // otherwise against the description's own URL.
    HttpUrl base = renderer->description;
    std::string urlBase;
    if (FirstElementText(got.body, "URLBase", &urlBase) && !urlBase.empty()) {
        HttpUrl parsed;
        if (ParseHttpUrl(XmlUnescape(urlBase), &parsed)) base = parsed;
    }
    std::string_view rest(got.body);
    // At most 32 service blocks are read.
    for (int i = 0; i < 32; ++i) {
        const size_t open = rest.find("<service>");
        if (open == std::string_view::npos) break;
        const size_t close = rest.find("</service>", open);
        if (close == std::string_view::npos) break;
        const std::string_view block = rest.substr(open, close - open);
        std::string type, control;
        HttpUrl url;
        // A service whose type or control URL is missing or cannot be resolved is passed over. A
        // later service with the same short name replaces an earlier one.
        if (FirstElementText(block, "serviceType", &type) && FirstElementText(block, "controlURL", &control) &&
            ResolveUrl(base, XmlUnescape(control), &url)) {
            const std::string name = ServiceShortName(type);
            if (!name.empty()) renderer->services[name] = Renderer::Service{type, url};
        }
        // close is counted from the start of rest, so this moves just past the 10-character
        // "</service>".
        rest.remove_prefix(close + 10);
    }
    // Without all three of these services the receiver is refused.
    for (const char* needed : {"AVTransport", "ConnectionManager", "GeneralControl"}) {
        if (renderer->services.count(needed) == 0) {
            *error = std::string("the receiver's description has no ") + needed + " service";
            return false;
        }
    }
    return true;
}

bool CallAction(const Renderer& renderer, const std::string& service, const std::string& action,
                const std::vector<std::pair<std::string, std::string>>& arguments, int timeoutMs,
                std::map<std::string, std::string>* outputs, std::string* error) {
    const auto found = renderer.services.find(service);
    if (found == renderer.services.end()) {
        *error = "no " + service + " service";
        return false;
    }
    const Renderer::Service& s = found->second;
    // Argument values are escaped, but names and the action are written as given, inside the
    // service's namespace.
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + s.type + "\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + XmlEscape(value) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
    HttpResult got;
    // SOAPACTION carries the quoted "serviceType#action" pair.
    if (!HttpExchange(s.control, "POST",
                      {{"CONTENT-TYPE", "text/xml; charset=\"utf-8\""},
                       {"SOAPACTION", "\"" + s.type + "#" + action + "\""}},
                      body, timeoutMs, &got, error))
        return false;
    // A non-200 answer carries a UPnP fault; its code and description go into the error when they
    // are present.
    if (got.status != 200) {
        std::string code, text;
        FirstElementText(got.body, "errorCode", &code);
        FirstElementText(got.body, "errorDescription", &text);
        *error = action + " failed: HTTP " + std::to_string(got.status) +
                 (code.empty() ? std::string() : ", UPnP error " + code + " " + XmlUnescape(text));
        return false;
    }
    std::string response;
    // The response element is matched on its local name, so any namespace prefix is accepted.
    if (!FirstElementText(got.body, action + "Response", &response)) {
        *error = action + " answered without its response element";
        return false;
    }
    if (outputs) {
        // The output arguments are the response element's children.
        std::string_view rest(response);
        // Only flat children are read, at most 64. A closing tag or a tag that cannot be matched
        // ends the loop. Values are unescaped, and a repeated name keeps its last value.
        for (int i = 0; i < 64; ++i) {
            const size_t open = rest.find('<');
            if (open == std::string_view::npos) break;
            const size_t close = rest.find('>', open);
            if (close == std::string_view::npos) break;
            std::string name(rest.substr(open + 1, close - open - 1));
            if (name.empty() || name.front() == '/') break;
            // A child written as "<Name/>" is stored with an empty value.
            if (name.back() == '/') {
                name.pop_back();
                (*outputs)[name] = "";
                rest.remove_prefix(close + 1);
                continue;
            }
            const std::string end = "</" + name + ">";
            const size_t stop = rest.find(end, close + 1);
            if (stop == std::string_view::npos) break;
            (*outputs)[name] = XmlUnescape(rest.substr(close + 1, stop - close - 1));
            rest.remove_prefix(stop + end.size());
        }
    }
    return true;
}

// Fixed DIDL-Lite metadata for one item titled castsend of class object.item.mirror.
std::string MirrorMetadata() {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
           "<item id=\"mirror\" parentID=\"0\" restricted=\"1\"><dc:title>castsend</dc:title>"
           "<upnp:class>object.item.mirror</upnp:class></item></DIDL-Lite>";
}

NotificationListener::~NotificationListener() {
    if (m_sock >= 0) close(m_sock);
}

bool NotificationListener::Open(const std::string& ip, std::string* error) {
    // Port 0 lets the system choose a free port, which is read back into m_port after listen.
    sockaddr_in at{};
    if (!ToSockaddr(ip, 0, &at)) {
        *error = "not an IPv4 address: " + ip;
        return false;
    }
    m_sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connections are accepted only on the given local address, with up to 8 waiting.
    if (m_sock < 0 || bind(m_sock, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 || listen(m_sock, 8) != 0) {
        *error = "cannot listen for notifications on " + ip + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof(at);
    getsockname(m_sock, reinterpret_cast<sockaddr*>(&at), &len);
    m_port = ntohs(at.sin_port);
    return true;
}

// Accepts at most one connection per call and returns the path after '/' of a POST request line,
// cut at a space, CR, LF or '?'. "POST /stop HTTP/1.1" gives "stop". The result is empty on a
// timeout, a failed accept or any other request.
std::string NotificationListener::Wait(int timeoutMs) {
    if (m_sock < 0) return {};
    if (!WaitFor(m_sock, POLLIN, timeoutMs)) return {};
    Fd conn(accept4(m_sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn.fd < 0) return {};
    // "POST /eventName HTTP/1.1\r\n\r\n", then the receiver closes.
    std::string message;
    // Reads until the receiver closes, up to 4096 bytes or one second; whatever arrived is used
    // even when the read fails.
    ReadAll(conn.fd, &message, 4096, Steady::now() + std::chrono::seconds(1));
    // The first " /" marks the start of the path.
    const size_t slash = message.find(" /");
    if (message.compare(0, 5, "POST ") != 0 || slash == std::string::npos) return {};
    const size_t end = message.find_first_of(" \r\n?", slash + 2);
    return message.substr(slash + 2, end == std::string::npos ? std::string::npos : end - slash - 2);
}

}  // namespace phone

#pragma once
// castsend's phone side: what a phone does before and around streaming.
// It finds the receiver (SSDP M-SEARCH, or a description URL it was given),
// reads the description for the control URLs, pairs with the access token,
// asks for the media port, pushes the mirror item and listens on a TCP port
// of its own for the receiver's notifications ("eventMirrorStart",
// "eventStopByUser").
//
// Everything here speaks IPv4 literals only: no name is ever looked up.
// Every wait is bounded by a time-out given by the caller.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace phone {

struct HttpUrl {
    std::string host;  // dotted IPv4
    uint16_t port = 80;
    std::string path;  // starts with '/'
};

// Parses "http://A.B.C.D[:PORT][/path]". false for anything else (names,
// https, IPv6).
bool ParseHttpUrl(std::string_view url, HttpUrl* out);

// Resolves a URL found in the description against the description's own URL:
// absolute http URLs as they are, "/path" on the same server, anything else
// relative to the description's folder.
bool ResolveUrl(const HttpUrl& base, std::string_view ref, HttpUrl* out);

// Text with &, <, >, " and ' as XML entities.
std::string XmlEscape(std::string_view text);
// The reverse, for the five entities above.
std::string XmlUnescape(std::string_view text);

// The text of the first <name>...</name> (any namespace prefix) in `xml`, or
// false when there is none.
bool FirstElementText(std::string_view xml, std::string_view name, std::string* text);

// One HTTP/1.1 exchange on a fresh connection (Connection: close). The answer
// is read until the server closes, at most 1 MiB. `localIp` receives the
// address this machine used toward the server (the one the receiver sees).
struct HttpResult {
    int status = 0;
    std::string body;
    std::string localIp;
};
bool HttpExchange(const HttpUrl& url, std::string_view method, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body, int timeoutMs, HttpResult* result, std::string* error);

// Sends M-SEARCH for a MediaRenderer and waits up to `timeoutMs` for the
// first answer that carries an http LOCATION with an IPv4 literal.
bool DiscoverRenderer(int timeoutMs, std::string* location, std::string* error);

// The receiver's services, from its description document.
struct Renderer {
    struct Service {
        std::string type;  // "urn:schemas-upnp-org:service:AVTransport:1"
        HttpUrl control;
    };
    HttpUrl description;
    std::map<std::string, Service> services;  // by short name: "AVTransport", "ConnectionManager", ...
    std::string localIp;                      // our address toward the receiver
};

// Short name of a service type: "urn:schemas-upnp-org:service:AVTransport:1" -> "AVTransport".
std::string ServiceShortName(std::string_view serviceType);

bool ReadRenderer(std::string_view descriptionUrl, int timeoutMs, Renderer* renderer, std::string* error);

// A SOAP action on a service of the renderer. On success the output arguments
// are in `outputs` (unescaped); a fault gives false with the UPnP error code
// and description in `error`.
bool CallAction(const Renderer& renderer, const std::string& service, const std::string& action,
                const std::vector<std::pair<std::string, std::string>>& arguments, int timeoutMs,
                std::map<std::string, std::string>* outputs, std::string* error);

// The DIDL-Lite metadata of a mirror push.
std::string MirrorMetadata();

// The TCP port on which the receiver tells the phone about its mirror.
class NotificationListener {
public:
    NotificationListener() = default;
    ~NotificationListener();
    NotificationListener(const NotificationListener&) = delete;
    NotificationListener& operator=(const NotificationListener&) = delete;

    // Listens on `ip`, on a port the system picks. false with a reason.
    bool Open(const std::string& ip, std::string* error);
    uint16_t Port() const { return m_port; }

    // Waits up to `timeoutMs` for one notification and returns its event
    // name ("eventMirrorStart", "eventStopByUser", or whatever path came);
    // empty when none came in time. A connection that sends nothing within
    // a second is dropped.
    std::string Wait(int timeoutMs);

private:
    int m_sock = -1;
    uint16_t m_port = 0;
};

}  // namespace phone

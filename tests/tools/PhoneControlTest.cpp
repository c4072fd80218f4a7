// castsend's phone side: the URL and XML handling it applies to what a
// receiver answers, and one whole control exchange with a loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PhoneControl.h"

namespace {

// Each row gives a URL, whether ParseHttpUrl accepts it, and the host, port and path it must
// yield. Only accepted rows have their fields checked. The rows show the scheme matched without
// regard to case, a missing port becoming 80, and a missing path becoming "/". They also show
// refusal of host names, https, ports 0 and 65536, text after the port, and bracketed IPv6
// literals.
TEST(PhoneUrl, OnlyHttpWithIpv4Literals) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://10.0.0.5:49152/description.xml", true, "10.0.0.5", 49152, "/description.xml"},
        {"HTTP://10.0.0.5/", true, "10.0.0.5", 80, "/"},
        {"http://10.0.0.5", true, "10.0.0.5", 80, "/"},
        {"http://receiver.local:49152/d.xml", false, "", 0, ""},  // names are never looked up
        {"https://10.0.0.5/d.xml", false, "", 0, ""},
        {"http://10.0.0.5:0/d.xml", false, "", 0, ""},
        {"http://10.0.0.5:65536/d.xml", false, "", 0, ""},
        {"http://10.0.0.5:80x/d.xml", false, "", 0, ""},
        {"http://[::1]:80/d.xml", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        phone::HttpUrl u;
        EXPECT_EQ(phone::ParseHttpUrl(c.url, &u), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
}

TEST(PhoneUrl, ControlUrlsResolveAgainstTheDescription) {
    phone::HttpUrl base;
    ASSERT_TRUE(phone::ParseHttpUrl("http://10.0.0.5:49152/dev/description.xml", &base));
    const struct {
        const char* ref;
        const char* path;
    } cases[] = {
        {"_urn:schemas-upnp-org:service:AVTransport_control", "/dev/_urn:schemas-upnp-org:service:AVTransport_control"},
        {"/upnp/control/avt", "/upnp/control/avt"},
        {"http://10.0.0.5:49152/x", "/x"},
    };
    for (const auto& c : cases) {
        phone::HttpUrl out;
        ASSERT_TRUE(phone::ResolveUrl(base, c.ref, &out)) << c.ref;
        EXPECT_EQ(out.host, "10.0.0.5");
        EXPECT_EQ(out.path, c.path);
    }
    phone::HttpUrl out;
    EXPECT_FALSE(phone::ResolveUrl(base, "ftp://10.0.0.5/x", &out));
}

TEST(PhoneXml, ElementsEntitiesAndServiceNames) {
    std::string text;
    // The element is found despite its namespace prefix. A self-closing element yields empty text,
    // a longer name that only begins with the wanted one does not match, and a missing closing tag
    // fails.
    EXPECT_TRUE(phone::FirstElementText("<a><u:Parameter>MirrorPort=49153</u:Parameter></a>", "Parameter", &text));
    EXPECT_EQ(text, "MirrorPort=49153");
    EXPECT_TRUE(phone::FirstElementText("<Parameter/>", "Parameter", &text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(phone::FirstElementText("<ParameterX>1</ParameterX>", "Parameter", &text));
    EXPECT_FALSE(phone::FirstElementText("<Parameter>unterminated", "Parameter", &text));
    const std::string odd = "a&b<c>\"d'e";
    EXPECT_EQ(phone::XmlUnescape(phone::XmlEscape(odd)), odd);
    // Unescaping is one pass, so &amp;lt; becomes &lt; rather than <, and an entity it does not
    // know is kept as written.
    EXPECT_EQ(phone::XmlUnescape("&amp;lt; &unknown;"), "&lt; &unknown;");
    EXPECT_EQ(phone::ServiceShortName("urn:schemas-upnp-org:service:AVTransport:1"), "AVTransport");
    // A service URN gives its type name; a device URN gives an empty string.
    EXPECT_EQ(phone::ServiceShortName("urn:schemas-upnp-org:device:MediaRenderer:1"), "");
    EXPECT_NE(phone::MirrorMetadata().find("object.item.mirror"), std::string::npos);
}

// A one-shot HTTP server on loopback: answers the first request with
// `answer` and keeps what it was sent.
class OneShotServer {
public:
    // Port 0 in the value-initialised address lets the system pick a free loopback port, which
    // getsockname reads back into port. The accept thread starts inside the constructor, so the
    // socket is listening before the test connects.
    explicit OneShotServer(std::string answer) : m_answer(std::move(answer)) {
        m_sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_sock, reinterpret_cast<sockaddr*>(&at), sizeof(at));
        listen(m_sock, 1);
        socklen_t len = sizeof(at);
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&at), &len);
        port = ntohs(at.sin_port);
        m_thread = std::thread([this] {
            const int c = accept(m_sock, nullptr, nullptr);
            if (c < 0) return;
            char buf[8192];
            // The loop stops once the headers have ended and the body holds Content-Length bytes,
            // or when the peer closes or fails, or after 100 reads. For example, if the blank line
            // ends at offset 200 and Content-Length is 50, reading stops at 254 bytes. The header
            // is matched only in this exact spelling.
            for (int i = 0; i < 100; ++i) {
                const ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
                const size_t head = request.find("\r\n\r\n");
                const size_t lengthAt = request.find("Content-Length: ");
                if (head != std::string::npos && lengthAt != std::string::npos &&
                    request.size() >= head + 4 + std::stoul(request.substr(lengthAt + 16)))
                    break;
            }
            // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE in the test
            // process.
            send(c, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    // The listening socket is shut down before the join so that a thread still waiting in accept
    // gets an error and returns through the c < 0 branch.
    ~OneShotServer() {
        shutdown(m_sock, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        close(m_sock);
    }
    // After Join, the thread has sent its answer and stopped writing request, so the test may read
    // request. The destructor's joinable check then skips a second join.
    void Join() { m_thread.join(); }
    uint16_t port = 0;
    // This is written by the server thread, so it should be read only after Join.
    std::string request;

private:
    std::string m_answer;
    int m_sock = -1;
    std::thread m_thread;
};

// Builds a Renderer by hand that points at the loopback server. Its one service is stored under
// the key GeneralControl, with the control path /gcs_control that the request line is checked
// against.
phone::Renderer LoopbackRenderer(uint16_t port) {
    phone::Renderer r;
    phone::ParseHttpUrl("http://127.0.0.1:" + std::to_string(port) + "/description.xml", &r.description);
    phone::Renderer::Service s;
    s.type = "urn:schemas-upnp-org:service:GeneralControl:1";
    phone::ParseHttpUrl("http://127.0.0.1:" + std::to_string(port) + "/gcs_control", &s.control);
    r.services["GeneralControl"] = s;
    return r;
}

TEST(PhoneAction, SoapRequestAndChunkedAnswer) {
    const std::string body =
        "<s:Envelope><s:Body><u:SetGeneralActionResponse xmlns:u=\"x\"><Parameter>MirrorPort=49153&amp;x</Parameter>"
        "</u:SetGeneralActionResponse></s:Body></s:Envelope>";
    char size[16];
    // The chunk-size line is the body length in lowercase hex. The answer then ends with the
    // zero-size last chunk and an empty trailer.
    std::snprintf(size, sizeof(size), "%zx", body.size());
    OneShotServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                         "\r\n0\r\n\r\n");
    std::map<std::string, std::string> out;
    std::string error;
    // Argument values are escaped in the request, so <&> must arrive as &lt;&amp;&gt;. The
    // returned Parameter is unescaped, so &amp; comes back as &.
    ASSERT_TRUE(phone::CallAction(LoopbackRenderer(server.port), "GeneralControl", "SetGeneralAction",
                                  {{"Action", "Mirror_GetMirrorPort"}, {"Parameter", "<&>"}}, 3000, &out, &error))
        << error;
    server.Join();
    EXPECT_EQ(out["Parameter"], "MirrorPort=49153&x");
    EXPECT_NE(server.request.find("POST /gcs_control HTTP/1.1"), std::string::npos);
    EXPECT_NE(server.request.find("SOAPACTION: \"urn:schemas-upnp-org:service:GeneralControl:1#SetGeneralAction\""),
              std::string::npos);
    EXPECT_NE(server.request.find("<Parameter>&lt;&amp;&gt;</Parameter>"), std::string::npos);
}

TEST(PhoneAction, FaultsCarryTheUpnpError) {
    // A 500 status with a SOAP Fault makes CallAction fail. The error text must carry both the
    // HTTP status and the UPnP code with its description. Passing nullptr for the output map shows
    // that no result map is required.
    OneShotServer server(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 120\r\n\r\n"
        "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>401</errorCode>"
        "<errorDescription>Invalid Action</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
    std::string error;
    EXPECT_FALSE(phone::CallAction(LoopbackRenderer(server.port), "GeneralControl", "SetGeneralAction", {}, 3000,
                                   nullptr, &error));
    EXPECT_NE(error.find("HTTP 500"), std::string::npos) << error;
    EXPECT_NE(error.find("UPnP error 401 Invalid Action"), std::string::npos) << error;
}

// Open binds the listener to the given address. Wait with a 10 ms timeout returns an empty string
// when no POST has come in. Each later POST must be reported by Wait as its path without the
// leading slash.
TEST(PhoneNotifications, EventNameFromThePost) {
    phone::NotificationListener listener;
    std::string error;
    ASSERT_TRUE(listener.Open("127.0.0.1", &error)) << error;
    EXPECT_EQ(listener.Wait(10), "");
    for (const char* message : {"POST /eventMirrorStart HTTP/1.1\r\n\r\n", "POST /eventStopByUser HTTP/1.1\r\n\r\n"}) {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.Port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        send(c, message, std::strlen(message), MSG_NOSIGNAL);
        close(c);
        // The cut starts at index 6, after "POST /", and ends at the space that follows the path.
        // For "POST /eventMirrorStart HTTP/1.1" this gives eventMirrorStart.
        const std::string want = std::string(message).substr(6, std::string(message).find(' ', 5) - 6);
        EXPECT_EQ(listener.Wait(3000), want);
    }
}

}  // namespace

// The running renderer against real clients: SSDP discovery, the served
// documents, SOAP actions from curl with different caller addresses, GENA
// subscriptions with our own listener, and a third-party control point from
// npm. Runs inside a network namespace made by scripts/netns-run with the
// local addresses 10.200.0.1 (the renderer), 10.200.0.2 (a stranger) and
// 10.200.0.3 (a paired controller).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "KvUpnpExt.h"
#include "NetHelpers.h"
#include "RendererTestSupport.h"
#include "qirarender.h"
#include "qirarender_internal.h"
#include "sample_util.h"

// Drives one renderer instance through real sockets: SSDP searches, HTTP fetches, SOAP calls and
// GENA subscriptions, each sent from a chosen source address so the renderer sees a stranger, a
// paired host or loopback. A global gtest environment starts that instance once and keeps the base
// URL, the pairing token and an event recorder in statics that every test reads. The fixture
// clears the recorder before each test, so events recorded earlier never count. Pairings and
// subscriptions persist in the renderer across tests, so tests that pair an extra host unpair it
// again, while the controller stays paired. Further helpers open raw TCP connections, dead
// callbacks and flooding threads to check that refused or slow traffic neither reaches the
// application nor stalls a paired controller.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using dmrtest::GenaListener;
using dmrtest::RecordedEvent;
using dmrtest::SoapResult;

constexpr const char* kRendererIp = "10.200.0.1";
constexpr const char* kStrangerIp = "10.200.0.2";
constexpr const char* kControllerIp = "10.200.0.3";
constexpr const char* kFriendlyName = "Net Test & Renderer";

constexpr const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kCms = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char* kRcs = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* kGcs = "urn:schemas-upnp-org:service:GeneralControl:1";

// Binding a UDP socket to the address with port 0 succeeds only when the address is assigned to a
// local interface, so a false result means the run is outside the namespace that scripts/netns-run
// creates. A failed socket() also gives false, and the descriptor is closed on every path.
bool AddressIsLocal(const char* ip) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &addr.sin_addr);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The renderer for the whole run, started once in its own working directory.
class RendererEnvironment : public ::testing::Environment {
public:
    // If any of the three addresses is missing, the renderer is never started and s_usable stays
    // false, so every test skips in the fixture instead of failing. An ASSERT failure here returns
    // from SetUp early, which leaves s_started false; each test then fails at the fixture's
    // ASSERT_TRUE(s_started).
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        s_usable = AddressIsLocal(kRendererIp) && AddressIsLocal(kStrangerIp) && AddressIsLocal(kControllerIp);
        if (!s_usable) {
            std::printf("renderer_net_tests: the test addresses are not local; run through scripts/netns-run\n");
            return;
        }
        char dirTemplate[] = "/tmp/dmr-net-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        s_workDir = dirTemplate;
        fs::create_directories(s_workDir / "web");
        // Every entry of the web directory except description.xml is copied recursively into the
        // temporary working directory. The current directory is switched before
        // QiraMediaRenderStart, so the renderer starts inside that copy and not inside the source
        // tree.
        for (const auto& entry : fs::directory_iterator(QIRARENDER_WEB_DIR)) {
            if (entry.path().filename() == "description.xml") continue;
            fs::copy(entry.path(), s_workDir / "web" / entry.path().filename(), fs::copy_options::recursive);
        }
        s_previousDir = fs::current_path();
        fs::current_path(s_workDir);

        // The recorder must exist before the renderer starts, so that no event arriving after the
        // start is lost.
        s_events = new dmrtest::EventRecorder(dmrtest::PlayerLikeReaction);
        DmrSetFriendlyName(kFriendlyName);
        ASSERT_EQ(QiraMediaRenderStart(kRendererIp, 0, "", ""), 0);
        s_started = true;
        // The base URL is built from the port the UPnP stack actually bound. Every control, event
        // and description URL in the tests is derived from it.
        s_base = std::string("http://") + kRendererIp + ":" + std::to_string(UpnpGetServerPort());
        char token[40] = {};
        // The token is copied out of the 40-byte buffer once and kept for the whole run. A later
        // test expects its length to be 16.
        DmrGetAuthorizationToken(token);
        s_token = token;
    }

    // Each step runs only if the matching SetUp step happened: the renderer is stopped only when
    // it started, and the directory is restored only when one was created. When the addresses were
    // not local, the workDir is empty and only the recorder and curl are released.
    void TearDown() override {
        if (s_started) QiraMediaRenderStop();
        delete s_events;
        s_events = nullptr;
        if (!s_workDir.empty()) {
            fs::current_path(s_previousDir);
            fs::remove_all(s_workDir);
        }
        curl_global_cleanup();
    }

    static bool s_usable;
    static bool s_started;
    static std::string s_base;
    static std::string s_token;
    static dmrtest::EventRecorder* s_events;
    static fs::path s_workDir;
    static fs::path s_previousDir;
};

bool RendererEnvironment::s_usable = false;
bool RendererEnvironment::s_started = false;
std::string RendererEnvironment::s_base;
std::string RendererEnvironment::s_token;
dmrtest::EventRecorder* RendererEnvironment::s_events = nullptr;
fs::path RendererEnvironment::s_workDir;
fs::path RendererEnvironment::s_previousDir;

// Registering during static initialisation installs the environment before RUN_ALL_TESTS runs;
// gtest owns the object and calls SetUp and TearDown around the whole run.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RendererEnvironment);

// The URL holds the service name without its version. For example, ControlUrl("AVTransport") gives
// base + "/_urn:schemas-upnp-org:service:AVTransport_control".
std::string ControlUrl(const char* service) {
    return RendererEnvironment::s_base + "/_urn:schemas-upnp-org:service:" + service + "_control";
}
std::string EventUrl(const char* service) {
    return RendererEnvironment::s_base + "/_urn:schemas-upnp-org:service:" + service + "_event";
}
// The UDN is copied into a std::string while DmrStateLock is held, so the caller never reads the
// shared table after the guard is released.
std::string Udn() {
    std::lock_guard<std::mutex> guard(DmrStateLock);
    return tv_service_table[0].UDN;
}

class RendererNetTest : public ::testing::Test {
protected:
    // Clearing the recorder here drops events left over from earlier tests or from the
    // environment's start. Every check of Events().Events().empty() depends on this step.
    void SetUp() override {
        if (!RendererEnvironment::s_usable) GTEST_SKIP() << "not inside the test network namespace";
        ASSERT_TRUE(RendererEnvironment::s_started);
        Events().Clear();
    }
    static dmrtest::EventRecorder& Events() { return *RendererEnvironment::s_events; }
    // The source address defaults to the controller, so a call passes an explicit address only
    // when it has to act as a stranger, as loopback or as another host.
    static SoapResult Call(const char* serviceName, const char* type, const char* action, const std::string& args,
                           const char* source = kControllerIp) {
        return dmrtest::Soap(ControlUrl(serviceName), type, action, args, source);
    }
    // Pairs the controller address with the token over the network.
    static void PairController() {
        // The token is sent with Enable 1 from the controller's address, which pairs that address
        // in the renderer for the rest of the run. A failing ASSERT leaves only this helper; the
        // test that called it keeps running, although the failure is recorded.
        const SoapResult r = Call("ConnectionManager", kCms, "SetAuthorization",
                                  "<Token>" + RendererEnvironment::s_token + "</Token><Enable>1</Enable>");
        ASSERT_EQ(r.httpStatus, 200) << r.body;
    }
};

// The M-SEARCH may also be answered by other devices, so only responses whose LOCATION is this
// renderer's description are checked. For those, the status line, the ST, a USN built from the
// live UDN, and the cache age must all match.
TEST_F(RendererNetTest, MSearchFindsTheRendererAndItsServices) {
    const std::string location = RendererEnvironment::s_base + "/description.xml";
    const std::vector<std::string> renderers = dmrtest::SsdpSearch("urn:schemas-upnp-org:device:MediaRenderer:1", 3000);
    ASSERT_FALSE(renderers.empty()) << "no answer to M-SEARCH";
    bool found = false;
    for (const std::string& r : renderers) {
        if (dmrtest::HeaderValue(r, "LOCATION") != location) continue;
        found = true;
        // rfind with start position 0 is a prefix test: it returns 0 only when the response begins
        // with the status line.
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u);
        EXPECT_EQ(dmrtest::HeaderValue(r, "ST"), "urn:schemas-upnp-org:device:MediaRenderer:1");
        EXPECT_EQ(dmrtest::HeaderValue(r, "USN"), Udn() + "::urn:schemas-upnp-org:device:MediaRenderer:1");
        EXPECT_EQ(dmrtest::HeaderValue(r, "CACHE-CONTROL"), "max-age=100");
    }
    EXPECT_TRUE(found) << "no response points at " << location;

    std::string all;
    // Each ST is joined with a trailing newline, and each search string ends in a newline too.
    // This keeps an ST that merely begins with the wanted text from counting as a match.
    for (const std::string& r : dmrtest::SsdpSearch("ssdp:all", 3000)) all += dmrtest::HeaderValue(r, "ST") + "\n";
    for (const char* st : {"upnp:rootdevice", kAvt, kCms, kRcs, kGcs}) {
        EXPECT_NE(all.find(std::string(st) + "\n"), std::string::npos) << st << " missing from ssdp:all";
    }
}

TEST_F(RendererNetTest, ServesDescriptionServiceDescriptionsAndPresentationPage) {
    const dmrtest::HttpResult description = dmrtest::Http("GET", RendererEnvironment::s_base + "/description.xml");
    ASSERT_EQ(description.status, 200);
    // The friendly name contains '&', so the description parses strictly and reads back as
    // kFriendlyName only if the renderer escaped it in the XML.
    xmlDoc* doc = dmrtest::ParseStrict(description.body);
    ASSERT_NE(doc, nullptr) << description.body;
    SampleUtilText name(SampleUtil_GetFirstDocumentItem(doc, "friendlyName"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name.get(), kFriendlyName);
    xmlFreeDoc(doc);

    // Each service description must be served and must be well-formed XML. A failed parse is
    // recorded but does not stop the remaining paths.
    for (const char* path : {"/AVTransport_scpd.xml", "/ConnectionManager_scpd.xml", "/RenderingControl_scpd.xml",
                             "/GeneralControl_scpd.xml"}) {
        const dmrtest::HttpResult r = dmrtest::Http("GET", RendererEnvironment::s_base + path);
        EXPECT_EQ(r.status, 200) << path;
        xmlDoc* scpd = dmrtest::ParseStrict(r.body);
        EXPECT_NE(scpd, nullptr) << path;
        if (scpd != nullptr) xmlFreeDoc(scpd);
    }
    const dmrtest::HttpResult page = dmrtest::Http("GET", RendererEnvironment::s_base + "/qirarenderpres.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
}

TEST_F(RendererNetTest, TokenIsHandedOnlyToLoopbackOrPairedCallers) {
    // A caller that is neither loopback nor paired gets HTTP 500 with UPnP error 401, and no Token
    // output.
    SoapResult r = Call("ConnectionManager", kCms, "GetAuthorization", "", kStrangerIp);
    EXPECT_EQ(r.httpStatus, 500);
    EXPECT_EQ(r.errorCode, 401);
    EXPECT_EQ(r.errorDescription, "Invalid Action");
    EXPECT_TRUE(r.outputs.empty());

    r = Call("ConnectionManager", kCms, "GetAuthorization", "", "127.0.0.1");
    EXPECT_EQ(r.httpStatus, 200) << r.body;
    EXPECT_EQ(r.responseName, "GetAuthorizationResponse");
    EXPECT_EQ(r.outputs["Token"], RendererEnvironment::s_token);
    // Loopback receives the same token that the environment read through the library. Its length
    // of 16 is also checked.
    EXPECT_EQ(RendererEnvironment::s_token.size(), 16u);
    // The UUID goes out in every advertisement; the token must not be read off it.
    char uuid[44] = {};
    UpnpGetUuid(uuid, sizeof(uuid));
    EXPECT_EQ(std::string(uuid).find(RendererEnvironment::s_token), std::string::npos);

    // Once the controller has paired, it may read the token from its own address as well.
    PairController();
    r = Call("ConnectionManager", kCms, "GetAuthorization", "", kControllerIp);
    EXPECT_EQ(r.httpStatus, 200);
    EXPECT_EQ(r.outputs["Token"], RendererEnvironment::s_token);
}

TEST_F(RendererNetTest, StrangersAreRefusedUntilTheyPresentTheToken) {
    const char* other = "10.200.0.4";  // a second stranger, paired in this test only
    if (!AddressIsLocal(other)) GTEST_SKIP() << other << " is not local";
    SoapResult r = Call("AVTransport", kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", other);
    EXPECT_EQ(r.errorCode, 401);
    EXPECT_EQ(r.errorDescription, "Invalid Action");
    r = Call("ConnectionManager", kCms, "SetAuthorization", "<Token>not-the-token</Token><Enable>1</Enable>", other);
    // A wrong token is reported with its own code, 501, and not with the 401 used for an unpaired
    // caller.
    EXPECT_EQ(r.errorCode, 501);
    EXPECT_EQ(r.errorDescription, "Invalid Token");
    r = Call("AVTransport", kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", other);
    EXPECT_EQ(r.errorCode, 401);
    EXPECT_TRUE(Events().Events().empty()) << "a refused Play must not reach the application";

    r = Call("ConnectionManager", kCms, "SetAuthorization",
             "<Token>" + RendererEnvironment::s_token + "</Token><Enable>1</Enable>", other);
    EXPECT_EQ(r.httpStatus, 200);
    r = Call("AVTransport", kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", other);
    EXPECT_EQ(r.httpStatus, 200) << r.body;
    EXPECT_EQ(r.responseName, "PlayResponse");
    // The accepted Play must reach the application as a DMR_EVENT_PLAY event, while the refused
    // attempts before it left the recorder empty.
    EXPECT_TRUE(Events().WaitFor(DMR_EVENT_PLAY, nullptr));

    r = Call("ConnectionManager", kCms, "SetAuthorization",
             "<Token>" + RendererEnvironment::s_token + "</Token><Enable>0</Enable>", other);
    EXPECT_EQ(r.httpStatus, 200);
    r = Call("AVTransport", kAvt, "Stop", "<InstanceID>0</InstanceID>", other);
    EXPECT_EQ(r.errorCode, 401) << "Enable 0 withdraws the authorisation";
}

TEST_F(RendererNetTest, PushedUriIsReportedStoredAndBounded) {
    PairController();
    // The URI and the title contain '&', '<' and '>', so they are escaped for the SOAP body. The
    // recorded event pairs and the stored variable must then hold the original, unescaped text.
    const std::string uri = "http://media.local/clip.mp4?x=1&y=<2>";
    const std::string metadata =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"1\"><dc:title "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">Clip &amp; Co</dc:title>"
        "<upnp:class xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">object.item.videoItem</upnp:class>"
        "</item></DIDL-Lite>";
    SoapResult r = Call("AVTransport", kAvt, "SetAVTransportURI",
                        "<InstanceID>0</InstanceID><CurrentURI>" + DmrXmlEscape(uri) + "</CurrentURI><CurrentURIMetaData>" +
                            DmrXmlEscape(metadata) + "</CurrentURIMetaData>");
    ASSERT_EQ(r.httpStatus, 200) << r.body;
    RecordedEvent event;
    ASSERT_TRUE(Events().WaitFor(DMR_EVENT_SET_AV_TRANSPORT_URI, &event));
    ASSERT_EQ(event.pairs.size(), 2u);
    EXPECT_EQ(event.pairs[0], std::make_pair(std::string("CurrentURI"), uri));
    EXPECT_EQ(event.pairs[1], std::make_pair(std::string("CurrentURIMetaData"), metadata));
    // DmrReadVariable reads the value stored in the AVTransport table. That value also has to be
    // what GetMediaInfo returns to a controller.
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_AVT, AVT_AV_TRANSPORT_URI), uri);

    r = Call("AVTransport", kAvt, "GetMediaInfo", "<InstanceID>0</InstanceID>");
    EXPECT_EQ(r.outputs["CurrentURI"], uri);
    EXPECT_EQ(r.outputs["NrTracks"], "1");

    const std::string longUri = "http://media.local/" + std::string(2048 - 19, 'z');
    ASSERT_EQ(longUri.size(), 2048u);
    r = Call("AVTransport", kAvt, "SetAVTransportURI",
             "<InstanceID>0</InstanceID><CurrentURI>" + longUri + "</CurrentURI><CurrentURIMetaData/>");
    EXPECT_EQ(r.httpStatus, 500);
    EXPECT_EQ(r.errorCode, 501);
    EXPECT_EQ(r.errorDescription, "Internal Error");
    // The refused URI leaves the stored value untouched, so it still holds the first URI.
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_AVT, AVT_AV_TRANSPORT_URI), uri);
}

TEST_F(RendererNetTest, TransportAndRenderingActions) {
    PairController();
    // Each row gives an action and its arguments, the expected UPnP error (0 for success) with its
    // description, and the application event it must raise (0 for none).
    struct Row {
        const char* service;
        const char* type;
        const char* action;
        const char* args;
        int errorCode;
        const char* errorDescription;
        int event;
    } rows[] = {
        {"AVTransport", kAvt, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", 0, "", DMR_EVENT_PLAY},
        {"AVTransport", kAvt, "Pause", "<InstanceID>0</InstanceID>", 0, "", DMR_EVENT_PAUSE},
        {"AVTransport", kAvt, "Stop", "<InstanceID>0</InstanceID>", 0, "", DMR_EVENT_STOP},
        {"AVTransport", kAvt, "Seek", "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>00:01:15</Target>", 0, "",
         DMR_EVENT_SEEK},
        {"AVTransport", kAvt, "Seek", "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit>", 402, "Invalid Target", 0},
        {"RenderingControl", kRcs, "SetVolume",
         "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>30</DesiredVolume>", 0, "",
         DMR_EVENT_SET_VOLUME},
        {"RenderingControl", kRcs, "SetMute", "<InstanceID>0</InstanceID><Channel>Master</Channel>", 402,
         "Invalid DesiredMute", 0},
        {"AVTransport", kAvt, "play", "<InstanceID>0</InstanceID>", 401, "Invalid Action", 0},
    };
    // The recorder is cleared per row, so a row with no event checks only what its own call
    // caused, and WaitFor never matches an event from an earlier row.
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.action) + " " + r.args);
        Events().Clear();
        const SoapResult s = Call(r.service, r.type, r.action, r.args);
        EXPECT_EQ(s.errorCode, r.errorCode) << s.body;
        EXPECT_EQ(s.errorDescription, r.errorDescription);
        // A UPnP error always arrives as HTTP 500, and success always as HTTP 200.
        EXPECT_EQ(s.httpStatus, r.errorCode == 0 ? 200 : 500);
        if (r.errorCode == 0) {
            EXPECT_EQ(s.responseName, std::string(r.action) + "Response");
        }
        if (r.event != 0) {
            EXPECT_TRUE(Events().WaitFor(r.event, nullptr)) << "event " << r.event;
        } else {
            EXPECT_TRUE(Events().Events().empty());
        }
    }

    // The getters run after the whole table. Volume 30 comes from the SetVolume row, and the
    // transport state follows the last transport row, which is Stop.
    SoapResult s = Call("RenderingControl", kRcs, "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>");
    EXPECT_EQ(s.outputs["CurrentVolume"], "30") << "the value the application stored on SetVolume";
    s = Call("AVTransport", kAvt, "GetTransportInfo", "<InstanceID>0</InstanceID>");
    EXPECT_EQ(s.outputs["CurrentSpeed"], "1");
    EXPECT_EQ(s.outputs["CurrentTransportState"], "STOPPED");
    // The GeneralControl answer reports the mirror port as the server port plus one. For example,
    // server port 49152 gives "MirrorPort=49153".
    s = Call("GeneralControl", kGcs, "SetGeneralAction",
             "<InstanceID>0</InstanceID><Action>{\"cmd\":\"Mirror_GetMirrorPort\",\"v\":2}</Action><Parameter/>");
    EXPECT_EQ(s.outputs["Parameter"], "MirrorPort=" + std::to_string(UpnpGetServerPort() + 1));
    s = Call("ConnectionManager", kCms, "GetProtocolInfo", "");
    EXPECT_EQ(s.httpStatus, 200) << s.body;
    EXPECT_EQ(s.responseName, "GetProtocolInfoResponse");
    EXPECT_TRUE(s.outputs.empty());
    // A stranger may pair, nothing else.
    s = Call("ConnectionManager", kCms, "GetProtocolInfo", "", kStrangerIp);
    EXPECT_EQ(s.errorCode, 401) << s.body;
    EXPECT_EQ(s.errorDescription, "Invalid Action");
}

TEST_F(RendererNetTest, QueryStateVariableOnlyForPairedCallersWithEscapedValues) {
    // QueryStateVariable is sent with the control-1-0 namespace and not with a service type, so
    // the helper calls dmrtest::Soap directly instead of Call.
    auto query = [](const char* service, const char* name, const char* source) {
        return dmrtest::Soap(ControlUrl(service), "urn:schemas-upnp-org:control-1-0", "QueryStateVariable",
                             std::string("<u:varName>") + name + "</u:varName>", source);
    };
    // An unpaired caller is refused before any variable is read, so the reply carries no return
    // value.
    SoapResult r = query("AVTransport", "TransportStatus", kStrangerIp);
    EXPECT_EQ(r.errorCode, 401) << r.body;
    EXPECT_TRUE(r.outputs.empty());
    PairController();
    r = query("AVTransport", "TransportStatus", kControllerIp);
    EXPECT_EQ(r.httpStatus, 200) << r.body;
    EXPECT_EQ(r.outputs["return"], "OK");
    const std::string uri = "http://media.local/q.mp4?a=1&b=<2>";
    // The value is written straight into the table through the library, without a SOAP call. The
    // query must then return it exactly, even though it contains '&' and '<'.
    ASSERT_EQ(DmrDeviceSetServiceTableVar(DMR_SERVICE_AVT, AVT_AV_TRANSPORT_URI, uri.c_str(), 0), 1);
    r = query("AVTransport", "AVTransportURI", kControllerIp);
    EXPECT_EQ(r.httpStatus, 200) << r.body;
    EXPECT_EQ(r.outputs["return"], uri) << "the value arrives as text in a well-formed reply";
    r = query("RenderingControl", "NoSuchVariable", kControllerIp);
    EXPECT_EQ(r.errorCode, 404) << r.body;
    EXPECT_EQ(r.errorDescription, "Invalid Variable");
}

// Subscribes `listener` to a service; returns the SID or empty.
std::string Subscribe(const char* service, const GenaListener& listener, const char* source = kControllerIp) {
    // The request carries a callback on the listener's address, NT upnp:event and a 300-second
    // timeout. Header names in the result are looked up in lower case, so the SID sits under
    // "sid".
    const dmrtest::HttpResult r = dmrtest::Http(
        "SUBSCRIBE", EventUrl(service),
        {"CALLBACK: <" + listener.CallbackUrl() + ">", "NT: upnp:event", "TIMEOUT: Second-300"}, "", source);
    if (r.status != 200) return "";
    auto sid = r.headers.find("sid");
    return sid != r.headers.end() ? sid->second : "";
}

long Unsubscribe(const char* service, const std::string& sid, const char* source = kControllerIp) {
    return dmrtest::Http("UNSUBSCRIBE", EventUrl(service), {"SID: " + sid}, "", source).status;
}

TEST_F(RendererNetTest, SubscriptionGetsEveryVariableThenLastChangeEvents) {
    PairController();
    // The URI is set and the transport state is notified before subscribing, so the initial event
    // can be checked for both values.
    const std::string uri = "http://media.local/a.mp4?x=1&y=2";
    ASSERT_EQ(Call("AVTransport", kAvt, "SetAVTransportURI",
                   "<InstanceID>0</InstanceID><CurrentURI>" + DmrXmlEscape(uri) + "</CurrentURI><CurrentURIMetaData/>")
                  .httpStatus,
              200);
    ASSERT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "STOPPED"), 1);

    GenaListener listener(kControllerIp);
    ASSERT_TRUE(listener.Ok());
    const std::string sid = Subscribe("AVTransport", listener);
    ASSERT_FALSE(sid.empty());

    GenaListener::Notify initial;
    // The initial event is the one whose SID matches and whose SEQ is "0". NOTIFYs for other
    // subscriptions, which the listener may also receive, are skipped.
    ASSERT_TRUE(listener.WaitFor([&](const GenaListener::Notify& n) { return n.headers.count("sid") && n.headers.at("sid") == sid && n.headers.at("seq") == "0"; },
                                 &initial));
    EXPECT_EQ(initial.headers[":request-line"].rfind("NOTIFY /notify HTTP/1.1", 0), 0u);
    EXPECT_EQ(initial.headers["nt"], "upnp:event");
    EXPECT_EQ(initial.headers["nts"], "upnp:propchange");
    bool ok = false;
    const auto properties = dmrtest::ParsePropertySet(initial.body, &ok);
    ASSERT_TRUE(ok) << "initial event is not well-formed: " << initial.body;
    // The initial event carries every AVTransport variable, 30 of them. Each one sits in the same
    // slot order as the names in tv_service_table[0], which is read under DmrStateLock.
    ASSERT_EQ(properties.size(), 30u);
    std::map<std::string, std::string> values(properties.begin(), properties.end());
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        for (int slot = 0; slot < AVT_VARCOUNT; ++slot) {
            EXPECT_EQ(properties[static_cast<size_t>(slot)].first, tv_service_table[0].VariableName[slot]);
        }
    }
    EXPECT_EQ(values["TransportState"], "STOPPED");
    EXPECT_EQ(values["AVTransportURI"], uri) << "a value holding '&' arrives as text";
    // LastChange is itself an XML document carried as text, so it must still parse strictly once
    // it has been extracted from the property set.
    xmlDoc* lastChange = dmrtest::ParseStrict(values["LastChange"]);
    EXPECT_NE(lastChange, nullptr) << values["LastChange"];
    if (lastChange != nullptr) xmlFreeDoc(lastChange);

    ASSERT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PLAYING"), 1);
    GenaListener::Notify change;
    // Any later SEQ from this subscription is the PLAYING change. It carries only LastChange,
    // whose value holds just the changed TransportState.
    ASSERT_TRUE(listener.WaitFor([&](const GenaListener::Notify& n) { return n.headers.count("sid") && n.headers.at("sid") == sid && n.headers.at("seq") != "0"; },
                                 &change));
    const auto changed = dmrtest::ParsePropertySet(change.body, &ok);
    ASSERT_TRUE(ok) << change.body;
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].first, "LastChange");
    EXPECT_EQ(changed[0].second,
              "<Event xmlns = \"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\"><TransportState "
              "val=\"PLAYING\"/></InstanceID></Event>");
    Unsubscribe("AVTransport", sid);
}

// Same pattern for RenderingControl: the initial event has 20 variables, an empty LastChange event
// element, and the same Volume value that the table holds.
TEST_F(RendererNetTest, RenderingControlSubscriptionCarriesItsTwentyVariables) {
    PairController();
    GenaListener listener(kControllerIp);
    ASSERT_TRUE(listener.Ok());
    const std::string sid = Subscribe("RenderingControl", listener);
    ASSERT_FALSE(sid.empty());
    GenaListener::Notify initial;
    ASSERT_TRUE(listener.WaitFor([&](const GenaListener::Notify& n) { return n.headers.count("sid") && n.headers.at("sid") == sid; }, &initial));
    bool ok = false;
    const auto properties = dmrtest::ParsePropertySet(initial.body, &ok);
    ASSERT_TRUE(ok) << initial.body;
    EXPECT_EQ(properties.size(), 20u);
    std::map<std::string, std::string> values(properties.begin(), properties.end());
    EXPECT_EQ(values["LastChange"], "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"/>");
    EXPECT_EQ(values["Volume"], DmrReadVariable(DMR_SERVICE_RCS, RCS_VOLUME));
    Unsubscribe("RenderingControl", sid);
}

// ---- What a hostile host on the network may try --------------------------------

// A header of a received NOTIFY, empty when absent.
std::string NotifyHeader(const GenaListener::Notify& n, const char* name) {
    // Header names are stored in lower case, so callers pass "sid" or "seq". A missing header
    // yields "", which never matches a SID or SEQ.
    const auto it = n.headers.find(name);
    return it != n.headers.end() ? it->second : std::string();
}

constexpr const char* kOtherNetIp = "10.201.0.9";  // a local address outside the renderer's network

// A TCP connection from `source` to the renderer; -1 on failure.
int ConnectFrom(const char* source) {
    // The socket is bound to the source address with port 0 before connect, so the renderer sees
    // that address as the peer. If either step fails, the descriptor is closed and -1 is returned.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    inet_pton(AF_INET, kRendererIp, &remote.sin_addr);
    remote.sin_port = htons(UpnpGetServerPort());
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer has closed `fd` (waits at most `waitMs`).
bool ClosedByPeer(int fd, int waitMs) {
    // poll waits in 100 ms slices until the deadline. recv with MSG_DONTWAIT then reads without
    // blocking; data that arrives is thrown away.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // A read of 0 is an orderly close. Any error other than "would block", such as a reset,
        // also counts as closed.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
}

// A callback that never answers: a listening socket that never accepts.
class DeadCallback {
public:
    // After bind to port 0 and listen, getsockname gives the port the kernel picked. If any step
    // fails, m_port stays 0 and Url() carries port 0.
    explicit DeadCallback(const char* address) : m_address(address) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        socklen_t len = sizeof(addr);
        // The kernel completes connections into the backlog of 1024 even though nothing ever calls
        // accept, so the renderer can connect and send a NOTIFY but never receives an HTTP reply.
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(m_fd, 1024) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
    }
    ~DeadCallback() {
        if (m_fd >= 0) close(m_fd);
    }
    std::string Url() const { return "http://" + m_address + ":" + std::to_string(m_port) + "/dead"; }

private:
    std::string m_address;
    int m_fd = -1;
    int m_port = 0;
};

dmrtest::HttpResult SubscribeWith(const char* service, const std::string& callback, const char* source,
                                  const char* timeout = "Second-300") {
    // It returns the whole result, so tests can check status codes other than 200 and read the
    // granted timeout and SID headers.
    return dmrtest::Http("SUBSCRIBE", EventUrl(service),
                         {"CALLBACK: <" + callback + ">", "NT: upnp:event", std::string("TIMEOUT: ") + timeout}, "",
                         source);
}

// A SUBSCRIBE with a SID and without CALLBACK or NT is a renewal; the returned status tells
// whether the SID is still valid for this source.
long Renew(const char* service, const std::string& sid, const char* source) {
    return dmrtest::Http("SUBSCRIBE", EventUrl(service), {"SID: " + sid, "TIMEOUT: Second-300"}, "", source).status;
}

// Pairs `ip` for the life of the object.
class PairedHost {
public:
    // Pairing goes straight through the library call and not over the network. The destructor
    // unpairs even when pairing failed. m_ip is stored as a pointer only, so it must outlive the
    // object; every caller passes a string literal.
    explicit PairedHost(const char* ip) : m_ip(ip) { m_ok = SetUpnpAuthorizationToken(ip, 1) == 1; }
    ~PairedHost() { SetUpnpAuthorizationToken(m_ip, 0); }
    bool Ok() const { return m_ok; }

private:
    const char* m_ip;
    bool m_ok = false;
};

TEST_F(RendererNetTest, CallbacksElsewhereThanTheSubscriberGetNothing) {
    if (!AddressIsLocal(kOtherNetIp)) GTEST_SKIP() << kOtherNetIp << " is not local";
    PairController();
    GenaListener otherNet(kOtherNetIp);
    GenaListener stranger(kStrangerIp);
    GenaListener loopback("127.0.0.1");
    ASSERT_TRUE(otherNet.Ok() && stranger.Ok() && loopback.Ok());
    // A paired controller may not name a callback on another host or network, or on loopback. Each
    // attempt gets 412 and no SID.
    for (const GenaListener* target : {&otherNet, &stranger, &loopback}) {
        const dmrtest::HttpResult r = SubscribeWith("AVTransport", target->CallbackUrl(), kControllerIp);
        EXPECT_EQ(r.status, 412) << target->CallbackUrl();
        EXPECT_EQ(r.headers.count("sid"), 0u);
    }
    ASSERT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "TRANSITIONING"), 1);
    // A subscriber of its own that does get the change shows the event went
    // out; by then nothing may have reached the refused callbacks.
    GenaListener own(kControllerIp);
    const std::string sid = Subscribe("AVTransport", own);
    ASSERT_FALSE(sid.empty());
    ASSERT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "STOPPED"), 1);
    EXPECT_TRUE(own.WaitFor([&](const GenaListener::Notify& n) { return NotifyHeader(n, "seq") == "1"; }, nullptr));
    EXPECT_TRUE(otherNet.Received().empty());
    EXPECT_TRUE(stranger.Received().empty());
    EXPECT_TRUE(loopback.Received().empty());
    Unsubscribe("AVTransport", sid);
}

TEST_F(RendererNetTest, OnlyTheSubscribingPairedHostMayRenewOrEnd) {
    const char* otherPaired = "10.200.0.4";
    if (!AddressIsLocal(otherPaired)) GTEST_SKIP() << otherPaired << " is not local";
    PairController();
    GenaListener strangerListener(kStrangerIp);
    // A stranger that is neither paired nor loopback gets 403 even with a callback on its own
    // address.
    EXPECT_EQ(SubscribeWith("AVTransport", strangerListener.CallbackUrl(), kStrangerIp).status, 403)
        << "a stranger may not subscribe";

    GenaListener listener(kControllerIp);
    const std::string sid = Subscribe("AVTransport", listener);
    ASSERT_FALSE(sid.empty());
    PairedHost other(otherPaired);
    ASSERT_TRUE(other.Ok());
    // The codes separate the two cases: an unpaired host gets 403; a paired host that did not
    // create the SID gets 412, both for unsubscribe and for renewal. A SID sent to another
    // service's event URL also gets 412.
    EXPECT_EQ(Unsubscribe("AVTransport", sid, kStrangerIp), 403);
    EXPECT_EQ(Unsubscribe("AVTransport", sid, otherPaired), 412);
    EXPECT_EQ(Renew("AVTransport", sid, otherPaired), 412);
    EXPECT_EQ(Unsubscribe("RenderingControl", sid, kControllerIp), 412) << "a SID belongs to one service";

    ASSERT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PLAYING"), 1);
    // SEQ 1 still arrives, so the subscription outlived every foreign attempt. It can then be
    // renewed and ended by its owner, and after that even the owner's renewal gets 412.
    EXPECT_TRUE(listener.WaitFor([&](const GenaListener::Notify& n) { return NotifyHeader(n, "seq") == "1"; }, nullptr))
        << "the subscription survived the foreign attempts";
    EXPECT_EQ(Renew("AVTransport", sid, kControllerIp), 200);
    EXPECT_EQ(Unsubscribe("AVTransport", sid, kControllerIp), 200);
    EXPECT_EQ(Renew("AVTransport", sid, kControllerIp), 412);
}

TEST_F(RendererNetTest, GrantedTimeoutIsAtMostHalfAnHour) {
    PairController();
    GenaListener listener(kControllerIp);
    // Rows pair an asked TIMEOUT header with the granted one. Large, infinite and malformed
    // requests all get 1800 seconds, and 0 is raised to 1 second.
    const struct {
        const char* asked;
        const char* granted;
    } rows[] = {
        {"Second-300", "Second-300"},
        {"Second-100000", "Second-1800"},
        {"infinite", "Second-1800"},
        {"Second-", "Second-1800"},
        {"Second-0", "Second-1"},
    };
    for (const auto& r : rows) {
        const dmrtest::HttpResult s = SubscribeWith("RenderingControl", listener.CallbackUrl(), kControllerIp, r.asked);
        ASSERT_EQ(s.status, 200) << r.asked;
        EXPECT_EQ(s.headers.count("timeout") ? s.headers.at("timeout") : "", r.granted) << r.asked;
        // Each granted subscription is ended at once, so the rows do not pile up RenderingControl
        // subscriptions for the controller.
        if (s.headers.count("sid")) Unsubscribe("RenderingControl", s.headers.at("sid"));
    }
}

TEST_F(RendererNetTest, DeadSubscriptionsDoNotHoldUpALiveSubscriber) {
    const char* flooder = "10.200.0.4";
    if (!AddressIsLocal(flooder)) GTEST_SKIP() << flooder << " is not local";
    PairController();
    PairedHost paired(flooder);
    ASSERT_TRUE(paired.Ok());
    // All 200 subscriptions point at one callback that accepts connections and never replies, so
    // every NOTIFY sent to them stalls.
    DeadCallback dead(flooder);
    std::vector<std::string> sids;
    for (int i = 0; i < 200; ++i) {
        const dmrtest::HttpResult r = SubscribeWith("AVTransport", dead.Url(), flooder);
        ASSERT_EQ(r.status, 200) << i;
        sids.push_back(r.headers.at("sid"));
    }
    // A few subscriptions per host and service: the oldest went.
    EXPECT_EQ(Renew("AVTransport", sids.front(), flooder), 412);
    EXPECT_EQ(Renew("AVTransport", sids.back(), flooder), 200);
    size_t kept = 0;
    for (const std::string& sid : sids) kept += Renew("AVTransport", sid, flooder) == 200 ? 1 : 0;
    std::printf("subscriptions kept of 200 from one host: %zu\n", kept);
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, 8u);

    GenaListener live(kControllerIp);
    const std::string sid = Subscribe("AVTransport", live);
    ASSERT_FALSE(sid.empty());
    const auto start = std::chrono::steady_clock::now();
    const char* states[] = {"PLAYING", "PAUSED_PLAYBACK", "PLAYING", "STOPPED", "PLAYING"};
    // Five state changes follow the initial event, so the live subscriber must receive SEQ 0
    // through 5, six events in all, while NOTIFYs to the dead callbacks remain unanswered.
    for (const char* state : states) ASSERT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, state), 1);
    for (int seq = 0; seq <= 5; ++seq) {
        EXPECT_TRUE(live.WaitFor(
            [&](const GenaListener::Notify& n) { return NotifyHeader(n, "sid") == sid && NotifyHeader(n, "seq") == std::to_string(seq); },
            nullptr))
            << "event " << seq;
    }
    std::printf("live subscriber beside dead ones: 6 events in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    Unsubscribe("AVTransport", sid);
    // Every SID is unsubscribed, including evicted ones, which simply get 412. The PairedHost and
    // the DeadCallback are destroyed after this line.
    for (const std::string& s : sids) Unsubscribe("AVTransport", s, flooder);
}

// Runs `attack` on its own thread while a paired controller asks for the
// transport state; returns the milliseconds the controller waited, or -1 when
// it got no answer.
long long PairedCallDuring(const std::function<void(std::atomic<bool>&)>& attack, int afterMs) {
    // The attack and the stop flag are captured by reference and stay alive until join. Sleeping
    // afterMs first gives the attack time to start, and only the SOAP call itself is timed.
    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    const auto start = std::chrono::steady_clock::now();
    const SoapResult r = dmrtest::Soap(ControlUrl("AVTransport"), kAvt, "GetTransportInfo",
                                       "<InstanceID>0</InstanceID>", kControllerIp);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The attack is stopped and joined before returning, so nothing it captured by reference
    // outlives this call.
    stop = true;
    attacker.join();
    return r.httpStatus == 200 ? ms : -1;
}

TEST_F(RendererNetTest, SlowConnectionsAreDroppedAndDoNotStopControl) {
    PairController();
    int closed = 0;
    const long long ms = PairedCallDuring(
        [&](std::atomic<bool>& stop) {
            // If fewer than 20 connections open, closed can never reach 20, and the final check
            // fails.
            std::vector<int> fds;
            for (int i = 0; i < 20; ++i) {
                const int fd = ConnectFrom(kStrangerIp);
                if (fd >= 0) fds.push_back(fd);
            }
            // The request ends after a single CRLF, without the blank line that completes a header
            // block, so the renderer never receives a complete request from these connections.
            const std::string request = "GET /description.xml HTTP/1.1\r\nHost: x\r\n";
            std::vector<bool> done(fds.size(), false);
            // One byte a second from each, for at most 20 s or until all are
            // dropped (the controller's call is made meanwhile).
            for (size_t second = 0; second < 20 && closed < static_cast<int>(fds.size()); ++second) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (done[i]) continue;
                    const char c = request[second % request.size()];
                    if (send(fds[i], &c, 1, MSG_NOSIGNAL) != 1 || ClosedByPeer(fds[i], 0)) {
                        done[i] = true;
                        ++closed;
                    }
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int fd : fds) close(fd);
        },
        2000);
    EXPECT_GE(ms, 0) << "the paired call got no answer";
    // closed is written only on the attack thread and read after join, so this read is ordered
    // after every write to it.
    EXPECT_EQ(closed, 20) << "slow connections are dropped";
    std::printf("paired GetTransportInfo beside 20 slow connections: %lld ms\n", ms);
}

TEST_F(RendererNetTest, IdleConnectionsAndHeaderFloodsAreCut) {
    PairController();
    const int idle = ConnectFrom(kStrangerIp);
    ASSERT_GE(idle, 0);
    // The connection sends nothing at all; the renderer must close it within 20 seconds.
    EXPECT_TRUE(ClosedByPeer(idle, 20000)) << "an idle connection is dropped";
    close(idle);

    // 40,000 header lines (about 440 KB) from three connections at once.
    std::string flood = "GET /description.xml HTTP/1.1\r\nHost: " + std::string(kRendererIp) + ":" +
                        std::to_string(UpnpGetServerPort()) + "\r\n";
    // i % 10 repeats ten header names, each with the value "a". The single blank line at the end
    // completes the block.
    for (int i = 0; i < 40000; ++i) flood += "X-Filler-" + std::to_string(i % 10) + ": a\r\n";
    flood += "\r\n";
    std::atomic<int> answered200{0};
    const long long ms = PairedCallDuring(
        [&](std::atomic<bool>&) {
            std::vector<std::thread> senders;
            for (int t = 0; t < 3; ++t) {
                // Each of the three threads sends the whole flood until it is done or send fails.
                // It then waits up to 5 s for a reply and counts only replies that begin with
                // "HTTP/1.1 200".
                senders.emplace_back([&] {
                    const int fd = ConnectFrom(kStrangerIp);
                    if (fd < 0) return;
                    size_t sent = 0;
                    while (sent < flood.size()) {
                        const ssize_t n = send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<size_t>(n);
                    }
                    // Reading at most 63 bytes into a zeroed 64-byte buffer leaves a terminating
                    // NUL after whatever arrived.
                    char reply[64] = {};
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 5000) > 0 && recv(fd, reply, sizeof(reply) - 1, 0) > 0 &&
                        std::strncmp(reply, "HTTP/1.1 200", 12) == 0) {
                        ++answered200;
                    }
                    close(fd);
                });
            }
            for (std::thread& t : senders) t.join();
        },
        50);
    EXPECT_GE(ms, 0) << "the paired call got no answer";
    EXPECT_EQ(answered200.load(), 0) << "a 440 KB header block is refused";
    std::printf("paired GetTransportInfo beside three 40,000-line requests: %lld ms\n", ms);
}

TEST_F(RendererNetTest, ForeignHostHeadersAndOversizedBodiesAreRefused) {
    PairController();
    const std::string port = std::to_string(UpnpGetServerPort());
    // The Host header names another host, with and without a port, or loopback. Each fetch gets
    // 412, even for the description, which an unpaired caller may otherwise read.
    for (const std::string& host : {std::string("evil.example:") + port, std::string("evil.example"),
                                    std::string("127.0.0.1:") + port}) {
        const dmrtest::HttpResult r =
            dmrtest::Http("GET", RendererEnvironment::s_base + "/description.xml", {"Host: " + host}, "", kStrangerIp);
        EXPECT_EQ(r.status, 412) << host;
    }
    const std::string envelope =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID><Speed>1</Speed>"
        "</u:Play></s:Body></s:Envelope>";
    // Even a paired controller is refused with 412 when its Host header names another host.
    dmrtest::HttpResult r = dmrtest::Http(
        "POST", ControlUrl("AVTransport"),
        {"Host: rebound.example:" + port, "Content-Type: text/xml", "SOAPACTION: \"" + std::string(kAvt) + "#Play\""},
        envelope, kControllerIp);
    EXPECT_EQ(r.status, 412);
    // 20 KB of padding inside the action: more than a body may carry.
    std::string big = envelope;
    // The padding goes inside the Play element just before InstanceID, so the request stays a
    // well-formed envelope and is rejected only for its size.
    big.insert(big.find("<InstanceID>"), "<Pad>" + std::string(20000, 'p') + "</Pad>");
    r = dmrtest::Http("POST", ControlUrl("AVTransport"),
                      {"Content-Type: text/xml", "SOAPACTION: \"" + std::string(kAvt) + "#Play\""}, big, kControllerIp);
    EXPECT_NE(r.status, 200);
    // Neither the foreign-host POST nor the oversized body may produce an application event; the
    // recorder was cleared in SetUp.
    EXPECT_TRUE(Events().Events().empty()) << "no refused request reaches the application";
}

TEST_F(RendererNetTest, ServesOnlyItsOwnAddressAndGuardsPathsBelowServiceUrls) {
    const uint16_t port = UpnpGetServerPort();
    // Bound to the chosen IPv4 address: neither IPv6 nor another local IPv4
    // address answers.
    const int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(port);
    inet_pton(AF_INET6, "::1", &any6.sin6_addr);
    EXPECT_NE(connect(v6, reinterpret_cast<sockaddr*>(&any6), sizeof(any6)), 0) << "listens on IPv6";
    close(v6);
    const int v4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(port);
    inet_pton(AF_INET, kControllerIp, &other.sin_addr);
    EXPECT_NE(connect(v4, reinterpret_cast<sockaddr*>(&other), sizeof(other)), 0) << "listens on another address";
    close(v4);

    // A path below a service URL reaches the same service, with the same rules.
    GenaListener listener(kStrangerIp);
    // A path appended below the event URL still reaches AVTransport, and an unpaired caller still
    // gets 403 there.
    EXPECT_EQ(dmrtest::Http("SUBSCRIBE", EventUrl("AVTransport") + "/below",
                            {"CALLBACK: <" + listener.CallbackUrl() + ">", "NT: upnp:event"}, "", kStrangerIp)
                  .status,
              403);
    // The same holds for the control URL: QueryStateVariable from a stranger gets 401, and no
    // value leaks.
    const SoapResult q = dmrtest::Soap(ControlUrl("AVTransport") + "/below", "urn:schemas-upnp-org:control-1-0",
                                       "QueryStateVariable", "<u:varName>AVTransportURI</u:varName>", kStrangerIp);
    EXPECT_EQ(q.errorCode, 401) << q.body;
    EXPECT_TRUE(q.outputs.empty());
}

// Runs a command with extra environment variables; returns its exit status
// (or -1). Output goes to this process's output.
int RunProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    // The child receives this process's environment followed by extraEnv. The strings live in env
    // and args until the spawn returns, and const_cast only satisfies the char* signature.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up on PATH. A failed spawn or wait returns -1, as does a child
    // killed by a signal; otherwise the exit code is returned.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// node counts as present when "node --version" runs and exits with 0.
bool HaveNode() { return RunProcess({"node", "--version"}, {}) == 0; }

TEST_F(RendererNetTest, ThirdPartyControlPointFromNpm) {
    if (!HaveNode()) GTEST_SKIP() << "node is not installed";
    const fs::path modules = fs::path(RENDERER_CP_MODULES);
    ASSERT_TRUE(fs::exists(modules / "upnp-device-client")) << "run the renderer_cp_install test first (npm ci)";

    // The control point connects from the renderer's own LAN address, which is
    // not loopback: to the renderer it is a stranger until it pairs.
    const int status = RunProcess({"node", RENDERER_CP_SCRIPT, RendererEnvironment::s_base + "/description.xml",
                                   RendererEnvironment::s_token},
                                  {"NODE_PATH=" + modules.string()});
    EXPECT_EQ(status, 0) << "see the control point's output above";

    const std::vector<RecordedEvent> events = Events().Events();
    std::vector<int> codes;
    for (const RecordedEvent& e : events) codes.push_back(e.code);
    // The first push is the control point's load(); a later one is its
    // 2048-character URI, which is reported before it is refused.
    const auto push = std::find_if(events.begin(), events.end(),
                                   [](const RecordedEvent& e) { return e.code == DMR_EVENT_SET_AV_TRANSPORT_URI; });
    ASSERT_NE(push, events.end());
    ASSERT_EQ(push->pairs.size(), 2u);
    EXPECT_EQ(push->pairs[0].second, "http://media.local/movie.mp4?a=1&b=2");
    EXPECT_NE(push->pairs[1].second.find("<dc:title>Clip &amp; Co</dc:title>"), std::string::npos) << push->pairs[1].second;
    EXPECT_NE(push->pairs[1].second.find("object.item.videoItem.movie"), std::string::npos);
    // Each listed action must appear at least once among the recorded codes, in any order.
    for (int code : {DMR_EVENT_PLAY, DMR_EVENT_PAUSE, DMR_EVENT_SEEK, DMR_EVENT_SET_VOLUME, DMR_EVENT_GET_VOLUME,
                     DMR_EVENT_STOP}) {
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << "event " << code;
    }
    RecordedEvent seek;
    ASSERT_TRUE(Events().WaitFor(DMR_EVENT_SEEK, &seek, 1));
    // The Seek event must carry exactly two pairs, Unit then Target, with the values the control
    // point sent.
    EXPECT_EQ(seek.pairs, (std::vector<std::pair<std::string, std::string>>{{"Unit", "REL_TIME"}, {"Target", "00:01:15"}}));
}

}  // namespace

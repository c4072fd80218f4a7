// The action dispatcher, its access checks and every handler, driven
// in-process through the device callback (no network).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KvUpnpExt.h"
#include "RendererTestSupport.h"
#include "qirarender.h"
#include "qirarender_internal.h"

namespace {

using dmrtest::ActionOutcome;
using dmrtest::EventRecorder;
using dmrtest::RecordedEvent;
using dmrtest::RunAction;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// kToken must equal the first 16 characters of kUuid, as TokenIsTheFirst16CharactersOfTheUuid
// checks.
constexpr const char* kUuid = "5d41402a-bc4b-5a76-b971-9d911017c592";
constexpr const char* kToken = "5d41402a-bc4b-5a";
constexpr const char* kController = "192.168.3.10";  // enabled in the fixture
constexpr const char* kStranger = "192.168.3.99";    // never enabled

// SetUp builds a fresh state table and token from kUuid and enables only kController. TearDown
// disables kController and every address listed in m_cleanup, so an address one test enabled is
// not still enabled in the next.
class RendererActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        DmrSetFriendlyName(nullptr);
        dmrtest::FillStateTable(kUuid);
        DmrMakeAccessToken(kUuid);
        // ASSERT stops the test when enabling fails, because every later expectation assumes
        // kController is authorised.
        ASSERT_EQ(SetUpnpAuthorizationToken(kController, 1), 1);
    }
    void TearDown() override {
        SetUpnpAuthorizationToken(kController, 0);
        for (const std::string& a : m_cleanup) SetUpnpAuthorizationToken(a.c_str(), 0);
    }
    // Event codes in the order the recorder saw them, for comparing whole sequences such as
    // {DMR_EVENT_PLAY}.
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const RecordedEvent& e : m_events.Events()) codes.push_back(e.code);
        return codes;
    }

    EventRecorder m_events;
    std::vector<std::string> m_cleanup;
};

// A null buffer gives -1. A UUID shorter than 16 characters gives the whole string as the token,
// as "short-uuid" shows.
TEST_F(RendererActionTest, TokenIsTheFirst16CharactersOfTheUuid) {
    char buffer[40];
    ASSERT_EQ(DmrGetAuthorizationToken(buffer), 0);
    EXPECT_STREQ(buffer, kToken);
    EXPECT_EQ(DmrGetAuthorizationToken(nullptr), -1);
    DmrMakeAccessToken("short-uuid");
    ASSERT_EQ(DmrGetAuthorizationToken(buffer), 0);
    EXPECT_STREQ(buffer, "short-uuid");
}

// The secret token must be 16 lower-case hex characters, must differ between two calls, and must
// not equal the 16-character prefix of the public UUID.
TEST_F(RendererActionTest, StartTokenIsASecretNotTakenFromThePublicUuid) {
    const std::string a = DmrNewSecretToken();
    const std::string b = DmrNewSecretToken();
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::string(kUuid).substr(0, 16));
}

// AVTransport, RenderingControl and the general-action service refuse unauthorised callers even
// for read-only actions such as GetTransportInfo.
TEST_F(RendererActionTest, GuardedServicesRefuseCallersWithoutAuthorisation) {
    struct Row {
        int service;
        const char* action;
        const char* args;
    } rows[] = {
        {DMR_SERVICE_AVT, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"},
        {DMR_SERVICE_AVT, "SetAVTransportURI", "<CurrentURI>http://x/a.mp4</CurrentURI><CurrentURIMetaData/>"},
        {DMR_SERVICE_AVT, "GetTransportInfo", "<InstanceID>0</InstanceID>"},
        {DMR_SERVICE_RCS, "SetVolume", "<DesiredVolume>10</DesiredVolume>"},
        {DMR_SERVICE_GCS, "SetGeneralAction", "<Action>Mirror_GetMirrorPort</Action><Parameter/>"},
    };
    for (const char* caller : {kStranger, "127.0.0.1"}) {
        for (const Row& r : rows) {
            const ActionOutcome o = RunAction(r.service, r.action, r.args, caller);
            EXPECT_EQ(o.errCode, 401) << r.action << " from " << caller;
            EXPECT_EQ(o.errStr, "Invalid Action");
            EXPECT_FALSE(o.hasResponse);
        }
    }
    // A refused action must not reach the application as an event.
    EXPECT_TRUE(m_events.Events().empty()) << "no event may reach the application";
}

TEST_F(RendererActionTest, GetAuthorizationOnlyForLoopbackOrAuthorisedCallers) {
    struct Row {
        const char* caller;
        bool answered;
    } rows[] = {
        {kStranger, false}, {"10.0.0.1", false},  {"0.0.0.0", false},
        {"127.0.0.1", true}, {"127.9.8.7", true}, {kController, true},
    };
    for (const Row& r : rows) {
        const ActionOutcome o = RunAction(DMR_SERVICE_CMS, "GetAuthorization", "", r.caller);
        if (r.answered) {
            EXPECT_EQ(o.errCode, 0) << r.caller;
            EXPECT_EQ(o.responseName, "u:GetAuthorizationResponse");
            EXPECT_EQ(o.outputs.at("Token"), kToken);
        } else {
            EXPECT_EQ(o.errCode, 401) << r.caller;
            EXPECT_EQ(o.errStr, "Invalid Action");
            EXPECT_FALSE(o.hasResponse);
        }
    }
}

// Rows run in order against one stranger, so enabledAfter is the state left by all rows so far:
// Enable 1 turns the address on, the next row with 0 turns it off, "yes" counts as 0, and 2 turns
// it on again. A missing element gives 402, while a wrong, empty or over-long token gives 501, so
// the token must match whole and not just as a prefix.
TEST_F(RendererActionTest, SetAuthorizationOutcomes) {
    const std::string right = std::string("<Token>") + kToken + "</Token>";
    struct Row {
        std::string args;
        int errCode;
        const char* errStr;
        bool enabledAfter;
    } rows[] = {
        {"<Token>wrong</Token><Enable>1</Enable>", 501, "Invalid Token", false},
        {"<Token/><Enable>1</Enable>", 501, "Invalid Token", false},
        {std::string("<Token>") + kToken + "x</Token><Enable>1</Enable>", 501, "Invalid Token", false},
        {"<Enable>1</Enable>", 402, "Invalid Token", false},
        {right, 402, "Invalid Enable", false},
        {right + "<Enable>1</Enable>", 0, "", true},
        {right + "<Enable>0</Enable>", 0, "", false},
        {right + "<Enable>yes</Enable>", 0, "", false},  // integer value 0
        {right + "<Enable>2</Enable>", 0, "", true},
    };
    // Registered before the loop, so TearDown disables the stranger even if a row fails midway.
    m_cleanup.push_back(kStranger);
    for (const Row& r : rows) {
        const ActionOutcome o = RunAction(DMR_SERVICE_CMS, "SetAuthorization", r.args, kStranger);
        EXPECT_EQ(o.errCode, r.errCode) << r.args;
        EXPECT_EQ(o.errStr, r.errStr) << r.args;
        if (r.errCode == 0) {
            EXPECT_EQ(o.responseName, "u:SetAuthorizationResponse");
        }
        EXPECT_EQ(CheckUpnpAuthorization(kStranger), r.enabledAfter ? 1 : 0) << r.args;
    }
}

// Play is refused before pairing and accepted after it, and only the accepted Play produces an
// event.
TEST_F(RendererActionTest, AuthorisedCallerMayPlayAndGetsTheEvent) {
    m_cleanup.push_back(kStranger);
    EXPECT_EQ(RunAction(DMR_SERVICE_AVT, "Play", "<InstanceID>0</InstanceID>", kStranger).errCode, 401);
    const ActionOutcome set = RunAction(DMR_SERVICE_CMS, "SetAuthorization",
                                        std::string("<Token>") + kToken + "</Token><Enable>1</Enable>", kStranger);
    ASSERT_EQ(set.errCode, 0);
    const ActionOutcome play = RunAction(DMR_SERVICE_AVT, "Play", "<InstanceID>0</InstanceID>", kStranger);
    EXPECT_EQ(play.errCode, 0);
    EXPECT_EQ(Codes(), std::vector<int>{DMR_EVENT_PLAY});
}

// The address in DeviceIP is enabled, not the caller's, and the caller's address buffer must be
// empty once the action returns.
TEST_F(RendererActionTest, SetDeviceAuthorizationEnablesTheNamedAddress) {
    const std::string token = std::string("<Token>") + kToken + "</Token>";
    m_cleanup.push_back("192.168.3.50");
    const ActionOutcome o = RunAction(DMR_SERVICE_CMS, "SetDeviceAuthorization",
                                      "<DeviceIP>192.168.3.50</DeviceIP>" + token + "<Enable>1</Enable>", kStranger);
    EXPECT_EQ(o.errCode, 0);
    EXPECT_EQ(o.responseName, "u:SetDeviceAuthorizationResponse");
    EXPECT_EQ(CheckUpnpAuthorization("192.168.3.50"), 1);
    EXPECT_EQ(CheckUpnpAuthorization(kStranger), 0);
    EXPECT_EQ(DmrCallerAddressBuffer()[0], '\0') << "the caller address is cleared after use";

    // Missing arguments give 402 naming the first one found absent, in the order DeviceIP, Token,
    // Enable. A wrong token gives 501 "Invalid Token", and a DeviceIP that is not an address gives
    // 501 "Invalid Action".
    struct Row {
        std::string args;
        int errCode;
        const char* errStr;
    } rows[] = {
        {token + "<Enable>1</Enable>", 402, "Invalid DeviceIP"},
        {"<DeviceIP>192.168.3.51</DeviceIP><Enable>1</Enable>", 402, "Invalid Token"},
        {"<DeviceIP>192.168.3.51</DeviceIP>" + token, 402, "Invalid Enable"},
        {"<DeviceIP>192.168.3.51</DeviceIP><Token>nope</Token><Enable>1</Enable>", 501, "Invalid Token"},
        {"<DeviceIP>not-an-address</DeviceIP>" + token + "<Enable>1</Enable>", 501, "Invalid Action"},
    };
    for (const Row& r : rows) {
        const ActionOutcome bad = RunAction(DMR_SERVICE_CMS, "SetDeviceAuthorization", r.args, kStranger);
        EXPECT_EQ(bad.errCode, r.errCode) << r.args;
        EXPECT_EQ(bad.errStr, r.errStr) << r.args;
    }
    // None of the rejected rows may have enabled the address they named.
    EXPECT_EQ(CheckUpnpAuthorization("192.168.3.51"), 0);
}

TEST_F(RendererActionTest, WithoutATokenEveryAuthorisationIsRefused) {
    // With no token set, even an empty Token element must not match.
    DmrMakeAccessToken(nullptr);
    const ActionOutcome o = RunAction(DMR_SERVICE_CMS, "SetAuthorization", "<Token/><Enable>1</Enable>", kStranger);
    EXPECT_EQ(o.errCode, 501);
    EXPECT_EQ(o.errStr, "Invalid Token");
    EXPECT_EQ(CheckUpnpAuthorization(kStranger), 0);
}

// Action names are matched case-sensitively and only within their own service. A different UDN or
// an unknown service ID is refused. The lower-case ConnectionManager service ID is refused too.
TEST_F(RendererActionTest, UnknownActionsServicesAndDevicesAre401) {
    struct Row {
        int service;
        const char* action;
        std::string udn;
        std::string serviceId;
    } rows[] = {
        {DMR_SERVICE_AVT, "play", "", ""},
        {DMR_SERVICE_AVT, "PLAY", "", ""},
        {DMR_SERVICE_AVT, "Record", "", ""},
        {DMR_SERVICE_AVT, "SetMute", "", ""},  // exists, but in another service
        {DMR_SERVICE_CMS, "PrepareForConnection", "", ""},
        {DMR_SERVICE_AVT, "Play", "uuid:someone-else", ""},
        {DMR_SERVICE_AVT, "Play", "", "urn:upnp-org:serviceId:Unknown"},
        {DMR_SERVICE_CMS, "GetProtocolInfo", "", "urn:upnp-org:serviceId:connectionmanager"},
    };
    for (const Row& r : rows) {
        const ActionOutcome o = RunAction(r.service, r.action, "", kController, r.udn, r.serviceId);
        EXPECT_EQ(o.errCode, 401) << r.action << " " << r.udn << " " << r.serviceId;
        EXPECT_EQ(o.errStr, "Invalid Action");
        EXPECT_FALSE(o.hasResponse);
    }
    EXPECT_TRUE(m_events.Events().empty());
}

// Each of these actions answers "u:<Action>Response" in its own service's namespace, with no
// output arguments and no event.
TEST_F(RendererActionTest, NoopActionsSucceedWithAnEmptyResponse) {
    struct Row {
        int service;
        const char* action;
    } rows[] = {
        {DMR_SERVICE_AVT, "GetCurrentTransportActions"}, {DMR_SERVICE_AVT, "GetDeviceCapabilities"},
        {DMR_SERVICE_AVT, "GetTransportSettings"},       {DMR_SERVICE_AVT, "Next"},
        {DMR_SERVICE_AVT, "Previous"},                   {DMR_SERVICE_AVT, "SetPlayMode"},
        {DMR_SERVICE_CMS, "GetCurrentConnectionIDs"},    {DMR_SERVICE_CMS, "GetCurrentConnectionInfo"},
        {DMR_SERVICE_CMS, "GetProtocolInfo"},
    };
    for (const Row& r : rows) {
        const ActionOutcome o = RunAction(r.service, r.action, "<InstanceID>0</InstanceID>", kController);
        EXPECT_EQ(o.errCode, 0) << r.action;
        EXPECT_EQ(o.responseName, std::string("u:") + r.action + "Response");
        EXPECT_EQ(o.responseNamespace, kDmrServiceTypes[r.service]);
        EXPECT_TRUE(o.outputs.empty()) << r.action;
    }
    EXPECT_TRUE(m_events.Events().empty());
}

// A host the token has not enabled, and that is not on loopback, may pair
// and nothing else, ConnectionManager's other actions included.
TEST_F(RendererActionTest, StrangersMayOnlyPair) {
    // A wrong token gives 501 for both callers, which shows the stranger's pairing request gets
    // past the access check while the other ConnectionManager actions stop at 401.
    struct Row {
        const char* action;
        const char* args;
        int stranger;  // error code for the stranger
        int loopback;  // error code for a program on this machine
    } rows[] = {
        {"GetProtocolInfo", "", 401, 0},
        {"GetCurrentConnectionIDs", "", 401, 0},
        {"GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>", 401, 0},
        {"GetAuthorization", "", 401, 0},
        {"SetAuthorization", "<Token>wrong</Token><Enable>1</Enable>", 501, 501},
        {"SetDeviceAuthorization", "<DeviceIP>192.168.3.77</DeviceIP><Token>wrong</Token><Enable>1</Enable>", 501, 501},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(RunAction(DMR_SERVICE_CMS, r.action, r.args, kStranger).errCode, r.stranger) << r.action;
        EXPECT_EQ(RunAction(DMR_SERVICE_CMS, r.action, r.args, "127.0.0.1").errCode, r.loopback) << r.action;
    }
    // Failed pairing attempts must leave the stranger disabled.
    EXPECT_EQ(CheckUpnpAuthorization(kStranger), 0);
}

// eventCode 0 means no event is expected. `pairs` are the argument name/value pairs the event
// carries, in order, and `outputs` are the response arguments. Optional arguments such as
// InstanceID, Speed and Channel may be missing. A missing required argument gives 402 "Invalid
// <name>".
TEST_F(RendererActionTest, HandlersArgumentsEventsAndResponses) {
    struct Row {
        int service;
        const char* action;
        std::string args;
        int errCode;
        const char* errStr;
        int eventCode;  // 0: no event
        Pairs pairs;
        std::map<std::string, std::string> outputs;
    } rows[] = {
        {DMR_SERVICE_AVT, "Pause", "<InstanceID>0</InstanceID>", 0, "", DMR_EVENT_PAUSE, {}, {}},
        {DMR_SERVICE_AVT, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>", 0, "", DMR_EVENT_PLAY, {}, {}},
        {DMR_SERVICE_AVT, "Stop", "", 0, "", DMR_EVENT_STOP, {}, {}},
        {DMR_SERVICE_AVT, "Seek", "<Unit>REL_TIME</Unit><Target>01:02:03</Target>", 0, "", DMR_EVENT_SEEK,
         {{"Unit", "REL_TIME"}, {"Target", "01:02:03"}}, {}},
        {DMR_SERVICE_AVT, "Seek", "<Unit>ANYTHING</Unit><Target/>", 0, "", DMR_EVENT_SEEK,
         {{"Unit", "ANYTHING"}, {"Target", ""}}, {}},
        {DMR_SERVICE_AVT, "Seek", "<Target>00:00:10</Target>", 402, "Invalid Unit", 0, {}, {}},
        {DMR_SERVICE_AVT, "Seek", "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit>", 402, "Invalid Target", 0, {}, {}},
        {DMR_SERVICE_AVT, "SetAVTransportURI",
         "<CurrentURI>http://h/v.mp4?a=1&amp;b=2</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData>",
         0, "", DMR_EVENT_SET_AV_TRANSPORT_URI,
         {{"CurrentURI", "http://h/v.mp4?a=1&b=2"}, {"CurrentURIMetaData", "<DIDL-Lite/>"}}, {}},
        {DMR_SERVICE_AVT, "SetAVTransportURI", "<CurrentURI>http://h/p.jpg</CurrentURI><CurrentURIMetaData/>", 0, "",
         DMR_EVENT_SET_AV_TRANSPORT_URI, {{"CurrentURI", "http://h/p.jpg"}, {"CurrentURIMetaData", ""}}, {}},
        {DMR_SERVICE_AVT, "SetAVTransportURI", "<CurrentURIMetaData/>", 402, "Invalid CurrentURI", 0, {}, {}},
        {DMR_SERVICE_AVT, "SetAVTransportURI", "<CurrentURI>http://h/p.jpg</CurrentURI>", 402,
         "Invalid CurrentURIMetaData", 0, {}, {}},
        {DMR_SERVICE_AVT, "GetTransportInfo", "<InstanceID>0</InstanceID>", 0, "", 0, {},
         {{"CurrentTransportState", "NO_MEDIA_PRESENT"}, {"CurrentTransportStatus", "OK"}, {"CurrentSpeed", "1"}}},
        {DMR_SERVICE_AVT, "GetMediaInfo", "<InstanceID>0</InstanceID>", 0, "", 0, {},
         {{"NrTracks", "1"}, {"MediaDuration", "00:00:00"}, {"CurrentURI", "0"}, {"CurrentURIMetaData", "0"},
          {"NextURI", "0"}, {"NextURIMetaData", "0"}, {"PlayMedium", "UNKNOWN"}, {"RecordMedium", "UNKNOWN"},
          {"WriteStatus", "UNKNOWN"}}},
        {DMR_SERVICE_AVT, "GetPositionInfo", "<InstanceID>0</InstanceID>", 0, "", 0, {},
         {{"Track", "1"}, {"TrackDuration", "0"}, {"TrackMetaData", "NOT_IMPLEMENTED"}, {"TrackURI", "0"},
          {"RelTime", "0"}, {"AbsTime", "NOT_IMPLEMENTED"}, {"RelCount", "2147483647"},
          {"AbsCount", "2147483647"}}},
        {DMR_SERVICE_RCS, "GetMute", "<Channel>Master</Channel>", 0, "", DMR_EVENT_GET_MUTE, {}, {{"CurrentMute", "0"}}},
        {DMR_SERVICE_RCS, "SetMute", "<DesiredMute>1</DesiredMute>", 0, "", DMR_EVENT_SET_MUTE,
         {{"DesiredMute", "1"}}, {}},
        {DMR_SERVICE_RCS, "SetMute", "<Channel>Master</Channel>", 402, "Invalid DesiredMute", 0, {}, {}},
        {DMR_SERVICE_RCS, "GetVolume", "<Channel>Master</Channel>", 0, "", DMR_EVENT_GET_VOLUME, {},
         {{"CurrentVolume", "50"}}},
        {DMR_SERVICE_RCS, "SetVolume", "<DesiredVolume>30</DesiredVolume>", 0, "", DMR_EVENT_SET_VOLUME,
         {{"DesiredVolume", "30"}}, {}},
        {DMR_SERVICE_RCS, "SetVolume", "", 402, "Invalid DesiredVolume", 0, {}, {}},
        {DMR_SERVICE_GCS, "SetGeneralAction", "<Action>xxMirror_GetMirrorPort--</Action><Parameter/>", 0, "", 0, {},
         {{"Parameter", "MirrorPort=" + std::to_string(DmrGetMirrorPort())}}},
        {DMR_SERVICE_GCS, "SetGeneralAction",
         "<Action>QiraPlayer_getMediaRenderConfig Mirror_GetMirrorPort</Action><Parameter>p</Parameter>", 0, "", 0,
         {}, {{"Parameter", "MirrorPort=" + std::to_string(DmrGetMirrorPort())}}},
        {DMR_SERVICE_GCS, "SetGeneralAction", "<Action>a.QiraPlayer_getMediaRenderConfig</Action><Parameter/>", 0,
         "", 0, {}, {{"Parameter", "systemType=Windows&isSupoortSeedPlay=false"}}},
        {DMR_SERVICE_GCS, "SetGeneralAction", "<Action>mirror_getmirrorport</Action><Parameter/>", 0, "", 0, {},
         {{"Parameter", "unknown"}}},
        {DMR_SERVICE_GCS, "SetGeneralAction", "<Parameter/>", 402, "Invalid Parameter Action", 0, {}, {}},
        {DMR_SERVICE_GCS, "SetGeneralAction", "<Action>Mirror_GetMirrorPort</Action>", 402,
         "Invalid Parameter Parameter", 0, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.action) + " " + r.args);
        // The state and the recorder are reset for each row, so values written by one row, such as
        // a pushed URI, do not change the outputs expected from the next.
        dmrtest::FillStateTable(kUuid);
        m_events.Clear();
        const ActionOutcome o = RunAction(r.service, r.action, r.args, kController);
        EXPECT_EQ(o.errCode, r.errCode);
        EXPECT_EQ(o.errStr, r.errStr);
        // A response exists exactly when the action succeeded.
        EXPECT_EQ(o.hasResponse, r.errCode == 0);
        if (r.errCode == 0) {
            EXPECT_EQ(o.responseName, std::string("u:") + r.action + "Response");
            EXPECT_EQ(o.responseNamespace, kDmrServiceTypes[r.service]);
            EXPECT_EQ(o.outputs, r.outputs);
        }
        const std::vector<RecordedEvent> events = m_events.Events();
        if (r.eventCode == 0) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].code, r.eventCode);
            EXPECT_EQ(events[0].pairs, r.pairs);
        }
    }
}

TEST_F(RendererActionTest, PushedUriIsStoredUpTo2047Characters) {
    const std::string prefix = "http://media.example/";
    // The prefix plus padding make strings of exactly 2047 and 2048 characters.
    const std::string uri2047 = prefix + std::string(2047 - prefix.size(), 'a');
    const std::string uri2048 = prefix + std::string(2048 - prefix.size(), 'b');
    auto push = [&](const std::string& uri) {
        return RunAction(DMR_SERVICE_AVT, "SetAVTransportURI",
                         "<CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData>meta</CurrentURIMetaData>",
                         kController);
    };
    ASSERT_EQ(push(uri2047).errCode, 0);
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_AVT, AVT_AV_TRANSPORT_URI), uri2047);
    // Metadata is not kept, so the variable still holds the value the fresh table gave it.
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_AVT, AVT_AV_TRANSPORT_URI_METADATA), "0") << "metadata is not stored";
    ActionOutcome info = RunAction(DMR_SERVICE_AVT, "GetMediaInfo", "", kController);
    // GetMediaInfo's CurrentURI and GetPositionInfo's TrackURI both read back the stored URI.
    EXPECT_EQ(info.outputs["CurrentURI"], uri2047);
    info = RunAction(DMR_SERVICE_AVT, "GetPositionInfo", "", kController);
    EXPECT_EQ(info.outputs["TrackURI"], uri2047);

    // Cleared so that only the events of the over-long push are counted.
    m_events.Clear();
    const ActionOutcome tooLong = push(uri2048);
    EXPECT_EQ(tooLong.errCode, 501);
    EXPECT_EQ(tooLong.errStr, "Internal Error");
    EXPECT_FALSE(tooLong.hasResponse);
    // The rejected push leaves the previously stored URI in place.
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_AVT, AVT_AV_TRANSPORT_URI), uri2047);
    const std::vector<RecordedEvent> events = m_events.Events();
    ASSERT_EQ(events.size(), 1u) << "the event goes out before the length check";
    EXPECT_EQ(events[0].code, DMR_EVENT_SET_AV_TRANSPORT_URI);
    // The event still carries the full 2048-character URI as its first pair.
    EXPECT_EQ(events[0].pairs[0].second, uri2048);
}

// The dispatcher is called from whatever thread serves a request (the
// renderer's own, and the tests' and fuzzer's). A pairing request
// with the token and a stranger's request with a wrong token, running side by
// side, must never enable the stranger's address; and the player's state
// writes must not tear the values that the Get actions read.
TEST_F(RendererActionTest, ConcurrentRequestsKeepCallersAndValuesApart) {
    const char* pairing = "192.168.5.1";
    const char* stranger = "192.168.5.2";
    m_cleanup.push_back(pairing);
    // Set from worker threads and read only after the joins, so atomics are enough.
    std::atomic<bool> strangerEnabled{false};
    std::atomic<bool> tornValue{false};
    const std::string good = std::string("<Token>") + kToken + "</Token><Enable>1</Enable>";
    std::thread pairer([&] {
        // Each worker makes 2000 calls while the main thread writes, which gives the requests many
        // chances to overlap.
        for (int i = 0; i < 2000; ++i) RunAction(DMR_SERVICE_CMS, "SetAuthorization", good, pairing);
    });
    std::thread intruder([&] {
        for (int i = 0; i < 2000; ++i) {
            RunAction(DMR_SERVICE_CMS, "SetAuthorization", "<Token>guess</Token><Enable>1</Enable>", stranger);
            // The check runs right after every attempt, so even a brief enable is caught, not just
            // the final state.
            if (CheckUpnpAuthorization(stranger) == 1) strangerEnabled = true;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            const std::string rel = RunAction(DMR_SERVICE_AVT, "GetPositionInfo", "", kController).outputs["RelTime"];
            // "0" is the value in the fresh table, and the other two are the only values the main
            // thread writes. Anything else means a read saw a value in the middle of being
            // written.
            if (rel != "0" && rel != "00:00:01" && rel != "11:22:33") tornValue = true;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Odd i writes "00:00:01" and even i writes "11:22:33".
        DmrDeviceSetServiceTableVar(DMR_SERVICE_AVT, AVT_RELATIVE_TIME_POSITION, i % 2 ? "00:00:01" : "11:22:33", 0);
    }
    pairer.join();
    intruder.join();
    reader.join();
    EXPECT_FALSE(strangerEnabled.load());
    EXPECT_EQ(CheckUpnpAuthorization(stranger), 0);
    // The correct token must still have enabled the pairing address despite the concurrent
    // wrong-token requests.
    EXPECT_EQ(CheckUpnpAuthorization(pairing), 1);
    EXPECT_FALSE(tornValue.load());
}

// The callback writes 37 and 1 while it handles the Get events, and the responses must carry those
// values, so the outputs are read after the callback returns.
TEST(RendererCallbackTest, GetAnswersCarryWhatTheApplicationWroteDuringTheEvent) {
    DmrSetFriendlyName(nullptr);
    dmrtest::FillStateTable(kUuid);
    ASSERT_EQ(SetUpnpAuthorizationToken(kController, 1), 1);
    EventRecorder recorder([](const RecordedEvent& e) {
        if (e.code == DMR_EVENT_GET_VOLUME) DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_VOLUME, "37", 0);
        if (e.code == DMR_EVENT_GET_MUTE) DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_MUTE, "1", 0);
    });
    EXPECT_EQ(RunAction(DMR_SERVICE_RCS, "GetVolume", "", kController).outputs["CurrentVolume"], "37");
    EXPECT_EQ(RunAction(DMR_SERVICE_RCS, "GetMute", "", kController).outputs["CurrentMute"], "1");
    // This test has no fixture TearDown, so it disables kController itself.
    SetUpnpAuthorizationToken(kController, 0);
}

TEST(RendererCallbackTest, NoCallbackInstalledStillAnswers) {
    DmrSetFriendlyName(nullptr);
    dmrtest::FillStateTable(kUuid);
    ASSERT_EQ(SetUpnpAuthorizationToken(kController, 1), 1);
    // With no callback installed, actions must still succeed, including Seek, which carries
    // arguments.
    DmrEventCallback = nullptr;
    EXPECT_EQ(RunAction(DMR_SERVICE_AVT, "Play", "", kController).errCode, 0);
    EXPECT_EQ(RunAction(DMR_SERVICE_AVT, "Seek", "<Unit>REL_TIME</Unit><Target>0:0:1</Target>", kController).errCode, 0);
    SetUpnpAuthorizationToken(kController, 0);
}

}  // namespace

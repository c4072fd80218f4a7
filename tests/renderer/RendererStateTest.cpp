// Description document, state table and state-variable queries, without
// starting the renderer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RendererTestSupport.h"
#include "qirarender.h"
#include "qirarender_internal.h"
#include "sample_util.h"

namespace {

constexpr const char* kUuid = "0a1b2c3d-4e5f-5a6b-8c7d-9e0f1a2b3c4d";

// Formats the description for a UUID into a 4096-byte buffer and keeps both the raw text and a
// strictly parsed libxml2 tree. A non-positive length leaves raw empty and doc null, so tests
// assert on doc before reading items. The destructor frees the tree, so each instance owns its
// doc.
struct ParsedDescription {
    explicit ParsedDescription(const char* uuid) {
        char text[4096];
        length = DmrFormatDescription(uuid, text, sizeof(text));
        // The returned length bounds the copy, so the string holds exactly the formatted bytes.
        raw = length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
        doc = length > 0 ? dmrtest::ParseStrict(raw) : nullptr;
    }
    ~ParsedDescription() {
        if (doc != nullptr) xmlFreeDoc(doc);
    }
    // Returns the text of the first element with this name anywhere in the document, as
    // DocumentItemTest pins down. It returns "<absent>" when there is none, so a missing element
    // shows up as a readable mismatch in EXPECT_EQ.
    std::string Item(const char* name) const {
        SampleUtilText text(SampleUtil_GetFirstDocumentItem(doc, name));
        return text ? text.get() : "<absent>";
    }
    int length = -1;
    std::string raw;
    xmlDoc* doc = nullptr;
};

// The friendly name is a global setting that FriendlyNameIsTextAndCutAt127Characters also changes,
// so it is reset to the default before the description is formatted.
TEST(DescriptionTest, DefaultNameUdnAndDeviceFields) {
    DmrSetFriendlyName(nullptr);
    ParsedDescription d(kUuid);
    ASSERT_NE(d.doc, nullptr) << d.raw;
    // rfind with start position 0 can only match at offset 0, so it returns 0 exactly when the
    // text begins with the XML declaration.
    EXPECT_EQ(d.raw.find('\n'), std::string::npos) << "the document is one line";
    EXPECT_EQ(d.raw.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    EXPECT_EQ(d.Item("friendlyName"), "QiraPlayer-000");
    EXPECT_EQ(d.Item("UDN"), std::string("uuid:") + kUuid);
    EXPECT_EQ(d.Item("deviceType"), "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(d.Item("manufacturer"), "Qiralund");
    EXPECT_EQ(d.Item("modelDescription"), "Media Renderer device");
    EXPECT_EQ(d.Item("modelName"), "Qira Media Renderer");
    EXPECT_EQ(d.Item("presentationURL"), "/qirarenderpres.html");
    EXPECT_EQ(d.Item("major"), "1");
    EXPECT_EQ(d.Item("minor"), "0");
    // Besides the items, the root element must be named root and carry the UPnP device namespace.
    xmlNode* root = xmlDocGetRootElement(d.doc);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "root");
    ASSERT_NE(root->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "urn:schemas-upnp-org:device-1-0");
}

// The serviceList must hold exactly four service elements in the order AVTransport,
// ConnectionManager, RenderingControl, GeneralControl. Each has its own SCPD, control and event
// URLs, and the control and event URLs start with an underscore.
TEST(DescriptionTest, ServicesInTableOrderWithTheirUrls) {
    ParsedDescription d(kUuid);
    ASSERT_NE(d.doc, nullptr);
    struct Row {
        const char* type;
        const char* id;
        const char* scpd;
        const char* control;
        const char* event;
    } rows[] = {
        {"urn:schemas-upnp-org:service:AVTransport:1", "urn:upnp-org:serviceId:AVTransport",
         "/AVTransport_scpd.xml", "_urn:schemas-upnp-org:service:AVTransport_control",
         "_urn:schemas-upnp-org:service:AVTransport_event"},
        {"urn:schemas-upnp-org:service:ConnectionManager:1", "urn:upnp-org:serviceId:ConnectionManager",
         "/ConnectionManager_scpd.xml", "_urn:schemas-upnp-org:service:ConnectionManager_control",
         "_urn:schemas-upnp-org:service:ConnectionManager_event"},
        {"urn:schemas-upnp-org:service:RenderingControl:1", "urn:upnp-org:serviceId:RenderingControl",
         "/RenderingControl_scpd.xml", "_urn:schemas-upnp-org:service:RenderingControl_control",
         "_urn:schemas-upnp-org:service:RenderingControl_event"},
        {"urn:schemas-upnp-org:service:GeneralControl:1", "urn:upnp-org:serviceId:GeneralControl",
         "/GeneralControl_scpd.xml", "_urn:schemas-upnp-org:service:GeneralControl_control",
         "_urn:schemas-upnp-org:service:GeneralControl_event"},
    };
    std::vector<xmlNode*> services;
    xmlNode* list = SampleUtil_GetFirstElement(xmlDocGetRootElement(d.doc), "serviceList");
    ASSERT_NE(list, nullptr);
    // Only element children named service are kept, so whitespace text nodes or other elements
    // cannot shift the row index i.
    for (xmlNode* n = list->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), "service") == 0)
            services.push_back(n);
    }
    ASSERT_EQ(services.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        xmlNode* service = services[i];
        // The lookup is given the service node rather than the document, so each field is read for
        // that service.
        auto item = [&](const char* name) {
            SampleUtilText t(SampleUtil_GetFirstElementItem(service, name));
            return std::string(t ? t.get() : "<absent>");
        };
        EXPECT_EQ(item("serviceType"), rows[i].type);
        EXPECT_EQ(item("serviceId"), rows[i].id);
        EXPECT_EQ(item("SCPDURL"), rows[i].scpd);
        EXPECT_EQ(item("controlURL"), rows[i].control);
        EXPECT_EQ(item("eventSubURL"), rows[i].event);
    }
}

// Markup characters must survive the round trip unchanged, so they were escaped in the document
// text. Non-ASCII bytes pass through, and a 200-character name comes back as its first 127
// characters. The final reset restores the default name for later tests.
TEST(DescriptionTest, FriendlyNameIsTextAndCutAt127Characters) {
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"Living room & <TV> \"1\"", "Living room & <TV> \"1\""},
        {"Brisval\xe6\x8a\x95\xe5\xb1\x8f-042", "Brisval\xe6\x8a\x95\xe5\xb1\x8f-042"},
        {std::string(200, 'n'), std::string(127, 'n')},
    };
    // The name is set before each ParsedDescription, because formatting reads the current friendly
    // name.
    for (const Case& c : cases) {
        DmrSetFriendlyName(c.name.c_str());
        ParsedDescription d(kUuid);
        ASSERT_NE(d.doc, nullptr) << d.raw;
        EXPECT_EQ(d.Item("friendlyName"), c.expected);
    }
    DmrSetFriendlyName(nullptr);
}

// Without a UUID, both the formatter and DMRSetDescription return -1.
TEST(DescriptionTest, NoUuidNoDocument) {
    char text[4096];
    EXPECT_EQ(DmrFormatDescription(nullptr, text, sizeof(text)), -1);
    EXPECT_EQ(DMRSetDescription(nullptr), -1);
}

// Each test starts with the default friendly name and a table freshly filled for kUuid, so a value
// one test changes does not leak into the next.
class StateTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        DmrSetFriendlyName(nullptr);
        dmrtest::FillStateTable(kUuid);
    }
};

TEST_F(StateTableTest, EntriesCarryIdentityAndCounts) {
    // The expected VariableCount for service indices 0 to 3, in table order.
    const int counts[] = {30, 10, 20, 4};
    // tv_service_table is read directly, so the test holds DmrStateLock as RunAction does.
    std::lock_guard<std::mutex> guard(DmrStateLock);
    for (int s = 0; s < DMR_SERVICE_COUNT; ++s) {
        const DmrService& e = tv_service_table[s];
        EXPECT_STREQ(e.UDN, (std::string("uuid:") + kUuid).c_str());
        EXPECT_STREQ(e.ServiceId, kDmrServiceIds[s]);
        EXPECT_STREQ(e.ServiceType, kDmrServiceTypes[s]);
        EXPECT_EQ(e.VariableCount, counts[s]);
        // Every slot below VariableCount must have both a name and a string value, so code that
        // reads a slot can compare it without a null check.
        for (int slot = 0; slot < e.VariableCount; ++slot) {
            ASSERT_NE(e.VariableName[slot], nullptr);
            ASSERT_NE(e.VariableStrVal[slot], nullptr);
        }
    }
}

// Sample slots that fix the table layout the slot constants index into. For example, RCS_VOLUME
// reads "50" in RefillRestoresInitialValues, which matches Volume in slot 4 here. The lock is
// taken per row.
TEST_F(StateTableTest, InitialValuesBySlot) {
    struct Row {
        int service;
        int slot;
        const char* name;
        const char* value;
    } rows[] = {
        {DMR_SERVICE_AVT, 0, "TransportStatus", "OK"},
        {DMR_SERVICE_AVT, 3, "CurrentTrackMetaData", "NOT_IMPLEMENTED"},
        {DMR_SERVICE_AVT, 4, "RelativeCounterPosition", "2147483647"},
        {DMR_SERVICE_AVT, 7, "PlaybackStorageMedium", "UNKNOWN"},
        {DMR_SERVICE_AVT, 8, "RelativeTimePosition", "0"},
        {DMR_SERVICE_AVT, 13, "AbsoluteTimePosition", "NOT_IMPLEMENTED"},
        {DMR_SERVICE_AVT, 14, "CurrentTrack", "1"},
        {DMR_SERVICE_AVT, 17, "NumberOfTracks", "1"},
        {DMR_SERVICE_AVT, 18, "AVTransportURI", "0"},
        {DMR_SERVICE_AVT, 19, "AbsoluteCounterPosition", "2147483647"},
        {DMR_SERVICE_AVT, 21, "CurrentMediaDuration", "00:00:00"},
        {DMR_SERVICE_AVT, 24, "RecordStorageMedium", "UNKNOWN"},
        {DMR_SERVICE_AVT, 25, "RecordMediumWriteStatus", "UNKNOWN"},
        {DMR_SERVICE_AVT, 26, "LastChange", "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"/>"},
        {DMR_SERVICE_AVT, 27, "CurrentTrackDuration", "0"},
        {DMR_SERVICE_AVT, 28, "TransportState", "NO_MEDIA_PRESENT"},
        {DMR_SERVICE_AVT, 29, "PossibleRecordQualityModes", "0"},
        {DMR_SERVICE_CMS, 0, "A_ARG_TYPE_ConnectionManager", "0"},
        {DMR_SERVICE_CMS, 1, "SinkProtocolInfo", "0"},
        {DMR_SERVICE_CMS, 9, "CurrentConnectionIDs", "0"},
        {DMR_SERVICE_RCS, 4, "Volume", "50"},
        {DMR_SERVICE_RCS, 13, "Mute", "0"},
        {DMR_SERVICE_RCS, 14, "LastChange", "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"/>"},
        {DMR_SERVICE_RCS, 19, "Brightness", "0"},
        {DMR_SERVICE_GCS, 0, "LastChange", "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"/>"},
        {DMR_SERVICE_GCS, 3, "A_ARG_TYPE_Parameter", "0"},
    };
    for (const Row& r : rows) {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        EXPECT_STREQ(tv_service_table[r.service].VariableName[r.slot], r.name) << r.service << "/" << r.slot;
        EXPECT_STREQ(tv_service_table[r.service].VariableStrVal[r.slot], r.value) << r.name;
    }
}

// Setting Volume to "77" succeeds with 1. Refilling from the description puts "50" back, so
// FillStateTable resets values rather than keeping earlier ones.
TEST_F(StateTableTest, RefillRestoresInitialValues) {
    ASSERT_EQ(DmrDeviceSetServiceTableVar(DMR_SERVICE_RCS, RCS_VOLUME, "77", 0), 1);
    dmrtest::FillStateTable(kUuid);
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_RCS, RCS_VOLUME), "50");
}

// Values of up to 2047 characters are stored and 2048 characters are refused with 0, whatever
// notify is. Notify 1 stores the value like 0, while 2 and -1 return 1 yet leave the initial "0"
// in place. A slot equal to the VARCOUNT, a service equal to DMR_SERVICE_COUNT, and negative
// indices all return 0.
TEST_F(StateTableTest, SetVariableBoundsAndFlags) {
    const std::string v2047(2047, 'a');
    const std::string v2048(2048, 'b');
    struct Row {
        int service;
        int slot;
        const std::string* value;
        int notify;
        int result;
        bool stored;
    } rows[] = {
        {DMR_SERVICE_AVT, AVT_CURRENT_TRACK_URI, &v2047, 0, 1, true},
        {DMR_SERVICE_AVT, AVT_CURRENT_TRACK_URI, &v2048, 0, 0, false},
        {DMR_SERVICE_AVT, AVT_CURRENT_TRACK_URI, &v2048, 1, 0, false},
        {DMR_SERVICE_AVT, AVT_CURRENT_TRACK_URI, &v2047, 1, 1, true},
        {DMR_SERVICE_AVT, AVT_CURRENT_TRACK_URI, &v2047, 2, 1, false},
        {DMR_SERVICE_AVT, AVT_CURRENT_TRACK_URI, &v2047, -1, 1, false},
        {DMR_SERVICE_CMS, CMS_VARCOUNT, &v2047, 0, 0, false},
        {DMR_SERVICE_GCS, GCS_VARCOUNT, &v2047, 0, 0, false},
        {DMR_SERVICE_COUNT, 0, &v2047, 0, 0, false},
        {-1, 0, &v2047, 0, 0, false},
        {DMR_SERVICE_AVT, -1, &v2047, 0, 0, false},
    };
    for (const Row& r : rows) {
        // The table is refilled for each row, so each read compares against the initial "0" rather
        // than a previous row's value.
        dmrtest::FillStateTable(kUuid);
        EXPECT_EQ(DmrDeviceSetServiceTableVar(r.service, r.slot, r.value->c_str(), r.notify), r.result)
            << r.service << "/" << r.slot << " len " << r.value->size() << " notify " << r.notify;
        // Only CurrentTrackURI rows are read back, because the out-of-range rows have no slot to
        // read.
        if (r.service == DMR_SERVICE_AVT && r.slot == AVT_CURRENT_TRACK_URI) {
            EXPECT_EQ(DmrReadVariable(r.service, r.slot), r.stored ? *r.value : std::string("0"));
        }
    }
    // A null value is refused with 0.
    EXPECT_EQ(DmrDeviceSetServiceTableVar(DMR_SERVICE_AVT, 0, nullptr, 0), 0);
}

// DmrNotifyVariable stores the value and returns 1 under the same bounds as
// DmrDeviceSetServiceTableVar. The final read shows that each refused call left "PLAYING"
// untouched.
TEST_F(StateTableTest, NotifyStoresTheValueWithTheSameBounds) {
    EXPECT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, "PLAYING"), 1);
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE), "PLAYING");
    EXPECT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_VARCOUNT, "x"), 0);
    EXPECT_EQ(DmrNotifyVariable(DMR_SERVICE_COUNT, 0, "x"), 0);
    EXPECT_EQ(DmrNotifyVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE, std::string(2048, 'x').c_str()), 0);
    EXPECT_EQ(DmrReadVariable(DMR_SERVICE_AVT, AVT_TRANSPORT_STATE), "PLAYING");
}

TEST_F(StateTableTest, DescriptionWithoutAServiceIsRefused) {
    char text[4096];
    ASSERT_GT(DmrFormatDescription(kUuid, text, sizeof(text)), 0);
    // This constructor relies on the formatter having null-terminated text within the 4096-byte
    // buffer.
    std::string doc(text);
    // The search string relies on no whitespace between <service> and <serviceType> in the
    // formatted text.
    const size_t start = doc.find("<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1");
    ASSERT_NE(start, std::string::npos);
    // The erase length runs from start to just past the first "</service>" after it, which removes
    // exactly the RenderingControl service block.
    doc.erase(start, doc.find("</service>", start) + std::strlen("</service>") - start);
    xmlDoc* parsed = dmrtest::ParseStrict(doc);
    ASSERT_NE(parsed, nullptr);
    // A description that lacks one of the services is refused with -107, as is a null document
    // through either init entry point.
    EXPECT_EQ(DmrStateTableInitFromDocument(parsed), -107);
    xmlFreeDoc(parsed);
    EXPECT_EQ(DmrStateTableInitFromDocument(nullptr), -107);
    EXPECT_EQ(QiraDeviceStateTableInit(nullptr), -107);
}

// State-variable queries as QueryStateVariable asks them: the service is
// found by UDN and service id, then the variable by its exact name.
struct QueryOutcome {
    int errCode;
    std::string value;
};

QueryOutcome Query(const std::string& udn, const std::string& serviceId, const std::string& name) {
    QueryOutcome outcome{404, "<none>"};
    const int service = DmrFindService(udn, serviceId);
    std::string value;
    if (service >= 0) outcome.errCode = DmrQueryStateVariable(service, name, &value);
    if (outcome.errCode == 0) outcome.value = value;
    return outcome;
}

// Names must match exactly, so "volume" fails. A variable of another service, an unknown service
// id and another UDN all give 404 with no value.
TEST_F(StateTableTest, StateVariableQueries) {
    const std::string udn = std::string("uuid:") + kUuid;
    struct Row {
        std::string udn;
        const char* serviceId;
        const char* name;
        int errCode;
        const char* value;
    } rows[] = {
        {udn, "urn:upnp-org:serviceId:RenderingControl", "Volume", 0, "50"},
        {udn, "urn:upnp-org:serviceId:AVTransport", "TransportState", 0, "NO_MEDIA_PRESENT"},
        {udn, "urn:upnp-org:serviceId:GeneralControl", "A_ARG_TYPE_Parameter", 0, "0"},
        {udn, "urn:upnp-org:serviceId:RenderingControl", "volume", 404, "<none>"},
        {udn, "urn:upnp-org:serviceId:RenderingControl", "TransportState", 404, "<none>"},
        {udn, "urn:upnp-org:serviceId:Nothing", "Volume", 404, "<none>"},
        {"uuid:other", "urn:upnp-org:serviceId:RenderingControl", "Volume", 404, "<none>"},
    };
    for (const Row& r : rows) {
        const QueryOutcome q = Query(r.udn, r.serviceId, r.name);
        EXPECT_EQ(q.errCode, r.errCode) << r.name;
        EXPECT_EQ(q.value, r.value) << r.name;
    }
}

// Builds an IPv4 address, an IPv4-mapped IPv6 address, plain IPv6 ::1, an all-zero storage with no
// family, and a null pointer. Only the first two produce text, while ::1 gives empty text yet
// counts as loopback.
TEST(CallerAddressTest, FormatsIpv4AndMappedAddressesOnly) {
    sockaddr_storage v4{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&v4);
    in4->sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &in4->sin_addr);
    sockaddr_storage mapped{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&mapped);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.9", &in6->sin6_addr);
    sockaddr_storage pure6{};
    auto* p6 = reinterpret_cast<sockaddr_in6*>(&pure6);
    p6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &p6->sin6_addr);
    sockaddr_storage unknown{};

    struct Row {
        const sockaddr_storage* address;
        const char* text;
        bool loopback;
    } rows[] = {
        {&v4, "192.168.1.20", false},
        {&mapped, "127.0.0.9", true},
        {&pure6, "", true},
        {&unknown, "", false},
        {nullptr, "", false},
    };
    for (const Row& r : rows) {
        char out[65];
        // The buffer is prefilled with 'x', so EXPECT_STREQ against "" proves each case writes a
        // terminator even when it formats nothing.
        std::memset(out, 'x', sizeof(out));
        DmrFormatCallerAddress(r.address, out, sizeof(out));
        EXPECT_STREQ(out, r.text);
        EXPECT_EQ(DmrIsLoopbackCaller(r.address), r.loopback) << r.text;
    }
    inet_pton(AF_INET, "127.200.1.1", &in4->sin_addr);
    EXPECT_TRUE(DmrIsLoopbackCaller(&v4));
    inet_pton(AF_INET, "128.0.0.1", &in4->sin_addr);
    EXPECT_FALSE(DmrIsLoopbackCaller(&v4));
}

// The first match in document order wins even when nested deeper, so "deep" beats "later". An
// empty element gives "" rather than null, as does an element whose first child is an element.
// CDATA comes back raw and entities come back decoded. Names are case-sensitive, and an absent
// element or a null document gives null.
TEST(DocumentItemTest, FirstElementAnywhereAndItsFirstTextChild) {
    struct Row {
        const char* xml;
        const char* item;
        const char* expected;  // nullptr: absent
    } rows[] = {
        {"<a><b>one</b><b>two</b></a>", "b", "one"},
        {"<a><x><y><b>deep</b></y></x><b>later</b></a>", "b", "deep"},
        {"<a><b/></a>", "b", ""},
        {"<a><b><c>inner</c></b></a>", "b", ""},
        {"<a><b><![CDATA[<i>raw</i>]]></b></a>", "b", "<i>raw</i>"},
        {"<a><b>x &amp; y</b></a>", "b", "x & y"},
        {"<a><B>case</B></a>", "b", nullptr},
        {"<a/>", "b", nullptr},
    };
    for (const Row& r : rows) {
        xmlDoc* doc = dmrtest::ParseStrict(r.xml);
        ASSERT_NE(doc, nullptr) << r.xml;
        SampleUtilText text(SampleUtil_GetFirstDocumentItem(doc, r.item));
        if (r.expected == nullptr) {
            EXPECT_EQ(text, nullptr) << r.xml;
        } else {
            ASSERT_NE(text, nullptr) << r.xml;
            EXPECT_STREQ(text.get(), r.expected) << r.xml;
        }
        xmlFreeDoc(doc);
    }
    EXPECT_EQ(SampleUtil_GetFirstDocumentItem(nullptr, "b"), nullptr);
}

TEST(XmlEscapeTest, OnlyCharactersXmlAllowsGoOut) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"plain\ttext\r\n", "plain\ttext\r\n"},
        {std::string("a\0b\x01\x1f\x7f", 6), "a?b???"},
        {"\xe6\x8a\x95 \xf0\x9f\x8e\xac", "\xe6\x8a\x95 \xf0\x9f\x8e\xac"},
        {"\xc0\xaf", "??"},              // overlong '/'
        {"\xed\xa0\x80", "???"},        // a surrogate
        {"\xef\xbf\xbe", "???"},        // U+FFFE
        {"\xf5\x80\x80\x80", "????"},  // past U+10FFFF
        {"cut \xe6\x8a", "cut ??"},
    };
    for (const auto& r : rows) EXPECT_EQ(DmrXmlSafe(r.in), r.out) << r.in;
}

// DmrXmlEscape turns & < > " ' into their five entities and leaves every other byte, including
// non-ASCII bytes, as it is. Empty input gives empty output.
TEST(XmlEscapeTest, EscapesTheFiveMarkupCharacters) {
    EXPECT_EQ(DmrXmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(DmrXmlEscape("plain \xe6\x8a\x95"), "plain \xe6\x8a\x95");
    EXPECT_EQ(DmrXmlEscape(""), "");
}

}  // namespace

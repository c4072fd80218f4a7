// The service descriptions in web/ against the renderer's tables: every
// action and argument a handler uses is declared, every variable of the
// state table is declared, and the descriptions follow the rules UPnP
// control points apply when they read them.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KvUpnpExt.h"
#include "RendererTestSupport.h"
#include "qirarender.h"
#include "qirarender_internal.h"
#include "sample_util.h"

namespace {

// One argument of an action as read from a description; a missing child element leaves its field
// empty, because Text returns "" when there is no such item.
struct Argument {
    std::string name;
    std::string direction;
    std::string related;
};
struct Action {
    std::string name;
    std::vector<Argument> arguments;
};
struct Variable {
    std::string name;
    std::string dataType;
    std::string sendEvents;
};
// Stays unparsed, with empty lists, when the file cannot be read or is not well-formed; SetUp
// asserts on `parsed` before any test looks at the lists.
struct Scpd {
    bool parsed = false;
    std::string rootNamespace;
    std::vector<Action> actions;
    std::vector<Variable> variables;

    // Linear scan that returns the first action with the name, or nullptr; with duplicate names
    // the later ones are never found, so a separate test checks for duplicates.
    const Action* FindAction(const std::string& name) const {
        for (const Action& a : actions) {
            if (a.name == name) return &a;
        }
        return nullptr;
    }
    const Variable* FindVariable(const std::string& name) const {
        for (const Variable& v : variables) {
            if (v.name == name) return &v;
        }
        return nullptr;
    }
};

// Text of the first `item` element under `element`, or an empty string when there is none.
std::string Text(xmlNode* element, const char* item) {
    SampleUtilText t(SampleUtil_GetFirstElementItem(element, item));
    return t ? t.get() : "";
}

// Only direct element children whose local name matches are collected, so text nodes and comments
// are skipped. A null parent gives an empty list, so a Child lookup that found nothing yields no
// entries instead of dereferencing null.
std::vector<xmlNode*> Children(xmlNode* parent, const char* name) {
    std::vector<xmlNode*> out;
    if (parent == nullptr) return out;
    for (xmlNode* n = parent->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == name) {
            out.push_back(n);
        }
    }
    return out;
}

xmlNode* Child(xmlNode* parent, const char* name) {
    std::vector<xmlNode*> c = Children(parent, name);
    return c.empty() ? nullptr : c[0];
}

// Reads the file from QIRARENDER_WEB_DIR. An unreadable file gives empty content, which the strict
// parse rejects, so `parsed` stays false.
Scpd LoadScpd(const std::string& file) {
    Scpd scpd;
    std::ifstream in(std::string(QIRARENDER_WEB_DIR) + "/" + file);
    std::stringstream content;
    content << in.rdbuf();
    xmlDoc* doc = dmrtest::ParseStrict(content.str());
    if (doc == nullptr) return scpd;
    scpd.parsed = true;
    xmlNode* root = xmlDocGetRootElement(doc);
    // Namespace URI of the root element, or empty when the root has none; the rules test requires
    // the UPnP service namespace.
    scpd.rootNamespace = root != nullptr && root->ns != nullptr ? reinterpret_cast<const char*>(root->ns->href) : "";
    for (xmlNode* a : Children(Child(root, "actionList"), "action")) {
        Action action{Text(a, "name"), {}};
        for (xmlNode* arg : Children(Child(a, "argumentList"), "argument")) {
            action.arguments.push_back({Text(arg, "name"), Text(arg, "direction"), Text(arg, "relatedStateVariable")});
        }
        scpd.actions.push_back(action);
    }
    for (xmlNode* v : Children(Child(root, "serviceStateTable"), "stateVariable")) {
        // sendEvents is an attribute of stateVariable, not a child element. The copy libxml
        // returns is turned into a std::string and then freed. A missing attribute becomes "",
        // which fails the yes/no rule later.
        xmlChar* events = xmlGetProp(v, reinterpret_cast<const xmlChar*>("sendEvents"));
        scpd.variables.push_back({Text(v, "name"), Text(v, "dataType"), events != nullptr ? reinterpret_cast<const char*>(events) : ""});
        xmlFree(events);
    }
    // All strings have been copied out by now, so nothing refers to the document after it is
    // freed.
    xmlFreeDoc(doc);
    return scpd;
}

// Indexed by service number both here and in m_scpd, so the entries must follow the order of the
// DMR_SERVICE_* indices.
const char* const kScpdFiles[DMR_SERVICE_COUNT] = {"AVTransport_scpd.xml", "ConnectionManager_scpd.xml",
                                                   "RenderingControl_scpd.xml", "GeneralControl_scpd.xml"};

class ScpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state table is filled for a fixed uuid before each test, so the action names and
        // variable slots compared below are present.
        dmrtest::FillStateTable("6f1ed002-ab5c-5a6e-8a4f-0a2b2f7d3e11");
        for (int s = 0; s < DMR_SERVICE_COUNT; ++s) {
            m_scpd[s] = LoadScpd(kScpdFiles[s]);
            ASSERT_TRUE(m_scpd[s].parsed) << kScpdFiles[s];
        }
    }
    Scpd m_scpd[DMR_SERVICE_COUNT];
};

TEST_F(ScpdTest, DeclaresExactlyTheActionsOfTheTables) {
    for (int s = 0; s < DMR_SERVICE_COUNT; ++s) {
        std::set<std::string> table, declared;
        {
            // The shared service table is read only under DmrStateLock; the names are copied into
            // a set so the comparison runs after the lock is released.
            std::lock_guard<std::mutex> guard(DmrStateLock);
            // The scan stops at the first null name or at DMR_MAXACTIONS, whichever comes first.
            for (int i = 0; i < DMR_MAXACTIONS && tv_service_table[s].ActionNames[i] != nullptr; ++i) {
                table.insert(tv_service_table[s].ActionNames[i]);
            }
        }
        for (const Action& a : m_scpd[s].actions) declared.insert(a.name);
        EXPECT_EQ(declared, table) << kScpdFiles[s];
        // Set equality hides a name declared twice, so the declared list's length is compared with
        // the set's size.
        EXPECT_EQ(declared.size(), m_scpd[s].actions.size()) << "duplicate action in " << kScpdFiles[s];
    }
}

TEST_F(ScpdTest, DeclaresEveryStateVariableOfTheTable) {
    for (int s = 0; s < DMR_SERVICE_COUNT; ++s) {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        for (int slot = 0; slot < tv_service_table[s].VariableCount; ++slot) {
            EXPECT_NE(m_scpd[s].FindVariable(tv_service_table[s].VariableName[slot]), nullptr)
                << kScpdFiles[s] << " lacks " << tv_service_table[s].VariableName[slot];
        }
    }
    // These three CMS variables are checked on their own because the loop above covers only the
    // table's slots.
    for (const char* name :
         {"A_ARG_TYPE_AuthorizationToken", "A_ARG_TYPE_AuthorizationEnable", "A_ARG_TYPE_AuthorizationDeviceIP"}) {
        EXPECT_NE(m_scpd[DMR_SERVICE_CMS].FindVariable(name), nullptr) << name;
    }
}

TEST_F(ScpdTest, FollowsTheServiceDescriptionRules) {
    // The UPnP data type names a declared variable may use; anything else fails.
    const std::set<std::string> types = {"ui1", "ui2", "ui4", "i1", "i2", "i4", "int", "r4", "r8", "number",
                                         "fixed.14.4", "float", "char", "string", "date", "dateTime",
                                         "dateTime.tz", "time", "time.tz", "boolean", "bin.base64", "bin.hex",
                                         "uri", "uuid"};
    for (int s = 0; s < DMR_SERVICE_COUNT; ++s) {
        const Scpd& scpd = m_scpd[s];
        EXPECT_EQ(scpd.rootNamespace, "urn:schemas-upnp-org:service-1-0");
        std::set<std::string> names;
        for (const Variable& v : scpd.variables) {
            EXPECT_TRUE(names.insert(v.name).second) << "duplicate variable " << v.name;
            EXPECT_TRUE(types.count(v.dataType)) << v.name << " has type " << v.dataType;
            EXPECT_TRUE(v.sendEvents == "yes" || v.sendEvents == "no") << v.name;
            // Exactly one variable is evented: "yes" is required for LastChange and forbidden for
            // every other variable.
            EXPECT_EQ(v.sendEvents == "yes", v.name == "LastChange") << v.name;
        }
        for (const Action& a : scpd.actions) {
            // Once an output has been seen, any later input fails, because all inputs must come
            // before the outputs.
            bool seenOut = false;
            for (const Argument& arg : a.arguments) {
                EXPECT_TRUE(arg.direction == "in" || arg.direction == "out") << a.name << "/" << arg.name;
                if (arg.direction == "out") seenOut = true;
                EXPECT_FALSE(seenOut && arg.direction == "in") << a.name << ": inputs come before outputs";
                // Each argument's relatedStateVariable must name a declared variable; an empty one
                // finds nothing and fails.
                EXPECT_NE(scpd.FindVariable(arg.related), nullptr) << a.name << "/" << arg.name << " -> " << arg.related;
            }
        }
    }
}

// Every argument a handler reads is an input of its action, and every
// response carries exactly the declared outputs in their declared order.
TEST_F(ScpdTest, HandlersReadDeclaredInputsAndAnswerDeclaredOutputs) {
    // `reads` lists the input arguments the handler reads; only these are sent, and the others are
    // left out of the request.
    struct Row {
        int service;
        const char* action;
        std::vector<const char*> reads;
    } rows[] = {
        {DMR_SERVICE_AVT, "GetMediaInfo", {}},
        {DMR_SERVICE_AVT, "GetPositionInfo", {}},
        {DMR_SERVICE_AVT, "GetTransportInfo", {}},
        {DMR_SERVICE_AVT, "Pause", {}},
        {DMR_SERVICE_AVT, "Play", {}},
        {DMR_SERVICE_AVT, "Stop", {}},
        {DMR_SERVICE_AVT, "Seek", {"Unit", "Target"}},
        {DMR_SERVICE_AVT, "SetAVTransportURI", {"CurrentURI", "CurrentURIMetaData"}},
        {DMR_SERVICE_RCS, "GetMute", {}},
        {DMR_SERVICE_RCS, "SetMute", {"DesiredMute"}},
        {DMR_SERVICE_RCS, "GetVolume", {}},
        {DMR_SERVICE_RCS, "SetVolume", {"DesiredVolume"}},
        {DMR_SERVICE_CMS, "GetAuthorization", {}},
        {DMR_SERVICE_CMS, "SetAuthorization", {"Token", "Enable"}},
        {DMR_SERVICE_CMS, "SetDeviceAuthorization", {"DeviceIP", "Token", "Enable"}},
        {DMR_SERVICE_GCS, "SetGeneralAction", {"Action", "Parameter"}},
    };
    const char* caller = "192.168.44.4";
    // The caller's address is registered with the switch set to 1 before any action runs, and set
    // back to 0 after the loop.
    ASSERT_EQ(SetUpnpAuthorizationToken(caller, 1), 1);
    // The Token argument sent below is the first 16 characters of this uuid.
    DmrMakeAccessToken("6f1ed002-ab5c-5a6e-8a4f-0a2b2f7d3e11");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.action);
        const Action* action = m_scpd[r.service].FindAction(r.action);
        ASSERT_NE(action, nullptr);
        std::string args;
        std::vector<std::string> declaredOut;
        for (const Argument& arg : action->arguments) {
            if (arg.direction == "out") declaredOut.push_back(arg.name);
        }
        for (const char* read : r.reads) {
            bool declaredIn = false;
            for (const Argument& arg : action->arguments) declaredIn |= arg.direction == "in" && arg.name == read;
            EXPECT_TRUE(declaredIn) << read;
            // Token gets that prefix, DeviceIP gets the caller's own address, and every other read
            // argument gets "1".
            const std::string value = std::string(read) == "Token" ? "6f1ed002-ab5c-5a" :
                                      std::string(read) == "DeviceIP" ? caller : "1";
            args += std::string("<") + read + ">" + value + "</" + read + ">";
        }
        // Empty udn and serviceId are passed by default, so the service's own values are used.
        const dmrtest::ActionOutcome o = dmrtest::RunAction(r.service, r.action, args, caller);
        ASSERT_EQ(o.errCode, 0) << o.errStr;
        // The response must list exactly the declared outputs in declared order; an action with no
        // outputs must answer with none.
        EXPECT_EQ(o.outputOrder, declaredOut);
    }
    SetUpnpAuthorizationToken(caller, 0);
}

}  // namespace

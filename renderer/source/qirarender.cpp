// The renderer device's start and stop on GUPnP: the renderer's own thread
// with its GLib main loop, the UPnP context bound to one IPv4 address, the
// root device and its four services, the SSDP announcements, the access
// control hook, and the checks every request passes before GUPnP sees it
// (Host header, strangers, size and time limits, GENA, QueryStateVariable).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libgupnp/gupnp.h>

#include "DmrGena.h"
#include "DmrServer.h"
#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"

// ---- The access-control hook ---------------------------------------------------

// GUPnP asks it about every request to a service's control or event URL
// with the peer's address. Control URLs are open to every host: pairing
// happens there, and the dispatcher answers a stranger's other actions with
// the UPnP error 401 "Invalid Action" that controllers know. Event URLs
// (SUBSCRIBE, renewal, UNSUBSCRIBE) are only for paired hosts and this
// machine. Documents (no service) are open to all.
struct DmrAcl {
    GObject parent;
};
struct DmrAclClass {
    GObjectClass parent_class;
};

namespace {

GType DmrAclGetType();

gboolean AclIsAllowed(GUPnPAcl*, GUPnPDevice*, GUPnPService* service, const char* path, const char* address,
                      const char*) {
    if (service == nullptr) return TRUE;
    char* controlUrl = gupnp_service_info_get_control_url(GUPNP_SERVICE_INFO(service));
    const bool control = controlUrl != nullptr && path != nullptr && g_str_has_suffix(controlUrl, path);
    g_free(controlUrl);
    if (control) return TRUE;
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    if (address == nullptr || inet_pton(AF_INET, address, &v4->sin_addr) != 1) return FALSE;
    return DmrClassifyCaller(&storage) != DmrCallerKind::Stranger ? TRUE : FALSE;
}

void AclIsAllowedAsync(GUPnPAcl* acl, GUPnPDevice* device, GUPnPService* service, const char* path,
                       const char* address, const char* agent, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(acl, cancellable, callback, data);
    g_task_return_boolean(task, AclIsAllowed(acl, device, service, path, address, agent));
    g_object_unref(task);
}

gboolean AclIsAllowedFinish(GUPnPAcl*, GAsyncResult* result, GError** error) {
    return g_task_propagate_boolean(G_TASK(result), error);
}

gboolean AclCanSync(GUPnPAcl*) { return TRUE; }

void AclInterfaceInit(gpointer iface, gpointer) {
    auto* acl = static_cast<GUPnPAclInterface*>(iface);
    acl->is_allowed = AclIsAllowed;
    acl->is_allowed_async = AclIsAllowedAsync;
    acl->is_allowed_finish = AclIsAllowedFinish;
    acl->can_sync = AclCanSync;
}

GType DmrAclGetType() {
    static GType type = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        type = g_type_register_static_simple(G_TYPE_OBJECT, "QiraDmrAcl", sizeof(DmrAclClass), nullptr,
                                             sizeof(DmrAcl), nullptr, GTypeFlags(0));
        const GInterfaceInfo info = {AclInterfaceInit, nullptr, nullptr};
        g_type_add_interface_static(type, GUPNP_TYPE_ACL, &info);
    });
    return type;
}

// ---- Limits of the HTTP side ----------------------------------------------------

constexpr gsize kMaxBodyBytes = 16 * 1024;  // SOAP and GENA bodies
constexpr guint kRequestDeadlineS = 5;      // a whole request (headers and body), or an idle connection
constexpr int kFirstPort = 49152;           // port 0 takes the first free one from here
constexpr int kPortTries = 100;
constexpr const char* kDeadlineKey = "qira-dmr-deadline";

int64_t MonotonicMs() { return g_get_monotonic_time() / 1000; }

// ---- The running renderer ------------------------------------------------------

struct Renderer {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Renderer thread only, from here on.
    GUPnPContext* upnp = nullptr;
    GUPnPRootDevice* root = nullptr;
    GUPnPServiceInfo* services[DMR_SERVICE_COUNT] = {};
    GSSDPResourceGroup* ssdp = nullptr;
    GObject* acl = nullptr;
    std::unique_ptr<DmrGena> gena;
    std::string ip;
    unsigned short port = 0;
    std::string hostHeader;  // "ip:port"
    std::string controlPaths[DMR_SERVICE_COUNT];
    std::string eventPaths[DMR_SERVICE_COUNT];
};

// The running renderer; set and cleared by the start and the stop, which the
// application calls from one thread.
std::unique_ptr<Renderer> g_renderer;
std::mutex g_startLock;  // serialises start, stop and DmrServePage

// The server address the application reads; guarded by g_addressLock.
std::mutex g_addressLock;
char g_serverIp[INET_ADDRSTRLEN] = "";
std::atomic<unsigned short> g_serverPort{0};

// The gena object the events go to; guarded by DmrStateLock.
DmrGena* g_gena = nullptr;

void CloseConnection(SoupServerMessage* message) {
    GSocket* socket = soup_server_message_get_socket(message);
    if (socket != nullptr) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

gboolean OnDeadline(gpointer message) {
    // Headers and body did not arrive in time (a slow or idle connection).
    CloseConnection(static_cast<SoupServerMessage*>(message));
    return G_SOURCE_REMOVE;
}

void DestroySource(gpointer source) {
    g_source_destroy(static_cast<GSource*>(source));
    g_source_unref(static_cast<GSource*>(source));
}

// A body over the limit: no handler runs (the status is set) and the
// connection goes, so that the rest is never read.
void RefuseOversized(SoupServerMessage* message) {
    soup_server_message_set_status(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, nullptr);
    CloseConnection(message);
}

void OnGotHeaders(SoupServerMessage* message, gpointer) {
    const goffset length =
        soup_message_headers_get_content_length(soup_server_message_get_request_headers(message));
    if (length > static_cast<goffset>(kMaxBodyBytes)) RefuseOversized(message);
}

void OnGotChunk(SoupServerMessage* message, GBytes*, gpointer) {
    if (soup_server_message_get_request_body(message)->length > static_cast<goffset>(kMaxBodyBytes)) {
        RefuseOversized(message);
    }
}

void OnRequestStarted(SoupServer*, SoupServerMessage* message, gpointer data) {
    auto* r = static_cast<Renderer*>(data);
    GSource* deadline = g_timeout_source_new_seconds(kRequestDeadlineS);
    g_source_set_callback(deadline, OnDeadline, message, nullptr);
    g_source_attach(deadline, r->context);
    g_object_set_data_full(G_OBJECT(message), kDeadlineKey, deadline, DestroySource);
    g_signal_connect(message, "got-headers", G_CALLBACK(OnGotHeaders), nullptr);
    g_signal_connect(message, "got-chunk", G_CALLBACK(OnGotChunk), nullptr);
}

void SoapFault(SoupServerMessage* message, int code, const char* text) {
    const std::string body =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        std::to_string(code) + "</errorCode><errorDescription>" + DmrXmlEscape(text) +
        "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    soup_server_message_set_response(message, "text/xml; charset=\"utf-8\"", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    soup_server_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
}

// QueryStateVariable, answered here: GUPnP would answer it for any caller and
// under the variable's own name; controllers expect "return".
void AnswerQuery(SoupServerMessage* message, int service, DmrCallerKind kind) {
    if (kind == DmrCallerKind::Stranger) {
        SoapFault(message, 401, "Invalid Action");
        return;
    }
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    xmlDoc* doc = DmrParseXml(std::string_view(body->data, static_cast<size_t>(body->length)));
    std::string name;
    if (doc != nullptr) {
        // SOAP nests three levels (Envelope, Body, action): search no deeper.
        xmlNode* envelope = xmlDocGetRootElement(doc);
        xmlNode* found = nullptr;
        for (xmlNode* b = envelope != nullptr ? envelope->children : nullptr; b != nullptr && !found; b = b->next) {
            for (xmlNode* a = b->children; a != nullptr && !found; a = a->next) {
                for (xmlNode* v = a->children; v != nullptr && !found; v = v->next) {
                    if (v->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(v->name), "varName") == 0)
                        found = v;
                }
            }
        }
        if (found != nullptr) {
            xmlChar* text = xmlNodeGetContent(found);
            if (text != nullptr) name = reinterpret_cast<const char*>(text);
            xmlFree(text);
        }
        xmlFreeDoc(doc);
    }
    std::string value;
    if (name.empty() || DmrQueryStateVariable(service, name, &value) != 0) {
        SoapFault(message, 404, "Invalid Variable");
        return;
    }
    const std::string reply =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:QueryStateVariableResponse xmlns:u=\"urn:schemas-upnp-org:control-1-0\"><return>" +
        DmrXmlEscape(DmrXmlSafe(value)) + "</return></u:QueryStateVariableResponse></s:Body></s:Envelope>";
    soup_server_message_set_response(message, "text/xml; charset=\"utf-8\"", SOUP_MEMORY_COPY, reply.data(),
                                     reply.size());
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
}

void OnRequestRead(SoupServer*, SoupServerMessage* message, gpointer data) {
    auto* r = static_cast<Renderer*>(data);
    g_object_set_data(G_OBJECT(message), kDeadlineKey, nullptr);  // the request is complete
    if (soup_server_message_get_request_body(message)->length > static_cast<goffset>(kMaxBodyBytes)) {
        RefuseOversized(message);
        return;
    }

    // A Host header naming anything but our address and port is refused: a
    // page from elsewhere could otherwise reach the renderer through a name
    // that it rebinds to our address.
    const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Host");
    if (host == nullptr || g_ascii_strcasecmp(host, r->hostHeader.c_str()) != 0) {
        soup_server_message_set_status(message, SOUP_STATUS_PRECONDITION_FAILED, "Host header mismatch");
        return;
    }

    sockaddr_storage caller{};
    GSocketAddress* remote = soup_server_message_get_remote_address(message);
    if (remote == nullptr || !g_socket_address_to_native(remote, &caller, sizeof(caller), nullptr)) {
        soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN, nullptr);
        return;
    }
    const DmrCallerKind kind = DmrClassifyCaller(&caller);
    const std::string_view path = g_uri_get_path(soup_server_message_get_uri(message));
    // The server hands a path and everything below it to the same handler,
    // so "below" counts as the path itself here: no request reaches GUPnP's
    // own subscription or query handling.
    const auto under = [&path](const std::string& base) {
        return path.substr(0, base.size()) == base && (path.size() == base.size() || path[base.size()] == '/');
    };
    for (int service = 0; service < DMR_SERVICE_COUNT; ++service) {
        if (under(r->eventPaths[service])) {
            if (kind == DmrCallerKind::Stranger || caller.ss_family != AF_INET) {
                soup_server_message_set_status(message, SOUP_STATUS_FORBIDDEN, nullptr);
                return;
            }
            const uint32_t peer = reinterpret_cast<const sockaddr_in*>(&caller)->sin_addr.s_addr;
            r->gena->Handle(message, service, peer, kind == DmrCallerKind::Local);
            return;
        }
        if (under(r->controlPaths[service]) && std::strcmp(soup_server_message_get_method(message), "POST") == 0) {
            const char* action =
                soup_message_headers_get_one(soup_server_message_get_request_headers(message), "SOAPAction");
            const char* hash = action != nullptr ? std::strchr(action, '#') : nullptr;
            if (hash != nullptr && std::strncmp(hash + 1, "QueryStateVariable", 18) == 0 &&
                (hash[19] == '\0' || hash[19] == '"')) {
                AnswerQuery(message, service, kind);
            }
            return;  // actions go on to GUPnP, through the access-control hook
        }
    }
}

// An action from GUPnP: run it through our dispatcher and write the answer.
void OnActionInvoked(GUPnPService*, GUPnPServiceAction* action, gpointer data) {
    const int service = GPOINTER_TO_INT(data);
    SoupServerMessage* message = gupnp_service_action_get_message(action);
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    sockaddr_storage caller{};
    GSocketAddress* remote = soup_server_message_get_remote_address(message);
    if (remote != nullptr) g_socket_address_to_native(remote, &caller, sizeof(caller), nullptr);
    std::string udn, serviceId;
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        udn = tv_service_table[service].UDN;
        serviceId = tv_service_table[service].ServiceId;
    }
    const char* name = gupnp_service_action_get_name(action);
    DmrActionCall call;
    call.udn = udn;
    call.serviceId = serviceId;
    call.actionName = name != nullptr ? name : "";
    call.body = std::string_view(body->data, static_cast<size_t>(body->length));
    call.caller = &caller;
    DmrActionReply reply;
    DmrDispatchAction(call, &reply);
    g_object_unref(message);
    if (reply.errCode != 0 || !reply.response) {
        gupnp_service_action_return_error(action, static_cast<guint>(reply.errCode), reply.errText.c_str());
        return;
    }
    for (const auto& [argument, value] : reply.response->outputs) {
        gupnp_service_action_set(action, argument.c_str(), G_TYPE_STRING, DmrXmlSafe(value).c_str(), nullptr);
    }
    gupnp_service_action_return_success(action);
}

// The network mask of the interface holding `address` (network order);
// 255.255.255.255 when none is found.
uint32_t NetmaskOf(uint32_t address) {
    uint32_t mask = 0xffffffffu;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return mask;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != address) continue;
        mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        break;
    }
    freeifaddrs(list);
    return mask;
}

// The first IPv4 address of an interface that is up and not loopback.
std::string FirstLocalAddress() {
    std::string out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((a >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        out = text;
    }
    freeifaddrs(list);
    return out;
}

std::string PathOf(char* url) {
    std::string path;
    if (url == nullptr) return path;
    GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
    if (uri != nullptr) {
        path = g_uri_get_path(uri);
        g_uri_unref(uri);
    }
    g_free(url);
    return path;
}

struct StartArgs {
    unsigned short port;
    std::string docName;
    std::string webDir;
};

// Builds everything on the renderer's thread. Returns 0 or a DMR_E_ code.
int Setup(Renderer* r, const StartArgs& args) {
    GInetAddress* address = g_inet_address_new_from_string(r->ip.c_str());
    if (address == nullptr || g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV4) {
        if (address != nullptr) g_object_unref(address);
        return DMR_E_INIT;
    }
    const int first = args.port != 0 ? args.port : kFirstPort;
    const int tries = args.port != 0 ? 1 : kPortTries;
    for (int i = 0; i < tries && r->upnp == nullptr; ++i) {
        GError* error = nullptr;
        GUPnPContext* upnp =
            gupnp_context_new_for_address(address, static_cast<guint16>(first + i), GSSDP_UDA_VERSION_1_0, &error);
        if (error != nullptr) g_error_free(error);
        if (upnp != nullptr && gupnp_context_get_server(upnp) == nullptr) {
            g_object_unref(upnp);
            upnp = nullptr;
        }
        r->upnp = upnp;
    }
    g_object_unref(address);
    if (r->upnp == nullptr) return DMR_E_SOCKET_BIND;
    r->port = static_cast<unsigned short>(gupnp_context_get_port(r->upnp));
    // The renderer talks to its own network only (its own SCPDs, event
    // callbacks): no proxy, and so no proxy discovery and no name look-ups.
    g_object_set(gupnp_context_get_session(r->upnp), "proxy-resolver", nullptr, nullptr);
    r->hostHeader = r->ip + ":" + std::to_string(r->port);

    SoupServer* server = gupnp_context_get_server(r->upnp);
    g_signal_connect(server, "request-started", G_CALLBACK(OnRequestStarted), r);
    g_signal_connect(server, "request-read", G_CALLBACK(OnRequestRead), r);
    r->acl = static_cast<GObject*>(g_object_new(DmrAclGetType(), nullptr));
    gupnp_context_set_acl(r->upnp, GUPNP_ACL(r->acl));

    char uuid[44] = {};
    UpnpGetUuid(uuid, sizeof(uuid));
    DMRSetDescription(uuid);
    DmrMakeAccessToken(DmrNewSecretToken().c_str());

    const std::string descPath = args.webDir + "/" + args.docName;
    if (QiraDeviceStateTableInit(descPath.c_str()) != 0) return DMR_E_DEVICE;
    GError* error = nullptr;
    r->root = gupnp_root_device_new(r->upnp, args.docName.c_str(), args.webDir.c_str(), &error);
    if (error != nullptr) g_error_free(error);
    if (r->root == nullptr) return DMR_E_DEVICE;
    for (int i = 0; i < DMR_SERVICE_COUNT; ++i) {
        r->services[i] = gupnp_device_info_get_service(GUPNP_DEVICE_INFO(r->root), kDmrServiceTypes[i]);
        if (r->services[i] == nullptr) return DMR_E_DEVICE;
        r->controlPaths[i] = PathOf(gupnp_service_info_get_control_url(r->services[i]));
        r->eventPaths[i] = PathOf(gupnp_service_info_get_event_subscription_url(r->services[i]));
        // One handler per action name of the service's table: GUPnP emits
        // the signal only when a handler for that very name is connected,
        // and answers any other name itself with 401 "Invalid Action", as
        // the dispatcher would.
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> guard(DmrStateLock);
            const DmrService& entry = tv_service_table[i];
            for (int a = 0; a < DMR_MAXACTIONS && entry.ActionNames[a] != nullptr; ++a) names.emplace_back(entry.ActionNames[a]);
        }
        for (const std::string& name : names) {
            g_signal_connect(r->services[i], ("action-invoked::" + name).c_str(), G_CALLBACK(OnActionInvoked),
                             GINT_TO_POINTER(i));
        }
    }

    // SSDP: our own resource group, so that the announced location is the
    // description's own name (GUPnP's root device would announce a copy
    // under the UUID). The root device itself stays "unavailable".
    const std::string location = "http://" + r->hostHeader + "/" + args.docName;
    const std::string udn = std::string("uuid:") + uuid;
    r->ssdp = gssdp_resource_group_new(GSSDP_CLIENT(r->upnp));
    gssdp_resource_group_set_max_age(r->ssdp, 100);
    const std::string deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    gssdp_resource_group_add_resource_simple(r->ssdp, "upnp:rootdevice", (udn + "::upnp:rootdevice").c_str(),
                                             location.c_str());
    gssdp_resource_group_add_resource_simple(r->ssdp, udn.c_str(), udn.c_str(), location.c_str());
    gssdp_resource_group_add_resource_simple(r->ssdp, deviceType.c_str(), (udn + "::" + deviceType).c_str(),
                                             location.c_str());
    for (const char* type : kDmrServiceTypes) {
        gssdp_resource_group_add_resource_simple(r->ssdp, type, (udn + "::" + type).c_str(), location.c_str());
    }

    in_addr own{};
    inet_pton(AF_INET, r->ip.c_str(), &own);
    r->gena = std::make_unique<DmrGena>(r->context, own.s_addr, NetmaskOf(own.s_addr), MonotonicMs);
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        g_gena = r->gena.get();
    }
    {
        std::lock_guard<std::mutex> guard(g_addressLock);
        std::snprintf(g_serverIp, sizeof(g_serverIp), "%s", r->ip.c_str());
    }
    g_serverPort.store(r->port);
    gssdp_resource_group_set_available(r->ssdp, TRUE);
    return 0;
}

void Teardown(Renderer* r) {
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        g_gena = nullptr;
    }
    g_serverPort.store(0);
    {
        std::lock_guard<std::mutex> guard(g_addressLock);
        g_serverIp[0] = '\0';
    }
    if (r->ssdp != nullptr) {
        gssdp_resource_group_set_available(r->ssdp, FALSE);  // byebye
        g_object_unref(r->ssdp);
        r->ssdp = nullptr;
    }
    r->gena.reset();
    for (GUPnPServiceInfo*& service : r->services) {
        if (service != nullptr) {
            g_signal_handlers_disconnect_by_func(service, reinterpret_cast<gpointer>(OnActionInvoked), nullptr);
            g_object_unref(service);
            service = nullptr;
        }
    }
    if (r->root != nullptr) g_object_unref(r->root);
    r->root = nullptr;
    if (r->upnp != nullptr) {
        SoupServer* server = gupnp_context_get_server(r->upnp);
        if (server != nullptr) {
            g_signal_handlers_disconnect_by_data(server, r);
            soup_server_disconnect(server);
        }
        g_object_unref(r->upnp);
        r->upnp = nullptr;
    }
    if (r->acl != nullptr) g_object_unref(r->acl);
    r->acl = nullptr;
    // Let cancelled sends and closed connections finish; bounded.
    for (int i = 0; i < 1000 && g_main_context_iteration(r->context, FALSE); ++i) {
    }
}

void Run(Renderer* r, StartArgs args, std::promise<int>* started) {
    g_main_context_push_thread_default(r->context);
    const int result = Setup(r, args);
    if (result == 0) {
        started->set_value(0);
        g_main_loop_run(r->loop);
        Teardown(r);
    } else {
        Teardown(r);
        started->set_value(result);
    }
    g_main_context_pop_thread_default(r->context);
}

gboolean QuitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Runs `work` on the renderer's thread and waits for it.
void RunOnRendererThread(Renderer* r, const std::function<void()>& work) {
    struct Job {
        const std::function<void()>* work;
        std::promise<void> done;
    } job{&work, {}};
    std::future<void> done = job.done.get_future();
    g_main_context_invoke(
        r->context,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            (*j->work)();
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
}

}  // namespace

void DmrPublishEventLocked(int service, std::string body) {
    if (g_gena != nullptr) g_gena->Publish(service, body);
}

namespace {

// The media port the application took; 0 until it says.
std::atomic<unsigned short> g_usMirrorPort{0};

}  // namespace

void DmrSetMirrorPort(unsigned short port) { g_usMirrorPort.store(port); }

unsigned short DmrGetMirrorPort() {
    const unsigned short chosen = g_usMirrorPort.load();
    if (chosen != 0) return chosen;
    return static_cast<unsigned short>(UpnpGetServerPort() + 1);
}

const char* UpnpGetServerIpAddress() {
    std::lock_guard<std::mutex> guard(g_addressLock);
    return g_serverIp;
}

unsigned short UpnpGetServerPort() { return g_serverPort.load(); }

// ---- Start and stop ----------------------------------------------------------

int QiraMediaRenderStart(const char* ipAddress, unsigned short port, const char* descDocName,
                         const char* webDirName) {
    std::lock_guard<std::mutex> guard(g_startLock);
    if (g_renderer) return DMR_E_INIT;
    StartArgs args;
    args.port = port;
    args.docName = (descDocName != nullptr && descDocName[0] != '\0') ? descDocName : "description.xml";
    args.webDir = (webDirName != nullptr && webDirName[0] != '\0') ? webDirName : "./web";

    auto r = std::make_unique<Renderer>();
    r->ip = (ipAddress != nullptr && ipAddress[0] != '\0') ? ipAddress : FirstLocalAddress();
    if (r->ip.empty()) return DMR_E_INIT;
    r->context = g_main_context_new();
    r->loop = g_main_loop_new(r->context, FALSE);
    std::promise<int> started;
    std::future<int> result = started.get_future();
    r->thread = std::thread(Run, r.get(), args, &started);
    const int ret = result.get();
    if (ret != 0) {
        r->thread.join();
        g_main_loop_unref(r->loop);
        g_main_context_unref(r->context);
        return ret;
    }
    g_renderer = std::move(r);
    return 0;
}

int QiraMediaRenderStop() {
    std::lock_guard<std::mutex> guard(g_startLock);
    if (!g_renderer) return 0;
    std::unique_ptr<Renderer> r = std::move(g_renderer);
    g_main_context_invoke(r->context, QuitLoop, r->loop);
    r->thread.join();
    g_main_loop_unref(r->loop);
    g_main_context_unref(r->context);
    return 0;
}

// Called by DmrPages with the page handler to install.
int DmrInstallPageHandler(const char* urlPath, SoupServerCallback handler) {
    std::lock_guard<std::mutex> guard(g_startLock);
    if (!g_renderer) return -1;
    Renderer* r = g_renderer.get();
    bool ok = false;
    const std::string path(urlPath);
    RunOnRendererThread(r, [&] {
        SoupServer* server = r->upnp != nullptr ? gupnp_context_get_server(r->upnp) : nullptr;
        if (server == nullptr) return;
        soup_server_add_handler(server, path.c_str(), handler, nullptr, nullptr);
        ok = true;
    });
    return ok ? 0 : -1;
}

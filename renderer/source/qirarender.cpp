// The renderer device's start and stop: the UPnP library, the description
// file, the device registration and its handle, and the dispatch of libupnp's
// requests to the action, state-variable and subscription handlers.
#include <cstdio>
#include <cstring>

#include <upnptools.h>

#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"

UpnpDevice_Handle g_dmrDeviceHandle = -1;

namespace {

// Where UpnpRegisterRootDevice writes the handle; also the callback cookie.
// Touched only by the thread that starts and stops the renderer.
UpnpDevice_Handle g_registeredHandle = -1;

// The media port the application took; 0 until it says.
std::atomic<unsigned short> g_usMirrorPort{0};

}  // namespace

void DmrSetMirrorPort(unsigned short port) { g_usMirrorPort.store(port); }

unsigned short DmrGetMirrorPort() {
    const unsigned short chosen = g_usMirrorPort.load();
    if (chosen != 0) return chosen;
    return static_cast<unsigned short>(UpnpGetServerPort() + 1);
}

// ---- Requests from libupnp ---------------------------------------------------

int QiraDeviceCallbackEventHandler(Upnp_EventType eventType, const void* event, void* /*cookie*/) {
    if (event == nullptr) return 0;
    // libupnp hands the request records as const but expects the device to
    // fill in the answer fields.
    switch (eventType) {
        case UPNP_CONTROL_ACTION_REQUEST:
            DmrHandleActionRequest(static_cast<UpnpActionRequest*>(const_cast<void*>(event)));
            break;
        case UPNP_CONTROL_GET_VAR_REQUEST:
            DmrHandleStateVarRequest(static_cast<UpnpStateVarRequest*>(const_cast<void*>(event)));
            break;
        case UPNP_EVENT_SUBSCRIPTION_REQUEST:
            DmrHandleSubscriptionRequest(static_cast<const UpnpSubscriptionRequest*>(event));
            break;
        default:
            break;
    }
    return 0;
}

// ---- Start and stop ----------------------------------------------------------

int QiraMediaRenderStart(const char* ipAddress, unsigned short port, const char* descDocName,
                         const char* webDirName) {
    // DmrStateLock is a process-wide mutex that exists before the start.
    const char* docName = (descDocName != nullptr && descDocName[0] != '\0') ? descDocName : "description.xml";
    const char* webDir = (webDirName != nullptr && webDirName[0] != '\0') ? webDirName : "./web";
    const char* hostIp = (ipAddress != nullptr && ipAddress[0] != '\0') ? ipAddress : nullptr;

    int ret = UpnpInit(hostIp, port);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        return ret;
    }

    char uuid[44];
    std::memset(uuid, 0, sizeof(uuid));
    UpnpGetUuid(uuid, sizeof(uuid));
    DMRSetDescription(uuid);
    DmrMakeAccessToken(DmrNewSecretToken().c_str());

    char descUrl[200];
    const char* serverIp = UpnpGetServerIpAddress();
    std::snprintf(descUrl, sizeof(descUrl), "http://%s:%d/%s", serverIp != nullptr ? serverIp : "",
                  UpnpGetServerPort(), docName);

    ret = UpnpSetWebServerRootDir(webDir);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        return ret;
    }

    g_registeredHandle = -1;
    ret = UpnpRegisterRootDevice(descUrl, QiraDeviceCallbackEventHandler, &g_registeredHandle,
                                 &g_registeredHandle);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        return ret;
    }
    {
        std::lock_guard<std::mutex> guard(DmrStateLock);
        g_dmrDeviceHandle = g_registeredHandle;
    }

    QiraDeviceStateTableInit(descUrl);

    ret = UpnpSendAdvertisement(g_registeredHandle, 100);
    if (ret != UPNP_E_SUCCESS) {
        UpnpFinish();
        std::lock_guard<std::mutex> guard(DmrStateLock);
        g_dmrDeviceHandle = -1;
        return ret;
    }
    return 0;
}

int QiraMediaRenderStop() {
    UpnpUnRegisterRootDevice(g_registeredHandle);
    UpnpFinish();
    std::lock_guard<std::mutex> guard(DmrStateLock);
    g_dmrDeviceHandle = -1;
    g_registeredHandle = -1;
    return 0;
}

// Events out of the renderer: LastChange notifications to subscribers, the
// answer to a new subscription, and the application's event callback.
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include <upnptools.h>

#include "KvUpnpExt.h"
#include "qirarender.h"
#include "qirarender_internal.h"

std::atomic<DmrEventCallbackFn> DmrEventCallback{nullptr};

int DmrNotifyVariable(int service, int slot, const char* value) {
    if (value == nullptr || std::strlen(value) >= static_cast<size_t>(DMR_MAX_VAL_LEN)) return 0;
    std::lock_guard<std::mutex> guard(DmrStateLock);
    if (!DmrSlotValidLocked(service, slot)) return 0;
    DmrService& entry = tv_service_table[service];
    DmrStoreValueLocked(service, slot, value);

    char lastChange[512];
    std::snprintf(lastChange, sizeof(lastChange),
                  "<Event xmlns = \"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID "
                  "val=\"%s\"><%s val=\"%s\"/></InstanceID></Event>",
                  "0", entry.VariableName[slot], entry.VariableStrVal[slot]);
    IXML_Document* propertySet = UpnpCreatePropertySet(1, "LastChange", lastChange);
    if (propertySet != nullptr) {
        UpnpNotifyExt(g_dmrDeviceHandle, entry.UDN, entry.ServiceId, propertySet);
        ixmlDocument_free(propertySet);
    }
    return 1;
}

void DmrHandleSubscriptionRequest(const UpnpSubscriptionRequest* request) {
    const char* udn = UpnpSubscriptionRequest_get_UDN_cstr(request);
    const char* serviceId = UpnpSubscriptionRequest_get_ServiceId_cstr(request);
    const char* sid = UpnpSubscriptionRequest_get_SID_cstr(request);
    std::lock_guard<std::mutex> guard(DmrStateLock);
    for (const DmrService& entry : tv_service_table) {
        if (std::strcmp(entry.UDN, udn) != 0 || std::strcmp(entry.ServiceId, serviceId) != 0) continue;
        // The library writes these values into the initial event as they
        // are, so it gets escaped copies: a URI with '&' or the LastChange
        // document must arrive as text, not as broken markup.
        std::vector<std::string> escaped;
        std::vector<const char*> values;
        escaped.reserve(static_cast<size_t>(entry.VariableCount));
        for (int slot = 0; slot < entry.VariableCount; ++slot) {
            escaped.push_back(DmrXmlEscape(entry.VariableStrVal[slot]));
        }
        for (const std::string& value : escaped) values.push_back(value.c_str());
        UpnpAcceptSubscription(g_dmrDeviceHandle, entry.UDN, entry.ServiceId,
                               const_cast<const char**>(entry.VariableName), values.data(),
                               entry.VariableCount, sid);
    }
}

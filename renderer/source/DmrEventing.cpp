// Events out of the renderer: LastChange notifications to subscribers, the
// initial event of a new subscription, and the application's event callback.
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "qirarender.h"
#include "qirarender_internal.h"

std::atomic<DmrEventCallbackFn> DmrEventCallback{nullptr};

std::string DmrPropertySet(const std::vector<std::pair<std::string, std::string>>& properties) {
    std::string body = "<?xml version=\"1.0\"?>\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto& [name, value] : properties) {
        body += "<e:property><" + name + ">" + DmrXmlEscape(DmrXmlSafe(value)) + "</" + name + "></e:property>";
    }
    body += "</e:propertyset>";
    return body;
}

std::string DmrInitialEventLocked(int service) {
    std::vector<std::pair<std::string, std::string>> properties;
    if (service < 0 || service >= DMR_SERVICE_COUNT) return DmrPropertySet(properties);
    const DmrService& entry = tv_service_table[service];
    // Every value goes out as escaped text: a URI with '&' or the LastChange
    // document must arrive as text, not as broken markup.
    for (int slot = 0; slot < entry.VariableCount; ++slot) {
        properties.emplace_back(entry.VariableName[slot], entry.VariableStrVal[slot]);
    }
    return DmrPropertySet(properties);
}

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
    DmrPublishEventLocked(service, DmrPropertySet({{"LastChange", lastChange}}));
    return 1;
}

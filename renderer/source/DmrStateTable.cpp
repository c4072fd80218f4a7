// The state table: the four services' identities, their variable names and
// initial values, the value buffers behind every slot, filling the table
// from the description document, and reads, writes and queries of values.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <libxml/parser.h>

#include "qirarender.h"
#include "qirarender_internal.h"
#include "sample_util.h"

// One entry per service, indexed like kDmrServiceTypes. It is filled by
// DmrStateTableInitFromDocument and read under DmrStateLock.
DmrService tv_service_table[DMR_SERVICE_COUNT];
// Guards the table and the value buffers. DmrGena::Subscribe takes it before its own lock.
std::mutex DmrStateLock;

// Indexed by service number; each is compared exactly with a serviceType text in the description.
const char* const kDmrServiceTypes[DMR_SERVICE_COUNT] = {
    "urn:schemas-upnp-org:service:AVTransport:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:schemas-upnp-org:service:RenderingControl:1",
    "urn:schemas-upnp-org:service:GeneralControl:1",
};
const char* const kDmrServiceIds[DMR_SERVICE_COUNT] = {
    "urn:upnp-org:serviceId:AVTransport",
    "urn:upnp-org:serviceId:ConnectionManager",
    "urn:upnp-org:serviceId:RenderingControl",
    "urn:upnp-org:serviceId:GeneralControl",
};

namespace {

// Slots below a service's count are used; the rest stay null.
constexpr int kVariableCounts[DMR_SERVICE_COUNT] = {AVT_VARCOUNT, CMS_VARCOUNT, RCS_VARCOUNT,
                                                    GCS_VARCOUNT};

// Variable names in slot order.
const char* const kAvtNames[AVT_VARCOUNT] = {
    "TransportStatus", "NextAVTransportURI", "NextAVTransportURIMetaData",
    "CurrentTrackMetaData", "RelativeCounterPosition", "A_ARG_TYPE_InstanceID",
    "A_ARG_TYPE_SeekTarget", "PlaybackStorageMedium", "RelativeTimePosition",
    "PossibleRecordStorageMedia", "CurrentPlayMode", "TransportPlaySpeed",
    "PossiblePlaybackStorageMedia", "AbsoluteTimePosition", "CurrentTrack",
    "CurrentTrackURI", "CurrentTransportActions", "NumberOfTracks", "AVTransportURI",
    "AbsoluteCounterPosition", "CurrentRecordQualityMode", "CurrentMediaDuration",
    "A_ARG_TYPE_SeekMode", "AVTransportURIMetaData", "RecordStorageMedium",
    "RecordMediumWriteStatus", "LastChange", "CurrentTrackDuration", "TransportState",
    "PossibleRecordQualityModes",
};
const char* const kCmsNames[CMS_VARCOUNT] = {
    "A_ARG_TYPE_ConnectionManager", "SinkProtocolInfo", "A_ARG_TYPE_ConnectionStatus",
    "A_ARG_TYPE_AVTransportID", "A_ARG_TYPE_Direction", "A_ARG_TYPE_RcsID",
    "A_ARG_TYPE_ProtocolInfo", "A_ARG_TYPE_ConnectionID", "SourceProtocolInfo",
    "CurrentConnectionIDs",
};
const char* const kRcsNames[RCS_VARCOUNT] = {
    "GreenVideoGain", "BlueVideoBlackLevel", "VerticalKeystone", "GreenVideoBlackLevel",
    "Volume", "Loudness", "A_ARG_TYPE_InstanceID", "RedVideoGain", "ColorTemperature",
    "Sharpness", "A_ARG_TYPE_PresetName", "RedVideoBlackLevel", "BlueVideoGain", "Mute",
    "LastChange", "A_ARG_TYPE_Channel", "HorizontalKeystone", "PresetNameList", "Contrast",
    "Brightness",
};
const char* const kGcsNames[GCS_VARCOUNT] = {
    "LastChange", "A_ARG_TYPE_InstanceID", "A_ARG_TYPE_Action", "A_ARG_TYPE_Parameter",
};
// Names are indexed by slot, while InitialValue is keyed by the slot constants. The constants'
// values must therefore follow the order of these arrays.
const char* const* const kVariableNames[DMR_SERVICE_COUNT] = {kAvtNames, kCmsNames, kRcsNames,
                                                              kGcsNames};

// A LastChange starts as an empty event document of its service, so that the
// initial event of a subscription carries well-formed XML.
constexpr const char* kAvtEmptyEvent = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"/>";
constexpr const char* kRcsEmptyEvent = "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"/>";

// Unlisted slots start as "0". For example, RCS_VOLUME gives "50", and every ConnectionManager
// slot gives "0".
const char* InitialValue(int service, int slot) {
    switch (service) {
        case DMR_SERVICE_AVT:
            switch (slot) {
                case AVT_TRANSPORT_STATUS: return "OK";
                case AVT_CURRENT_TRACK_METADATA: return "NOT_IMPLEMENTED";
                case AVT_RELATIVE_COUNTER_POSITION: return "2147483647";
                case AVT_PLAYBACK_STORAGE_MEDIUM: return "UNKNOWN";
                case AVT_ABSOLUTE_TIME_POSITION: return "NOT_IMPLEMENTED";
                case AVT_CURRENT_TRACK: return "1";
                case AVT_NUMBER_OF_TRACKS: return "1";
                case AVT_ABSOLUTE_COUNTER_POSITION: return "2147483647";
                case AVT_CURRENT_MEDIA_DURATION: return "00:00:00";
                case AVT_RECORD_STORAGE_MEDIUM: return "UNKNOWN";
                case AVT_RECORD_MEDIUM_WRITE_STATUS: return "UNKNOWN";
                case AVT_LAST_CHANGE: return kAvtEmptyEvent;
                case AVT_TRANSPORT_STATE: return "NO_MEDIA_PRESENT";
                default: return "0";
            }
        case DMR_SERVICE_RCS:
            if (slot == RCS_VOLUME) return "50";
            if (slot == RCS_LAST_CHANGE) return kRcsEmptyEvent;
            return "0";
        case DMR_SERVICE_GCS:
            return slot == GCS_LAST_CHANGE ? kAvtEmptyEvent : "0";
        default:
            return "0";
    }
}

// Value buffers of every slot; live for the whole process. Guarded by
// DmrStateLock.
char g_acVariableValues[DMR_SERVICE_COUNT][DMR_MAXVARS][DMR_MAX_VAL_LEN];

// Text of the first `item` element directly or indirectly below `element`.
std::string ElementText(xmlNode* element, const char* item) {
    // Yields an empty string when no such element exists.
    SampleUtilText text(SampleUtil_GetFirstElementItem(element, item));
    return text ? std::string(text.get()) : std::string();
}

}  // namespace

// Before initialisation VariableCount is 0, because globals are zero-initialised, so every slot is
// rejected.
bool DmrSlotValidLocked(int service, int slot) {
    return service >= 0 && service < DMR_SERVICE_COUNT && slot >= 0 &&
           slot < tv_service_table[service].VariableCount &&
           tv_service_table[service].VariableStrVal[slot] != nullptr;
}

// Caller holds DmrStateLock and has already checked the slot.
void DmrStoreValueLocked(int service, int slot, const char* value) {
    DmrCopyText(tv_service_table[service].VariableStrVal[slot], DMR_MAX_VAL_LEN, value);
}

// Empty text gives nullptr. Lengths above INT32_MAX are refused because xmlReadMemory takes an int
// length. XML_PARSE_RECOVER still yields a tree for partly broken input.
xmlDoc* DmrParseXml(std::string_view text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    // No network, no external entities, no entity expansion: a request can
    // neither reach out nor grow itself inside the parser.
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Returns -107 for a null document or any service type absent from the first serviceList. The loop
// stops at the first missing one, leaving the services before it already filled. The first UDN in
// the document goes to all four entries.
int DmrStateTableInitFromDocument(xmlDoc* description) {
    if (description == nullptr) return -107;
    SampleUtilText udn(SampleUtil_GetFirstDocumentItem(description, "UDN"));
    xmlNode* serviceList = SampleUtil_GetFirstElement(reinterpret_cast<xmlNode*>(description), "serviceList");

    int result = 0;
    std::lock_guard<std::mutex> guard(DmrStateLock);
    for (int service = 0; service < DMR_SERVICE_COUNT && result == 0; ++service) {
        // Find the service element with this type in the first service list.
        xmlNode* found = nullptr;
        // Only direct children of the service list are candidates; non-element nodes and other
        // element names are skipped.
        for (xmlNode* candidate = serviceList != nullptr ? serviceList->children : nullptr;
             candidate != nullptr && found == nullptr; candidate = candidate->next) {
            if (candidate->type != XML_ELEMENT_NODE ||
                std::strcmp(reinterpret_cast<const char*>(candidate->name), "service") != 0) {
                continue;
            }
            if (ElementText(candidate, "serviceType") == kDmrServiceTypes[service]) found = candidate;
        }
        if (found == nullptr) {
            result = -107;
        } else {
            DmrService& entry = tv_service_table[service];
            // An absent UDN is stored as empty text.
            DmrCopyText(entry.UDN, sizeof(entry.UDN), udn ? udn.get() : "");
            DmrCopyText(entry.ServiceId, sizeof(entry.ServiceId), ElementText(found, "serviceId").c_str());
            DmrCopyText(entry.ServiceType, sizeof(entry.ServiceType), kDmrServiceTypes[service]);
            entry.VariableCount = kVariableCounts[service];
            // Slots past the count get null name and buffer, so DmrSlotValidLocked and
            // DmrQueryStateVariable never reach them.
            for (int slot = 0; slot < DMR_MAXVARS; ++slot) {
                const bool used = slot < kVariableCounts[service];
                entry.VariableName[slot] = used ? kVariableNames[service][slot] : nullptr;
                entry.VariableStrVal[slot] = used ? g_acVariableValues[service][slot] : nullptr;
                if (used) DmrStoreValueLocked(service, slot, InitialValue(service, slot));
            }
            DmrFillActionTable(&entry, service);
        }
    }
    return result;
}

// Reads the whole file, parses it and frees the tree. It returns -107 for a null path, an
// unreadable file or a failed parse.
int QiraDeviceStateTableInit(const char* descPath) {
    if (descPath == nullptr) return -107;
    std::ifstream in(descPath, std::ios::binary);
    if (!in) return -107;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xmlDoc* description = DmrParseXml(text);
    const int result = DmrStateTableInitFromDocument(description);
    if (description != nullptr) xmlFreeDoc(description);
    return result;
}

// An invalid slot also yields an empty string, just like a slot whose value is empty.
std::string DmrReadVariable(int service, int slot) {
    std::lock_guard<std::mutex> guard(DmrStateLock);
    if (!DmrSlotValidLocked(service, slot)) return std::string();
    return std::string(tv_service_table[service].VariableStrVal[slot]);
}

// notify 1 is passed on before locking, because DmrNotifyVariable takes DmrStateLock itself.
// notify 0 stores the value. Any other value only checks the slot and returns 1 without storing.
int DmrDeviceSetServiceTableVar(int service, int slot, const char* value, int notify) {
    if (value == nullptr || std::strlen(value) >= static_cast<size_t>(DMR_MAX_VAL_LEN)) return 0;
    if (notify == 1) return DmrNotifyVariable(service, slot, value);
    std::lock_guard<std::mutex> guard(DmrStateLock);
    if (!DmrSlotValidLocked(service, slot)) return 0;
    if (notify == 0) DmrStoreValueLocked(service, slot, value);
    return 1;
}

// Both texts must match exactly; returns the service index, or -1.
int DmrFindService(std::string_view udn, std::string_view serviceId) {
    std::lock_guard<std::mutex> guard(DmrStateLock);
    for (int i = 0; i < DMR_SERVICE_COUNT; ++i) {
        if (udn == tv_service_table[i].UDN && serviceId == tv_service_table[i].ServiceId) return i;
    }
    return -1;
}

// Returns 0 and copies the value into `value` (when non-null) on an exact, case-sensitive name
// match. A bad service or unknown name gives 404.
int DmrQueryStateVariable(int service, std::string_view name, std::string* value) {
    std::lock_guard<std::mutex> guard(DmrStateLock);
    if (service < 0 || service >= DMR_SERVICE_COUNT) return 404;
    const DmrService& entry = tv_service_table[service];
    for (int slot = 0; slot < entry.VariableCount; ++slot) {
        if (entry.VariableName[slot] != nullptr && name == entry.VariableName[slot]) {
            if (value != nullptr) *value = entry.VariableStrVal[slot];
            return 0;
        }
    }
    return 404;
}

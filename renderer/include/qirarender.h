#pragma once
// The UPnP/DLNA media-renderer device.
//
// The renderer announces a MediaRenderer:1 root device with four services
// (AVTransport, ConnectionManager, RenderingControl, GeneralControl), keeps
// their state variables in `tv_service_table`, answers SOAP actions, state
// variable queries and GENA subscriptions on a thread of its own, and
// reports each controlling action to the application through
// `DmrEventCallback`. Only control points whose address was enabled with the
// access token (SetAuthorization / SetDeviceAuthorization), and programs on
// this machine, may control it; any other host may read the documents,
// discover the device and call the three authorisation actions of
// ConnectionManager, nothing else.
//
// Threads: the renderer's own thread answers every request, one at a time;
// the player writes state from its own threads. `DmrStateLock` guards every
// value slot, the service identities and the event queueing.
#include <atomic>
#include <mutex>

// ---- Services and their state-variable slots --------------------------------

enum DmrServiceIndex : int {
    DMR_SERVICE_AVT = 0,  // AVTransport
    DMR_SERVICE_CMS = 1,  // ConnectionManager
    DMR_SERVICE_RCS = 2,  // RenderingControl
    DMR_SERVICE_GCS = 3,  // GeneralControl
    DMR_SERVICE_COUNT = 4,
};

// AVTransport slots (the player addresses variables by service and slot).
enum DmrAvtSlot : int {
    AVT_TRANSPORT_STATUS = 0,
    AVT_NEXT_AV_TRANSPORT_URI = 1,
    AVT_NEXT_AV_TRANSPORT_URI_METADATA = 2,
    AVT_CURRENT_TRACK_METADATA = 3,
    AVT_RELATIVE_COUNTER_POSITION = 4,
    AVT_A_ARG_TYPE_INSTANCE_ID = 5,
    AVT_A_ARG_TYPE_SEEK_TARGET = 6,
    AVT_PLAYBACK_STORAGE_MEDIUM = 7,
    AVT_RELATIVE_TIME_POSITION = 8,
    AVT_POSSIBLE_RECORD_STORAGE_MEDIA = 9,
    AVT_CURRENT_PLAY_MODE = 10,
    AVT_TRANSPORT_PLAY_SPEED = 11,
    AVT_POSSIBLE_PLAYBACK_STORAGE_MEDIA = 12,
    AVT_ABSOLUTE_TIME_POSITION = 13,
    AVT_CURRENT_TRACK = 14,
    AVT_CURRENT_TRACK_URI = 15,
    AVT_CURRENT_TRANSPORT_ACTIONS = 16,
    AVT_NUMBER_OF_TRACKS = 17,
    AVT_AV_TRANSPORT_URI = 18,
    AVT_ABSOLUTE_COUNTER_POSITION = 19,
    AVT_CURRENT_RECORD_QUALITY_MODE = 20,
    AVT_CURRENT_MEDIA_DURATION = 21,
    AVT_A_ARG_TYPE_SEEK_MODE = 22,
    AVT_AV_TRANSPORT_URI_METADATA = 23,
    AVT_RECORD_STORAGE_MEDIUM = 24,
    AVT_RECORD_MEDIUM_WRITE_STATUS = 25,
    AVT_LAST_CHANGE = 26,
    AVT_CURRENT_TRACK_DURATION = 27,
    AVT_TRANSPORT_STATE = 28,
    AVT_POSSIBLE_RECORD_QUALITY_MODES = 29,
    AVT_VARCOUNT = 30,
};

enum DmrCmsSlot : int {
    CMS_A_ARG_TYPE_CONNECTION_MANAGER = 0,
    CMS_SINK_PROTOCOL_INFO = 1,
    CMS_A_ARG_TYPE_CONNECTION_STATUS = 2,
    CMS_A_ARG_TYPE_AV_TRANSPORT_ID = 3,
    CMS_A_ARG_TYPE_DIRECTION = 4,
    CMS_A_ARG_TYPE_RCS_ID = 5,
    CMS_A_ARG_TYPE_PROTOCOL_INFO = 6,
    CMS_A_ARG_TYPE_CONNECTION_ID = 7,
    CMS_SOURCE_PROTOCOL_INFO = 8,
    CMS_CURRENT_CONNECTION_IDS = 9,
    CMS_VARCOUNT = 10,
};

enum DmrRcsSlot : int {
    RCS_GREEN_VIDEO_GAIN = 0,
    RCS_BLUE_VIDEO_BLACK_LEVEL = 1,
    RCS_VERTICAL_KEYSTONE = 2,
    RCS_GREEN_VIDEO_BLACK_LEVEL = 3,
    RCS_VOLUME = 4,
    RCS_LOUDNESS = 5,
    RCS_A_ARG_TYPE_INSTANCE_ID = 6,
    RCS_RED_VIDEO_GAIN = 7,
    RCS_COLOR_TEMPERATURE = 8,
    RCS_SHARPNESS = 9,
    RCS_A_ARG_TYPE_PRESET_NAME = 10,
    RCS_RED_VIDEO_BLACK_LEVEL = 11,
    RCS_BLUE_VIDEO_GAIN = 12,
    RCS_MUTE = 13,
    RCS_LAST_CHANGE = 14,
    RCS_A_ARG_TYPE_CHANNEL = 15,
    RCS_HORIZONTAL_KEYSTONE = 16,
    RCS_PRESET_NAME_LIST = 17,
    RCS_CONTRAST = 18,
    RCS_BRIGHTNESS = 19,
    RCS_VARCOUNT = 20,
};

enum DmrGcsSlot : int {
    GCS_LAST_CHANGE = 0,
    GCS_A_ARG_TYPE_INSTANCE_ID = 1,
    GCS_A_ARG_TYPE_ACTION = 2,
    GCS_A_ARG_TYPE_PARAMETER = 3,
    GCS_VARCOUNT = 4,
};

constexpr int DMR_MAXVARS = 30;        // variable slots per service
constexpr int DMR_MAXACTIONS = 32;     // action slots per service
constexpr int DMR_MAX_VAL_LEN = 2048;  // bytes of one value buffer (2047 characters)
constexpr int DMR_NAME_SIZE = 256;     // UDN, ServiceId, ServiceType (255 characters)

// An action's request (its arguments) and response (the output arguments),
// both the renderer's own; an action handler reads the request, builds the
// response (or none) and sets a constant error text. Returns 0,
// DMR_E_INVALID_PARAM (-101) for a missing argument, DMR_E_INTERNAL_ERROR
// (-911) or 401.
struct DmrActionRequest;
struct DmrActionResponse;
using DmrActionHandler = int (*)(const DmrActionRequest* request, DmrActionResponse** response,
                                 const char** errorString);
constexpr int DMR_E_INVALID_PARAM = -101;
constexpr int DMR_E_INTERNAL_ERROR = -911;

struct DmrService {
    char UDN[DMR_NAME_SIZE];
    char ServiceId[DMR_NAME_SIZE];
    char ServiceType[DMR_NAME_SIZE];
    const char* VariableName[DMR_MAXVARS];
    char* VariableStrVal[DMR_MAXVARS];  // each points at a static 2048-byte buffer
    const char* ActionNames[DMR_MAXACTIONS];
    DmrActionHandler ActionHandlers[DMR_MAXACTIONS];
    int VariableCount;
};

// The renderer's state, filled when the renderer starts. Every field is
// guarded by DmrStateLock; change values only through
// DmrDeviceSetServiceTableVar or DmrNotifyVariable.
extern DmrService tv_service_table[DMR_SERVICE_COUNT];
extern std::mutex DmrStateLock;  // plain, not recursive

// ---- Events to the application -----------------------------------------------

enum DmrEventCode : int {
    DMR_EVENT_PAUSE = 7,
    DMR_EVENT_PLAY = 8,
    DMR_EVENT_SEEK = 10,
    DMR_EVENT_SET_AV_TRANSPORT_URI = 11,
    DMR_EVENT_STOP = 13,
    DMR_EVENT_GET_MUTE = 20,
    DMR_EVENT_SET_MUTE = 21,
    DMR_EVENT_GET_VOLUME = 22,
    DMR_EVENT_SET_VOLUME = 23,
};

// One argument of an event: name and value, owned by the renderer and valid
// only during the callback (copy what you keep).
struct DmrEventArg {
    const char* name;
    const char* value;
};

// The application's callback: event code, number of pairs and the pairs in
// order (`pairs` is null when the count is 0). It runs on the library thread
// that handles the action; the action's response is sent after it returns.
// The return value is ignored.
using DmrEventCallbackFn = int (*)(int eventCode, int pairCount, const DmrEventArg* pairs);
extern std::atomic<DmrEventCallbackFn> DmrEventCallback;

// ---- Interface ---------------------------------------------------------------

// Sets the friendly name of the next start (at most 127 characters); a null
// name gives "QiraPlayer-000".
void DmrSetFriendlyName(const char* name);

// Starts the renderer's thread, writes "./web/description.xml", serves the
// device on `ipAddress` (an IPv4 address of this machine; null or empty takes
// the first non-loopback IPv4 address) and advertises it. `port` 0 takes the
// first free port from 49152 on, `descDocName` null/empty means
// "description.xml", `webDirName` null/empty means "./web". Returns 0, or a
// negative code with nothing left running: DMR_E_INIT (already started, or
// no address), DMR_E_SOCKET_BIND (no port), DMR_E_DEVICE (the description or
// a service could not be set up).
int QiraMediaRenderStart(const char* ipAddress, unsigned short port, const char* descDocName,
                         const char* webDirName);
constexpr int DMR_E_INIT = -100;
constexpr int DMR_E_SOCKET_BIND = -203;
constexpr int DMR_E_DEVICE = -107;

// Says goodbye on SSDP, stops serving and ends the renderer's thread; after
// it returns no handler runs any more. Returns 0.
int QiraMediaRenderStop();

// The address and port the renderer serves on (while it runs; "" and 0
// otherwise). The names are the ones the application has always used.
const char* UpnpGetServerIpAddress();
unsigned short UpnpGetServerPort();

// Stores `value` in (service, slot). `notify` 1 sends a LastChange event as
// DmrNotifyVariable does, 0 stores silently, any other flag changes nothing.
// Returns 1, or 0 when the service or slot does not exist or the value has
// 2048 characters or more.
int DmrDeviceSetServiceTableVar(int service, int slot, const char* value, int notify);

// Stores `value` and sends its LastChange event to the service's subscribers.
// Returns 1, or 0 as DmrDeviceSetServiceTableVar.
int DmrNotifyVariable(int service, int slot, const char* value);

// Copies the renderer access token (at most 16 characters) into a 40-byte
// buffer. Returns 0, or -1 without a buffer.
int DmrGetAuthorizationToken(char* buffer);

// The media port that "Mirror_GetMirrorPort" answers: the one given to
// DmrSetMirrorPort, or before that (and after a 0) the UPnP server port plus 1.
unsigned short DmrGetMirrorPort();
void DmrSetMirrorPort(unsigned short port);

// Serves the file at `filePath` (read now) at `urlPath` ("/Remote") of the
// renderer's web server, with any query after the path, as an HTML page.
// After QiraMediaRenderStart. Returns 0, or -1 when the file cannot be read or
// the renderer is not running.
int DmrServePage(const char* urlPath, const char* filePath);

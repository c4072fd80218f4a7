#include "RenderActionHandle.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "KvLog.h"
#include "ProtocolManager.h"

namespace {

constexpr std::string_view kMirrorItem = "object.item.mirror";
constexpr std::string_view kWebItem = "object.item.webItem";
constexpr std::string_view kFileItem = "object.item.fileItem";
constexpr std::string_view kImageItem = "object.item.imageItem";
constexpr std::string_view kPictureExtensions[] = {".jpg", ".JPG", ".jpeg", ".JPEG",
                                                   ".bmp", ".BMP", ".png",  ".PNG"};
// The volume a receiver reports before any player has run.
constexpr const char* kStartVolume = "100";

std::atomic<IKvPlayer*> g_pPlayer{nullptr};        // set by the application
std::atomic<IKvMirrorView*> g_pMirror{nullptr};    // set by the application
std::atomic<int> g_nPushedItemIsMedia{1};
// A mirror push asked the window to show and nothing has hidden it since.
// The window shows on the UI thread later, so its IsHidden may still say
// hidden; this flag makes a Stop right after a mirror push still end it.
std::atomic<bool> g_bMirrorShowAsked{false};
// Pushes and Stops one at a time: each stops and starts the one player and
// moves the mirror session (window and phone address) as a whole.
std::mutex g_sessionLock;

// Reads a decimal number as the C library's atoi does (leading blanks, a
// sign, digits up to the first non-digit), bounded to int.
int ReadDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) {
            value = INT_MAX;
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

// Value `index` (0-based) of the pairs, or null when absent.
const char* PairValue(int pairCount, const DmrEventArg* pairs, int index) {
    if (!pairs || index >= pairCount) return nullptr;
    return pairs[index].value;
}

// Hides the mirror window if it shows, after telling the phone (if one is
// recorded) that its mirror ended. The phone's address stays.
void HideMirrorNotifying(IKvMirrorView* mirror) {
    const bool asked = g_bMirrorShowAsked.exchange(false);
    if (!mirror || (mirror->IsHidden() && !asked)) return;
    if (ClientAddress().HasClient()) SendClientEvent(KV_EVENT_STOP_BY_USER);
    mirror->Hide();
}

void StopPlayerIfRunning(IKvPlayer* player) {
    if (player && player->IsRunning()) player->PlayerStop();
}

void PushMirror(const char* uri, IKvPlayer* player, IKvMirrorView* mirror) {
    HideMirrorNotifying(mirror);
    StopPlayerIfRunning(player);
    if (!uri) return;
    const std::string_view text(uri);
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        ClientAddress().Set(text.substr(0, colon), static_cast<unsigned>(ReadDecimal(text.substr(colon + 1))));
    }
    const CKvClientAddress::Value client = ClientAddress().Get();
    KVLOG_DEBUG("[%s][%d] m_acClientIpAddr=[%s], m_unClientPort=[%d]", "QiraRenderActionHandle", __LINE__,
                client.m_acClientIpAddr, static_cast<int>(client.m_unClientPort));
    // The new session starts before the phone may stream: its first
    // pictures then belong to it, and nothing older does.
    if (mirror) mirror->BeginSession();
    SendClientEvent(KV_EVENT_MIRROR_START);
    if (mirror) {
        // Asked even when the window looks shown: a Hide above may not have
        // reached the window yet.
        g_bMirrorShowAsked.store(true);
        mirror->Show();
    }
}

void Push(int pairCount, const DmrEventArg* pairs) {
    g_nPushedItemIsMedia.store(1);
    const char* uri = PairValue(pairCount, pairs, 0);
    const char* metadata = PairValue(pairCount, pairs, 1);
    if (!metadata) return;
    const std::string_view meta(metadata);

    std::lock_guard<std::mutex> session(g_sessionLock);
    IKvPlayer* player = g_pPlayer.load();
    IKvMirrorView* mirror = g_pMirror.load();
    if (meta.find(kMirrorItem) != std::string_view::npos) {
        PushMirror(uri, player, mirror);
        return;
    }
    if (meta.find(kWebItem) != std::string_view::npos || meta.find(kFileItem) != std::string_view::npos) return;
    if (IsPictureItem(uri ? std::string_view(uri) : std::string_view(), meta)) g_nPushedItemIsMedia.store(0);
    HideMirrorNotifying(mirror);
    StopPlayerIfRunning(player);
    if (!uri) return;
    if (player) {
        player->PlayerOpenUrl(uri);
    } else {
        KVLOG_INFO("[%s][%d] no player, not playing [%s]", "QiraRenderActionHandle", __LINE__, uri);
    }
}

void Stop() {
    std::lock_guard<std::mutex> session(g_sessionLock);
    IKvMirrorView* mirror = g_pMirror.load();
    const bool asked = g_bMirrorShowAsked.exchange(false);
    if (mirror && (!mirror->IsHidden() || asked)) {
        if (ClientAddress().HasClient()) SendClientEvent(KV_EVENT_STOP_BY_USER);
        mirror->Hide();
        ClientAddress().Clear();
    }
    StopPlayerIfRunning(g_pPlayer.load());
}

}  // namespace

bool ParseSeekTarget(std::string_view target, int64_t* seconds) {
    const size_t first = target.find(':');
    if (first == std::string_view::npos) return false;
    const size_t second = target.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    const int64_t hours = ReadDecimal(target.substr(0, 3));
    const int64_t minutes = ReadDecimal(target.substr(first + 1, 3));
    const int64_t secs = ReadDecimal(target.substr(second + 1, 31));
    if (seconds) *seconds = hours * 3600 + minutes * 60 + secs;
    return true;
}

bool IsPictureItem(std::string_view uri, std::string_view metadata) {
    for (std::string_view extension : kPictureExtensions) {
        if (uri.find(extension) != std::string_view::npos) return true;
    }
    return metadata.find(kImageItem) != std::string_view::npos;
}

int QiraRenderActionHandle(int eventCode, int pairCount, const DmrEventArg* pairs) {
    IKvPlayer* player = g_pPlayer.load();
    switch (eventCode) {
        case DMR_EVENT_PAUSE:
            if (player && player->HasCurrentPlayer()) player->PlayerTogglePause();
            break;
        case DMR_EVENT_PLAY:
            if (player && player->HasCurrentPlayer() && player->IsPaused()) player->PlayerTogglePause();
            break;
        case DMR_EVENT_SEEK: {
            const char* target = PairValue(pairCount, pairs, 1);
            int64_t position = 0;
            if (target && ParseSeekTarget(target, &position) && player && player->HasCurrentPlayer())
                player->PlayerSeekSeconds(position);
            break;
        }
        case DMR_EVENT_SET_AV_TRANSPORT_URI:
            Push(pairCount, pairs);
            break;
        case DMR_EVENT_STOP:
            Stop();
            break;
        case DMR_EVENT_GET_MUTE:
            if (player) player->PlayerReportMute();
            break;
        case DMR_EVENT_SET_MUTE:
            if (player && player->HasCurrentPlayer()) player->PlayerToggleMute();
            break;
        case DMR_EVENT_GET_VOLUME:
            if (player) {
                player->PlayerReportVolume();
            } else {
                DmrNotifyVariable(DMR_SERVICE_RCS, RCS_VOLUME, kStartVolume);
            }
            break;
        case DMR_EVENT_SET_VOLUME: {
            const char* percent = PairValue(pairCount, pairs, 0);
            if (percent && player) player->PlayerSetVolume(ReadDecimal(percent));
            break;
        }
        default:
            break;
    }
    return 0;
}

void ProtocolSetPlayer(IKvPlayer* player) { g_pPlayer.store(player); }

void ProtocolSetMirrorView(IKvMirrorView* view) { g_pMirror.store(view); }

void ProtocolMirrorClosedByUser() {
    g_bMirrorShowAsked.store(false);
    SendClientEvent(KV_EVENT_STOP_BY_USER);
}

int PushedItemIsMedia() { return g_nPushedItemIsMedia.load(); }

/*
 * Drives QiraRenderActionHandle with renderer events and checks what it does to a mirror window, a
 * media player, the stored phone address and the phone itself. Recording fakes of the window and
 * the player are installed through ProtocolSetMirrorView and ProtocolSetPlayer. A LoopbackServer
 * plays the phone, so each notification the handler sends can be read back as one whole message. A
 * mirror push carries the phone's host and port as its URI, while other pushes, Stop, seek, volume
 * and mute go to the player. SetUp and TearDown clear the stored address and end any mirror, so
 * each test starts alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "ProtocolManager.h"
#include "RenderActionHandle.h"
#include "qirarender.h"

namespace {

// The pushes below are told apart by their upnp:class. The mirror class starts mirroring, video
// and image classes reach the player, and web and file classes do not.
constexpr const char* kMirrorMeta = "<DIDL-Lite><item><upnp:class>object.item.mirror</upnp:class></item></DIDL-Lite>";
constexpr const char* kVideoMeta = "<DIDL-Lite><item><upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
constexpr const char* kImageMeta = "<DIDL-Lite><item><upnp:class>object.item.imageItem.photo</upnp:class></item></DIDL-Lite>";
constexpr const char* kWebMeta = "<DIDL-Lite><item><upnp:class>object.item.webItem</upnp:class></item></DIDL-Lite>";
constexpr const char* kFileMeta = "<DIDL-Lite><item><upnp:class>object.item.fileItem</upnp:class></item></DIDL-Lite>";

// Records what the handler asks of the window; shows and hides at once.
class RecordingMirror final : public IKvMirrorView {
public:
    // Show clears the hidden flag at once, so IsHidden reflects the last request rather than a
    // real window.
    void Show() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back("Show");
        m_bHidden = false;
    }
    void Hide() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back("Hide");
        m_bHidden = true;
    }
    void BeginSession() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back("Begin");
        // The callback runs while m_lock is held, so it must not call this fake's other locking
        // methods.
        if (m_onBegin) m_onBegin();
    }
    // Runs inside BeginSession (under the fake's lock).
    void OnBegin(std::function<void()> f) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onBegin = std::move(f);
    }
    bool IsHidden() const override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bHidden;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    void SetHidden(bool hidden) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bHidden = hidden;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;  // guarded by m_lock
    std::function<void()> m_onBegin;   // guarded by m_lock
    // Starts hidden, like a window that has not yet been shown.
    bool m_bHidden = true;             // guarded by m_lock
};

// A player that keeps the state the handler looks at and records each call.
// A second player started while one runs is recorded as an overlap.
class RecordingPlayer final : public IKvPlayer {
    // Reads state under the lock and returns whatever the lambda returns.
    template <typename F>
    auto Locked(F f) const {
        std::lock_guard<std::mutex> guard(m_lock);
        return f();
    }
    // Records the call and applies its state change under one lock, so a reader never sees one
    // without the other.
    template <typename F>
    void Record(std::string call, F change) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(call));
        change();
    }

public:
    bool HasCurrentPlayer() const override { return Locked([&] { return m_bCurrent; }); }
    bool IsPaused() const override { return Locked([&] { return m_bPaused; }); }
    bool IsRunning() const override { return Locked([&] { return m_bRunning; }); }
    void PlayerOpenUrl(std::string_view url) override {
        Record("Open " + std::string(url), [&] {
            // Opening while already running marks an overlap, which ConcurrentPushesAndStops
            // checks never happens.
            if (m_bRunning) m_bOverlap = true;
            m_bRunning = m_bCurrent = true;
            m_bPaused = m_bMuted = false;
        });
    }
    void PlayerStop() override {
        Record("Stop", [&] { m_bRunning = m_bCurrent = m_bPaused = false; });
    }
    void PlayerTogglePause() override {
        Record("TogglePause", [&] { m_bPaused = !m_bPaused; });
    }
    void PlayerSeekSeconds(int64_t seconds) override { Record("Seek " + std::to_string(seconds), [] {}); }
    void PlayerToggleMute() override {
        Record("ToggleMute", [&] { m_bMuted = !m_bMuted; });
    }
    void PlayerReportMute() override { Record("ReportMute", [] {}); }
    void PlayerSetVolume(int percent) override { Record("SetVolume " + std::to_string(percent), [] {}); }
    void PlayerReportVolume() override { Record("ReportVolume", [] {}); }

    // A running, playing player, as after a push of a URL.
    void SetPlaying(bool paused = false) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bRunning = m_bCurrent = true;
        m_bPaused = paused;
    }
    bool Muted() const { return Locked([&] { return m_bMuted; }); }
    bool Overlapped() const { return Locked([&] { return m_bOverlap; }); }
    std::vector<std::string> Calls() const { return Locked([&] { return m_calls; }); }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;  // guarded by m_lock
    std::function<void()> m_onBegin;   // guarded by m_lock
    bool m_bRunning = false;           // guarded by m_lock
    bool m_bCurrent = false;           // guarded by m_lock
    bool m_bPaused = false;            // guarded by m_lock
    bool m_bMuted = false;             // guarded by m_lock
    bool m_bOverlap = false;           // guarded by m_lock
};

// A mirror push URI is a bare host:port. The handler stores it as the client address and sends
// notifications there.
std::string PhoneUri(const LoopbackServer& phone) { return "127.0.0.1:" + std::to_string(phone.Port()); }

void Push(const std::string& uri, const char* metadata) {
    // The handler gets the URI and its metadata as two name-value pairs, and the count passed
    // matches the array.
    const DmrEventArg pairs[] = {{"CurrentURI", uri.c_str()}, {"CurrentURIMetaData", metadata}};
    QiraRenderActionHandle(DMR_EVENT_SET_AV_TRANSPORT_URI, 2, pairs);
}

void Stop() {
    const DmrEventArg pairs[] = {{"InstanceID", "0"}};
    QiraRenderActionHandle(DMR_EVENT_STOP, 1, pairs);
}

class RenderActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears any phone address left over from other tests before the fakes are installed.
        ClientAddress().Clear();
        ProtocolSetMirrorView(&m_mirror);
        ProtocolSetPlayer(&m_player);
    }
    void TearDown() override {
        ProtocolSetMirrorView(nullptr);
        ProtocolSetPlayer(nullptr);
        // Leave no mirror session behind for the next test.
        Stop();
        ClientAddress().Clear();
    }

    // A phone mirroring: its push went through, its start message was taken.
    void StartMirror(LoopbackServer& phone) {
        Push(PhoneUri(phone), kMirrorMeta);
        std::string received;
        // The five-second bound makes a handler that never connects fail the test instead of
        // hanging it.
        ASSERT_TRUE(phone.ReadOne(&received, 5000));
        ASSERT_EQ(received, KV_EVENT_MIRROR_START);
    }

    RecordingMirror m_mirror;
    RecordingPlayer m_player;
};

TEST_F(RenderActionTest, MirrorPushTellsThePhoneAndShowsTheWindow) {
    LoopbackServer phone;
    ASSERT_NE(phone.Port(), 0);
    Push(PhoneUri(phone), kMirrorMeta);

    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    // The start notification is a bare HTTP POST line with no headers or body, read until the
    // connection closes.
    EXPECT_EQ(received, "POST /eventMirrorStart HTTP/1.1\r\n\r\n");
    // Exactly one connection was made for the push.
    EXPECT_FALSE(phone.HasPending());
    EXPECT_FALSE(m_mirror.IsHidden());
    // The session begins before the window is asked to show.
    EXPECT_EQ(m_mirror.Calls(), (std::vector<std::string>{"Begin", "Show"}));
    const CKvClientAddress::Value client = ClientAddress().Get();
    EXPECT_STREQ(client.m_acClientIpAddr, "127.0.0.1");
    EXPECT_EQ(client.m_unClientPort, phone.Port());
    // A mirror push counts as media.
    EXPECT_EQ(PushedItemIsMedia(), 1);
    // With no player running, the mirror push makes no player call.
    EXPECT_TRUE(m_player.Calls().empty());
}

// The phone streams once it hears eventMirrorStart: the session must have
// begun by then, or the first pictures of its cast would count as the last
// cast's.
TEST_F(RenderActionTest, MirrorPushBeginsTheSessionBeforeThePhoneHears) {
    LoopbackServer phone;
    std::atomic<int> heardAtBegin{-1};
    // HasPending at Begin shows whether the phone's connection had already arrived. A result of 0
    // means the session began before the start notification was sent.
    m_mirror.OnBegin([&] { heardAtBegin = phone.HasPending() ? 1 : 0; });
    StartMirror(phone);
    EXPECT_EQ(heardAtBegin.load(), 0);
}

TEST_F(RenderActionTest, MirrorPushEndsTheRunningPlayerFirst) {
    LoopbackServer phone;
    m_player.SetPlaying();
    StartMirror(phone);
    // The running player is stopped, and nothing else is asked of it.
    EXPECT_EQ(m_player.Calls(), std::vector<std::string>{"Stop"});
}

TEST_F(RenderActionTest, MirrorPushFromASecondPhoneEndsTheFirstPhonesMirror) {
    LoopbackServer first;
    LoopbackServer second;
    StartMirror(first);
    Push(PhoneUri(second), kMirrorMeta);

    std::string received;
    // The first phone gets a stop notification and the second gets a start.
    ASSERT_TRUE(first.ReadOne(&received, 5000));
    EXPECT_EQ(received, KV_EVENT_STOP_BY_USER);
    ASSERT_TRUE(second.ReadOne(&received, 5000));
    EXPECT_EQ(received, KV_EVENT_MIRROR_START);
    // A Hide ends the first session between the two Begin and Show pairs.
    EXPECT_EQ(m_mirror.Calls(), (std::vector<std::string>{"Begin", "Show", "Hide", "Begin", "Show"}));
    EXPECT_FALSE(m_mirror.IsHidden());
    // The stored client is replaced by the second phone's.
    EXPECT_EQ(ClientAddress().Get().m_unClientPort, second.Port());
}

// The window shows on another thread later: a Stop right after a mirror push
// must still end the mirror even though the window does not look shown yet.
TEST_F(RenderActionTest, StopRightAfterMirrorPushEndsItBeforeTheWindowShows) {
    LoopbackServer phone;
    StartMirror(phone);
    m_mirror.SetHidden(true);  // the Show has not reached the window yet
    Stop();
    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    EXPECT_EQ(received, KV_EVENT_STOP_BY_USER);
    EXPECT_EQ(m_mirror.Calls(), (std::vector<std::string>{"Begin", "Show", "Hide"}));
    // The stop also forgets the phone's address.
    EXPECT_FALSE(ClientAddress().HasClient());
}

struct PushCase {
    const char* name;
    const char* uri;
    const char* metadata;
    int media;        // PushedItemIsMedia afterwards
    bool played;      // the URI was handed to the player
};

TEST_F(RenderActionTest, PushesOfUrlsAndPictures) {
    // Each item starts with a playing player, so a played item shows up as Stop then Open. A
    // picture is recognised by a lowercase or all-uppercase extension, even one followed by a
    // query, or by the image class, and gives media 0. .Jpg is not recognised, and web and file
    // items are never played.
    const PushCase cases[] = {
        {"video", "http://10.0.0.2/v.mp4", kVideoMeta, 1, true},
        {"picture by extension in a query", "http://10.0.0.2/a.JPG?x=1", kVideoMeta, 0, true},
        {"picture .jpeg", "http://10.0.0.2/a.jpeg", kVideoMeta, 0, true},
        {"picture .PNG", "http://10.0.0.2/a.PNG", kVideoMeta, 0, true},
        {"picture .bmp", "http://10.0.0.2/a.bmp", kVideoMeta, 0, true},
        {"picture by class", "http://10.0.0.2/get?id=7", kImageMeta, 0, true},
        {"extension case matters", "http://10.0.0.2/a.Jpg", kVideoMeta, 1, true},
        {"web item", "http://10.0.0.2/page.html", kWebMeta, 1, false},
        {"file item", "http://10.0.0.2/a.jpg", kFileMeta, 1, false},
    };
    for (const PushCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPlayer player;
        player.SetPlaying();
        // A fresh player for each case keeps the cases' calls apart. The fixture's player is
        // reinstalled afterwards so the local one is not left installed once it is destroyed.
        ProtocolSetPlayer(&player);
        Push(c.uri, c.metadata);
        EXPECT_EQ(PushedItemIsMedia(), c.media);
        const std::vector<std::string> expected =
            c.played ? std::vector<std::string>{"Stop", std::string("Open ") + c.uri} : std::vector<std::string>{};
        EXPECT_EQ(player.Calls(), expected);
        ProtocolSetPlayer(&m_player);
    }
    // No URL push touches the mirror window.
    EXPECT_TRUE(m_mirror.Calls().empty());
}

TEST_F(RenderActionTest, PushWithoutMetadataOrPairsOnlyMarksMedia) {
    // m_player starts idle, so this first push gives only Open, while the later push gives Stop
    // then Open.
    Push("http://10.0.0.2/a.png", kVideoMeta);
    ASSERT_EQ(PushedItemIsMedia(), 0);
    const DmrEventArg onlyUri[] = {{"CurrentURI", "http://10.0.0.2/a.png"}};
    // A push with only the URI pair sets media back to 1 and reaches no player.
    QiraRenderActionHandle(DMR_EVENT_SET_AV_TRANSPORT_URI, 1, onlyUri);
    EXPECT_EQ(PushedItemIsMedia(), 1);
    Push("http://10.0.0.2/a.png", kVideoMeta);
    // A push with no pairs and a null array also gives media 1 without any player call.
    QiraRenderActionHandle(DMR_EVENT_SET_AV_TRANSPORT_URI, 0, nullptr);
    EXPECT_EQ(PushedItemIsMedia(), 1);
    EXPECT_EQ(m_player.Calls(), (std::vector<std::string>{"Open http://10.0.0.2/a.png", "Stop",
                                                           "Open http://10.0.0.2/a.png"}));
}

TEST_F(RenderActionTest, UrlPushWhileMirroringTellsThePhoneAndKeepsItsAddress) {
    LoopbackServer phone;
    StartMirror(phone);
    Push("http://10.0.0.2/v.mp4", kVideoMeta);

    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    // A URL push during mirroring sends the phone a stop notification and hides the window, but
    // keeps the address.
    EXPECT_EQ(received, KV_EVENT_STOP_BY_USER);
    EXPECT_TRUE(m_mirror.IsHidden());
    EXPECT_EQ(ClientAddress().Get().m_unClientPort, phone.Port());
    // The player was idle, so only Open is expected, with no Stop first.
    EXPECT_EQ(m_player.Calls(), std::vector<std::string>{"Open http://10.0.0.2/v.mp4"});

    // The window is hidden now: a Stop tells the phone nothing more.
    Stop();
    EXPECT_FALSE(phone.HasPending());
    EXPECT_EQ(m_player.Calls(), (std::vector<std::string>{"Open http://10.0.0.2/v.mp4", "Stop"}));
}

TEST_F(RenderActionTest, StopWhileMirroringTellsThePhoneHidesAndForgetsIt) {
    LoopbackServer phone;
    StartMirror(phone);
    Stop();

    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    EXPECT_EQ(received, "POST /eventStopByUser HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(phone.HasPending());
    EXPECT_TRUE(m_mirror.IsHidden());
    EXPECT_FALSE(ClientAddress().HasClient());
    // The cleared address reads as an empty string.
    EXPECT_STREQ(ClientAddress().Get().m_acClientIpAddr, "");
    EXPECT_TRUE(m_player.Calls().empty());
}

TEST_F(RenderActionTest, StopOfAShownWindowWithoutAPhoneOnlyHides) {
    LoopbackServer phone;
    m_mirror.SetHidden(false);
    Stop();
    EXPECT_FALSE(phone.HasPending());
    // With no phone address stored, a shown window is only hidden and no connection is tried.
    EXPECT_EQ(m_mirror.Calls(), std::vector<std::string>{"Hide"});
}

TEST_F(RenderActionTest, StopWithNothingRunningSendsNothing) {
    LoopbackServer phone;
    // A phone is known, but its mirror is not shown.
    ClientAddress().Set("127.0.0.1", phone.Port());
    Stop();
    EXPECT_FALSE(phone.HasPending());
    EXPECT_TRUE(m_mirror.Calls().empty());
    EXPECT_TRUE(m_player.Calls().empty());
    // The address survives, since no mirror was shown to stop.
    EXPECT_TRUE(ClientAddress().HasClient());
}

TEST_F(RenderActionTest, StopEndsTheRunningPlayer) {
    m_player.SetPlaying();
    Stop();
    EXPECT_EQ(m_player.Calls(), std::vector<std::string>{"Stop"});
    EXPECT_FALSE(m_player.IsRunning());
}

struct SeekCase {
    const char* target;
    std::optional<int64_t> seconds;
};

// Worked cases: 01:02:03 is 3600 + 120 + 3 = 3723. A fraction is dropped, and fewer than three
// fields fail. 1234 hours is expected as 123, and minutes are not capped, so 0:120:00 is 7200. An
// empty or non-digit field counts as 0.
constexpr SeekCase kSeekCases[] = {
    {"01:02:03", 3723},   {"0:00:10.500", 10},  {"100:00:00", 360000}, {"00:05", std::nullopt},
    {"", std::nullopt},   {"12", std::nullopt}, {"1:2:3", 3723},       {"1234:00:00", 123 * 3600},
    {"0:120:00", 7200},   {"0:0:", 0},          {"00:00:59", 59},      {"x:01:00", 60},
};

TEST(SeekTargetTest, ParsesHoursMinutesSeconds) {
    for (const SeekCase& c : kSeekCases) {
        SCOPED_TRACE(c.target);
        // Preset to -1 so that a successful parse which never writes the result shows up.
        int64_t seconds = -1;
        EXPECT_EQ(ParseSeekTarget(c.target, &seconds), c.seconds.has_value());
        if (c.seconds) {
            EXPECT_EQ(seconds, *c.seconds);
        }
    }
}

TEST_F(RenderActionTest, SeekGoesToThePlayerWhenTheTargetParses) {
    for (const SeekCase& c : kSeekCases) {
        SCOPED_TRACE(c.target);
        RecordingPlayer player;
        player.SetPlaying();
        ProtocolSetPlayer(&player);
        // Every target that parses goes to the player as whole seconds; one that does not parse
        // gives no call.
        const DmrEventArg pairs[] = {{"Unit", "REL_TIME"}, {"Target", c.target}};
        QiraRenderActionHandle(DMR_EVENT_SEEK, 2, pairs);
        const std::vector<std::string> expected =
            c.seconds ? std::vector<std::string>{"Seek " + std::to_string(*c.seconds)} : std::vector<std::string>{};
        EXPECT_EQ(player.Calls(), expected);
    }
}

TEST_F(RenderActionTest, SetMuteFlipsWhateverIsAsked) {
    m_player.SetPlaying();
    // DesiredMute is 0 both times, yet the mute flips each time, so the handler toggles rather
    // than reading the value.
    const DmrEventArg unmute[] = {{"Channel", "Master"}, {"DesiredMute", "0"}};
    QiraRenderActionHandle(DMR_EVENT_SET_MUTE, 2, unmute);
    EXPECT_TRUE(m_player.Muted());
    QiraRenderActionHandle(DMR_EVENT_SET_MUTE, 2, unmute);
    EXPECT_FALSE(m_player.Muted());
}

struct PlayerEventCase {
    const char* name;
    int code;
    const char* value1;
    bool current;   // a player window exists
    bool paused;
    std::vector<std::string> calls;
};

TEST_F(RenderActionTest, PlayerEvents) {
    // Every case sends its value under the key Value, yet set volume still gets 55, so the handler
    // does not go by the key name. Pause toggles a playing or paused player, and play toggles only
    // a paused one. Nothing reaches a player that has no window.
    const PlayerEventCase cases[] = {
        {"pause playing", DMR_EVENT_PAUSE, "0", true, false, {"TogglePause"}},
        {"pause paused resumes", DMR_EVENT_PAUSE, "0", true, true, {"TogglePause"}},
        {"pause without window", DMR_EVENT_PAUSE, "0", false, false, {}},
        {"play paused", DMR_EVENT_PLAY, "0", true, true, {"TogglePause"}},
        {"play playing", DMR_EVENT_PLAY, "0", true, false, {}},
        {"play without window", DMR_EVENT_PLAY, "0", false, false, {}},
        {"set mute without window", DMR_EVENT_SET_MUTE, "0", false, false, {}},
        {"get mute", DMR_EVENT_GET_MUTE, "0", true, false, {"ReportMute"}},
        {"get volume", DMR_EVENT_GET_VOLUME, "0", true, false, {"ReportVolume"}},
        {"set volume", DMR_EVENT_SET_VOLUME, "55", true, false, {"SetVolume 55"}},
        {"set volume as atoi reads it", DMR_EVENT_SET_VOLUME, " 42x", true, false, {"SetVolume 42"}},
        {"set volume without value", DMR_EVENT_SET_VOLUME, nullptr, true, false, {}},
        {"other code", 9, "0", true, false, {}},
    };
    for (const PlayerEventCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPlayer player;
        if (c.current) player.SetPlaying(c.paused);
        ProtocolSetPlayer(&player);
        const DmrEventArg pairs[] = {{"Value", c.value1}};
        // A null value is sent as zero pairs and a null array.
        QiraRenderActionHandle(c.code, c.value1 ? 1 : 0, c.value1 ? pairs : nullptr);
        EXPECT_EQ(player.Calls(), c.calls);
    }
}

// Without a player the receiver still mirrors; everything for the player is
// dropped.
TEST_F(RenderActionTest, WithoutAPlayerMirroringStillWorks) {
    // With no player installed, each of these codes must return without a player to call.
    ProtocolSetPlayer(nullptr);
    const std::array<int, 7> codes = {DMR_EVENT_PAUSE,    DMR_EVENT_PLAY,     DMR_EVENT_SEEK,      DMR_EVENT_GET_MUTE,
                                      DMR_EVENT_SET_MUTE, DMR_EVENT_SET_VOLUME, DMR_EVENT_STOP};
    const DmrEventArg pairs[] = {{"A", "1"}, {"B", "01:00:00"}};
    for (int code : codes) QiraRenderActionHandle(code, 2, pairs);
    Push("http://10.0.0.2/a.png", kImageMeta);
    // The push still records whether the item is media, even with no player.
    EXPECT_EQ(PushedItemIsMedia(), 0);

    LoopbackServer phone;
    StartMirror(phone);
    EXPECT_FALSE(m_mirror.IsHidden());
    Stop();
    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    EXPECT_EQ(received, KV_EVENT_STOP_BY_USER);
    EXPECT_TRUE(m_mirror.IsHidden());
}

TEST_F(RenderActionTest, UserClosingTheWindowTellsThePhoneOnce) {
    LoopbackServer phone;
    StartMirror(phone);
    // What the window does on the UI thread when the user closes it.
    ProtocolMirrorClosedByUser();
    m_mirror.Hide();
    std::string received;
    ASSERT_TRUE(phone.ReadOne(&received, 5000));
    EXPECT_EQ(received, KV_EVENT_STOP_BY_USER);
    // The window is hidden and nothing shows it again: a Stop tells the phone
    // nothing more, and its address stays until a mirror is stopped.
    Stop();
    EXPECT_FALSE(phone.HasPending());
    // Only the test's own Hide follows Begin and Show; the handler added none.
    EXPECT_EQ(m_mirror.Calls(), (std::vector<std::string>{"Begin", "Show", "Hide"}));
    EXPECT_TRUE(ClientAddress().HasClient());
}

// Pushes and Stops from several renderer threads at once: the player never
// runs twice, and every notification reaches the phone whole.
TEST_F(RenderActionTest, ConcurrentPushesAndStops) {
    LoopbackServer phone;
    ASSERT_NE(phone.Port(), 0);
    std::atomic<bool> done{false};
    // Touched only by the reader thread until it is joined.
    std::vector<std::string> messages;
    std::thread reader([&] {
        std::string received;
        // Short polls let the loop notice done, and the final drain with no wait collects whatever
        // arrived before it was set.
        while (!done.load()) {
            if (phone.ReadOne(&received, 20)) messages.push_back(received);
        }
        while (phone.ReadOne(&received, 0)) messages.push_back(received);
    });

    const std::string mirrorUri = PhoneUri(phone);
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Offsetting by t makes the four threads do four different actions in every round.
                switch ((i + t) % 4) {
                    case 0: Push(mirrorUri, kMirrorMeta); break;
                    case 1: Push("http://10.0.0.2/v" + std::to_string(t) + ".mp4", kVideoMeta); break;
                    case 2: Push("http://10.0.0.2/p.jpg", kImageMeta); break;
                    default: Stop(); break;
                }
                const DmrEventArg volume[] = {{"DesiredVolume", "30"}};
                // A volume event after every action also hits the player while the pushes run on
                // other threads.
                QiraRenderActionHandle(DMR_EVENT_SET_VOLUME, 1, volume);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // A last Stop leaves nothing running, which the checks below rely on.
    Stop();
    done.store(true);
    reader.join();

    EXPECT_FALSE(m_player.Overlapped());
    EXPECT_FALSE(m_player.IsRunning());
    EXPECT_TRUE(m_mirror.IsHidden());
    for (const std::string& message : messages) {
        // A torn or merged notification would match neither text.
        EXPECT_TRUE(message == KV_EVENT_MIRROR_START || message == KV_EVENT_STOP_BY_USER) << message;
    }
}

}  // namespace

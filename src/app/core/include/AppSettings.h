#pragma once
// The receiver's settings: section "Config" of the program's INI file, read
// once at start-up and never written.
#include <string>
#include <string_view>

class KvIniFile;

// BufferTime=auto: the jitter buffer sizes itself from what the link measures.
inline constexpr int KV_BUFFER_TIME_AUTO = -1;
// The default: adaptive playout, with retransmission requests on.
inline constexpr int KV_DEFAULT_BUFFER_TIME = KV_BUFFER_TIME_AUTO;
inline constexpr int KV_DEFAULT_FEC_ENABLE_NACK = 1;

// A BufferTime value: "auto" (any letter case) or whole milliseconds
// 0..1000. false for anything else.
bool KvParseBufferTime(std::string_view text, int* ms);

// How the main window starts: maximised on the desktop (with the window
// manager's frame and panels), full screen (nothing else visible, for a
// kiosk or a television) or a normal window of half the screen, centred.
enum class KvWindowMode { Maximized, FullScreen, Windowed };

// "maximized", "fullscreen", "windowed" (any letter case) as a mode; false
// for anything else.
bool KvParseWindowMode(std::string_view text, KvWindowMode* mode);

struct CAppSettings {
    int m_nBufferTime = KV_DEFAULT_BUFFER_TIME;  // jitter buffer, 0..1000 ms, or KV_BUFFER_TIME_AUTO
    int m_nUseFreezeFrameWhenLost = 1;              // 0 or 1
    int m_nFecEnableNack = KV_DEFAULT_FEC_ENABLE_NACK;  // 0 or 1: retransmission requests
    int m_nCaptureDownStream = 0;                   // 0 or 1: record to transport-stream files
    // Host (and optional ":port") of the pairing web page the QR code points
    // to; empty means the renderer's own address and port.
    std::string m_strPairingHost;
    // 1 lets unpaired senders cast (closed networks); 0 accepts only loopback
    // and the addresses the renderer has enabled.
    int m_nAllowUnpaired = 0;
    // Base URL of the update server; empty (the default) means no update
    // check and no connection for it.
    std::string m_strUpdateUrl;
    // Key "WindowMode": how the main window starts; a value that names no
    // mode is logged and the default kept.
    KvWindowMode m_eWindowMode = KvWindowMode::Maximized;
};

// The settings in `ini`; keys that are missing keep their defaults. A
// BufferTime that is neither "auto" nor 0..1000 is logged and replaced by
// the default (auto); flags other than 0 read as 1.
CAppSettings ReadAppSettings(const KvIniFile& ini);

// The settings in the INI file at `path`; a file that cannot be read gives
// the defaults.
CAppSettings ReadAppSettingsFile(const char* path);

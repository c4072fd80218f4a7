/*
 * Reads section "Config" of a KvIniFile into CAppSettings, starting from the struct's defaults so
 * missing keys keep them. Flags collapse to 0 or 1, BufferTime accepts "auto" or 0..1000, and
 * WindowMode is matched without regard to letter case. Bad values are logged and replaced by the
 * default. ReadAppSettingsFile wraps this with loading, and a load failure gives the defaults.
 */
#include "AppSettings.h"

#include <array>
#include <cctype>
#include <utility>

#include "KvIniFile.h"
#include "KvLog.h"

namespace {

constexpr const char* kSection = "Config";

// Any nonzero value, negative ones included, reads as 1; a missing key gives `def`, which is then
// also reduced to 0 or 1.
int ReadFlag(const KvIniFile& ini, const char* key, int def) { return ini.GetInt(kSection, key, def) != 0 ? 1 : 0; }

// ASCII-only case folding; the unsigned char cast keeps tolower defined for bytes above 127.
bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Example: "FullScreen" or "FULLSCREEN" gives FullScreen; `*mode` is written only on a match.
bool KvParseWindowMode(std::string_view text, KvWindowMode* mode) {
    static constexpr std::pair<std::string_view, KvWindowMode> kNames[] = {
        {"maximized", KvWindowMode::Maximized},
        {"fullscreen", KvWindowMode::FullScreen},
        {"windowed", KvWindowMode::Windowed},
    };
    for (const auto& [name, value] : kNames) {
        if (SameLetters(text, name)) {
            *mode = value;
            return true;
        }
    }
    return false;
}

// At most four digits and no sign or spaces, so the value cannot overflow: "0999" gives 999,
// "1001" is rejected, and "+5" or " 5" are rejected.
bool KvParseBufferTime(std::string_view text, int* ms) {
    if (SameLetters(text, "auto")) {
        *ms = KV_BUFFER_TIME_AUTO;
        return true;
    }
    if (text.empty() || text.size() > 4) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 1000) return false;
    *ms = value;
    return true;
}

CAppSettings ReadAppSettings(const KvIniFile& ini) {
    CAppSettings s;
    std::array<char, KV_INI_VALUE_SIZE> bufferText{};
    ini.KvGetProfileString(kSection, "BufferTime", bufferText);
    int parsed = 0;
    // Only "auto" is taken from the text parse; numeric text goes through GetInt below.
    if (KvParseBufferTime(bufferText.data(), &parsed) && parsed == KV_BUFFER_TIME_AUTO) {
        s.m_nBufferTime = KV_BUFFER_TIME_AUTO;
    } else {
        const int bufferTime = ini.GetInt(kSection, "BufferTime", KV_DEFAULT_BUFFER_TIME);
        // A GetInt result equal to the default together with empty text means the key is absent.
        // An explicit "-1" lands in the invalid branch instead, is logged, and still ends as auto.
        if (bufferTime == KV_DEFAULT_BUFFER_TIME && bufferText[0] == '\0') {
            s.m_nBufferTime = KV_DEFAULT_BUFFER_TIME;  // not set
        } else if (bufferTime > 1000 || bufferTime < 0) {
            KVLOG_INFO("BufferTime:%d in ini file is invalid, use default:auto!!!!!\n", bufferTime);
            s.m_nBufferTime = KV_DEFAULT_BUFFER_TIME;
        } else {
            s.m_nBufferTime = bufferTime;
        }
    }
    s.m_nUseFreezeFrameWhenLost = ReadFlag(ini, "UseFreezeFrameWhenLost", 1);
    s.m_nFecEnableNack = ReadFlag(ini, "FecEnableNack", KV_DEFAULT_FEC_ENABLE_NACK);
    s.m_nCaptureDownStream = ReadFlag(ini, "CaptureDownStream", 0);
    std::array<char, KV_INI_VALUE_SIZE> host{};
    ini.KvGetProfileString(kSection, "PairingHost", host);
    s.m_strPairingHost = host.data();
    s.m_nAllowUnpaired = ReadFlag(ini, "AllowUnpaired", 0);
    std::array<char, KV_INI_VALUE_SIZE> updateUrl{};
    // A length of KV_INI_VALUE_SIZE - 1 means the buffer was filled, so the value may have been
    // cut.
    const int urlLength = ini.KvGetProfileString(kSection, "UpdateUrl", updateUrl);
    // A value the reader had to cut would name another server: no check then.
    if (urlLength == static_cast<int>(KV_INI_VALUE_SIZE) - 1)
        KVLOG_WARN("UpdateUrl is longer than %d characters: no update check", urlLength - 1);
    else
        s.m_strUpdateUrl = updateUrl.data();
    std::array<char, KV_INI_VALUE_SIZE> windowMode{};
    ini.KvGetProfileString(kSection, "WindowMode", windowMode);
    // An empty value keeps Maximized silently; an unknown one leaves m_eWindowMode unchanged
    // because the parser writes only on success.
    if (windowMode[0] != '\0' && !KvParseWindowMode(windowMode.data(), &s.m_eWindowMode))
        KVLOG_WARN("WindowMode=%s in ini file names no mode (maximized, fullscreen, windowed): maximized",
                   windowMode.data());
    return s;
}

CAppSettings ReadAppSettingsFile(const char* path) {
    KvIniFile ini;
    // Any nonzero Load result counts as failure and gives the defaults without a log line here.
    if (ini.Load(path) != 0) return CAppSettings{};
    return ReadAppSettings(ini);
}

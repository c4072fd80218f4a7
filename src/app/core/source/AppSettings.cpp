#include "AppSettings.h"

#include <array>

#include "KvIniFile.h"
#include "KvLog.h"

namespace {

constexpr const char* kSection = "Config";

int ReadFlag(const KvIniFile& ini, const char* key, int def) { return ini.GetInt(kSection, key, def) != 0 ? 1 : 0; }

}  // namespace

CAppSettings ReadAppSettings(const KvIniFile& ini) {
    CAppSettings s;
    const int bufferTime = ini.GetInt(kSection, "BufferTime", KV_DEFAULT_BUFFER_TIME_MS);
    if (bufferTime > 1000 || bufferTime < 0) {
        KVLOG_INFO("BufferTime:%d in ini file is invalid, use default:%d!!!!!\n", bufferTime,
                   KV_DEFAULT_BUFFER_TIME_MS);
        s.m_nBufferTime = KV_DEFAULT_BUFFER_TIME_MS;
    } else {
        s.m_nBufferTime = bufferTime;
    }
    s.m_nUseFreezeFrameWhenLost = ReadFlag(ini, "UseFreezeFrameWhenLost", 1);
    s.m_nFecEnableNack = ReadFlag(ini, "FecEnableNack", 0);
    s.m_nCaptureDownStream = ReadFlag(ini, "CaptureDownStream", 0);
    std::array<char, KV_INI_VALUE_SIZE> host{};
    ini.KvGetProfileString(kSection, "PairingHost", host);
    s.m_strPairingHost = host.data();
    s.m_nAllowUnpaired = ReadFlag(ini, "AllowUnpaired", 0);
    std::array<char, KV_INI_VALUE_SIZE> updateUrl{};
    const int urlLength = ini.KvGetProfileString(kSection, "UpdateUrl", updateUrl);
    // A value the reader had to cut would name another server: no check then.
    if (urlLength == static_cast<int>(KV_INI_VALUE_SIZE) - 1)
        KVLOG_WARN("UpdateUrl is longer than %d characters: no update check", urlLength - 1);
    else
        s.m_strUpdateUrl = updateUrl.data();
    return s;
}

CAppSettings ReadAppSettingsFile(const char* path) {
    KvIniFile ini;
    if (ini.Load(path) != 0) return CAppSettings{};
    return ReadAppSettings(ini);
}

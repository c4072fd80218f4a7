#pragma once
// The pairing code: the URL a phone scans to find this receiver, and its QR
// image.
//
//   http://<host>/Remote?url=http://<ip>:<port>&token=<token>&name=<name>&appid=<appid>
//
// <host> is the configured pairing host, or the renderer's own "ip:port";
// <port> is the media port minus 1 (the UPnP server port whenever the first
// media port candidate was free); <name> is the device name in UTF-8,
// percent-encoded.
#include <cstddef>
#include <string>
#include <string_view>

// Longest pairing URL.
inline constexpr size_t KV_PAIRING_URL_MAX = 255;
// The QR symbol: version 10 (151 bytes at level Q, 8-bit mode), larger
// versions up to 14 for longer URLs (258 bytes).
inline constexpr int KV_QR_VERSION = 10;
inline constexpr int KV_QR_VERSION_MAX = 14;
inline constexpr size_t KV_QR_DATA_MAX = 151;
// The QR image's file name, its quiet zone and magnification (335 x 335 pixels).
inline constexpr const char* KV_QR_FILE_NAME = "qrcode.bmp";
inline constexpr int KV_QR_QUIET_ZONE = 5;
inline constexpr int KV_QR_MAGNIFICATION = 5;

struct KvPairingUrlParts {
    std::string_view pairingHost;  // empty: the renderer's own address and port
    std::string_view localIp;      // the local IPv4 address text
    unsigned mediaPort = 0;        // the chosen media port
    unsigned rendererPort = 0;     // the renderer's UPnP server port
    std::string_view token;        // the renderer access token
    std::string_view deviceName;   // UTF-8
    std::string_view appId;
};

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" as "%XX" (upper-case hex).
std::string PercentEncode(std::string_view text);

// The pairing URL of `parts` into `url`. False (with `url` cleared) when it
// would be longer than 255 characters.
bool BuildPairingUrl(const KvPairingUrlParts& parts, std::string* url);

// Writes the QR image of `strData` as "qrcode.bmp" into `directory`
// (replacing the file): version 10, 8-bit mode, level Q, quiet zone 5,
// magnification 5, 24-bit colour. 0, or -1 (logged) when there is no data,
// it is longer than 255 characters or it cannot be encoded (a URL of more
// than 151 characters takes a larger symbol version). A file that
// cannot be written is logged and still gives 0: the window then shows no
// code.
int makeQRcode(const char* strData, std::string_view directory);

// The QR symbol of `strData` (same encoding as the image) as terminal text,
// for a receiver that runs without a display. False (logged as makeQRcode
// does) when it cannot be made.
bool MakePairingText(const char* strData, std::string* text);

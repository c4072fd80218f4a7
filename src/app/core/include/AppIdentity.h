#pragma once
// Who the receiver says it is: the brand, the program version, the
// application identifier in the pairing URL and the device name.
#include <cstdint>
#include <string>

// The brand text in front of the device name (UTF-8).
inline constexpr const char* KV_APP_BRAND = "Brisval投屏";

// The program's file version 1.0.1.4 as its two 32-bit halves
// (major << 16 | minor, build << 16 | revision).
inline constexpr uint32_t KV_FILE_VERSION_MS = (1u << 16) | 0u;
inline constexpr uint32_t KV_FILE_VERSION_LS = (1u << 16) | 4u;

// The application identifier phones see in the pairing URL (36 characters).
inline constexpr const char* KV_PAIRING_APP_ID = "4e1e24e0-2cb2-49e3-a0fe-4722fccda36b";

// Device name and renderer friendly name: "Brisval投屏-%03d" with
// `n` (0..999, drawn once at start-up), UTF-8. Returns the empty text for
// an `n` out of range.
std::string MakeDeviceName(int n);

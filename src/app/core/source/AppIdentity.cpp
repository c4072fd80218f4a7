/*
 * Device name: the brand, a hyphen and n as three digits; empty outside 0..999.
 */
#include "AppIdentity.h"

#include <cstdio>

std::string MakeDeviceName(int n) {
    if (n < 0 || n > 999) return {};
    char name[128];
    std::snprintf(name, sizeof(name), "%s-%03d", KV_APP_BRAND, n);
    return name;
}

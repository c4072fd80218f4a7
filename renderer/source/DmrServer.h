#pragma once
// What the renderer's other sources need from its server.
#include <libsoup/soup.h>

// Installs `handler` for requests under `urlPath` on the running renderer's
// HTTP server (on the renderer's thread; waits for it). Returns 0, or -1 when
// the renderer is not running.
int DmrInstallPageHandler(const char* urlPath, SoupServerCallback handler);

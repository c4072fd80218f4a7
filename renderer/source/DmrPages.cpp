// Pages the renderer's web server answers from memory under a path, whatever
// query follows it (the pairing address a person may open in a browser,
// "/Remote?url=...").
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "DmrServer.h"
#include "qirarender.h"

namespace {

std::mutex g_pageLock;
std::string g_pageBody;  // guarded by g_pageLock; one page is all the receiver serves

void ServePage(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
    const char* method = soup_server_message_get_method(message);
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return;
    }
    std::string body;
    {
        std::lock_guard<std::mutex> guard(g_pageLock);
        body = g_pageBody;
    }
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
}

}  // namespace

int DmrServePage(const char* urlPath, const char* filePath) {
    if (!urlPath || urlPath[0] != '/' || !filePath) return -1;
    std::ifstream in(filePath, std::ios::binary);
    if (!in) return -1;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        std::lock_guard<std::mutex> guard(g_pageLock);
        g_pageBody = std::move(body);
    }
    return DmrInstallPageHandler(urlPath, ServePage);
}

// Pages the renderer's web server answers from memory under a path, whatever
// query follows it. The web server's own file serving takes the query as
// part of the file name, so "/Remote?url=..." (the pairing address a person
// may open in a browser) would not be found as a file.
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "qirarender.h"

namespace {

std::mutex g_pageLock;
std::string g_pageBody;  // guarded by g_pageLock; one page is all the receiver serves

struct OpenPage {
    std::string body;  // a copy, so that a later DmrServePage does not change a reply under way
    size_t offset = 0;
};

int PageInfo(const char*, UpnpFileInfo* info, const void*) {
    std::lock_guard<std::mutex> guard(g_pageLock);
    UpnpFileInfo_set_FileLength(info, static_cast<off_t>(g_pageBody.size()));
    UpnpFileInfo_set_LastModified(info, std::time(nullptr));
    UpnpFileInfo_set_IsDirectory(info, 0);
    UpnpFileInfo_set_IsReadable(info, 1);
    UpnpFileInfo_set_ContentType(info, "text/html; charset=utf-8");
    return 0;
}

UpnpWebFileHandle PageOpen(const char*, enum UpnpOpenFileMode mode, const void*) {
    if (mode != UPNP_READ) return nullptr;
    std::lock_guard<std::mutex> guard(g_pageLock);
    return new OpenPage{g_pageBody, 0};
}

int PageRead(UpnpWebFileHandle handle, char* buf, size_t length, const void*) {
    auto* page = static_cast<OpenPage*>(handle);
    if (!page || !buf) return -1;
    const size_t n = std::min(length, page->body.size() - page->offset);
    std::memcpy(buf, page->body.data() + page->offset, n);
    page->offset += n;
    return static_cast<int>(n);
}

int PageWrite(UpnpWebFileHandle, char*, size_t, const void*) { return -1; }

int PageSeek(UpnpWebFileHandle handle, off_t offset, int origin, const void*) {
    auto* page = static_cast<OpenPage*>(handle);
    if (!page) return -1;
    off_t base = 0;
    if (origin == SEEK_CUR) base = static_cast<off_t>(page->offset);
    else if (origin == SEEK_END) base = static_cast<off_t>(page->body.size());
    else if (origin != SEEK_SET) return -1;
    const off_t at = base + offset;
    if (at < 0 || at > static_cast<off_t>(page->body.size())) return -1;
    page->offset = static_cast<size_t>(at);
    return 0;
}

int PageClose(UpnpWebFileHandle handle, const void*) {
    delete static_cast<OpenPage*>(handle);
    return 0;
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
    if (UpnpVirtualDir_set_GetInfoCallback(PageInfo) != UPNP_E_SUCCESS ||
        UpnpVirtualDir_set_OpenCallback(PageOpen) != UPNP_E_SUCCESS ||
        UpnpVirtualDir_set_ReadCallback(PageRead) != UPNP_E_SUCCESS ||
        UpnpVirtualDir_set_WriteCallback(PageWrite) != UPNP_E_SUCCESS ||
        UpnpVirtualDir_set_SeekCallback(PageSeek) != UPNP_E_SUCCESS ||
        UpnpVirtualDir_set_CloseCallback(PageClose) != UPNP_E_SUCCESS)
        return -1;
    return UpnpAddVirtualDir(urlPath, nullptr, nullptr) == UPNP_E_SUCCESS ? 0 : -1;
}

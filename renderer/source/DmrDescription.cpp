// The device description document: the friendly name, the document text and
// the file the web server hands out as "description.xml".
#include <cstdio>
#include <cstdint>
#include <cstring>

#include <string>
#include <string_view>

#include "qirarender.h"
#include "qirarender_internal.h"

namespace {

// Written before the start by the application's thread, read by the start.
char g_acFriendlyName[128] = "QiraPlayer-000";

// Written into both the manufacturerURL and modelURL elements of the description.
constexpr const char* kMakerUrl = "http://www.qiralund.com/";

// Takes four %s arguments in this order: the escaped friendly name, the maker URL twice, and the
// bare UUID (the template adds the "uuid:" prefix). The control and event URLs are relative to the
// description's location.
constexpr const char* kDescriptionTemplate =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion>"
    "<device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
    "<friendlyName>%s</friendlyName>"
    "<manufacturer>Qiralund</manufacturer>"
    "<manufacturerURL>%s</manufacturerURL>"
    "<modelDescription>Media Renderer device</modelDescription>"
    "<modelName>Qira Media Renderer</modelName>"
    "<modelURL>%s</modelURL>"
    "<UDN>uuid:%s</UDN>"
    "<serviceList>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
    "<SCPDURL>/AVTransport_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:AVTransport_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:AVTransport_event</eventSubURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
    "<SCPDURL>/ConnectionManager_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:ConnectionManager_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:ConnectionManager_event</eventSubURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>"
    "<SCPDURL>/RenderingControl_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:RenderingControl_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:RenderingControl_event</eventSubURL>"
    "</service>"
    "<service>"
    "<serviceType>urn:schemas-upnp-org:service:GeneralControl:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:GeneralControl</serviceId>"
    "<SCPDURL>/GeneralControl_scpd.xml</SCPDURL>"
    "<controlURL>_urn:schemas-upnp-org:service:GeneralControl_control</controlURL>"
    "<eventSubURL>_urn:schemas-upnp-org:service:GeneralControl_event</eventSubURL>"
    "</service>"
    "</serviceList>"
    "<presentationURL>/qirarenderpres.html</presentationURL>"
    "</device>"
    "</root>";

}  // namespace

void DmrSetFriendlyName(const char* name) {
    // Zeroing first clears any tail left by a longer previous name.
    std::memset(g_acFriendlyName, 0, sizeof(g_acFriendlyName));
    // A null name restores the default.
    DmrCopyText(g_acFriendlyName, sizeof(g_acFriendlyName), name != nullptr ? name : "QiraPlayer-000");
}

std::string DmrXmlEscape(std::string_view text) {
    std::string out;
    // Escaping never shrinks the text, so the input size is a lower bound.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // All five XML special characters are escaped, so the result is safe both in element
            // text and in quoted attributes.
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

std::string DmrXmlSafe(std::string_view text) {
    // Keeps well-formed UTF-8 sequences of characters XML allows; anything
    // else (control characters, stray bytes) becomes '?'.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // ASCII is kept if it is printable or is tab, LF or CR; other control bytes and DEL
            // become '?'. For example, 0x01 becomes '?'.
            out += (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0x7f ? static_cast<char>(c) : '?';
            ++i;
            continue;
        }
        // The sequence length comes from the lead byte: 0xC2–0xDF gives 2, 0xE0–0xEF gives 3 and
        // 0xF0–0xF4 gives 4. Continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF5 and
        // above give 0, which marks the byte invalid.
        const size_t len = c >= 0xf0 ? (c <= 0xf4 ? 4 : 0) : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        // A sequence that would run past the end of the text is invalid.
        bool ok = len != 0 && i + len <= text.size();
        // Keeps only the payload bits of the lead byte; the continuation bytes add six bits each.
        uint32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            // Each following byte must have the form 10xxxxxx.
            ok = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF, no U+FFFE/FFFF.
        ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff) && cp != 0xfffe && cp != 0xffff;
        // For example, E0 80 80 decodes to U+0000 and is rejected as overlong, and ED A0 80
        // decodes to U+D800 and is rejected as a surrogate.
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

int DmrFormatDescription(const char* uuid, char* out, size_t size) {
    // Returns the document length, or -1 on a bad argument or a document that does not fit.
    if (uuid == nullptr || out == nullptr || size == 0) return -1;
    // The name is text inside the document: a name holding '&' or '<' must
    // not break the description.
    const std::string name = DmrXmlEscape(g_acFriendlyName);
    const int len = std::snprintf(out, size, kDescriptionTemplate, name.c_str(), kMakerUrl,
                                  kMakerUrl, uuid);
    // A result of `size` or more means snprintf truncated the text, and a partial document is
    // rejected.
    if (len < 0 || static_cast<size_t>(len) >= size) return -1;
    return len;
}

int DMRSetDescription(const char* uuid) {
    if (uuid == nullptr) return -1;
    char document[4096];
    // The document must fit in 4096 bytes, terminator included.
    const int len = DmrFormatDescription(uuid, document, sizeof(document));
    // A formatting failure returns 0, not -1, so every failure after the null check looks like
    // zero bytes written.
    if (len < 0) return 0;
    // The relative path depends on the current working directory, and "w" replaces any earlier
    // file.
    FILE* file = std::fopen("./web/description.xml", "w");
    if (file == nullptr) return 0;
    const size_t written = std::fwrite(document, 1, static_cast<size_t>(len), file);
    std::fclose(file);
    // Returns the number of bytes written; a short write returns less than the document length.
    return static_cast<int>(written);
}

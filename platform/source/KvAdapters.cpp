/*
 * Lists the machine's IPv4 interfaces and tells their kind from sysfs. SystemAdapterSource walks
 * getifaddrs and folds every address of one interface name into a single KvAdapterInfo. It
 * classifies each name once, when first seen, and passes wireless queries to Kv_QueryWlanSsid.
 * Kv_SystemAdapterSource hands out one shared instance rooted at /sys/class/net.
 */
#include "KvAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace kv {

namespace {

bool PathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// First line of a small sysfs file read as a decimal number; -1 when unreadable.
long ReadNumber(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return -1;
    char text[32] = {};
    const bool ok = std::fgets(text, sizeof(text), f) != nullptr;
    std::fclose(f);
    if (!ok) return -1;
    char* end = nullptr;
    // A file without leading digits, such as an empty one, leaves end at text and so gives -1
    // instead of 0.
    const long v = std::strtol(text, &end, 10);
    return end == text ? -1 : v;
}

struct IfAddrsFree {
    void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};

class SystemAdapterSource final : public IKvAdapterSource {
public:
    explicit SystemAdapterSource(std::string sysNetRoot) : m_sysNetRoot(std::move(sysNetRoot)) {}

    bool ListAdapters(std::vector<KvAdapterInfo>* out) override {
        // Emptied first, so a failed getifaddrs leaves the caller an empty list as well as false.
        out->clear();
        ifaddrs* raw = nullptr;
        if (::getifaddrs(&raw) != 0) return false;
        std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
        for (const ifaddrs* a = raw; a; a = a->ifa_next) {
            // Only named AF_INET entries count, so an interface with no IPv4 address never appears
            // in the list.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
            auto it = std::find_if(out->begin(), out->end(),
                                   [&](const KvAdapterInfo& i) { return i.name == a->ifa_name; });
            if (it == out->end()) {
                KvAdapterInfo info;
                info.name = a->ifa_name;
                info.type = Kv_ClassifyAdapter(m_sysNetRoot, info.name);
                out->push_back(std::move(info));
                it = out->end() - 1;
            }
            it->ipv4.emplace_back(text);
        }
        return true;
    }

    KvWlanResult QueryWlan(std::string_view name) override { return Kv_QueryWlanSsid(name); }

private:
    const std::string m_sysNetRoot;  // immutable after construction
};

}  // namespace

int Kv_ClassifyAdapter(std::string_view sysNetRoot, std::string_view name) {
    // A name with '/', or equal to '.' or '..', would lead the path out of the interface's own
    // directory, so such names are classed as other without touching the file system.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return KV_ADAPTER_OTHER;
    std::string dir(sysNetRoot);
    dir += '/';
    dir += name;
    const long hwType = ReadNumber(dir + "/type");
    if (hwType == ARPHRD_LOOPBACK) return KV_ADAPTER_LOOPBACK;
    // An unreadable type file gives -1 and so lands here as other; only ARPHRD_ETHER links go on
    // to the wireless test.
    if (hwType != ARPHRD_ETHER) return KV_ADAPTER_OTHER;
    if (PathExists(dir + "/wireless") || PathExists(dir + "/phy80211")) return KV_ADAPTER_WIRELESS;
    return KV_ADAPTER_ETHERNET;
}

IKvAdapterSource& Kv_SystemAdapterSource() {
    static SystemAdapterSource source("/sys/class/net");
    return source;
}

}  // namespace kv

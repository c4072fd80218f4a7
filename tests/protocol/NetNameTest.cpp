/*
 * Checks getNetSSIDbyIP, which finds the adapter whose first address equals the given text and
 * returns a number for that adapter's kind. It asks the adapter source for WLAN details only when
 * the match is wireless. A fake source stands in for the machine: it serves a fixed list, can fail
 * the listing, and records each name it is queried about. The output buffer is preset so the cases
 * show when a name is written. That happens only for a connected wireless adapter, whose network
 * name it receives.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ProtocolManager.h"

namespace {

using kv::KvAdapterInfo;
using kv::KvWlanResult;
using kv::KvWlanState;

class FakeAdapters final : public kv::IKvAdapterSource {
public:
    bool listOk = true;
    std::vector<KvAdapterInfo> adapters;
    KvWlanResult wlan;
    // Names passed to QueryWlan, in order; the cases expect only wlan0, and only when the wireless
    // adapter matched.
    std::vector<std::string> queried;

    bool ListAdapters(std::vector<KvAdapterInfo>* out) override {
        if (!listOk) return false;
        *out = adapters;
        return true;
    }
    KvWlanResult QueryWlan(std::string_view name) override {
        queried.emplace_back(name);
        return wlan;
    }
};

// One adapter of each kind; eth0 has two addresses so the second one can be shown not to match.
const std::vector<KvAdapterInfo> kMachine = {
    {"lo", {"127.0.0.1"}, kv::KV_ADAPTER_LOOPBACK},
    {"eth0", {"192.168.1.5", "192.168.1.77"}, kv::KV_ADAPTER_ETHERNET},
    {"wlan0", {"10.0.0.8"}, kv::KV_ADAPTER_WIRELESS},
    {"tun0", {"172.16.0.2"}, kv::KV_ADAPTER_OTHER},
};

struct NetCase {
    const char* name;
    const char* ip;
    bool listOk;
    KvWlanResult wlan;
    int expectedType;
    const char* expectedName;  // the output buffer afterwards ("keep" was there before)
    const char* expectedLog;   // nullptr: none expected
    bool wlanAsked;
};

class NetNameTest : public ::testing::TestWithParam<NetCase> {};

TEST_P(NetNameTest, TypeAndNameOfTheOwningAdapter) {
    const NetCase& c = GetParam();
    FakeAdapters fake;
    fake.listOk = c.listOk;
    fake.adapters = kMachine;
    fake.wlan = c.wlan;
    std::array<char, KV_NET_NAME_SIZE> out;
    std::strcpy(out.data(), "keep");
    kv::LogCapture log;
    EXPECT_EQ(getNetSSIDbyIP(c.ip, out, fake), c.expectedType);
    EXPECT_EQ(std::string(out.data()), c.expectedName);
    if (c.expectedLog) {
        EXPECT_EQ(log.Count(c.expectedLog), 1) << c.expectedLog;
    }
    // Fails if WLAN details were asked for any adapter other than a wireless one, or were asked
    // more than once.
    EXPECT_EQ(fake.queried, c.wlanAsked ? std::vector<std::string>{"wlan0"} : std::vector<std::string>{});
}

const KvWlanResult kConnected{KvWlanState::kConnected, "HomeNet 5G", 0};
const KvWlanResult kNotConnected{KvWlanState::kNotConnected, "", 0};
// A failed query carries an error code, which the logged message repeats.
const KvWlanResult kFailed{KvWlanState::kFailed, "", 19};

// Ethernet, other and loopback adapters each give their own number without writing a name. An
// address that no adapter has first, or an unreadable list, gives 0. A wireless match gives 71
// whatever the query reports, but writes the name only when connected.
INSTANTIATE_TEST_SUITE_P(
    Adapters, NetNameTest,
    ::testing::Values(
        NetCase{"Ethernet", "192.168.1.5", true, kConnected, 6, "keep", nullptr, false},
        NetCase{"WirelessConnected", "10.0.0.8", true, kConnected, 71, "HomeNet 5G", nullptr, true},
        NetCase{"WirelessNotConnected", "10.0.0.8", true, kNotConnected, 71, "keep", "WLAN is not connect!", true},
        NetCase{"WirelessQueryFails", "10.0.0.8", true, kFailed, 71, "keep",
                "WlanQueryInterface failed with error: 19\n", true},
        NetCase{"OtherKind", "172.16.0.2", true, kConnected, 1, "keep", nullptr, false},
        NetCase{"Loopback", "127.0.0.1", true, kConnected, 24, "keep", nullptr, false},
        NetCase{"UnknownAddress", "192.168.1.6", true, kConnected, 0, "keep", nullptr, false},
        // Only an adapter's first address counts.
        NetCase{"SecondAddress", "192.168.1.77", true, kConnected, 0, "keep", nullptr, false},
        NetCase{"EmptyAddress", "", true, kConnected, 0, "keep", nullptr, false},
        NetCase{"ListUnreadable", "192.168.1.5", false, kConnected, 0, "keep", "Call to GetAdaptersInfo failed.\n",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SsidCase {
    const char* name;
    std::string ssid;
    std::string expected;
};

class SsidTextTest : public ::testing::TestWithParam<SsidCase> {};

TEST_P(SsidTextTest, SsidBytesBecomeText) {
    const SsidCase& c = GetParam();
    FakeAdapters fake;
    fake.adapters = kMachine;
    fake.wlan = {KvWlanState::kConnected, c.ssid, 0};
    std::array<char, KV_NET_NAME_SIZE> out;
    // Filling with '#' shows that the written name is terminated right after the SSID, since any
    // leftover byte would run into the compared text.
    out.fill('#');
    EXPECT_EQ(getNetSSIDbyIP("10.0.0.8", out, fake), 71);
    EXPECT_EQ(std::string(out.data()), c.expected);
}

// A 32-byte SSID comes through whole and UTF-8 bytes pass unchanged. A zero byte ends the text
// early, and an empty SSID gives an empty name.
INSTANTIATE_TEST_SUITE_P(
    Ssids, SsidTextTest,
    ::testing::Values(SsidCase{"Longest", std::string(32, 'w'), std::string(32, 'w')},
                      SsidCase{"Utf8", "咖啡店", "咖啡店"},
                      SsidCase{"EmbeddedZeroEndsText", std::string("ab\0cd", 5), "ab"},
                      SsidCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

/*
 * Checks how Kv_ClassifyAdapter turns a sysfs-style directory into an adapter kind, then checks
 * the system adapter source and the SSID query on the real host. Each parameter case builds
 * root/if0 in a temporary directory. It writes the case's "type" file and optional marker
 * subdirectory, then compares the result with the expected kind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "KvAdapters.h"
#include "TempDir.h"

namespace kv {
namespace {

// One sysfs layout and its expected kind; `name` also becomes the test instance's name.
struct SysCase {
    const char* name;
    const char* type;    // content of "type", nullptr: no such file
    const char* marker;  // "wireless", "phy80211" or nullptr
    int expected;
};

class ClassifyAdapterTest : public ::testing::TestWithParam<SysCase> {};

TEST_P(ClassifyAdapterTest, KindFromSysfs) {
    const SysCase& c = GetParam();
    TempDir root;
    const std::string dir = root.File("if0");
    // ASSERT rather than EXPECT, because the file and marker below cannot be created without the
    // directory.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // before the classifier reads it.
    if (c.type) std::ofstream(dir + "/type") << c.type;
    if (c.marker) {
        ASSERT_EQ(::mkdir((dir + "/" + c.marker).c_str(), 0700), 0);
    }
    EXPECT_EQ(Kv_ClassifyAdapter(root.path(), "if0"), c.expected);
}

// The last case shows that a "wireless" marker does not make an adapter wireless when its type is
// not 1.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClassifyAdapterTest,
    ::testing::Values(SysCase{"WiredEthernet", "1\n", nullptr, KV_ADAPTER_ETHERNET},
                      SysCase{"WirelessDir", "1\n", "wireless", KV_ADAPTER_WIRELESS},
                      SysCase{"Phy80211Link", "1\n", "phy80211", KV_ADAPTER_WIRELESS},
                      SysCase{"Loopback", "772\n", nullptr, KV_ADAPTER_LOOPBACK},
                      SysCase{"PointToPoint", "512\n", nullptr, KV_ADAPTER_OTHER},
                      SysCase{"WirelessMarkerOnNonEther", "65534\n", "wireless", KV_ADAPTER_OTHER},
                      SysCase{"NoTypeFile", nullptr, nullptr, KV_ADAPTER_OTHER},
                      SysCase{"GarbledType", "x\n", nullptr, KV_ADAPTER_OTHER}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyAdapterNameTest, NamesThatLeaveTheRootAreOther) {
    TempDir root;
    // "../x" would reach outside the root; it is never looked up.
    for (const char* name : {"", ".", "..", "../if0", "a/b"})
        EXPECT_EQ(Kv_ClassifyAdapter(root.path(), name), KV_ADAPTER_OTHER) << name;
}

TEST(SystemAdapterTest, LoopbackIsListedWithItsAddress) {
    std::vector<KvAdapterInfo> list;
    ASSERT_TRUE(Kv_SystemAdapterSource().ListAdapters(&list));
    const auto lo = std::find_if(list.begin(), list.end(), [](const KvAdapterInfo& a) {
        return std::find(a.ipv4.begin(), a.ipv4.end(), "127.0.0.1") != a.ipv4.end();
    });
    ASSERT_NE(lo, list.end());
    EXPECT_EQ(lo->type, KV_ADAPTER_LOOPBACK);
    // The source must list only adapters that carry at least one IPv4 address.
    for (const KvAdapterInfo& a : list) EXPECT_FALSE(a.ipv4.empty()) << a.name;
}

TEST(SystemAdapterTest, WlanQueryOfNonWirelessInterfaceGivesNoSsid) {
    // A missing interface must report kFailed with a nonzero error, not just a missing SSID.
    EXPECT_NE(Kv_QueryWlanSsid("lo").state, KvWlanState::kConnected);
    const KvWlanResult missing = Kv_QueryWlanSsid("nosuchif9");
    EXPECT_EQ(missing.state, KvWlanState::kFailed);
    EXPECT_NE(missing.error, 0);
}

}  // namespace
}  // namespace kv

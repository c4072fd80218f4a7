// Device UUID and the authorisation table.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "KvUpnpExt.h"

namespace {

// MakeNameUuid builds a name-based version 5 UUID from the 16 namespace bytes and a name. The
// result is written as 36 characters plus a terminator into out.
TEST(NameUuidTest, MatchesPublishedVersion5Vectors) {
    // RFC 4122 DNS namespace 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
    const unsigned char dns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    struct Case {
        const char* name;
        const char* uuid;
    } cases[] = {
        {"python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {"www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        // Longer than one SHA-1 block with the namespace, to cover padding.
        {"a-name-that-is-long-enough-to-spill-over-into-a-second-sha1-block.example.org",
         "6d7d122e-608b-5d88-b56b-8a1ee640edac"},
    };
    for (const Case& c : cases) {
        char out[37];
        kv::MakeNameUuid(dns, c.name, out);
        EXPECT_STREQ(out, c.uuid) << c.name;
    }
}

// Pre-filling first with 'x' and second with zeros makes equal strings prove that both calls wrote
// the whole text. Index 14 holds the version digit '5', and index 19 the variant digit, which must
// be one of 8, 9, a or b.
TEST(UpnpGetUuidTest, SameUuidOnEveryCallWithVersionAndVariant) {
    char first[44];
    char second[44];
    std::memset(first, 'x', sizeof(first));
    std::memset(second, 0, sizeof(second));
    ASSERT_EQ(UpnpGetUuid(first, sizeof(first)), 0);
    ASSERT_EQ(UpnpGetUuid(second, sizeof(second)), 0);
    EXPECT_STREQ(first, second);
    ASSERT_EQ(std::strlen(first), 36u);
    EXPECT_EQ(first[8], '-');
    EXPECT_EQ(first[13], '-');
    EXPECT_EQ(first[14], '5');
    EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos);
}

// A 36-byte buffer leaves no room for the terminator, so the call is refused. small[0] still being
// 'x' shows nothing was written on refusal.
TEST(UpnpGetUuidTest, RefusesMissingOrShortBuffer) {
    char small[36];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(UpnpGetUuid(nullptr, 44), -1);
    EXPECT_EQ(UpnpGetUuid(small, sizeof(small)), -1);
    EXPECT_EQ(small[0], 'x');
}

// The authorization table outlives each test, so TearDown disables every address the test enabled
// and the next test starts without them.
class AuthorizationTableTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const std::string& a : m_added) SetUpnpAuthorizationToken(a.c_str(), 0);
    }
    // The address is recorded before the call, so even a refused enable is cleared in TearDown.
    int Enable(const std::string& address) {
        m_added.push_back(address);
        return SetUpnpAuthorizationToken(address.c_str(), 1);
    }
    std::vector<std::string> m_added;
};

// SetUpnpAuthorizationToken returns 1 for any valid address on enable and on disable, even when
// the address is already present or absent. CheckUpnpAuthorization returns 1 only while the exact
// address is enabled.
TEST_F(AuthorizationTableTest, EnableThenCheckThenRemove) {
    EXPECT_EQ(CheckUpnpAuthorization("192.168.7.20"), 0);
    EXPECT_EQ(Enable("192.168.7.20"), 1);
    EXPECT_EQ(CheckUpnpAuthorization("192.168.7.20"), 1);
    EXPECT_EQ(CheckUpnpAuthorization("192.168.7.21"), 0);
    EXPECT_EQ(Enable("192.168.7.20"), 1);  // enabling twice keeps one entry
    EXPECT_EQ(SetUpnpAuthorizationToken("192.168.7.20", 0), 1);
    EXPECT_EQ(CheckUpnpAuthorization("192.168.7.20"), 0);
    EXPECT_EQ(SetUpnpAuthorizationToken("192.168.7.20", 0), 1);  // already absent
}

TEST_F(AuthorizationTableTest, AnyNonzeroEnableEnables) {
    EXPECT_EQ(Enable("10.1.1.1"), 1);
    // Recorded by hand because the enable goes through the direct call with -7 rather than through
    // Enable.
    m_added.push_back("10.1.1.2");
    EXPECT_EQ(SetUpnpAuthorizationToken("10.1.1.2", -7), 1);
    EXPECT_EQ(CheckUpnpAuthorization("10.1.1.2"), 1);
}

// Only four dot-separated parts, each up to 255 with no trailing text, are accepted. Both
// functions answer 0 for any other text and for null.
TEST_F(AuthorizationTableTest, RefusesTextsThatAreNotDottedIpv4) {
    for (const char* bad : {"", "localhost", "10.0.0", "10.0.0.256", "10.0.0.1 ", "::1", "1.2.3.4.5"}) {
        EXPECT_EQ(SetUpnpAuthorizationToken(bad, 1), 0) << bad;
        EXPECT_EQ(CheckUpnpAuthorization(bad), 0) << bad;
    }
    EXPECT_EQ(SetUpnpAuthorizationToken(nullptr, 1), 0);
    EXPECT_EQ(CheckUpnpAuthorization(nullptr), 0);
}

TEST_F(AuthorizationTableTest, TableIsBoundedAndRemovalFreesAPlace) {
    for (size_t i = 0; i < kv::kUpnpAuthorizationMax; ++i) {
        ASSERT_EQ(Enable("172.16.0." + std::to_string(i + 1)), 1) << i;
    }
    EXPECT_EQ(Enable("172.16.1.1"), 0);
    EXPECT_EQ(CheckUpnpAuthorization("172.16.1.1"), 0);
    // Re-enabling a present address still succeeds when full.
    EXPECT_EQ(Enable("172.16.0.1"), 1);
    EXPECT_EQ(SetUpnpAuthorizationToken("172.16.0.5", 0), 1);
    EXPECT_EQ(Enable("172.16.1.1"), 1);
    EXPECT_EQ(CheckUpnpAuthorization("172.16.1.1"), 1);
    EXPECT_EQ(CheckUpnpAuthorization("172.16.0.64"), 1);
}

}  // namespace

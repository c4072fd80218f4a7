/*
 * Checks MakeConnectCode, which turns a private IPv4 address and a port into a lowercase letter
 * code, and checks what it logs. Each case gives an address, a port and either the expected code
 * or none. With none, the call must return false and leave the output buffer as it was. The buffer
 * is preset to "untouched" so that this case shows.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "LogCapture.h"
#include "ProtocolManager.h"

namespace {

struct CodeCase {
    const char* ip;
    uint16_t port;
    std::optional<std::string> code;  // nothing: no code, output untouched
};

class ConnectCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ConnectCodeTest, LettersOfAddressAndPort) {
    const CodeCase& c = GetParam();
    std::array<char, KV_CONNECT_CODE_SIZE> out;
    std::strcpy(out.data(), "untouched");
    EXPECT_EQ(MakeConnectCode(c.ip, c.port, out), c.code.has_value());
    EXPECT_EQ(std::string(out.data()), c.code.value_or("untouched"));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ConnectCodeTest,
    ::testing::Values(
        // 192.168/16 starts at index 17825792: 17 * 17826053 = 303042901.
        CodeCase{"192.168.1.5", 49152, "zndwif"},
        CodeCase{"10.0.0.1", 49152, "r"},           // 17 * 1
        CodeCase{"10.0.0.1", 49168, "bh"},          // 17 + 16 = 33 = 1 * 26 + 7
        CodeCase{"10.0.0.2", 49153, "bj"},          // 34 + 1 = 35
        CodeCase{"10.0.0.0", 49152, ""},            // number 0 has no digits
        CodeCase{"172.16.0.0", 49152, "yadkge"},    // 17 * 2^24
        CodeCase{"172.31.255.255", 49152, "zndpsx"},
        CodeCase{"192.168.255.255", 49168, "zpozvz"},  // the largest number, 304152575
        CodeCase{"192.168.255.255", 49169, std::nullopt},  // one past it
        CodeCase{"10.0.0.0", 49151, std::nullopt},          // negative
        CodeCase{"172.15.0.1", 49152, std::nullopt}, CodeCase{"172.32.0.1", 49152, std::nullopt},
        CodeCase{"192.169.0.1", 49152, std::nullopt}, CodeCase{"8.8.8.8", 49152, std::nullopt},
        CodeCase{"127.0.0.1", 49152, std::nullopt},
        // Texts that are not a dotted quad.
        CodeCase{"10.0.0", 49152, std::nullopt}, CodeCase{"10.0.0.1.2", 49152, std::nullopt},
        CodeCase{"10.0.0.256", 49152, std::nullopt}, CodeCase{"10.0.0.1 ", 49152, std::nullopt},
        CodeCase{"10..0.1", 49152, std::nullopt}, CodeCase{"", 49152, std::nullopt},
        CodeCase{nullptr, 49152, std::nullopt}));

// One call logs the four parsed parts of the address and the port together in a single line,
// exactly once.
TEST(ConnectCodeLogTest, LogsTheAddressNumbersAndPort) {
    kv::LogCapture log;
    std::array<char, KV_CONNECT_CODE_SIZE> out{};
    MakeConnectCode("192.168.1.5", 49152, out);
    EXPECT_EQ(log.Count("num1=192, num2=168, num3=1, num4=5, port=49152."), 1);
}

}  // namespace

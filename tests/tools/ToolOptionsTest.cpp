// The tools' shared option parser: what it takes, and the one-line reasons
// it gives for what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvToolOptions.h"

namespace {

// Holds each option's target together with the parser's answer. The port starts at 7 so a test can
// see that an absent option leaves its target untouched.
struct Parsed {
    std::string ip;
    long port = 7;
    double seconds = 0;
    bool quiet = false;
    std::string custom;
    std::string problem;
};

// Registers one option of every kind and puts a program name in front, as argv would hold it. With
// only that name present, Parse reports no problem.
Parsed ParseArgs(std::vector<const char*> args) {
    Parsed r;
    kvtool::OptionParser p;
    p.Text("--ip", &r.ip);
    // The range is closed: 1 and 65532 are accepted, while 0, 65533, trailing text and an empty
    // value are refused with the generic reason.
    p.Integer("--port", 1, 65532, &r.port);
    // The last argument replaces the generic reason whenever the value is refused, including for
    // nan.
    p.Number("--seconds", 0, 86400, &r.seconds, "--seconds needs 0..86400");
    p.Flag("--quiet", &r.quiet);
    // The callback accepts a value by returning an empty string. Any other string is a refusal,
    // and Parse returns it unchanged.
    p.Value("--mode", [&r](const char* v) -> std::string {
        if (std::string(v) != "fast" && std::string(v) != "slow") return "--mode is fast or slow";
        r.custom = v;
        return {};
    });
    args.insert(args.begin(), "tool");
    // Parse returns an empty string on success, the first refusal reason otherwise, or "help" or
    // "version" when those options appear.
    r.problem = p.Parse(static_cast<int>(args.size()), args.data());
    return r;
}

TEST(ToolOptionsTest, TakesEveryKindOfOption) {
    const Parsed r = ParseArgs({"--ip", "127.0.0.1", "--quiet", "--port", "5000", "--seconds", "2.5", "--mode", "slow"});
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.ip, "127.0.0.1");
    EXPECT_EQ(r.port, 5000);
    EXPECT_DOUBLE_EQ(r.seconds, 2.5);
    EXPECT_TRUE(r.quiet);
    EXPECT_EQ(r.custom, "slow");
}

TEST(ToolOptionsTest, TakesValuesAfterAnEqualsSign) {
    const Parsed r = ParseArgs({"--ip=10.0.0.1", "--port=40000", "--seconds=1.5", "--mode=fast", "--quiet"});
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.ip, "10.0.0.1");
    EXPECT_EQ(r.port, 40000);
    EXPECT_DOUBLE_EQ(r.seconds, 1.5);
    EXPECT_EQ(r.custom, "fast");
    // Only the first equals sign splits; an empty value is a value.
    EXPECT_EQ(ParseArgs({"--ip=a=b"}).ip, "a=b");
    EXPECT_EQ(ParseArgs({"--ip="}).problem, "");
}

TEST(ToolOptionsTest, UntouchedWithoutArguments) {
    const Parsed r = ParseArgs({});
    EXPECT_EQ(r.problem, "");
    EXPECT_EQ(r.port, 7);
    EXPECT_FALSE(r.quiet);
}

struct RefusalCase {
    const char* name;
    std::vector<const char*> args;
    std::string problem;
};

class ToolOptionsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ToolOptionsRefusalTest, GivesTheReason) {
    EXPECT_EQ(ParseArgs(GetParam().args).problem, GetParam().problem);
}

// Help wins even after valid options, and --version stops parsing before the unknown option that
// follows it. After an equals sign a value is checked like a separate one, and a flag refuses one.
// The first refusal ends parsing, so later problems are not reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolOptionsRefusalTest,
    ::testing::Values(
        RefusalCase{"Unknown", {"--colour", "blue"}, "unknown option --colour"},
        RefusalCase{"MissingValue", {"--port"}, "option --port needs a value"},
        RefusalCase{"BelowRange", {"--port", "0"}, "invalid value '0' for --port"},
        RefusalCase{"AboveRange", {"--port", "65533"}, "invalid value '65533' for --port"},
        RefusalCase{"TrailingText", {"--port", "12x"}, "invalid value '12x' for --port"},
        RefusalCase{"Empty", {"--port", ""}, "invalid value '' for --port"},
        RefusalCase{"OwnReason", {"--seconds", "-1"}, "--seconds needs 0..86400"},
        RefusalCase{"NotANumber", {"--seconds", "nan"}, "--seconds needs 0..86400"},
        RefusalCase{"CustomReason", {"--mode", "medium"}, "--mode is fast or slow"},
        RefusalCase{"Help", {"--ip", "1.2.3.4", "-h"}, "help"},
        RefusalCase{"Version", {"--version", "--colour"}, "version"},
        RefusalCase{"BadValueAfterEquals", {"--port=0"}, "invalid value '0' for --port"},
        RefusalCase{"UnknownWithEquals", {"--colour=blue"}, "unknown option --colour"},
        RefusalCase{"FlagWithValue", {"--quiet=1"}, "option --quiet takes no value"},
        RefusalCase{"EmptyNumberAfterEquals", {"--port="}, "invalid value '' for --port"},
        RefusalCase{"FirstProblemWins", {"--port", "0", "--colour", "x"}, "invalid value '0' for --port"}),
    [](const auto& info) { return std::string(info.param.name); });

// ParseLong refuses surrounding text, values that overflow long, and a null string. ParseDouble
// refuses infinity and a literal too large for a double, even within a wide range.
TEST(ToolOptionsTest, StrictNumberParsing) {
    long n = -1;
    EXPECT_TRUE(kvtool::ParseLong("42", 0, 100, &n));
    EXPECT_EQ(n, 42);
    EXPECT_FALSE(kvtool::ParseLong(" 42x", 0, 100, &n));
    EXPECT_FALSE(kvtool::ParseLong("99999999999999999999", 0, 100, &n));
    EXPECT_FALSE(kvtool::ParseLong(nullptr, 0, 100, &n));
    double d = -1;
    EXPECT_TRUE(kvtool::ParseDouble("0.25", 0, 1, &d));
    EXPECT_DOUBLE_EQ(d, 0.25);
    EXPECT_FALSE(kvtool::ParseDouble("inf", 0, 1e9, &d));
    EXPECT_FALSE(kvtool::ParseDouble("1e400", 0, 1e9, &d));
}

}  // namespace

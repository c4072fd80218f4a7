// The kvrecv program, run as a child process: its lines for a real stream
// sent on loopback, its totals, its stop on SIGTERM or at the end of its run
// time, and its refusals at start-up. Also the duration histogram it reports
// from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "KvAVSender.h"
#include "KvMediaFixture.h"
#include "KvRecvCore.h"
#include "KvRtpBlock.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// A kvrecv child with stdout on a pipe, stderr in a file and stdin closed.
class Child {
public:
    // Builds the child's argv from KVRECV_PATH followed by the given arguments, and passes on the
    // test's environment. If the pipe cannot be made, both m_pid and m_out stay -1 and Started()
    // is false. If the spawn fails, only m_pid is set to -1.
    Child(const std::vector<std::string>& args, const std::string& errPath) : m_errPath(errPath) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, the pipe's write end becomes stdout and both original pipe ends are
        // closed. stderr is truncated into errPath and stdin is closed.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&fa, 0);
        // posix_spawn wants char* arguments, so the strings are copied into locals whose data()
        // stays valid until the spawn call returns.
        std::vector<char*> argv;
        std::string program = KVRECV_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its own write end; otherwise the pipe never reports end of file and
        // ReadToEnd would wait out its whole limit.
        close(fds[1]);
        m_out = fds[0];
    }
    // A child still running is killed and reaped, so a failed assertion leaves neither a process
    // nor a zombie behind.
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out >= 0) close(m_out);
    }

    bool Started() const { return m_pid > 0; }
    void Signal(int sig) { kill(m_pid, sig); }

    // Reads stdout until `done` holds for the complete lines so far, the
    // pipe ends, or the time is up. Returns whether `done` held.
    template <class Done>
    bool ReadUntil(Done&& done, std::chrono::milliseconds limit) {
        // Each poll waits at most 100 ms, so the deadline is checked again even while the child is
        // silent; a poll timeout or an interrupted poll simply goes round the loop again.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done(m_lines)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // done is tested once more here, so a read that completed the condition just before
            // the time ran out still counts as success.
            if (left.count() <= 0 || m_eof) return done(m_lines);
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
            char buf[65536];
            // A read of 0 means the write end closed (the child exited); an error is treated the
            // same way.
            const ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0) {
                m_eof = true;
                continue;
            }
            // Only text up to a newline becomes a line; a tail without '\n' stays in m_partial.
            // For example "a\nb" gives the line "a" and leaves "b" pending.
            m_partial.append(buf, static_cast<size_t>(n));
            size_t at;
            while ((at = m_partial.find('\n')) != std::string::npos) {
                m_lines.push_back(m_partial.substr(0, at));
                m_partial.erase(0, at + 1);
            }
        }
        return true;
    }
    // The condition ignores the lines and waits only for end of file, so this returns true only
    // once the child's stdout has closed.
    bool ReadToEnd(std::chrono::milliseconds limit) {
        return ReadUntil([this](const auto&) { return m_eof; }, limit);
    }
    // Exit status, or -1 when it did not exit normally within 10 s.
    int Wait() {
        // Polls 1000 times at 10 ms, which gives the 10 s bound. Once the child is reaped m_pid is
        // -1, so later calls return the stored status. Death by a signal is reported as -1.
        for (int i = 0; i < 1000 && m_pid > 0; ++i) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_status;
    }
    const std::vector<std::string>& Lines() const { return m_lines; }
    const std::string& Partial() const { return m_partial; }
    // Rereads the whole stderr file on each call; it returns an empty string if the file cannot be
    // opened.
    std::string Err() const {
        std::string s;
        if (FILE* f = std::fopen(m_errPath.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    }
    // Waits (bounded) until stderr shows the link is open.
    bool WaitReceiving() {
        // 500 tries at 10 ms give kvrecv about 5 s to print its line.
        for (int i = 0; i < 500; ++i) {
            if (Err().find("kvrecv: receiving on") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    bool m_eof = false;
    std::string m_errPath;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test; the bool adds 0 or 1 to the count.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// The number after "key": in a one-line JSON text (nested keys included);
// -1 when absent.
double JsonNumber(const std::string& json, const std::string& key) {
    // Only the first occurrence of the key counts, so a nested key that appears earlier in the
    // line wins. strtod yields 0 when no number follows the colon.
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) return -1;
    return std::strtod(json.c_str() + at + k.size(), nullptr);
}

uint16_t TestPort() { return kv::test::FreeMediaPort(); }

std::string Hex(uint32_t v) {
    char b[16];
    // Zero-padded lowercase hex of 8 digits, matching kvrecv's CRC field; for example 255 gives
    // "000000ff".
    std::snprintf(b, sizeof(b), "%08x", v);
    return b;
}

TEST(KvRecvTest, ReportsAStreamLineByLineAndTotalsOnSigterm) {
    kv::media::TempDir dir;
    kv::media::H264ClipOptions o;
    o.width = 320;
    o.height = 240;
    o.frames = 7;
    o.gop = 3;
    const std::string clip = kv::media::MakeH264Clip(dir, "clip.h264", o);
    ASSERT_FALSE(clip.empty());
    const Bytes h264 = kv::media::ReadFileBytes(clip);
    const auto units = kv::media::SplitAccessUnits(h264);
    ASSERT_EQ(7u, units.size());
    const Bytes reference = kv::media::DecodeToI420(dir, clip);
    // I420 holds one full luma plane plus two quarter-size chroma planes: 320*240*3/2 = 115200
    // bytes per picture.
    const size_t pictureBytes = 320 * 240 * 3 / 2;
    ASSERT_EQ(7 * pictureBytes, reference.size());
    const std::string tone = kv::media::MakeAdtsClip(dir, "tone.aac", 0.3);
    ASSERT_FALSE(tone.empty());
    const Bytes adts = kv::media::ReadFileBytes(tone);
    const auto adtsFrames = kv::media::SplitAdtsFrames(adts);

    const uint16_t port = TestPort();
    Child rx({"--ip", "127.0.0.1", "--port", std::to_string(port), "--buffer-ms", "0", "--nack", "1", "--record",
              dir.File("rec.ts"), "--frames", dir.File("frames.yuv")},
             dir.File("err.txt"));
    ASSERT_TRUE(rx.Started());
    ASSERT_TRUE(rx.WaitReceiving()) << rx.Err();

    CKvAVSender sender;
    KvSenderOptions opt;
    opt.peerIp = "127.0.0.1";
    opt.peerPort = port;
    opt.localIp = "127.0.0.1";
    ASSERT_EQ(1, sender.Open(opt));
    size_t audio = 0;
    const auto start = std::chrono::steady_clock::now();
    // Video frames go out 33 ms apart. After each one, every audio frame whose 23 ms timestamp is
    // not later than it is sent: i=0 sends audio 0, i=1 (33) sends audio 1 (23), and i=2 (66)
    // sends audio 2 (46).
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_EQ(1, sender.SendVideoFrame(units[i].data(), static_cast<int>(units[i].size()),
                                           static_cast<uint32_t>(i * 33)));
        for (; audio < adtsFrames.size() && audio * 23 <= i * 33; ++audio)
            ASSERT_EQ(1, sender.SendAudioFrame(adtsFrames[audio].data(), static_cast<int>(adtsFrames[audio].size()),
                                               static_cast<uint32_t>(audio * 23)));
        // Sleeping until an absolute time keeps real-time pacing without drift from the send
        // calls.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
    }
    // Waits until every sent frame has its line before SIGTERM, so the totals cover the whole
    // stream.
    EXPECT_TRUE(rx.ReadUntil(
        [&](const auto& lines) { return CountPrefix(lines, "video ") >= 7 && CountPrefix(lines, "audio ") >= audio; },
        std::chrono::seconds(20)));
    sender.Close();
    rx.Signal(SIGTERM);
    EXPECT_TRUE(rx.ReadToEnd(std::chrono::seconds(20)));
    EXPECT_EQ(0, rx.Wait());
    EXPECT_TRUE(rx.Partial().empty()) << "unterminated output: " << rx.Partial();

    std::vector<std::string> au, video, pcm;
    std::string totals;
    for (const auto& l : rx.Lines()) {
        if (l.rfind("au ", 0) == 0) au.push_back(l);
        else if (l.rfind("video ", 0) == 0) video.push_back(l);
        else if (l.rfind("audio ", 0) == 0) pcm.push_back(l);
        else if (l.rfind("{", 0) == 0) totals = l;
        else ADD_FAILURE() << "unexpected line: " << l;
    }
    ASSERT_EQ(7u, au.size());
    ASSERT_EQ(7u, video.size());
    for (size_t i = 0; i < 7; ++i) {
        // H.264 NAL type 7 is a sequence parameter set and type 5 an IDR slice; a unit starting
        // with either is expected to carry key flag 1.
        const int key = kv::media::FirstNalType(units[i]) == 7 || kv::media::FirstNalType(units[i]) == 5 ? 1 : 0;
        // Expected "au" line layout: timestamp, size in bytes, CRC-32 of the unit as 8 hex digits,
        // 0, then the key flag.
        EXPECT_EQ("au " + std::to_string(i * 33) + " " + std::to_string(units[i].size()) + " " +
                      Hex(KvBlock_Crc32(units[i].data(), units[i].size())) + " 0 " + std::to_string(key),
                  au[i]);
        // Each decoded picture's CRC is checked against the matching 115200-byte slice of ffmpeg's
        // decode.
        EXPECT_EQ("video 0 " + std::to_string(i * 33) + " 320 240 " +
                      Hex(KvBlock_Crc32(reference.data() + i * pictureBytes, pictureBytes)),
                  video[i]);
    }
    ASSERT_EQ(audio, pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ("audio 0 " + std::to_string(i * 23) + " 4096", pcm[i]);

    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals, rx.Lines().back()) << "the totals come last";
    EXPECT_EQ(7, JsonNumber(totals, "access_units"));
    EXPECT_EQ(0, JsonNumber(totals, "damaged"));
    EXPECT_EQ(7, JsonNumber(totals, "decoded_pictures"));
    EXPECT_EQ(static_cast<double>(audio * 4096), JsonNumber(totals, "pcm_bytes"));
    // JsonNumber takes the first "samples" in the line, which per this comment is the latency's
    // count.
    EXPECT_EQ(7, JsonNumber(totals, "samples"));  // the latency's, first in the line
    EXPECT_EQ(0, JsonNumber(totals, "latency_unmatched"));
    EXPECT_GE(JsonNumber(totals, "p99"), JsonNumber(totals, "median"));
    EXPECT_NE(std::string::npos, totals.find("\"pool_missing_at_close\":{\"audio\":0,\"video\":0,\"video_nack\":0}"));
    EXPECT_NE(std::string::npos, totals.find("\"stopped_by\":\"SIGTERM\""));

    // The dumped pictures must be byte-identical to ffmpeg's I420 decode of the whole clip.
    EXPECT_TRUE(kv::media::ReadFileBytes(dir.File("frames.yuv")) == reference);
    const Bytes ts = kv::media::ReadFileBytes(dir.File("rec.ts"));
    EXPECT_FALSE(ts.empty());
    // An MPEG transport stream is made of 188-byte packets, so the recording's length must be a
    // multiple of 188.
    EXPECT_EQ(0u, ts.size() % 188);
}

TEST(KvRecvTest, StopsAtTheEndOfItsRunTime) {
    kv::media::TempDir dir;
    // No sender here: with only a run time the child stops by itself, and its sole stdout line is
    // the totals.
    Child rx({"--ip", "127.0.0.1", "--port", std::to_string(TestPort()), "--seconds", "0.3"}, dir.File("err.txt"));
    ASSERT_TRUE(rx.Started());
    EXPECT_TRUE(rx.ReadToEnd(std::chrono::seconds(20)));
    EXPECT_EQ(0, rx.Wait());
    ASSERT_EQ(1u, rx.Lines().size());
    const std::string& totals = rx.Lines()[0];
    EXPECT_EQ(0, JsonNumber(totals, "access_units"));
    EXPECT_GE(JsonNumber(totals, "seconds"), 0.29);
    EXPECT_NE(std::string::npos, totals.find("\"stopped_by\":\"time\""));
}

TEST(KvRecvTest, SigintStopsCleanly) {
    kv::media::TempDir dir;
    Child rx({"--ip", "127.0.0.1", "--port", std::to_string(TestPort())}, dir.File("err.txt"));
    ASSERT_TRUE(rx.Started());
    ASSERT_TRUE(rx.WaitReceiving()) << rx.Err();
    rx.Signal(SIGINT);
    EXPECT_TRUE(rx.ReadToEnd(std::chrono::seconds(20)));
    EXPECT_EQ(0, rx.Wait());
    ASSERT_EQ(1u, rx.Lines().size());
    EXPECT_NE(std::string::npos, rx.Lines()[0].find("\"stopped_by\":\"SIGINT\""));
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // "@PORT" stands for a test port, "@DIR" for a temporary directory
    const char* reason;             // part of the one line on stderr
};

class KvRecvRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(KvRecvRefusalTest, ExitsNonZeroWithOneLine) {
    const RefusalCase& c = GetParam();
    kv::media::TempDir dir;
    std::vector<std::string> args;
    // Taken by value so the shared case table is not changed by the substitutions.
    for (std::string a : c.args) {
        if (a == "@PORT") a = std::to_string(TestPort());
        // Keeps whatever follows "@DIR": "@DIR/f.yuv" becomes "/nonexistent-kvrecv-dir/f.yuv".
        if (a.rfind("@DIR", 0) == 0) a = "/nonexistent-kvrecv-dir" + a.substr(4);
        // Creates an empty file first so kvrecv finds a recording that already exists.
        if (a == "@EXISTING") {
            a = dir.File("earlier.ts");
            std::FILE* f = std::fopen(a.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        args.push_back(a);
    }
    Child rx(args, dir.File("err.txt"));
    ASSERT_TRUE(rx.Started());
    EXPECT_TRUE(rx.ReadToEnd(std::chrono::seconds(20)));
    EXPECT_EQ(1, rx.Wait());
    EXPECT_TRUE(rx.Lines().empty());
    const std::string err = rx.Err();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(0u, err.rfind("kvrecv: ", 0)) << err;
    // The first newline must be the last character, meaning stderr holds exactly one terminated
    // line.
    EXPECT_EQ(err.size() - 1, err.find('\n')) << "one line: " << err;
    EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KvRecvRefusalTest,
    ::testing::Values(RefusalCase{"NoAddress", {"--port", "@PORT"}, "--ip"},
                      RefusalCase{"NoPort", {"--ip", "127.0.0.1"}, "--port"},
                      RefusalCase{"PortZero", {"--ip", "127.0.0.1", "--port", "0"}, "--port"},
                      RefusalCase{"PortTooHigh", {"--ip", "127.0.0.1", "--port", "65533"}, "--port"},
                      RefusalCase{"BadNack", {"--ip", "127.0.0.1", "--port", "@PORT", "--nack", "2"}, "--nack"},
                      RefusalCase{"UnknownOption", {"--colour", "blue"}, "unknown option --colour"},
                      RefusalCase{"MissingValue", {"--ip"}, "needs a value"},
                      RefusalCase{"AddressNotHere", {"--ip", "203.0.113.9", "--port", "@PORT"},
                                  "cannot open the receive link on 203.0.113.9"},
                      RefusalCase{"FramesFileUnwritable",
                                  {"--ip", "127.0.0.1", "--port", "@PORT", "--frames", "@DIR/f.yuv"},
                                  "cannot write"},
                      RefusalCase{"RecordingUnwritable",
                                  {"--ip", "127.0.0.1", "--port", "@PORT", "--record", "@DIR/r.ts"},
                                  "cannot record to /nonexistent-kvrecv-dir/r.ts: No such file or directory"},
                      // Two recordings in one file would make a broken stream.
                      RefusalCase{"RecordingExists",
                                  {"--ip", "127.0.0.1", "--port", "@PORT", "--record", "@EXISTING"},
                                  "File exists (--append adds to it)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The histogram behind the latency figures ----

TEST(DurationHistogramTest, QuantilesAreTheBinOfTheRankedSample) {
    kvrecv::DurationHistogram h;
    // An empty histogram reports 0 for any quantile.
    EXPECT_EQ(0.0, h.QuantileMs(0.5));
    // Samples are given in microseconds (ms * 1000) and added in descending order, to show that
    // insertion order does not matter.
    for (uint64_t ms = 100; ms >= 1; --ms) h.Add(ms * 1000);  // 1..100 ms, any order
    EXPECT_EQ(100u, h.Count());
    // 0.5 of 100 ranks the 50th sample, 50 ms. The value reported is its bin's, 50.005, not the
    // exact sample; 0.001 ranks the first sample, giving 1.005.
    EXPECT_DOUBLE_EQ(50.005, h.QuantileMs(0.5));  // 50th of 100
    EXPECT_DOUBLE_EQ(99.005, h.QuantileMs(0.99));
    EXPECT_DOUBLE_EQ(1.005, h.QuantileMs(0.001));
    // The mean is exact rather than binned: (1 + ... + 100) / 100 = 5050 / 100 = 50.5.
    EXPECT_DOUBLE_EQ(50.5, h.MeanMs());
    h.Add(5000000);  // 5 s: beyond the bins
    // A sample beyond the last bin is reported exactly, both as the top quantile and as the
    // maximum.
    EXPECT_DOUBLE_EQ(5000.0, h.QuantileMs(1.0));
    EXPECT_DOUBLE_EQ(5000.0, h.MaxMs());
    // With 101 samples the median rank moves to the 51st, 51 ms, which is reported as 51.005.
    EXPECT_DOUBLE_EQ(51.005, h.QuantileMs(0.5));  // 51st of 101
}

}  // namespace

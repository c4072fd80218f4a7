// The diagnostic receiver in-process: the lines it reports for a real
// stream sent on loopback and the totals it gathers after Close.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "KvAVSender.h"
#include "KvMediaFixture.h"
#include "KvRecvCore.h"
#include "KvRtpBlock.h"

namespace {

// Collects the receiver's report lines. Add may be called from the receiver's threads while the
// test reads, so both sides take the mutex.
class Lines {
public:
    void Add(std::string_view line) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.emplace_back(line);
    }
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::string> out;
        for (const auto& l : m_lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Eight lowercase hex digits with leading zeros; for example, 255 gives "000000ff". The ninth byte
// holds the terminator.
std::string Hex(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof(buf), "%08x", v);
    return buf;
}

// The number after "\"key\":" in a JSON text; -1 when absent.
long long Field(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) return -1;
    // Only the first occurrence of the key counts, and std::stoll throws if no number follows it.
    return std::stoll(json.substr(at + k.size()));
}

TEST(KvRecvReceiverTest, LinesAndTotalsOfALoopbackStream) {
    kv::media::TempDir dir;
    kv::media::H264ClipOptions o;
    o.width = 320;
    o.height = 240;
    o.frames = 6;
    // A key frame every three frames, so units 0 and 3 are key frames and the totals count 2.
    o.gop = 3;
    const std::string clip = kv::media::MakeH264Clip(dir, "clip.h264", o);
    ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
    const auto stream = kv::media::ReadFileBytes(clip);
    const auto units = kv::media::SplitAccessUnits(stream);
    ASSERT_EQ(6u, units.size());

    Lines lines;
    kvrecv::Receiver rx(/*freeze=*/1, /*frames=*/nullptr, [&lines](std::string_view l) { lines.Add(l); });
    const uint16_t port = kv::test::FreeMediaPort();
    ASSERT_NE(0, port);
    ASSERT_TRUE(rx.Create("127.0.0.1", port, /*jitterMs=*/0, /*nackOn=*/0)) << rx.LastFailure().text;

    CKvAVSender sender;
    KvSenderOptions opt;
    opt.peerIp = "127.0.0.1";
    opt.peerPort = port;
    opt.localIp = "127.0.0.1";
    ASSERT_EQ(1, sender.Open(opt));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_EQ(1, sender.SendVideoFrame(units[i].data(), static_cast<int>(units[i].size()),
                                           static_cast<uint32_t>(i * 33)));
        // Sleeping until start + 33 * (i + 1) ms paces the sends 33 ms apart without drift from
        // slow iterations.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (i + 1)));
    }
    // Waits up to about five seconds for one "video " line per unit.
    for (int i = 0; i < 500 && lines.Starting("video ").size() < units.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sender.Close();
    // The figures are read while the receiver is still open and are later folded into the totals.
    const kvrecv::Receiver::OpenFigures open = rx.ReadOpenFigures();
    rx.Close();

    const auto au = lines.Starting("au ");
    ASSERT_EQ(units.size(), au.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const int key = i % 3 == 0 ? 1 : 0;
        // For example, unit 3 must read "au 99 <size> <crc> 0 1": timestamp 3 * 33, its byte
        // count, its CRC-32 in hex, then 0 and the key flag.
        EXPECT_EQ(au[i], "au " + std::to_string(i * 33) + " " + std::to_string(units[i].size()) + " " +
                             Hex(KvBlock_Crc32(units[i].data(), units[i].size())) + " 0 " + std::to_string(key));
    }
    const auto video = lines.Starting("video ");
    ASSERT_EQ(units.size(), video.size());
    EXPECT_EQ(0u, video[0].rfind("video 0 0 320 240 ", 0)) << video[0];

    // The 1.5 seconds and "time" come back in the JSON as "seconds":1.500 and "stopped_by":"time".
    const std::string json = rx.TotalsJson(open, 1.5, "time");
    EXPECT_EQ(Field(json, "access_units"), 6);
    EXPECT_EQ(Field(json, "damaged"), 0);
    EXPECT_EQ(Field(json, "key"), 2);
    EXPECT_EQ(Field(json, "decoded_pictures"), 6);
    EXPECT_GE(Field(json, "video"), 6);  // datagrams on the video socket
    EXPECT_NE(json.find("\"pool_missing_at_close\":{\"audio\":0,\"video\":0,\"video_nack\":0}"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"latency_ms\":{\"samples\":6,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"seconds\":1.500,\"stopped_by\":\"time\"}"), std::string::npos) << json;
}

}  // namespace

// CTsMux: exact packet bytes, packetisation, timing rules, file handling,
// two writer threads, and a recording of real streams checked by ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "KvMediaFixture.h"
#include "KvTsMux.h"
#include "LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A unit of `size` bytes beginning with a 4-byte start code and the given
// NAL header, filled with a counting pattern.
Bytes Unit(size_t size, uint8_t nalHeader) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    b[0] = 0, b[1] = 0, b[2] = 0, b[3] = 1, b[4] = nalHeader;
    return b;
}
constexpr uint8_t kSps = 0x67, kIdr = 0x65, kSlice = 0x41, kPps = 0x68;

Bytes Adts(size_t size) {
    Bytes b(size, 0x5A);
    b[0] = 0xFF, b[1] = 0xF1, b[2] = 0x50, b[3] = 0x80;
    return b;
}

struct Packet {
    Bytes raw;
    uint16_t pid() const { return static_cast<uint16_t>(((raw[1] & 0x1F) << 8) | raw[2]); }
    bool unitStart() const { return raw[1] & 0x40; }
    int afc() const { return (raw[3] >> 4) & 3; }
    int cc() const { return raw[3] & 0x0F; }
    bool hasAdaptation() const { return afc() == 3; }
    int afLength() const { return hasAdaptation() ? raw[4] : -1; }
    size_t payloadOffset() const { return hasAdaptation() ? 5 + raw[4] : 4; }
    Bytes payload() const { return Bytes(raw.begin() + static_cast<long>(payloadOffset()), raw.end()); }
};

std::vector<Packet> ReadPackets(const std::string& path) {
    const Bytes file = kv::media::ReadFileBytes(path);
    EXPECT_EQ(file.size() % KV_TS_PACKET_SIZE, 0u);
    std::vector<Packet> packets;
    for (size_t at = 0; at + KV_TS_PACKET_SIZE <= file.size(); at += KV_TS_PACKET_SIZE) {
        packets.push_back({Bytes(file.begin() + static_cast<long>(at),
                                 file.begin() + static_cast<long>(at + KV_TS_PACKET_SIZE))});
        EXPECT_EQ(packets.back().raw[0], 0x47);
    }
    return packets;
}

std::vector<Packet> OfPid(const std::vector<Packet>& all, uint16_t pid) {
    std::vector<Packet> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [pid](const Packet& p) { return p.pid() == pid; });
    return out;
}

// The PES packets of one PID, reassembled (header included).
std::vector<Bytes> Pes(const std::vector<Packet>& all, uint16_t pid) {
    std::vector<Bytes> pes;
    for (const Packet& p : OfPid(all, pid)) {
        if (p.unitStart()) pes.emplace_back();
        if (pes.empty()) continue;
        const Bytes payload = p.payload();
        pes.back().insert(pes.back().end(), payload.begin(), payload.end());
    }
    return pes;
}

Bytes Hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

bool StartsWith(const Bytes& b, const Bytes& prefix, size_t offset = 0) {
    return b.size() >= offset + prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin() + static_cast<long>(offset));
}

const Bytes kPatStart = Hex({0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00,
                             0x01, 0xEF, 0xFF, 0x36, 0x90, 0xE2, 0x3D});
const Bytes kPmtStart = Hex({0x47, 0x4F, 0xFF, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                             0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00, 0x2F,
                             0x44, 0xB9, 0x9B});

class TsMuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = m_dir.File("rec.ts");
        ASSERT_TRUE(m_mux.Open(m_path.c_str()));
    }
    std::vector<Packet> Packets() {
        m_mux.Close();
        return ReadPackets(m_path);
    }

    kv::media::TempDir m_dir;
    std::string m_path;
    CTsMux m_mux;
};

TEST(TsCrc32, MpegCheckValue) {
    const std::string s = "123456789";
    EXPECT_EQ(KvTsCrc32(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())), 0x0376E6E7u);
}

// The first multi-packet PES brings PAT and PMT with their counters at 0;
// the rest of each table packet is 0xFF.
TEST_F(TsMuxTest, TablesWithCountersZero) {
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSps), 90000));
    const auto packets = Packets();
    ASSERT_GE(packets.size(), 4u);
    EXPECT_TRUE(StartsWith(packets[0].raw, kPatStart));
    EXPECT_TRUE(std::all_of(packets[0].raw.begin() + static_cast<long>(kPatStart.size()), packets[0].raw.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(StartsWith(packets[1].raw, kPmtStart));
    EXPECT_TRUE(std::all_of(packets[1].raw.begin() + static_cast<long>(kPmtStart.size()), packets[1].raw.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(packets[2].pid(), KV_TS_PID_VIDEO);
}

// A 300-byte IDR at PTS 3000 with the video counter at 2.
TEST_F(TsMuxTest, IdrAtPts3000) {
    const uint64_t base = 900000;
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(200, kSps), base));  // two video packets
    const Bytes idr = Unit(300, kIdr);
    ASSERT_TRUE(m_mux.PutVideoEsPacket(idr, base + 3000));
    const auto video = OfPid(Packets(), KV_TS_PID_VIDEO);
    ASSERT_EQ(video.size(), 4u);

    const Bytes& first = video[2].raw;
    const Bytes expectHead = Hex({0x47, 0x41, 0x00, 0x32,                            // TS header, cc 2
                                  0x07, 0x10, 0x00, 0x00, 0x05, 0xDC, 0x7E, 0x00,    // adaptation + PCR
                                  0x00, 0x00, 0x01, 0xE0, 0x01, 0x3A, 0x80, 0x80,    // PES header
                                  0x05, 0x21, 0x00, 0x01, 0x17, 0x71,                // PTS 3000
                                  0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});              // delimiter
    EXPECT_TRUE(StartsWith(first, expectHead));
    EXPECT_TRUE(std::equal(idr.begin(), idr.begin() + 156, first.begin() + 32)) << "162 payload bytes in all";

    const Bytes& second = video[3].raw;
    EXPECT_TRUE(StartsWith(second, Hex({0x47, 0x01, 0x00, 0x33, 39, 0x00})));
    EXPECT_TRUE(std::all_of(second.begin() + 6, second.begin() + 44, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(idr.begin() + 156, idr.end(), second.begin() + 44)) << "last 144 payload bytes";
}

// How a PES is cut into packets: P is the payload (delimiter included), A
// the adaptation field of the first packet (7 with a PCR for slices, 1
// otherwise). Each expected packet is (adaptation field length or -1,
// payload bytes).
struct SplitCase {
    const char* name;
    uint8_t nal;       // NAL header of the unit
    size_t payload;    // P
    std::vector<std::pair<int, size_t>> packets;
    bool tables;       // PAT and PMT in front
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class TsMuxSplitTest : public TsMuxTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(TsMuxSplitTest, Cuts) {
    const SplitCase& c = GetParam();
    // Video must start with an SPS unit; the unit under test follows at the
    // same time, so it gets no delimiter and P is its length.
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(20, kSps), 45000));
    const auto before = m_mux.GetPacketCount();
    const Bytes unit = Unit(c.payload, c.nal);
    ASSERT_TRUE(m_mux.PutVideoEsPacket(unit, 45000));
    const uint32_t added = m_mux.GetPacketCount() - before;
    auto packets = Packets();
    packets.erase(packets.begin(), packets.end() - added);

    size_t k = 0;
    if (c.tables) {
        ASSERT_GE(packets.size(), 2u);
        EXPECT_EQ(packets[0].pid(), KV_TS_PID_PAT);
        EXPECT_EQ(packets[1].pid(), KV_TS_PID_PMT);
        k = 2;
    }
    ASSERT_EQ(packets.size() - k, c.packets.size());
    Bytes joined;
    for (size_t i = 0; i < c.packets.size(); ++i, ++k) {
        const Packet& p = packets[k];
        EXPECT_EQ(p.pid(), KV_TS_PID_VIDEO);
        EXPECT_EQ(p.unitStart(), i == 0);
        EXPECT_EQ(p.afLength(), c.packets[i].first) << "packet " << i;
        if (p.hasAdaptation() && p.afLength() > 0) {
            // Only the first packet of a multi-packet slice PES carries a PCR.
            const bool pcr = i == 0 && c.packets[0].first == 7;
            EXPECT_EQ(p.raw[5], pcr ? 0x10 : 0x00) << "packet " << i;
            const size_t stuffingFrom = pcr ? 12 : 6;
            EXPECT_TRUE(std::all_of(p.raw.begin() + static_cast<long>(stuffingFrom),
                                    p.raw.begin() + static_cast<long>(p.payloadOffset()),
                                    [](uint8_t b) { return b == 0xFF; }));
        }
        Bytes payload = p.payload();
        if (i == 0) payload.erase(payload.begin(), payload.begin() + 14);
        EXPECT_EQ(payload.size(), c.packets[i].second) << "packet " << i;
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(joined, unit);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, TsMuxSplitTest,
    ::testing::Values(
        // One packet: no PCR, no tables, even for a slice.
        SplitCase{"Slice150OnePacket", kSlice, 150, {{19, 150}}, false},
        SplitCase{"Slice161OnePacket", kSlice, 161, {{8, 161}}, false},
        SplitCase{"Slice162", kSlice, 162, {{7, 162}}, true},
        SplitCase{"Pps167OnePacket", kPps, 167, {{2, 167}}, false},
        SplitCase{"Pps168", kPps, 168, {{1, 168}}, true},
        // After the first packet (168 bytes with A = 1): 182, 183, 184 left.
        SplitCase{"Leaves182", kPps, 168 + 182, {{1, 168}, {1, 182}}, true},
        SplitCase{"Leaves183", kPps, 168 + 183, {{1, 168}, {1, 182}, {182, 1}}, true},
        SplitCase{"Leaves184", kPps, 168 + 184, {{1, 168}, {-1, 184}}, true},
        SplitCase{"SliceLeaves181", kSlice, 162 + 181, {{7, 162}, {2, 181}}, true},
        SplitCase{"SliceLong", kSlice, 162 + 184 * 2 + 10, {{7, 162}, {-1, 184}, {-1, 184}, {173, 10}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TsMuxTest, PcrEqualsPtsOnSlices) {
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(20, kSps), 1000));
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(2000, kSlice), 1000 + 123456789));
    const auto video = OfPid(Packets(), KV_TS_PID_VIDEO);
    ASSERT_GE(video.size(), 2u);
    const Bytes& p = video[1].raw;
    ASSERT_EQ(p[4], 7);
    ASSERT_EQ(p[5], 0x10);
    const uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                          (uint64_t{p[9]} << 1) | (p[10] >> 7);
    const int ext = ((p[10] & 1) << 8) | p[11];
    EXPECT_EQ(base, 123456789u);
    EXPECT_EQ(ext, 0);
    EXPECT_EQ(p[10] & 0x7E, 0x7E);
    // PTS in the PES header carries the same value.
    const Bytes& h = p;
    const uint64_t pts = (uint64_t{(h[21] >> 1) & 7u} << 30) | (uint64_t{h[22]} << 22) |
                         (uint64_t{h[23]} >> 1 << 15) | (uint64_t{h[24]} << 7) | (h[25] >> 1);
    EXPECT_EQ(pts, 123456789u);
}

// Tables go out with the first multi-packet PES, again with the next one
// while the last were written at PTS 0, and then only after more than 0.35 s.
TEST_F(TsMuxTest, TableRepetition) {
    const uint64_t base = 5000;
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSps), base));             // PTS 0: tables
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSlice), base + 3000));    // last table time 0: tables
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSlice), base + 30000));   // 0.30 s after: none
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(100, kSlice), base + 40000));   // one packet: never
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSlice), base + 34501));   // 0.35001 s after: tables
    ASSERT_TRUE(m_mux.PutAudioEsPacket(Adts(400), base + 40000));           // audio 0.072 s after: none
    ASSERT_TRUE(m_mux.PutAudioEsPacket(Adts(400), base + 70000));           // 0.41 s after: tables
    const auto packets = Packets();
    std::vector<int> tablesBefore;  // index of the PES (in file order) each PAT precedes
    int pes = 0;
    for (const Packet& p : packets) {
        if (p.pid() == KV_TS_PID_PAT) tablesBefore.push_back(pes);
        if (p.unitStart() && (p.pid() == KV_TS_PID_VIDEO || p.pid() == KV_TS_PID_AUDIO)) ++pes;
    }
    EXPECT_EQ(tablesBefore, (std::vector<int>{0, 1, 4, 6}));
    // Counters of the tables advance per table packet.
    const auto pat = OfPid(packets, KV_TS_PID_PAT);
    for (size_t i = 0; i < pat.size(); ++i) EXPECT_EQ(pat[i].cc(), static_cast<int>(i));
}

TEST_F(TsMuxTest, ContinuityCountersAreIndependentAndWrap) {
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSps), 1000));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(100 + 150 * (i % 4), kSlice), 1000 + 3000 * (i + 1)));
        ASSERT_TRUE(m_mux.PutAudioEsPacket(Adts(100 + 120 * (i % 3)), 1000 + 3000 * i));
    }
    const auto packets = Packets();
    for (uint16_t pid : {KV_TS_PID_PAT, KV_TS_PID_PMT, KV_TS_PID_VIDEO, KV_TS_PID_AUDIO}) {
        const auto of = OfPid(packets, pid);
        ASSERT_FALSE(of.empty()) << pid;
        for (size_t i = 0; i < of.size(); ++i) EXPECT_EQ(of[i].cc(), static_cast<int>(i % 16)) << pid << " " << i;
        if (pid == KV_TS_PID_VIDEO || pid == KV_TS_PID_AUDIO) {
            EXPECT_GT(of.size(), 16u) << "no wrap seen";
        }
    }
}

// Nothing is written before a unit that begins with an SPS; audio before it
// is dropped; afterwards audio earlier than the base time is dropped too.
TEST_F(TsMuxTest, StartsAtSps) {
    EXPECT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kIdr), 3000));
    EXPECT_TRUE(m_mux.PutAudioEsPacket(Adts(300), 3000));
    EXPECT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSlice), 6000));
    EXPECT_EQ(m_mux.GetPacketCount(), 0u);
    EXPECT_TRUE(m_mux.PutVideoEsPacket(Unit(400, kSps), 9000));
    EXPECT_TRUE(m_mux.PutAudioEsPacket(Adts(300), 8999));  // before the base time
    EXPECT_TRUE(m_mux.PutAudioEsPacket(Adts(300), 9000));
    const auto packets = Packets();
    const auto video = Pes(packets, KV_TS_PID_VIDEO);
    const auto audio = Pes(packets, KV_TS_PID_AUDIO);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0][14 + 6 + 4], kSps) << "the SPS unit, after the delimiter";
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_TRUE(StartsWith(audio[0], Hex({0x00, 0x00, 0x01, 0xC0, 0x01, 0x34, 0x80, 0x80, 0x05, 0x21, 0x00,
                                          0x01, 0x00, 0x01, 0xFF, 0xF1})));
    EXPECT_EQ(audio[0].size(), 14u + 300u);
}

TEST_F(TsMuxTest, DelimiterOnlyBeforeFirstUnitOfATime) {
    const Bytes aud = Hex({0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(50, kSps), 2000));
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(50, kPps), 2000));
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(50, kIdr), 2000));
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(50, kSlice), 5000));
    const auto video = Pes(Packets(), KV_TS_PID_VIDEO);
    ASSERT_EQ(video.size(), 4u);
    EXPECT_TRUE(StartsWith(video[0], aud, 14));
    EXPECT_FALSE(StartsWith(video[1], aud, 14));
    EXPECT_FALSE(StartsWith(video[2], aud, 14));
    EXPECT_TRUE(StartsWith(video[3], aud, 14));
    EXPECT_EQ(video[3].size(), 14u + 56u);
}

// Bad input is refused with its log line; nothing is written.
struct BadInputCase {
    const char* name;
    bool video;
    Bytes data;
    const char* log;
};
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class TsMuxBadInputTest : public TsMuxTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(TsMuxBadInputTest, Refused) {
    const BadInputCase& c = GetParam();
    ASSERT_TRUE(m_mux.PutVideoEsPacket(Unit(50, kSps), 2000));
    const auto before = m_mux.GetPacketCount();
    kv::LogCapture log;
    const bool ok = c.video ? m_mux.PutVideoEsPacket(c.data, 5000) : m_mux.PutAudioEsPacket(c.data, 5000);
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.Count(c.log), 1);
    EXPECT_EQ(m_mux.GetPacketCount(), before);
}

Bytes Oversized(bool video) {
    Bytes b = video ? Unit(KV_TS_PES_PAYLOAD_MAX - 5, kSlice) : Adts(KV_TS_PES_PAYLOAD_MAX + 1);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TsMuxBadInputTest,
    ::testing::Values(
        BadInputCase{"VideoFourBytes", true, Hex({0, 0, 0, 1}), "PutVideoEsPacket fail, data len:4 invalid!"},
        BadInputCase{"VideoNoStartCode", true, Hex({0, 1, 0x65, 0, 0, 0}), "PutVideoEsPacket fail, data len:6 invalid!"},
        // With its delimiter the unit is one byte over the PES payload area.
        BadInputCase{"VideoTooLarge", true, Oversized(true), "PutVideoEsPacket fail, generate pes packet failed!"},
        BadInputCase{"AudioSixBytes", false, Hex({0xFF, 0xF1, 0x50, 0x80, 0, 0}),
                     "PutAudioEsPacket fail, data len:6 invalid!"},
        BadInputCase{"AudioNoSync", false, Hex({0xFF, 0xE1, 0x50, 0x80, 0, 0, 0}), "PutAudioEsPacket fail, data invalid!"},
        BadInputCase{"AudioTooLarge", false, Oversized(false), "Input audio packet is too large:1048577!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TsMuxLifecycle, RefusesUntilOpenAndAfterClose) {
    kv::media::TempDir dir;
    CTsMux mux;
    EXPECT_FALSE(mux.PutVideoEsPacket(Unit(50, kSps), 1000));
    EXPECT_FALSE(mux.PutAudioEsPacket(Adts(50), 1000));
    {
        kv::LogCapture log;
        const std::string bad = dir.File("missing/dir/rec.ts");
        EXPECT_FALSE(mux.Open(bad.c_str()));
        EXPECT_EQ(log.Count("Open ts file: " + bad + " failed!"), 1);
        EXPECT_FALSE(mux.PutVideoEsPacket(Unit(50, kSps), 1000));
    }
    const std::string path = dir.File("a.ts");
    ASSERT_TRUE(mux.Open(path.c_str()));
    EXPECT_TRUE(mux.PutVideoEsPacket(Unit(50, kSps), 1000));
    mux.Close();
    mux.Close();
    EXPECT_FALSE(mux.PutVideoEsPacket(Unit(50, kSps), 1000));
    EXPECT_EQ(kv::media::ReadFileBytes(path).size(), KV_TS_PACKET_SIZE);
}

// Open appends to an existing file and starts over: the next recording
// waits for an SPS again and counts its PTS from its own first unit.
TEST(TsMuxLifecycle, OpenAppends) {
    kv::media::TempDir dir;
    const std::string path = dir.File("a.ts");
    CTsMux mux;
    ASSERT_TRUE(mux.Open(path.c_str()));
    ASSERT_TRUE(mux.PutVideoEsPacket(Unit(400, kSps), 1000));
    mux.Close();
    const Bytes first = kv::media::ReadFileBytes(path);
    ASSERT_EQ(first.size(), 5 * KV_TS_PACKET_SIZE);

    ASSERT_TRUE(mux.Open(path.c_str()));
    EXPECT_TRUE(mux.PutVideoEsPacket(Unit(100, kSlice), 50000));  // no SPS yet: dropped
    EXPECT_TRUE(mux.PutVideoEsPacket(Unit(100, kSps), 90000));
    mux.Close();
    const Bytes both = kv::media::ReadFileBytes(path);
    ASSERT_EQ(both.size(), 6 * KV_TS_PACKET_SIZE);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
    const auto packets = ReadPackets(path);
    const Bytes& last = packets.back().raw;
    EXPECT_EQ(last[1], 0x41);
    EXPECT_EQ(last[3] & 0x0F, 3) << "counters continue across recordings";
    const size_t pes = 5 + last[4];
    EXPECT_TRUE(StartsWith(last, Hex({0x21, 0x00, 0x01, 0x00, 0x01}), pes + 9)) << "PTS 0 again";
}

// Video and audio written from two threads at once: every packet is whole,
// every PES arrives intact and in order, counters stay continuous.
TEST(TsMuxThreads, TwoStreamsInterleaveAtPacketGranularity) {
    kv::media::TempDir dir;
    const std::string path = dir.File("threads.ts");
    CTsMux mux;
    ASSERT_TRUE(mux.Open(path.c_str()));
    ASSERT_TRUE(mux.PutVideoEsPacket(Unit(300, kSps), 1000));
    constexpr int kUnits = 300;
    std::thread video([&] {
        for (int i = 1; i <= kUnits; ++i) {
            Bytes u = Unit(200 + (i * 37) % 1500, kSlice);
            u[5] = static_cast<uint8_t>(i);
            EXPECT_TRUE(mux.PutVideoEsPacket(u, 1000 + 3000 * static_cast<uint64_t>(i)));
        }
    });
    std::thread audio([&] {
        for (int i = 0; i < kUnits; ++i) {
            Bytes f = Adts(150 + (i * 53) % 600);
            f[7] = static_cast<uint8_t>(i);
            EXPECT_TRUE(mux.PutAudioEsPacket(f, 1000 + 2090 * static_cast<uint64_t>(i)));
        }
    });
    video.join();
    audio.join();
    mux.Close();

    const auto packets = ReadPackets(path);
    EXPECT_EQ(packets.size(), mux.GetPacketCount());
    EXPECT_EQ(kv::media::ReadFileBytes(path).size(), mux.GetBytesWritten());
    for (uint16_t pid : {KV_TS_PID_VIDEO, KV_TS_PID_AUDIO}) {
        const auto of = OfPid(packets, pid);
        for (size_t i = 0; i < of.size(); ++i) ASSERT_EQ(of[i].cc(), static_cast<int>(i % 16));
    }
    const auto video_pes = Pes(packets, KV_TS_PID_VIDEO);
    const auto audio_pes = Pes(packets, KV_TS_PID_AUDIO);
    ASSERT_EQ(video_pes.size(), static_cast<size_t>(kUnits + 1));
    ASSERT_EQ(audio_pes.size(), static_cast<size_t>(kUnits));
    for (int i = 1; i <= kUnits; ++i) {
        const Bytes& p = video_pes[static_cast<size_t>(i)];
        ASSERT_EQ(p.size(), 14u + 6u + static_cast<size_t>(200 + (i * 37) % 1500)) << i;
        EXPECT_EQ(p[14 + 6 + 5], static_cast<uint8_t>(i));
    }
    for (int i = 0; i < kUnits; ++i) {
        const Bytes& p = audio_pes[static_cast<size_t>(i)];
        ASSERT_EQ(p.size(), 14u + static_cast<size_t>(150 + (i * 53) % 600)) << i;
        EXPECT_EQ(p[14 + 7], static_cast<uint8_t>(i));
    }
}

// A recording of real H.264 and AAC, fed as the transport would (one access
// unit or ADTS frame per call, times in milliseconds x 90), that ffprobe
// reads as H.264 + AAC with every frame and ffmpeg decodes without errors.
TEST(TsMuxRecording, FfmpegReadsWhatWasRecorded) {
    kv::media::TempDir dir;
    kv::media::H264ClipOptions o;
    o.width = 640;
    o.height = 360;
    o.frames = 60;
    o.gop = 30;
    const std::string h264 = kv::media::MakeH264Clip(dir, "v.h264", o);
    const std::string aac = kv::media::MakeAdtsClip(dir, "a.aac", 2.0);
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(aac.empty());
    const Bytes vbytes = kv::media::ReadFileBytes(h264);
    const Bytes abytes = kv::media::ReadFileBytes(aac);
    const auto units = kv::media::SplitAccessUnits(vbytes);
    const auto frames = kv::media::SplitAdtsFrames(abytes);
    ASSERT_EQ(units.size(), 60u);
    ASSERT_EQ(kv::media::FirstNalType(units[0]), 7);
    ASSERT_GT(frames.size(), 80u);

    const std::string path = dir.File("rec.ts");
    CTsMux mux;
    ASSERT_TRUE(mux.Open(path.c_str()));
    const uint32_t startMs = 4000000000u;  // close to the 32-bit millisecond wrap
    size_t a = 0;
    for (size_t v = 0; v < units.size(); ++v) {
        const uint32_t vms = startMs + static_cast<uint32_t>(v * 1000 / 30);
        while (a < frames.size() && a * 1024 * 1000 / 44100 <= v * 1000 / 30) {
            const uint32_t ams = startMs + static_cast<uint32_t>(a * 1024 * 1000 / 44100);
            ASSERT_TRUE(mux.PutAudioEsPacket(frames[a], uint64_t{ams} * 90));
            ++a;
        }
        ASSERT_TRUE(mux.PutVideoEsPacket(units[v], uint64_t{vms} * 90));
    }
    mux.Close();
    // Audio before the first video unit was dropped: the first frame went in
    // at the same time as the first unit, but before it.
    const size_t audioWritten = a - 1;

    int status = -1;
    const std::string probe = kv::media::RunCommandOutput(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" + path + "'",
        &status);
    EXPECT_EQ(status, 0) << probe;
    EXPECT_NE(probe.find("h264,60"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac," + std::to_string(audioWritten)), std::string::npos) << probe;

    const std::string errors =
        kv::media::RunCommandOutput("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

}  // namespace

namespace {

// Real encoder output whose units do not begin with an SPS: x264's mp4
// turned into Annex B (SEI first, the parameter sets after it) and a stream
// with access unit delimiters (every unit begins with one). The recording
// starts at the first unit, holds every picture, and ffmpeg decodes it
// without complaint (no second delimiter in front of a unit that has one).
// Without B-frames: the recorder stamps units in arrival order.
struct StartCase {
    const char* name;
    const char* encode;   // ffmpeg options producing the Annex B file from the test source
    int firstNalType;     // of the first unit, to show what the case is about
};

class TsMuxStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(TsMuxStartTest, RecordsFromTheFirstUnit) {
    const StartCase& c = GetParam();
    kv::media::TempDir dir;
    const std::string mp4 = dir.File("v.mp4");
    const std::string h264 = dir.File("v.h264");
    const std::string src = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 30 ";
    const std::string cmd = std::string(c.encode) == "mp4"
                                ? src + "-c:v libx264 -g 10 -bf 0 '" + mp4 + "' && ffmpeg -nostdin -v error -y -i '" + mp4 +
                                      "' -c:v copy -f h264 '" + h264 + "'"
                                : src + "-c:v libx264 -g 10 -bf 0 " + c.encode + " -f h264 '" + h264 + "'";
    ASSERT_EQ(kv::media::RunCommand(cmd), 0) << cmd;
    const Bytes bytes = kv::media::ReadFileBytes(h264);
    const auto units = kv::media::SplitAccessUnits(bytes);
    ASSERT_EQ(units.size(), 30u);
    ASSERT_EQ(kv::media::FirstNalType(units[0]), c.firstNalType);

    const std::string path = dir.File("rec.ts");
    CTsMux mux;
    ASSERT_TRUE(mux.Open(path.c_str()));
    for (size_t v = 0; v < units.size(); ++v)
        ASSERT_TRUE(mux.PutVideoEsPacket(units[v], uint64_t{1000 + v * 1000 / 30} * 90));
    mux.Close();

    int status = -1;
    const std::string probe = kv::media::RunCommandOutput(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 '" + path + "'",
        &status);
    EXPECT_EQ(status, 0) << probe;
    EXPECT_NE(probe.find("h264,30"), std::string::npos) << probe;
    const std::string errors =
        kv::media::RunCommandOutput("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(X264, TsMuxStartTest,
                         ::testing::Values(StartCase{"mp4SeiFirst", "mp4", 6},
                                           StartCase{"delimiters", "-x264-params aud=1", 9}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

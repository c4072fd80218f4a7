// The picture queue between the media process and the mirror window: what a
// pack holds, what is dropped and why, and how much memory it really uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MediaProcess.h"
#include "MirrorPictureQueue.h"

namespace {

// Every picture the media process can decode into its buffer fits a pack.
static_assert(KV_PRESENT_PICTURE_BYTES == KV_MEDIA_VIDEO_OUT_BYTES);

const char* const kExhausted = "Empty pack is exhaust when call DisplayRemoteVideo!";

// Bytes that differ from one position to the next with no short period, so
// that a shifted, cut or reordered copy cannot compare equal.
std::vector<uint8_t> NoisyBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed | 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

struct SizeCase {
    int width;
    int height;
    bool kept;
    size_t bytes;  // data length of a kept picture
};

TEST(presentPictureQueue, KeepsWholePicturesAndDropsThoseThatDoNotFit) {
    const SizeCase cases[] = {
        {1280, 720, true, 1382400},
        {720, 1280, true, 1382400},
        {1080, 2340, true, 3790800},  // portrait phone: more than 1280 lines
        {1440, 3200, true, 6912000},
        {1920, 2560, true, 7372800},  // exactly the largest picture
        {2560, 1920, true, 7372800},
        {3, 3, true, 11},             // odd sizes: chroma covers 1 x 1
        {1920, 2562, false, 0},       // one pair of lines too many
        {4096, 2160, false, 0},
        {0, 720, false, 0},
        {1280, 0, false, 0},
        {-1280, 720, false, 0},
    };
    const std::vector<uint8_t> source = NoisyBytes(KV_PRESENT_PICTURE_BYTES + 4096, 12345);
    CMirrorPictureQueue queue;
    ASSERT_TRUE(queue.IsCreated());
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        kv::LogCapture log;
        const uint64_t timestamp = 0x100000000ull + static_cast<uint64_t>(c.width);
        const int result = queue.DisplayRemoteVideo(source.data(), c.width, c.height, timestamp);
        VideoPicturePack* pack = queue.TakePicture();
        if (!c.kept) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(pack, nullptr);
            EXPECT_EQ(log.CountContaining("when call DisplayRemoteVideo!"), 1);
            EXPECT_EQ(log.Count(kExhausted), 0);
            queue.GiveBack(pack);
            continue;
        }
        EXPECT_EQ(result, 0);
        ASSERT_NE(pack, nullptr);
        EXPECT_EQ(pack->unDataLen, c.bytes);
        EXPECT_EQ(pack->unWidth, static_cast<uint32_t>(c.width));
        EXPECT_EQ(pack->unHeight, static_cast<uint32_t>(c.height));
        EXPECT_EQ(pack->ullTimestamp, timestamp);
        EXPECT_EQ(pack->ullTimestamp2, timestamp);
        EXPECT_EQ(std::memcmp(pack->Picture(), source.data(), c.bytes), 0);
        EXPECT_TRUE(log.Entries().empty());
        queue.GiveBack(pack);
    }
}

TEST(presentPictureQueue, NullPictureIsDropped) {
    CMirrorPictureQueue queue;
    kv::LogCapture log;
    EXPECT_EQ(queue.DisplayRemoteVideo(nullptr, 1280, 720, 1), -1);
    EXPECT_EQ(queue.TakePicture(), nullptr);
    EXPECT_EQ(log.CountContaining("when call DisplayRemoteVideo!"), 1);
}

TEST(presentPictureQueue, AFullQueueDropsAtTheProducerAndRecovers) {
    CMirrorPictureQueue queue;
    const std::vector<uint8_t> picture = NoisyBytes(1280 * 720 * 3 / 2, 7);
    kv::LogCapture log;
    for (int i = 0; i < KV_PRESENT_PICTURE_PACKS; ++i)
        ASSERT_EQ(queue.DisplayRemoteVideo(picture.data(), 1280, 720, static_cast<uint64_t>(i)), 0) << i;
    EXPECT_EQ(log.Count(kExhausted), 0);

    EXPECT_EQ(queue.DisplayRemoteVideo(picture.data(), 1280, 720, 99), -1);
    EXPECT_EQ(log.Count(kExhausted), 1);

    // The oldest leaves first; once its pack is back, the producer goes on.
    VideoPicturePack* oldest = queue.TakePicture();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->ullTimestamp, 0u);
    queue.GiveBack(oldest);
    EXPECT_EQ(queue.DisplayRemoteVideo(picture.data(), 1280, 720, 100), 0);

    // Everything queued comes out in order, the dropped picture nowhere.
    std::vector<uint64_t> order;
    while (VideoPicturePack* pack = queue.TakePicture()) {
        order.push_back(pack->ullTimestamp);
        queue.GiveBack(pack);
    }
    std::vector<uint64_t> expected;
    for (uint64_t i = 1; i < KV_PRESENT_PICTURE_PACKS; ++i) expected.push_back(i);
    expected.push_back(100);
    EXPECT_EQ(order, expected);
}

// Resident memory of this process in bytes.
size_t ResidentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kMiB = 1024 * 1024;

// The queue reserves 24 packs of the largest picture, about 177 MB of address
// space, but only the packs that pictures pass through are ever committed.
TEST(presentPictureQueue, MemoryIsCommittedOnlyWherePicturesPass) {
    if (kSanitized) GTEST_SKIP() << "sanitizer allocators commit memory of their own";
    const std::vector<uint8_t> picture = NoisyBytes(KvI420Bytes(1440, 3200), 99);
    const size_t pictureBytes = picture.size();

    const size_t before = ResidentBytes();
    auto queue = std::make_unique<CMirrorPictureQueue>();
    const size_t idle = ResidentBytes();

    // A window that keeps up: one picture in flight at a time.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(queue->DisplayRemoteVideo(picture.data(), 1440, 3200, static_cast<uint64_t>(i)), 0);
        queue->GiveBack(queue->TakePicture());
    }
    const size_t steady = ResidentBytes();

    // A window that has stopped drawing: every pack filled.
    int queued = 0;
    while (queue->DisplayRemoteVideo(picture.data(), 1440, 3200, 0) == 0) ++queued;
    EXPECT_EQ(queued, KV_PRESENT_PICTURE_PACKS);
    const size_t burst = ResidentBytes();

    std::printf("resident: before %zu KiB, queue made %zu KiB, steady %zu KiB, all packs full %zu KiB; "
                "address space %zu KiB\n",
                before / 1024, idle / 1024, steady / 1024, burst / 1024,
                KV_PRESENT_PICTURE_PACKS * KV_PRESENT_PACK_BYTES / 1024);

    EXPECT_LT(idle - before, 2 * kMiB);
    // Packs given back are handed out again first, so a queue that never
    // runs deep reuses one pack instead of cycling through all 24.
    EXPECT_LT(steady - idle, 2 * pictureBytes);
    EXPECT_LT(burst - idle, KV_PRESENT_PICTURE_PACKS * KV_PRESENT_PACK_BYTES + 4 * kMiB);
    while (VideoPicturePack* pack = queue->TakePicture()) queue->GiveBack(pack);
}

}  // namespace

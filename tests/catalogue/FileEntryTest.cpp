#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"

#include <gtest/gtest.h>

namespace qen {
namespace {

TEST(FileEntryTest, ClearCachedMediaDataKeepsIdentityBits) {
    FileEntry e;
    e.Flags = static_cast<EntryFlags>(1023);
    e.mediaInfo = MediaInfo{};
    e.grayBytes.Set(1.0, GrayFrame(1024));
    e.PHashes.Set(1.0, 7u);
    e.AudioFingerprint = std::vector<std::uint32_t>{1, 2};
    e.OsHash = "0123456789abcdef";
    e.invalid = false;
    e.ClearCachedMediaData();
    EXPECT_EQ(static_cast<int>(e.Flags), 771);
    EXPECT_FALSE(e.mediaInfo);
    EXPECT_TRUE(e.grayBytes.empty());
    EXPECT_TRUE(e.PHashes.empty());
    EXPECT_FALSE(e.AudioFingerprint);
    EXPECT_EQ(e.OsHash, "0123456789abcdef");
    EXPECT_TRUE(e.invalid);
}

TEST(FileEntryTest, GrayBytesIndex) {
    FileEntry e;
    e.mediaInfo = MediaInfo{};
    e.mediaInfo->Duration = TimeSpan(100 * TimeSpan::kTicksPerSecond);
    const struct {
        std::optional<double> Max;
        double Expected;
    } cases[] = {{std::nullopt, 50.0}, {60.0, 30.0}, {0.0, 50.0}, {200.0, 50.0}};
    for (const auto& c : cases) EXPECT_EQ(e.GetGrayBytesIndex(0.5f, c.Max), c.Expected);
}

TEST(FileEntryTest, SetOfEntriesKeepsFirstAndOrder) {
    FileEntrySet set;
    auto a = std::make_shared<FileEntry>();
    a->SetPath("/x/b.mp4");
    auto b = std::make_shared<FileEntry>();
    b->SetPath("/x/a.mp4");
    auto again = std::make_shared<FileEntry>();
    again->SetPath("/x/b.mp4");
    EXPECT_TRUE(set.Add(a));
    EXPECT_TRUE(set.Add(b));
    EXPECT_FALSE(set.Add(again));
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ((*set.begin()).get(), a.get());
    EXPECT_EQ(set.Find("/x/b.mp4").get(), a.get());
    EXPECT_EQ(set.Find("/X/B.MP4"), nullptr);  // exact on this system
}

}  // namespace
}  // namespace qen

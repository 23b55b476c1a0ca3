/*
 * Checks FileEntry's bookkeeping: which flags and caches ClearCachedMediaData keeps, how sample
 * positions become gray-frame keys, how SetPath normalises a path and derives Folder, what the
 * file-reading constructor fills in, and how FileEntrySet keeps entries unique by exact path. The
 * key tests store frames through GetGrayBytesIndex and read them back through PositionMap::Find,
 * so the two must agree bit for bit. The set tests hold shared pointers so a lookup can be checked
 * for returning the very object added, not just one with an equal path.
 */
#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/ScratchFolder.h"

namespace qen {
namespace {

TEST(FileEntryTest, ClearCachedMediaDataKeepsIdentityBits) {
    FileEntry e;
    // 1023 sets bits 0 to 9; the expected 771 is 512+256+2+1, so clearing drops bits 2 to 7 and
    // keeps bits 0, 1, 8 and 9.
    e.Flags = static_cast<EntryFlags>(1023);
    e.mediaInfo = MediaInfo{};
    e.grayBytes.Set(1.0, GrayFrame(1024));
    e.PHashes.Set(1.0, 7u);
    e.AudioFingerprint = std::vector<std::uint32_t>{1, 2};
    e.OsHash = "0123456789abcdef";
    // Starts valid so the check below shows that clearing marks the entry invalid rather than
    // leaving it as found.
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
    } cases[] = {{std::nullopt, 50.0}, {60.0, 30.0}, {0.0, 50.0}, {-1.0, 50.0}, {200.0, 50.0}};
    for (const auto& c : cases)
        EXPECT_EQ(e.GetGrayBytesIndex(0.5f, c.Max), c.Expected);
}

// The sampler steps through the duration with a single-precision running
// sum; keys are that float widened to double, times the duration. A key
// made any other way misses the stored frame.
TEST(FileEntryTest, SampleKeysAreWidenedFloatPositions) {
    FileEntry e;
    e.mediaInfo = MediaInfo{};
    e.mediaInfo->Duration = TimeSpan(7'777 * TimeSpan::kTicksPerMillisecond);  // 7.777 s
    const float step = 1.0f / 6.0f;
    float position = 0.0f;
    for (int i = 0; i < 5; ++i) {
        position += step;
        // Stores frame i under the key the sampler would produce, so the frame's byte value names
        // the iteration that wrote it.
        e.grayBytes.Set(e.GetGrayBytesIndex(position),
                        GrayFrame(1024, static_cast<std::uint8_t>(i)));
    }
    // Five distinct keys: no two running-sum positions collapsed onto one key.
    ASSERT_EQ(e.grayBytes.size(), 5u);
    position = 0.0f;
    for (int i = 0; i < 5; ++i) {
        position += step;
        // Exact equality: the key is the widened float times the duration in seconds, with no
        // rounding step in between.
        const double key = static_cast<double>(position) * 7.777;
        EXPECT_EQ(e.GetGrayBytesIndex(position), key);
        const auto* frame = e.grayBytes.Find(key);
        ASSERT_NE(frame, nullptr) << i;
        EXPECT_EQ((**frame)[0], i);
    }
    // In double throughout, 0.1 of 100 s would be 10.0: not the key.
    e.mediaInfo->Duration = TimeSpan(100 * TimeSpan::kTicksPerSecond);
    // 0.1f widens to 0.100000001490116..., so the key is 10.000000149011612 rather than 10.0.
    EXPECT_EQ(e.GetGrayBytesIndex(0.1f), 10.000000149011612);
    // A still image has the single key 0.0; -0.0 is the same key.
    PositionMap<int> map;
    map.Set(-0.0, 1);
    // The stored key is normalised to +0.0, not merely treated as equal to it.
    EXPECT_FALSE(std::signbit(map.Items[0].first));
    EXPECT_NE(map.Find(0.0), nullptr);
    // NaN finds nothing in a map that holds no NaN key.
    EXPECT_EQ(map.Find(std::nan("")), nullptr);
}

TEST(FileEntryTest, PathIsMadeFullAndFolderFollows) {
    const std::string cwd = std::filesystem::current_path().string();
    const struct {
        std::string Given;
        std::string Path;
        std::string Folder;
    } cases[] = {
        {"clips/a.mp4", cwd + "/clips/a.mp4", cwd + "/clips"},
        {"./a.mp4", cwd + "/a.mp4", cwd},
        {"/m/x/../y/./b.mkv", "/m/y/b.mkv", "/m/y"},
        {"/m//c.mkv", "/m/c.mkv", "/m"},
        {"/top.mp4", "/top.mp4", "/"},
        {"/", "/", ""},
    };
    // SetPath resolves a relative path against the working directory, collapses . and .., merges
    // repeated separators and sets Folder to the parent; the root itself gets an empty Folder,
    // while a file directly under it gets "/".
    for (const auto& c : cases) {
        FileEntry e;
        e.SetPath(c.Given);
        EXPECT_EQ(e.Path(), c.Path) << c.Given;
        EXPECT_EQ(e.Folder, c.Folder) << c.Given;
    }
}

TEST(FileEntryTest, EntryOfAFile) {
    test::ScratchFolder folder;
    const struct {
        const char* Name;
        bool Link;
        bool Image;
    } cases[] = {
        {"photo.JPG", false, true},
        {"clip.jpg.mp4", false, false},
        {"noext", false, false},
        {"alias.png", true, true},
    };
    // Seven bytes, so every case expects FileSize 7, including the link, whose size is read
    // through it.
    const std::string target = folder.Write("target.bin", "1234567");
    // 2021-03-04 05:06:07.5 UTC as the file's write time.
    const timespec times[2] = {{1614834367, 500'000'000}, {1614834367, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    // Ticks are 100 ns, so the half second of the write time adds 5,000,000 to the whole seconds
    // counted from the Unix epoch.
    const std::int64_t expectedTicks =
        DateTime::kUnixEpochTicks + 1614834367LL * TimeSpan::kTicksPerSecond + 5'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = folder / c.Name;
        if (c.Link) {
            std::filesystem::create_symlink(target, path);
        } else {
            std::filesystem::copy_file(target, path);
            // copy_file need not carry the write time over, so it is set again on the copy.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        const FileEntry e(path);
        EXPECT_EQ(e.Path(), path);
        EXPECT_EQ(e.Folder, folder.Path());
        // The image test looks at the last extension regardless of case: photo.JPG counts,
        // clip.jpg.mp4 does not.
        EXPECT_EQ(e.IsImage(), c.Image);
        EXPECT_EQ(e.FileSize, 7);
        EXPECT_EQ(e.DateModified.Ticks(), expectedTicks);
        EXPECT_EQ(e.DateModified.Kind(), DateTimeKind::Utc);
        EXPECT_EQ(e.DateCreated.Kind(), DateTimeKind::Utc);
        EXPECT_GT(e.DateCreated.Ticks(), DateTime::kUnixEpochTicks);
        // The link flag is set only for the symlink, but each entry records that the check was
        // made.
        EXPECT_EQ(HasFlag(e.Flags, EntryFlags::ReparsePoint), c.Link);
        EXPECT_TRUE(HasFlag(e.Flags, EntryFlags::ReparsePointChecked));
        // A freshly read entry starts invalid, with no cached media data or hash.
        EXPECT_TRUE(e.invalid);
        EXPECT_TRUE(e.grayBytes.empty());
        EXPECT_FALSE(e.mediaInfo);
        EXPECT_FALSE(e.AudioFingerprint);
        EXPECT_FALSE(e.OsHash);
    }
    // A missing path and a folder both throw instead of yielding an entry.
    EXPECT_THROW(FileEntry(folder / "missing.mp4"), std::filesystem::filesystem_error);
    EXPECT_THROW(FileEntry(folder.Path()), std::filesystem::filesystem_error);
}

TEST(FileEntryTest, IdentityIsThePathExactlyHere) {
    FileEntry a;
    a.SetPath("/m/Clip.mp4");
    FileEntry same;
    same.SetPath("/m/x/../Clip.mp4");
    FileEntry upper;
    upper.SetPath("/m/CLIP.mp4");
    // Equality and hash follow the normalised path, so the '..' form matches while a change of
    // letter case does not.
    EXPECT_TRUE(a.Equals(same));
    EXPECT_EQ(a.GetHashCode(), same.GetHashCode());
    EXPECT_FALSE(a.Equals(upper));  // file names differ by case on this system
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
    // A second entry with a path already present is refused, and the first one stays in place.
    EXPECT_FALSE(set.Add(again));
    ASSERT_EQ(set.size(), 2u);
    // Iteration follows insertion order, not path order: b.mp4 comes before a.mp4.
    EXPECT_EQ((*set.begin()).get(), a.get());
    EXPECT_EQ(set.Find("/x/b.mp4").get(), a.get());
    EXPECT_EQ(set.Find("/X/B.MP4"), nullptr);  // exact on this system
}

// The index grows while entries are added and is rebuilt after removals;
// every entry must stay findable by its path, in its place, through both.
TEST(FileEntryTest, SetFindsEveryEntryThroughGrowthAndRemoval) {
    FileEntrySet set;
    constexpr int kCount = 5'000;
    for (int i = 0; i < kCount; ++i) {
        auto e = std::make_shared<FileEntry>();
        // _Path is set directly, bypassing SetPath, so the set is keyed on exactly these strings.
        e->_Path = "/m/" + std::to_string(i) + ".mp4";
        ASSERT_TRUE(set.Add(e));
    }
    auto twin = std::make_shared<FileEntry>();
    twin->_Path = "/m/77.mp4";
    EXPECT_FALSE(set.Add(twin));
    EXPECT_TRUE(set.Remove("/m/10.mp4"));
    EXPECT_FALSE(set.Remove("/m/10.mp4"));
    // Of 0 to 4999, the numbers ending in 5 are 5, 15, ..., 4995, which makes 500 of them; 10 was
    // already gone, so 5000 − 1 − 500 = 4499 remain.
    EXPECT_EQ(set.RemoveIf([](const FileEntry& e) { return e._Path.ends_with("5.mp4"); }),
              static_cast<std::size_t>(kCount / 10));
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kCount - 1 - kCount / 10));
    int position = 0;
    for (const auto& e : set) {
        // Each remaining entry must be found as the same object, and the first must still be
        // /m/0.mp4 after the removals.
        ASSERT_EQ(set.Find(e->_Path), e) << e->_Path;
        if (position++ == 0) {
            EXPECT_EQ(e->_Path, "/m/0.mp4");
        }
    }
    // A path removed singly, paths removed by the predicate (15, 4995), one never added (5000) and
    // the empty path all miss.
    for (const char* gone : {"/m/10.mp4", "/m/15.mp4", "/m/4995.mp4", "/m/5000.mp4", ""})
        EXPECT_EQ(set.Find(gone), nullptr) << gone;
    // The rejected twin was never stored, so the lookup returns the original entry.
    EXPECT_NE(set.Find("/m/77.mp4"), twin);
    set.Clear();
    EXPECT_EQ(set.Find("/m/0.mp4"), nullptr);
    auto fresh = std::make_shared<FileEntry>();
    fresh->_Path = "/m/0.mp4";
    // After Clear, a previously used path can be added again.
    EXPECT_TRUE(set.Add(fresh));
    EXPECT_EQ(set.Find("/m/0.mp4"), fresh);
}

}  // namespace
}  // namespace qen

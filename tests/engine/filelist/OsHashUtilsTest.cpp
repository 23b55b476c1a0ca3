/*
 * Tests a file fingerprint: the file length plus the sums of the little-endian 64-bit words in its
 * first and last 64 KiB, wrapping modulo 2^64 and written as sixteen lower-case hex digits.
 * TryCompute returns no value for files that are under 64 KiB, missing, unreadable or not regular.
 * SumLittleEndianU64 and Format, the word sum and the text form, are checked on their own.
 */
#include "core/engine/filelist/OsHashUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/ScratchFolder.h"

namespace qen {
namespace {

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
    // Seeded, so a given size always produces the same bytes and a failure can be repeated.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The definition taken literally, byte by byte, independent of the word
// loads of the code under test.
std::string ReferenceHash(const std::string& file) {
    auto sum = [&](std::size_t from) {
        std::uint64_t s = 0;
        for (std::size_t w = 0; w < 8192; ++w) {
            std::uint64_t v = 0;
            // k runs from the last byte down, so the byte at the lowest address ends up in the low
            // eight bits, which is the little-endian reading.
            for (int k = 7; k >= 0; --k)
                v = (v << 8) |
                    static_cast<unsigned char>(file[from + 8 * w + static_cast<std::size_t>(k)]);
            s += v;
        }
        return s;
    };
    // The tail block starts at size - 65536, so for files under 128 KiB it overlaps the head, and
    // at exactly 64 KiB both sums cover the same bytes.
    const std::uint64_t h = file.size() + sum(0) + sum(file.size() - 65536);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

TEST(OsHashUtilsTest, HashMatchesTheDefinitionAcrossSizes) {
    test::ScratchFolder folder;
    // Around the two limits: one block (no hash below it) and two blocks
    // (overlapping below it, apart above it).
    const std::size_t sizes[] = {65536, 65537, 65543, 100000, 131071, 131072, 131073, 1 << 20};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = PatternBytes(size, static_cast<std::uint32_t>(size));
        const std::string path = folder.Write("f" + std::to_string(size), content);
        const auto hash = OsHashUtils::TryCompute(path);
        ASSERT_TRUE(hash);
        EXPECT_EQ(*hash, ReferenceHash(content));
    }
}

TEST(OsHashUtilsTest, KnownValues) {
    test::ScratchFolder folder;
    // Zero bytes add nothing, so the first hash is just the length, 0x20000. In the second case,
    // each of the 8,192 words is 0x0101010101010101, and their sum modulo 2^64 is
    // 0x2020202020202000; twice that plus the length 0x10000 gives 0x4040404040414000. In the
    // third case, the last eight bytes read as 0x8000000000000005, and adding the length 0x100000
    // gives the expected value.
    const struct {
        const char* Name;
        std::string Content;
        const char* Expected;
    } cases[] = {
        {"131072 zero bytes", std::string(131072, '\0'), "0000000000020000"},
        // One block that is both blocks: 65,536 + 2 x S(file).
        {"65536 bytes of 0x01", std::string(65536, '\x01'), "4040404040414000"},
        // Only the last word is set: the tail block is read at length - 64 KiB.
        {"last word of 1 MiB", std::string(1048568, '\0') + std::string("\x05\0\0\0\0\0\0\x80", 8),
         "8000000000100005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto hash = OsHashUtils::TryCompute(folder.Write("k", c.Content));
        ASSERT_TRUE(hash);
        EXPECT_EQ(*hash, c.Expected);
    }
}

// At 400,000 bytes the head covers bytes 0 to 65,535 and the tail covers 334,464 to 399,999.
// Changing byte 200,000 therefore leaves the hash alone, while changing the last byte alters it,
// and neither name nor folder enters the hash.
TEST(OsHashUtilsTest, MiddleBytesAndLocationDoNotMatter) {
    test::ScratchFolder folder;
    std::string content = PatternBytes(400000, 7);
    const auto original = OsHashUtils::TryCompute(folder.Write("a/clip.mp4", content));
    const auto copy = OsHashUtils::TryCompute(folder.Write("b/clip copy.mp4", content));
    content[200000] ^= 0x55;
    const auto middleChanged = OsHashUtils::TryCompute(folder.Write("c.mp4", content));
    content[399999] ^= 0x55;
    const auto tailChanged = OsHashUtils::TryCompute(folder.Write("d.mp4", content));
    ASSERT_TRUE(original && copy && middleChanged && tailChanged);
    EXPECT_EQ(*copy, *original);
    EXPECT_EQ(*middleChanged, *original);
    EXPECT_NE(*tailChanged, *original);
}

TEST(OsHashUtilsTest, NoHashForShortMissingOrNonRegularFiles) {
    test::ScratchFolder folder;
    const std::string fifo = folder / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* Name;
        std::string Path;
    } cases[] = {
        {"65535 bytes", folder.Write("short.mp4", std::string(65535, 'x'))},
        {"empty file", folder.Write("empty.mp4", "")},
        {"missing file", folder / "missing.mp4"},
        {"folder", folder.Path()},
        // Would block a plain open for ever.
        {"FIFO", fifo},
        {"device without length", "/dev/zero"},
    };
    // Each path fails a different requirement: too short, empty, absent, a folder, a FIFO, or a
    // character device with no length.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(OsHashUtils::TryCompute(c.Path));
    }
}

TEST(OsHashUtilsTest, NoHashForAnUnreadableFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their permissions";
    test::ScratchFolder folder;
    const std::string path = folder.Write("locked.mp4", std::string(70000, 'x'));
    // With every permission removed, the file still exists and is long enough, so only the failed
    // read can rule it out.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_FALSE(OsHashUtils::TryCompute(path));
}

// Words are read with the lowest address as least significant, and only whole eight-byte words are
// summed. Two all-ones words wrap to 2^65 - 2 modulo 2^64.
TEST(OsHashUtilsTest, SumOfLittleEndianWords) {
    const struct {
        const char* Name;
        std::vector<unsigned char> PatternBytes;
        std::uint64_t Expected;
    } cases[] = {
        {"empty", {}, 0},
        {"shorter than a word", {1, 2, 3, 4, 5, 6, 7}, 0},
        {"one word, low byte first", {1, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001ull},
        {"trailing remainder ignored", {2, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9}, 2},
        {"wraps modulo 2^64", std::vector<unsigned char>(16, 0xFF), 0xFFFFFFFFFFFFFFFEull},
        {"five words (past the unrolled part)", std::vector<unsigned char>(40, 0x01),
         5 * 0x0101010101010101ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto* data = reinterpret_cast<const std::byte*>(c.PatternBytes.data());
        EXPECT_EQ(OsHashUtils::SumLittleEndianU64({data, c.PatternBytes.size()}), c.Expected);
    }
}

TEST(OsHashUtilsTest, FormatIsSixteenLowerCaseDigits) {
    // Leading zeros are kept, so every hash has the same length.
    EXPECT_EQ(OsHashUtils::Format(0), "0000000000000000");
    EXPECT_EQ(OsHashUtils::Format(0xABCDEF), "0000000000abcdef");
    EXPECT_EQ(OsHashUtils::Format(~0ull), "ffffffffffffffff");
}

}  // namespace
}  // namespace qen

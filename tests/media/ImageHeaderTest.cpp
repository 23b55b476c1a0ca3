/*
 * Checks that ImageHeader::TryGetDimensions reads the width and height from PNG, GIF, BMP and JPEG
 * headers and gives false for malformed or unknown ones. The builders below assemble minimal
 * headers byte by byte with the MediaTestFiles writers. The first test writes each case of a table
 * to the same scratch file and reads it back, then expects a missing file to fail. The second test
 * reads real files that ffmpeg encodes at 98x62.
 */
#include "core/media/ImageHeader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "media/MediaTestFiles.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

using test::Append;
using test::Bytes;

// Signature, IHDR length 13, width and height big-endian, then bit depth 8, colour type 2 and
// three zero bytes: 29 bytes with no CRC, so cutting at 20 keeps the width but loses the height.
Bytes PngHeader(std::uint32_t w, std::uint32_t h) {
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    test::Be32(b, 13);
    Append(b, "IHDR");
    test::Be32(b, w);
    test::Be32(b, h);
    Append(b, Bytes{8, 2, 0, 0, 0});
    return b;
}

// "GIF89a", then 16-bit little-endian width and height, then three zero bytes: 13 bytes, so a
// width above 0xFFFF cannot be written.
Bytes GifHeader(std::uint32_t w, std::uint32_t h) {
    Bytes b;
    Append(b, "GIF89a");
    test::Le16(b, w);
    test::Le16(b, h);
    Append(b, Bytes{0, 0, 0});
    return b;
}

// File size and reserved fields are left 0. The signed width and height go in as raw 32-bit
// values, so a height of -480 is stored as 0xFFFFFE20 and is expected to read back as 480.
Bytes BmpHeader(std::int32_t w, std::int32_t h) {
    Bytes b;
    Append(b, "BM");
    test::Le32(b, 0);
    test::Le32(b, 0);
    test::Le32(b, 54);
    test::Le32(b, 40);
    test::Le32(b, static_cast<std::uint32_t>(w));
    test::Le32(b, static_cast<std::uint32_t>(h));
    test::Le16(b, 1);
    test::Le16(b, 24);
    return b;
}

// The length counts its own two bytes: the 14-byte APP0 payload gives 16, the 29-byte DHT 31 and
// the 65-byte DQT 67.
Bytes JpegSegment(std::uint8_t marker, const Bytes& payload) {
    Bytes b{0xFF, marker};
    test::Be16(b, static_cast<std::uint32_t>(payload.size() + 2));
    Append(b, payload);
    return b;
}

// Precision 8, then height before width, both big-endian, then the component count 3 and the bytes
// of one component: 9 payload bytes.
Bytes FrameHeader(std::uint32_t w, std::uint32_t h) {
    Bytes f{8};
    test::Be16(f, h);
    test::Be16(f, w);
    Append(f, Bytes{3, 1, 0x22, 0});
    return f;
}

// Starts with the SOI marker FF D8, then appends the parts in order with no end marker.
Bytes Jpeg(std::initializer_list<Bytes> parts) {
    Bytes b{0xFF, 0xD8};
    for (const Bytes& p : parts)
        Append(b, p);
    return b;
}

// Takes its copy by value and truncates it to n bytes, for headers that end early.
Bytes Cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

TEST(ImageHeaderTest, SizesFromHandMadeHeaders) {
    const Bytes app0 = JpegSegment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    const Bytes dht = JpegSegment(0xC4, Bytes(29, 0));
    const Bytes dqt = JpegSegment(0xDB, Bytes(65, 1));
    // In the failing JPEG cases, length 0x0001 is below its own two bytes, 0xFFF0 runs past the 4
    // bytes that follow, and 0x0011 promises 15 payload bytes where only 2 follow.
    const struct {
        const char* Name;
        Bytes File;
        bool Ok;
        std::int32_t W, H;
    } cases[] = {
        {"png", PngHeader(640, 480), true, 640, 480},
        {"png negative width", PngHeader(0x80000000u, 480), false, 0, 0},
        {"png cut at 20 bytes", Cut(PngHeader(640, 480), 20), false, 0, 0},
        {"gif", GifHeader(320, 200), true, 320, 200},
        {"gif width 0", GifHeader(0, 200), false, 0, 0},
        {"bmp", BmpHeader(640, 480), true, 640, 480},
        {"bmp bottom-up", BmpHeader(640, -480), true, 640, 480},
        {"bmp smallest height", BmpHeader(640, INT32_MIN), false, 0, 0},
        {"jpeg baseline after tables",
         Jpeg({app0, dqt, dht, JpegSegment(0xC0, FrameHeader(1920, 1080))}), true, 1920, 1080},
        {"jpeg progressive with fill bytes",
         Jpeg({app0, Bytes{0xFF, 0xFF}, JpegSegment(0xC2, FrameHeader(800, 600))}), true, 800, 600},
        {"jpeg stuffed and restart bytes skipped",
         Jpeg({Bytes{0x12, 0xFF, 0x00, 0xFF, 0xD3}, JpegSegment(0xC1, FrameHeader(7, 9))}), true, 7,
         9},
        {"jpeg DHT is not a frame", Jpeg({JpegSegment(0xC4, FrameHeader(10, 10))}), false, 0, 0},
        {"jpeg end before frame",
         Jpeg({app0, Bytes{0xFF, 0xD9}, JpegSegment(0xC0, FrameHeader(8, 8))}), false, 0, 0},
        {"jpeg height 0", Jpeg({JpegSegment(0xC0, FrameHeader(8, 0))}), false, 0, 0},
        {"jpeg width 0", Jpeg({JpegSegment(0xC0, FrameHeader(0, 8))}), false, 0, 0},
        {"jpeg length below 2",
         Jpeg({Bytes{0xFF, 0xE0, 0x00, 0x01}, JpegSegment(0xC0, FrameHeader(8, 8))}), false, 0, 0},
        {"jpeg segment past the end", Jpeg({Bytes{0xFF, 0xE0, 0xFF, 0xF0, 1, 2, 3, 4}}), false, 0,
         0},
        {"jpeg frame cut", Jpeg({Bytes{0xFF, 0xC0, 0x00, 0x11, 8, 0}}), false, 0, 0},
        {"seven bytes", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, false, 0, 0},
        {"unknown", Bytes(32, 0x55), false, 0, 0},
    };
    // Every case overwrites img.bin. The outputs start at -1, so a reader that returns true
    // without writing them fails the size checks.
    test::ScratchFolder dir;
    for (const auto& c : cases) {
        const std::string path = test::WriteBytes(dir / "img.bin", c.File);
        std::int32_t w = -1, h = -1;
        EXPECT_EQ(ImageHeader::TryGetDimensions(path, w, h), c.Ok) << c.Name;
        if (c.Ok) {
            EXPECT_EQ(w, c.W) << c.Name;
            EXPECT_EQ(h, c.H) << c.Name;
        }
    }
    std::int32_t w, h;
    // Only the result is checked here, so w and h may stay unset.
    EXPECT_FALSE(ImageHeader::TryGetDimensions(dir / "missing.png", w, h));
}

// The headers real encoders write, for each kind the reader knows.
TEST(ImageHeaderTest, SizesOfImagesMadeByFfmpeg) {
    if (!test::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::ScratchFolder dir;
    // ffmpeg picks the encoder from the output's extension. The 98x62 size is not square, so a
    // swapped width and height would show.
    for (const char* ext : {"png", "jpg", "gif", "bmp"}) {
        const std::string out = dir / (std::string("t.") + ext);
        ASSERT_TRUE(
            test::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=98x62", "-frames:v", "1", out}))
            << ext;
        std::int32_t w = 0, h = 0;
        EXPECT_TRUE(ImageHeader::TryGetDimensions(out, w, h)) << ext;
        EXPECT_EQ(w, 98) << ext;
        EXPECT_EQ(h, 62) << ext;
    }
}

}  // namespace
}  // namespace qen

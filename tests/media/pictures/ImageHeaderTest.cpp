/*
 * Checks ImageHeader on files built byte by byte and on files ffmpeg writes. TryGetDimensions must
 * give width and height for PNG, GIF, BMP, JPEG, WebP and TIFF headers and refuse broken ones.
 * Read must report the format, how many bytes of TIFF strip or tile data lie within the file, and
 * the sample layout that sets a decode's cost. The builders write only the leading bytes of each
 * format the tests need. Each case is written to a scratch file because the reader takes a path.
 */
#include "core/media/pictures/ImageHeader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "media/MediaTestFiles.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

using test::Append;
using test::Bytes;

// PNG signature, IHDR length 13, then big-endian width and height and five more IHDR bytes; no CRC
// is written. The height occupies bytes 20 to 23.
Bytes PngHeader(std::uint32_t w, std::uint32_t h) {
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    test::Be32(b, 13);
    Append(b, "IHDR");
    test::Be32(b, w);
    test::Be32(b, h);
    Append(b, Bytes{8, 2, 0, 0, 0});
    return b;
}

// "GIF89a", then little-endian 16-bit width and height.
Bytes GifHeader(std::uint32_t w, std::uint32_t h) {
    Bytes b;
    Append(b, "GIF89a");
    test::Le16(b, w);
    test::Le16(b, h);
    Append(b, Bytes{0, 0, 0});
    return b;
}

// File header with size and reserved fields of 0 and data offset 54, then the start of a 40-byte
// info header. The height is signed, and a negative one marks a bottom-up image.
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

Bytes JpegSegment(std::uint8_t marker, const Bytes& payload) {
    Bytes b{0xFF, marker};
    test::Be16(b, static_cast<std::uint32_t>(payload.size() + 2));
    Append(b, payload);
    return b;
}

// Frame payload: precision 8, then height before width, the order the frame header stores them.
Bytes FrameHeader(std::uint32_t w, std::uint32_t h) {
    Bytes f{8};
    test::Be16(f, h);
    test::Be16(f, w);
    Append(f, Bytes{3, 1, 0x22, 0});
    return f;
}

Bytes Jpeg(std::initializer_list<Bytes> parts) {
    Bytes b{0xFF, 0xD8};
    for (const Bytes& p : parts)
        Append(b, p);
    return b;
}

// A WebP file of one chunk: `fourcc` and its first payload bytes.
Bytes WebP(std::string_view fourcc, const Bytes& payload) {
    // The RIFF size covers "WEBP", the chunk's 8-byte header and the payload.
    Bytes b;
    Append(b, "RIFF");
    test::Le32(b, static_cast<std::uint32_t>(4 + 8 + payload.size()));
    Append(b, "WEBP");
    Append(b, fourcc);
    test::Le32(b, static_cast<std::uint32_t>(payload.size()));
    Append(b, payload);
    return b;
}

Bytes Vp8Lossy(std::uint32_t w, std::uint32_t h) {
    // Three-byte frame tag, start code 9D 01 2A, then 16-bit width and height. The payload starts
    // at file offset 20, so the start code's first byte sits at 23.
    Bytes p{0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A};
    test::Le16(p, w);
    test::Le16(p, h);
    Append(p, Bytes(8, 0));
    return WebP("VP8 ", p);
}

Bytes Vp8Lossless(std::uint32_t w, std::uint32_t h) {
    Bytes p{0x2F};
    // Signature 0x2F, then width-1 in the low 14 bits and height-1 in the next 14. 10240 is stored
    // as 10239, which still fits in 14 bits.
    test::Le32(p, (w - 1) | ((h - 1) << 14));
    Append(p, Bytes(13, 0));
    return WebP("VP8L", p);
}

Bytes Vp8Extended(std::uint32_t w, std::uint32_t h) {
    // Flags and three reserved bytes, then width-1 and height-1 as 24-bit little-endian values.
    // 16,777,216 is therefore the largest width, stored as FF FF FF.
    Bytes p{0x10, 0, 0, 0};
    for (const std::uint32_t side : {w - 1, h - 1})
        Append(p, Bytes{static_cast<std::uint8_t>(side), static_cast<std::uint8_t>(side >> 8),
                        static_cast<std::uint8_t>(side >> 16)});
    Append(p, Bytes(8, 0));
    return WebP("VP8X", p);
}

// A little-endian TIFF: its first directory at offset 8 with the entries
// given (tag, type, count, value), then `tail`.
struct TiffEntry {
    std::uint16_t Tag, Type;
    std::uint32_t Count, Value;
};
Bytes Tiff(std::initializer_list<TiffEntry> entries, const Bytes& tail = {}) {
    Bytes b{'I', 'I', 42, 0};
    test::Le32(b, 8);
    test::Le16(b, static_cast<std::uint32_t>(entries.size()));
    for (const TiffEntry& e : entries) {
        test::Le16(b, e.Tag);
        test::Le16(b, e.Type);
        test::Le32(b, e.Count);
        test::Le32(b, e.Value);
    }
    test::Le32(b, 0);
    Append(b, tail);
    return b;
}

// The same directory in big-endian order (values of type SHORT sit in the
// first two bytes of the value field).
Bytes BigEndianTiff(std::uint32_t w, std::uint32_t h) {
    Bytes b{'M', 'M', 0, 42};
    test::Be32(b, 8);
    test::Be16(b, 2);
    test::Be16(b, 256);
    test::Be16(b, 3);
    test::Be32(b, 1);
    test::Be16(b, w);
    test::Be16(b, 0);
    test::Be16(b, 257);
    test::Be16(b, 4);
    test::Be32(b, 1);
    test::Be32(b, h);
    test::Be32(b, 0);
    return b;
}

Bytes Cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Refusals include a PNG width above INT32_MAX, a side of 0, and a BMP height of INT32_MIN, whose
// negation has no int32 value. JPEG is refused on a DHT in place of a frame, an end marker before
// the frame, a segment length below 2 or past the end, and a cut frame. Fill bytes, stuffed FF 00
// and restart markers before the frame are stepped over.
TEST(ImageHeaderTest, SizesFromHandMadeHeaders) {
    const Bytes app0 = JpegSegment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    const Bytes dht = JpegSegment(0xC4, Bytes(29, 0));
    const Bytes dqt = JpegSegment(0xDB, Bytes(65, 1));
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
        {"webp lossy", Vp8Lossy(1920, 1080), true, 1920, 1080},
        {"webp lossy scale bits are not size", Vp8Lossy(0xC000 | 640, 0x4000 | 480), true, 640,
         480},
        {"webp lossy without start code",
         [] {
             Bytes b = Vp8Lossy(64, 64);
             // Offset 23 is the first start-code byte.
             b[23] = 0;
             return b;
         }(),
         false, 0, 0},
        {"webp lossless", Vp8Lossless(10240, 9800), true, 10240, 9800},
        {"webp lossless without signature",
         [] {
             Bytes b = Vp8Lossless(64, 64);
             // Offset 20 is the signature byte.
             b[20] = 0;
             return b;
         }(),
         false, 0, 0},
        {"webp extended canvas", Vp8Extended(16'777'216, 3), true, 16'777'216, 3},
        {"webp cut in its chunk", Cut(Vp8Lossy(64, 64), 29), false, 0, 0},
        {"webp of an unknown chunk", WebP("ALPH", Bytes(12, 0)), false, 0, 0},
        {"tiff, sizes as SHORT and LONG", Tiff({{256, 3, 1, 640}, {257, 4, 1, 480}}), true, 640,
         480},
        {"tiff big-endian", BigEndianTiff(300, 70'000), true, 300, 70'000},
        {"tiff without a height", Tiff({{256, 3, 1, 640}}), false, 0, 0},
        {"tiff size of a wrong type", Tiff({{256, 2, 1, 640}, {257, 4, 1, 480}}), false, 0, 0},
        {"tiff directory past the end", Cut(Tiff({{256, 3, 1, 640}, {257, 4, 1, 480}}), 20), false,
         0, 0},
        {"tiff directory of no entries", Tiff({}), false, 0, 0},
        {"seven bytes", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, false, 0, 0},
        {"unknown", Bytes(32, 0x55), false, 0, 0},
    };
    test::ScratchFolder dir;
    for (const auto& c : cases) {
        const std::string path = test::WriteBytes(dir / "img.bin", c.File);
        // -1 lets a failed check show that nothing was written on success paths.
        std::int32_t w = -1, h = -1;
        EXPECT_EQ(ImageHeader::TryGetDimensions(path, w, h), c.Ok) << c.Name;
        if (c.Ok) {
            EXPECT_EQ(w, c.W) << c.Name;
            EXPECT_EQ(h, c.H) << c.Name;
        }
    }
    std::int32_t w, h;
    EXPECT_FALSE(ImageHeader::TryGetDimensions(dir / "missing.png", w, h));
}

// What a TIFF's strips hold within the file decides how large a picture it
// can carry; a directory with no strips carries none.
TEST(ImageHeaderTest, TiffDataBytesAreTheStripsInsideTheFile) {
    // The directory of 4 entries ends at 8 + 2 + 48 + 4 = 62.
    constexpr std::uint32_t kData = 62;
    // With 1,000 tail bytes the file is 62 + 1,000 = 1,062 long. A strip at 662 of 1,000 bytes
    // keeps only 400 inside, and one at 5,000 keeps none. The two-strip case packs two SHORTs in
    // each field: offsets 62 and 72, counts 10 and 990, summing to 1,000.
    const Bytes data(1'000, 0);
    const struct {
        const char* Name;
        Bytes File;
        std::uint64_t DataBytes;
    } cases[] = {
        {"one strip",
         Tiff({{256, 4, 1, 64}, {257, 4, 1, 64}, {273, 4, 1, kData}, {279, 4, 1, 1'000}}, data),
         1'000},
        {"strip reaching past the end",
         Tiff({{256, 4, 1, 64}, {257, 4, 1, 64}, {273, 4, 1, kData + 600}, {279, 4, 1, 1'000}},
              data),
         400},
        {"strip beyond the end",
         Tiff({{256, 4, 1, 64}, {257, 4, 1, 64}, {273, 4, 1, 5'000}, {279, 4, 1, 1'000}}, data), 0},
        {"two strips as an array of SHORT offsets and counts",
         Tiff({{256, 4, 1, 64},
               {257, 4, 1, 64},
               {273, 3, 2, kData | ((kData + 10) << 16)},
               {279, 3, 2, 10 | (990u << 16)}},
              data),
         1'000},
        {"a thousand tiles over the same bytes",
         Tiff({{256, 4, 1, 64},
               {257, 4, 1, 64},
               {324, 4, 1'000, kData},
               {325, 4, 1'000, kData + 4'000}},
              [] {
                  // 1,000 LONG offsets (4,000 bytes), then 1,000 LONG counts, so the counts start
                  // at kData + 4,000. Every tile claims 8,000 bytes from 62, yet the expected
                  // total is 8,062, the file's own length, rather than 1,000 × 8,000.
                  Bytes arrays;
                  for (int i = 0; i < 1'000; ++i)
                      test::Le32(arrays, kData);
                  for (int i = 0; i < 1'000; ++i)
                      test::Le32(arrays, 8'000);
                  return arrays;
              }()),
         kData + 8'000},
        {"no strips at all", Tiff({{256, 4, 1, 64}, {257, 4, 1, 64}}, data), 0},
    };
    test::ScratchFolder dir;
    for (const auto& c : cases) {
        const auto info = ImageHeader::Read(test::WriteBytes(dir / "t.tiff", c.File));
        ASSERT_TRUE(info) << c.Name;
        EXPECT_EQ(info->Kind, ImageHeaderInfo::Format::Tiff) << c.Name;
        EXPECT_EQ(info->DataBytes, c.DataBytes) << c.Name;
    }
}

// The headers real encoders write, for each kind the reader knows.
TEST(ImageHeaderTest, SizesOfImagesMadeByFfmpeg) {
    if (!test::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    test::ScratchFolder dir;
    for (const char* ext : {"png", "jpg", "gif", "bmp", "tiff", "webp"}) {
        const std::string out = dir / (std::string("t.") + ext);
        // One frame of a 98x62 test pattern; the extension chooses the output format.
        ASSERT_TRUE(
            test::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=98x62", "-frames:v", "1", out}))
            << ext;
        std::int32_t w = 0, h = 0;
        EXPECT_TRUE(ImageHeader::TryGetDimensions(out, w, h)) << ext;
        EXPECT_EQ(w, 98) << ext;
        EXPECT_EQ(h, 62) << ext;
    }
}

// What a decode costs is read from how the file stores its picture: the
// layouts of files as an encoder writes them, and of JPEG frames by hand.
TEST(ImageHeaderTest, StorageLayoutsOfImagesMadeByFfmpeg) {
    if (!test::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    using Format = ImageHeaderInfo::Format;
    // BMP reports its 24 bits per pixel as one sample. WebP's Compression is 1 for lossless and 0
    // for lossy, and TIFF gives 32946 for deflate and 1 for raw.
    const struct {
        const char* Name;
        std::vector<std::string> Encoding;
        Format Kind;
        int Bits, Samples;
        std::uint32_t Compression;
    } kCases[] = {
        {"deep.png", {"-pix_fmt", "rgba64be"}, Format::Png, 16, 4, 0},
        {"gray.png", {"-pix_fmt", "gray"}, Format::Png, 8, 1, 0},
        {"deep.tiff",
         {"-pix_fmt", "rgb48le", "-compression_algo", "deflate"},
         Format::Tiff,
         16,
         3,
         32946},
        {"plain.tiff", {"-pix_fmt", "rgb24", "-compression_algo", "raw"}, Format::Tiff, 8, 3, 1},
        {"rgb.bmp", {"-pix_fmt", "bgr24"}, Format::Bmp, 24, 1, 0},
        {"pal.gif", {}, Format::Gif, 8, 1, 0},
        {"lossless.webp", {"-c:v", "libwebp", "-lossless", "1"}, Format::WebP, 8, 4, 1},
        {"lossy.webp", {"-c:v", "libwebp", "-lossless", "0"}, Format::WebP, 8, 4, 0},
    };
    test::ScratchFolder dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        const std::string out = dir / c.Name;
        std::vector<std::string> arguments = {"-f",        "lavfi", "-i", "testsrc2=s=98x62",
                                              "-frames:v", "1"};
        arguments.insert(arguments.end(), c.Encoding.begin(), c.Encoding.end());
        arguments.push_back(out);
        ASSERT_TRUE(test::RunFfmpeg(arguments));
        const auto header = ImageHeader::Read(out);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->Kind, c.Kind);
        EXPECT_EQ(header->BitsPerSample, c.Bits);
        EXPECT_EQ(header->Samples, c.Samples);
        EXPECT_EQ(header->Compression, c.Compression);
    }

    // A directory that names no layout has the format's defaults: one
    // sample of one bit, uncompressed.
    const auto bare = ImageHeader::Read(
        test::WriteBytes(dir / "bare.tiff", Tiff({{256, 3, 1, 640}, {257, 4, 1, 480}})));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->BitsPerSample, 1);
    EXPECT_EQ(bare->Samples, 1);
    EXPECT_EQ(bare->Compression, 1u);

    // Height 1000 then width 2000, then a component count and one 3-byte entry per component: id,
    // sampling factors, table.
    const auto frameOf = [](std::uint8_t marker, std::uint8_t precision, const Bytes& components) {
        Bytes f{precision};
        test::Be16(f, 1000);
        test::Be16(f, 2000);
        f.push_back(static_cast<std::uint8_t>(components.size() / 3));
        test::Append(f, components);
        return Jpeg({JpegSegment(marker, f)});
    };
    // PlaneShare adds each component's share of full-resolution samples. With Y at 0x22 and chroma
    // at 0x11, each chroma plane counts a quarter, so 1 + 0.25 + 0.25 = 1.5. All at 0x11 gives one
    // per component. A precision of 12 is reported as 16 bits per sample, and marker C2 marks
    // progressive.
    const struct {
        const char* Name;
        Bytes File;
        bool Progressive;
        int Samples, Bits;
        double Share;
    } kFrames[] = {
        {"baseline 4:2:0", frameOf(0xC0, 8, {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}), false, 3, 8,
         1.5},
        {"progressive 4:4:4", frameOf(0xC2, 8, {1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}), true, 3, 8,
         3},
        {"progressive CMYK", frameOf(0xC2, 8, {1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1, 4, 0x11, 1}),
         true, 4, 8, 4},
        {"12-bit gray", frameOf(0xC1, 12, {1, 0x11, 0}), false, 1, 16, 1},
    };
    for (const auto& c : kFrames) {
        SCOPED_TRACE(c.Name);
        const auto header = ImageHeader::Read(test::WriteBytes(dir / "frame.jpg", c.File));
        ASSERT_TRUE(header);
        EXPECT_EQ(header->Width, 2000);
        EXPECT_EQ(header->Progressive, c.Progressive);
        EXPECT_EQ(header->Samples, c.Samples);
        EXPECT_EQ(header->BitsPerSample, c.Bits);
        EXPECT_DOUBLE_EQ(header->PlaneShare, c.Share);
    }
}

}  // namespace
}  // namespace qen

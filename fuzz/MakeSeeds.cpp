// Writes the seed corpus of every harness, made by the program's own writers
// where it has one: seeds/<harness>/<name> below the folder given.
#include <elf.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/output/CliJsonContext.h"
#include "core/ai/DenseEmbeddingStore.h"
#include "core/ai/UnionEmbeddingStore.h"
#include "core/catalogue/Catalogue.h"
#include "core/catalogue/CoreJsonContext.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntry.h"
#include "core/catalogue/RecordCodec.h"
#include "core/catalogue/Settings.h"
#include "core/common/Base64.h"
#include "core/common/DateTimeText.h"
#include "core/common/Guid.h"
#include "core/engine/model/DuplicateItem.h"
#include "core/runtime/Logger.h"

#include <zip.h>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The output folder of every seed, set once by main from its argument before the first Seed call.
fs::path Root;

// Writes Root/harness/name, making the folder on first use; an existing file is overwritten and a
// failed write goes unreported.
void Seed(const std::string& harness, const std::string& name, const Bytes& bytes) {
    const fs::path folder = Root / harness;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void Seed(const std::string& harness, const std::string& name, const std::string& text) {
    Seed(harness, name, Bytes(text.begin(), text.end()));
}

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Sets the stored members so that seeds written from it reach each encoder field. The image flag
// picks the position key of the gray frame and hash (0.0 or 1.5), gives only the non-image an
// audio fingerprint, ending in the largest 32-bit value, and gives the image a zero duration.
std::shared_ptr<qen::FileEntry> SampleEntry(const std::string& path, bool image) {
    auto entry = std::make_shared<qen::FileEntry>();
    entry->_Path = path;
    entry->Folder = fs::path(path).parent_path().string();
    entry->FileSize = 123456;
    entry->SetIsImage(image);
    entry->grayBytes.Set(image ? 0.0 : 1.5, qen::GrayFrame(1024, 77));
    entry->PHashes.Set(image ? 0.0 : 1.5, 0x0123456789abcdefULL);
    if (!image)
        entry->AudioFingerprint = std::vector<std::uint32_t>{1, 2, 3, 0xffffffffu};
    entry->OsHash = "00112233aabbccdd";
    qen::MediaInfo info;
    info.Duration = qen::TimeSpan(image ? 0 : 150'000'000);
    qen::MediaInfo::StreamInfo stream;
    info.Streams = std::vector<qen::MediaInfo::StreamInfo>{stream};
    entry->mediaInfo = info;
    return entry;
}

// Varint and length-delimited fields of the older tagged form.
void Varint(Bytes& out, std::uint64_t v) {
    // Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300 is
    // written as 0xAC then 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
void Field(Bytes& out, std::uint32_t number, const Bytes& body) {
    // The key puts the field number above wire type 2, length-delimited, so field 1 gives 0x0A and
    // field 3 gives 0x1A; a varint length and the body follow.
    Varint(out, (number << 3) | 2);
    Varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Tiff() {
    // Little-endian TIFF: IFD0 with DateTime, pointer to an Exif IFD with DateTimeOriginal.
    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](std::uint16_t v) {
        t.push_back(v & 0xff);
        t.push_back(v >> 8);
    };
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            t.push_back((v >> (8 * i)) & 0xff);
    };
    const std::string date = "2021:03:04 05:06:07";
    // IFD0 has two entries: DateTime (306) as ASCII with a count of 20, the 19 date characters
    // plus their NUL, and the Exif IFD pointer (34665) as one LONG.
    u16(2);
    u16(306);
    u16(2);
    u32(20);
    // 38 is the 8-byte header, the 2-byte entry count, two 12-byte entries and the 4-byte next-IFD
    // offset, so the date text sits right after IFD0.
    u32(8 + 2 + 24 + 4);
    u16(34665);
    u16(4);
    u32(1);
    // The Exif IFD starts at 58, just past the 20 date bytes written at 38.
    u32(8 + 2 + 24 + 4 + 20);
    u32(0);
    t.insert(t.end(), date.begin(), date.end());
    t.push_back(0);
    u16(1);
    u16(36867);
    u16(2);
    u32(20);
    u32(static_cast<std::uint32_t>(t.size() + 12 + 4 - 2));
    u32(0);
    t.insert(t.end(), date.begin(), date.end());
    t.push_back(0);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    // Anything but exactly one argument prints the usage and exits with 2 before anything is
    // written.
    if (argc != 2) {
        std::cerr << "usage: MakeSeeds FOLDER\n";
        return 2;
    }
    Root = argv[1];
    fs::create_directories(Root);

    // Catalogue records and files.
    qen::DatabaseWrapper database;
    database.Entries.Add(SampleEntry("/media/videos/a.mp4", false));
    database.Entries.Add(SampleEntry("/media/photos/b.jpg", true));
    Bytes body;
    qen::RecordCodec::TryEncode(database, body);
    Seed("fuzz_RecordCodec", "catalogue", body);
    Bytes one;
    qen::RecordCodec::TryEncode(*SampleEntry("/x/c.mkv", false), one);
    Seed("fuzz_RecordCodec", "entry", one);

    const fs::path dbFolder = Root / ".db";
    fs::create_directories(dbFolder);
    // Saved through the program's own writer so the load harness starts from a real file; the
    // scratch folder is removed once its bytes are copied into seeds.
    qen::Catalogue catalogue{qen::CatalogueFolder(dbFolder.string())};
    catalogue.Database.Entries.Add(SampleEntry("/media/videos/a.mp4", false));
    catalogue.Database.Entries.Add(SampleEntry("/media/photos/b.jpg", true));
    qen::DatabaseUtils::SaveDatabase(catalogue);
    Seed("fuzz_DatabaseLoad", "saved", ReadAll(catalogue.Folder().CataloguePath()));
    {
        // The entry stream after the two header words, behind the harness's
        // block-size byte (small blocks, size known; then the default).
        const auto saved = ReadAll(catalogue.Folder().CataloguePath());
        // A saved file of 8 bytes or fewer yields no entry-stream seed; otherwise the first 8
        // bytes are cut and one choice byte is put in front, giving one seed per choice.
        if (saved.size() > 8) {
            for (const std::uint8_t choice : {std::uint8_t{0x81}, std::uint8_t{0x03}}) {
                Bytes stream{choice};
                stream.insert(stream.end(), saved.begin() + 8, saved.end());
                Seed("fuzz_EntryStreamReader",
                     choice == 0x81 ? "saved-tiny-blocks" : "saved-small-blocks", stream);
            }
        }
    }
    fs::remove_all(dbFolder);

    // The tagged form: an entry with a path, a folder and two gray frames.
    Bytes pair1, pair2, entry, legacy;
    // Each pair is its key bytes followed by the frame as field 2: 1024 bytes of 5 in the first,
    // 16 bytes of 9 in the second.
    Bytes key1 = {0x09, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f};
    pair1 = key1;
    Field(pair1, 2, Bytes(1024, 5));
    Bytes key2 = {0x09, 0, 0, 0, 0, 0, 0, 0x04, 0x40};
    pair2 = key2;
    Field(pair2, 2, Bytes(16, 9));
    // The entry carries its path as field 1, its folder as field 2 and each pair as a repeated
    // field 3; the whole entry is then wrapped as field 2 of the file.
    Field(entry, 1, Text("/media/old.avi"));
    Field(entry, 2, Text("/media"));
    Field(entry, 3, pair1);
    Field(entry, 3, pair2);
    Field(legacy, 2, entry);
    Seed("fuzz_LegacyDatabaseReader", "entry", legacy);
    Seed("fuzz_DatabaseLoad", "legacy", legacy);

    // Settings and JSON.
    std::ostringstream settings;
    qen::CoreJsonContext::Instance().WriteSettings(settings, qen::Settings());
    Seed("fuzz_SettingsJson", "defaults", settings.str());
    Seed("fuzz_JsonReader", "settings", settings.str());
    Seed("fuzz_JsonReader", "values",
         std::string(R"({"a":[1,-2.5e3,true,null,"\u00e9\ud83d\ude00"],"b":{}})"));
    Seed("fuzz_SettingsJson", "table",
         std::string(R"({"Log.ScanDone":"Scan done.","Key":"{0:N0} files"})"));

    // An ffprobe report as the tool writes it.
    Seed("fuzz_FFProbeReport", "report", std::string(R"({
    "streams": [
        {"index": 0, "codec_name": "h264", "codec_type": "video", "width": 1280, "height": 720,
         "r_frame_rate": "25/1", "bit_rate": "1000000", "pix_fmt": "yuv420p",
         "side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90}],
         "tags": {"language": "und", "rotate": "90"}},
        {"index": 1, "codec_name": "aac", "codec_type": "audio", "sample_rate": "48000", "channels": 2,
         "channel_layout": "stereo", "bit_rate": "128000"}
    ],
    "format": {"duration": "83.999000", "bit_rate": "1128000", "tags": {"creation_time": "2020-01-02T03:04:05.000000Z"}}
})"));
    Seed("fuzz_FFProbeReport", "duration", std::string("26:00:00.000000"));

    // EXIF in its containers, and image headers.
    const Bytes tiff = Tiff();
    Seed("fuzz_ExifReader", "tiff", tiff);
    // Starts with the JPEG start-of-image and APP1 markers; the APP1 length follows big-endian.
    Bytes jpeg = {0xff, 0xd8, 0xff, 0xe1};
    // The segment length counts its own 2 bytes, the 6-byte identifier and the TIFF block: the
    // TIFF built above is 96 bytes, so the length is 104.
    const std::size_t app1 = 2 + 6 + tiff.size();
    jpeg.push_back(static_cast<std::uint8_t>(app1 >> 8));
    jpeg.push_back(static_cast<std::uint8_t>(app1 & 0xff));
    // The length 6 keeps both NULs of the identifier; built from the literal alone the string
    // would stop at "Exif".
    for (char c : std::string("Exif\0\0", 6))
        jpeg.push_back(static_cast<std::uint8_t>(c));
    jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
    Bytes sof = {0xff, 0xc0, 0x00, 0x11, 0x08, 0x01, 0xe0, 0x02, 0x80, 0x03, 0x01,
                 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xd9};
    Bytes jpegWithSize = jpeg;
    jpegWithSize.insert(jpegWithSize.end(), sof.begin(), sof.end());
    Seed("fuzz_ExifReader", "jpeg", jpegWithSize);
    Seed("fuzz_ImageHeader", "jpeg", jpegWithSize);
    Seed("fuzz_ImageHeader", "png",
         Bytes{0x89, 'P', 'N',  'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
               0,    2,   0x80, 0,   0,    1,    0xe0, 8,    2, 0, 0, 0,  0,   0,   0,   0});
    // A PNG with a compressed text, a colour profile, an international text
    // and two chunks of image data, each a zlib stream that inflates well.
    {
        // Each chunk is its data length as four big-endian bytes, the four type letters and the
        // data, then zlib's CRC-32 taken over type and data only, as PNG requires.
        const auto chunk = [](Bytes& png, const char* type, const Bytes& data) {
            Bytes body(type, type + 4);
            body.insert(body.end(), data.begin(), data.end());
            const auto put = [&png](std::uint32_t v) {
                for (int shift = 24; shift >= 0; shift -= 8)
                    png.push_back(static_cast<std::uint8_t>(v >> shift));
            };
            put(static_cast<std::uint32_t>(data.size()));
            png.insert(png.end(), body.begin(), body.end());
            put(static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
        };
        // compressBound leaves room for the worst case and compress shrinks size to the bytes
        // used, so a long run of zeros becomes a short stream that inflates far larger.
        const auto zlib = [](std::size_t zeros) {
            const Bytes raw(zeros, 0);
            uLongf size = compressBound(raw.size());
            Bytes out(size);
            compress(out.data(), &size, raw.data(), raw.size());
            out.resize(size);
            return out;
        };
        const auto with = [](Bytes prefix, const Bytes& rest) {
            prefix.insert(prefix.end(), rest.begin(), rest.end());
            return prefix;
        };
        Bytes png{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
        chunk(png, "IHDR", Bytes{0, 0, 0, 16, 0, 0, 0, 16, 8, 0, 0, 0, 1});
        chunk(png, "zTXt", with(Bytes{'k', 0, 0}, zlib(70'000)));
        chunk(png, "iCCP", with(Bytes{'p', 0, 0}, zlib(3'000)));
        chunk(png, "iTXt", with(Bytes{'k', 0, 1, 0, 'e', 'n', 0, 0}, zlib(500)));
        const Bytes rows = zlib(400);
        // The image data stream is cut after its first 6 bytes across two IDAT chunks, so a reader
        // must join chunks before inflating.
        chunk(png, "IDAT", Bytes(rows.begin(), rows.begin() + 6));
        chunk(png, "IDAT", Bytes(rows.begin() + 6, rows.end()));
        chunk(png, "IEND", {});
        Seed("fuzz_ImageHeader", "png-chunks", png);
    }
    // WebP: lossy, lossless and extended first chunks.
    Seed("fuzz_ImageHeader", "webp-lossy",
         std::string("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0\x10\x02\0\x9d\x01\x2a\x80\x02\xe0\x01", 30) +
             std::string(16, '\0'));
    // Here and in the lossy and extended seeds, the lengths 30, 25 and 30 count every byte of the
    // literals, embedded NULs included; without them the string would end at the first NUL.
    Seed("fuzz_ImageHeader", "webp-lossless",
         std::string("RIFF\x1e\0\0\0WEBPVP8L\x12\0\0\0\x2f\x3f\xc0\x07\0", 25) +
             std::string(13, '\0'));
    Seed("fuzz_ImageHeader", "webp-extended",
         std::string("RIFF\x1e\0\0\0WEBPVP8X\x0a\0\0\0\x10\0\0\0\x7f\x02\0\xdf\x01\0", 30));
    // TIFF: the EXIF seed's little-endian directory, and a picture with
    // two strips listed as arrays.
    Seed("fuzz_ImageHeader", "tiff-exif", tiff);
    {
        // Big-endian TIFF: the "MM" mark, 42, the first IFD at offset 8, then an entry count of 4.
        Bytes strips = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 4};
        // Each entry takes 12 bytes: tag and type as two big-endian bytes each, count and value as
        // four each.
        const auto entry = [&strips](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                                     std::uint32_t value) {
            for (const std::uint32_t v : {std::uint32_t{tag}, std::uint32_t{type}})
                strips.insert(strips.end(),
                              {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
            for (const std::uint32_t v : {count, value})
                strips.insert(
                    strips.end(),
                    {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        };
        entry(256, 4, 1, 640);
        entry(257, 4, 1, 480);
        // Two LONGs do not fit the 4-byte field, so StripOffsets and StripByteCounts give offsets:
        // the IFD ends at 8+2+48+4 = 62, the offset array fills 62 to 69 and the count array 70 to
        // 77.
        entry(273, 4, 2, 62);
        entry(279, 4, 2, 70);
        strips.insert(strips.end(), {0, 0, 0, 0});
        // The offsets 78 and 100 and the counts 10 and 12, each as four big-endian bytes of which
        // only the last is nonzero, which holds because every value is below 256.
        for (const std::uint32_t v : {78u, 100u, 10u, 12u})
            strips.insert(strips.end(), {0, 0, 0, static_cast<std::uint8_t>(v)});
        strips.resize(strips.size() + 30, 0x55);
        Seed("fuzz_ImageHeader", "tiff-strips", strips);
    }

    // Embedding caches: the magic and a little of what follows, and files
    // the stores write. The record reader's seeds are those files behind a
    // field order and a read buffer size (a small one, a large one).
    Seed("fuzz_UnionEmbeddingStore", "header", std::string("QENAI002") + std::string(16, '\0'));
    Seed("fuzz_DenseEmbeddingStore", "header", std::string("QENAI003") + std::string(16, '\0'));
    {
        const fs::path cacheFolder = Root / ".ai";
        fs::create_directories(cacheFolder);
        // A logger whose file is /dev/null, so messages the stores log while seeding are thrown
        // away.
        qen::Logger quiet([] { return std::string("/dev/null"); });
        const std::string unionPath = (cacheFolder / "UnionEmbeddings.db").string();
        qen::UnionEmbeddingStore unionStore(unionPath, &quiet);
        // One path is put twice with different arguments and a second path once.
        unionStore.Put("/media/videos/a.mp4", 123456, 637'000'000'000'000'000LL, 1.5,
                       qen::QuantizedEmbedding(384, 5));
        unionStore.Put("/media/videos/a.mp4", 123456, 637'000'000'000'000'000LL, 3.0,
                       qen::QuantizedEmbedding(384, -7));
        unionStore.Put("/media/photos/b.jpg", 99, 1, 0.0, qen::QuantizedEmbedding(384, 1));
        unionStore.Save();
        const std::string densePath = (cacheFolder / "DenseEmbeddings.db").string();
        qen::DenseEmbeddingStore denseStore(densePath, &quiet);
        denseStore.Put(
            "/media/videos/a.mp4",
            qen::DenseRecord{
                123456, 637'000'000'000'000'000LL, 2.0f,
                std::make_shared<const std::vector<qen::QuantizedEmbedding>>(
                    std::vector<qen::QuantizedEmbedding>{
                        qen::QuantizedEmbedding(384, 3), {}, qen::QuantizedEmbedding(384, -3)})});
        denseStore.Save();
        const Bytes unionFile = ReadAll(unionPath);
        const Bytes denseFile = ReadAll(densePath);
        Seed("fuzz_UnionEmbeddingStore", "saved", unionFile);
        Seed("fuzz_DenseEmbeddingStore", "saved", denseFile);
        // Field orders: string then three 64-bit values; each kind in turn.
        for (const auto& [name, plan, buffer, file] :
             {std::tuple{"union-small-buffer", 0x54, 6, &unionFile},
              std::tuple{"union", 0xE4, 255, &unionFile},
              std::tuple{"dense-small-buffer", 0xE4, 12, &denseFile},
              std::tuple{"dense", 0x54, 255, &denseFile}}) {
            // Each record-reader seed is the field-order byte, the buffer-size byte, then a whole
            // cache file; sizes 6 and 12 are the small buffers and 255 is the largest one byte
            // holds.
            Bytes seed = {static_cast<std::uint8_t>(plan), static_cast<std::uint8_t>(buffer)};
            seed.insert(seed.end(), file->begin(), file->end());
            Seed("fuzz_EmbeddingCacheFile", name, seed);
        }
        fs::remove_all(cacheFolder);
    }

    // A runtime archive as libzip writes it: a lib folder with a library.
    {
        const std::string zipPath = (Root / ".seed.zip").string();
        int error = 0;
        // If the archive cannot be opened, no runtime seed is written.
        if (zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error)) {
            // Static because libzip reads a buffer source when the archive is closed, not when the
            // file is added; the 0 argument tells it not to free the buffer, and sizeof - 1 leaves
            // out the terminating NUL.
            static const char kBody[] = "ELF library bytes";
            zip_dir_add(archive, "onnxruntime/lib", ZIP_FL_ENC_UTF_8);
            if (zip_source_t* source = zip_source_buffer(archive, kBody, sizeof kBody - 1, 0))
                zip_file_add(archive, "onnxruntime/lib/libonnxruntime.so.1", source,
                             ZIP_FL_ENC_UTF_8);
            zip_close(archive);
            Seed("fuzz_ArchiveUtils", "runtime", ReadAll(zipPath));
            fs::remove(zipPath);
        }
    }

    // Results documents as `--format json` writes them: two groups, one item
    // with every member set (a path outside ASCII, negative and day-long
    // times, partial-clip offset, flags), one empty item.
    {
        const qen::Guid first = *qen::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
        const qen::Guid second = *qen::Guid::Parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
        auto full = std::make_shared<qen::DuplicateItem>();
        full->GroupId = first;
        full->ThumbnailWidth = 320;
        full->ThumbnailTimestamps = {qen::TimeSpan(15 * qen::TimeSpan::kTicksPerSecond),
                                     qen::TimeSpan(qen::TimeSpan::kTicksPerDay + 1)};
        // The path mixes two- and four-byte UTF-8 sequences with spaces and double quotes that the
        // JSON writer must escape.
        full->SetPath("/v/\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\xAC \"clip\".mp4");
        full->SizeLong = 5'000'000'000LL;
        full->IsBestSize = true;
        full->Similarity = 99.99f;
        full->Folder = "/v";
        full->Duration = qen::TimeSpan(-(90 * qen::TimeSpan::kTicksPerSecond + 1234567));
        full->FrameSize = "1920x1080";
        full->FrameSizeInt = 3000;
        full->Format = "hevc";
        full->AudioFormat = "opus";
        full->AudioChannel = "stereo";
        full->AudioSampleRate = 48000;
        full->AudioBitRateKbs = 128;
        full->BitRateKbs = 8000;
        full->HdrFormat = "HDR10";
        full->Fps = 29.97f;
        full->DateCreated =
            qen::DateTime::FromTicks(638'501'634'001'234'560LL, qen::DateTimeKind::Utc);
        full->DateModified =
            qen::DateTime::FromTicks(637'135'310'450'000'000LL, qen::DateTimeKind::Unspecified);
        full->Flags = qen::DuplicateFlags::Flipped | qen::DuplicateFlags::AiMatched;
        full->IsImage = true;
        full->PartialClipOffset = qen::TimeSpan(65 * qen::TimeSpan::kTicksPerSecond);
        auto empty = std::make_shared<qen::DuplicateItem>();
        empty->GroupId = second;
        Seed("fuzz_CliJsonContext", "groups",
             qen::CliJsonContext::WriteGroups({{first, {full}}, {second, {empty, empty}}}));
        Seed("fuzz_CliJsonContext", "empty", qen::CliJsonContext::WriteGroups({}));
        Seed("fuzz_CliJsonContext", "nulls",
             std::string(R"([null,{"Items":null},{"Items":[null,{"Flags":"7"}]}])"));
    }

    // Crash-journal markers.
    Seed("fuzz_ScanCrashJournal", "marker", std::string("sampling|/media/videos/a clip .mp4\n"));

    // Shared-library headers: a smallest complete one of this system's
    // class, one load segment over the whole file, and the same cut short.
    {
        // The elf.h constants give the ELF magic, 64-bit class, little-endian data, current
        // version and a shared-object type for x86-64, with the program header table right after
        // the header.
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_DYN;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        header.e_phoff = sizeof header;
        header.e_ehsize = sizeof header;
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_phnum = 1;
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_flags = PF_R;
        // The 64-byte header, the 56-byte program header and 64 more bytes make 184, and the load
        // segment spans all of them in file and memory.
        load.p_filesz = load.p_memsz = sizeof header + sizeof load + 64;
        load.p_align = 4096;
        Bytes library(load.p_filesz, 0);
        std::memcpy(library.data(), &header, sizeof header);
        std::memcpy(library.data() + sizeof header, &load, sizeof load);
        Seed("fuzz_ElfImage", "complete", library);
        // One byte shorter, the file ends before the segment's 184 bytes do.
        library.resize(library.size() - 1);
        Seed("fuzz_ElfImage", "cut-short", library);
    }
    // The small text readers: what the program's writers and the tools
    // around it write.
    Seed("fuzz_ExifDateTime", "date", std::string("2021:07:04 13:05:59"));
    // The length 22 keeps the leading space and the two NULs after the 20 visible characters.
    Seed("fuzz_ExifDateTime", "padded", std::string(" 1999:12:31 23:59:59\0\0", 22));
    Seed("fuzz_CreationTime", "utc", std::string("2021-07-04T13:05:59.000000Z"));
    Seed("fuzz_CreationTime", "offset", std::string("2021-07-04 13:05:59+02:00"));
    for (const auto& [name, matrix] :
         {std::pair{"quarter", std::vector<std::int32_t>{0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30}},
          std::pair{"mirror",
                    std::vector<std::int32_t>{-65536, 0, 0, 0, 65536, 0, 0, 0, 1 << 30}}}) {
        Bytes bytes(matrix.size() * 4);
        std::memcpy(bytes.data(), matrix.data(), bytes.size());
        Seed("fuzz_FrameOrientation", name, bytes);
    }
    // A leading byte, then two NUL-separated strings; the length 36 (1 + 13 + 1 + 21) is needed
    // because the first byte is itself a NUL.
    Seed("fuzz_Wildcard", "star", std::string("\x00*/TEMP/*.PART\0/media/temp/clip.part", 36));
    // The literal is split after \x01 so the a is not read as part of the hex escape; 11 is 1 + 5
    // + 1 + 4.
    Seed("fuzz_Wildcard", "escaped",
         std::string("\x01"
                     "a\\*b?\0A*bc",
                     11));
    // Seven bytes, not a multiple of three, so the encoded text ends in a partial group.
    Seed("fuzz_Base64", "bytes", qen::Base64::Encode(Bytes{0, 1, 2, 250, 251, 252, 253}));
    Seed("fuzz_Guid", "guid", qen::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e")->ToString());
    Seed("fuzz_DateTimeText", "utc",
         qen::DateTimeText::FormatDateTime(
             qen::DateTime::FromTicks(638'501'634'001'234'560LL, qen::DateTimeKind::Utc)));
    Seed("fuzz_DateTimeText", "span",
         qen::DateTimeText::FormatTimeSpan(qen::TimeSpan(-(qen::TimeSpan::kTicksPerDay + 1))));
    // Valid two- and four-byte sequences, then an encoded surrogate and a lone 0xFF, neither of
    // which is valid UTF-8.
    Seed("fuzz_Utf8", "mixed",
         std::string("/v/\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\xAC\xED\xA0\x80\xFF"));
    return 0;
}

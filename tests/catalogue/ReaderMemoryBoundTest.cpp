// Every reader of catalogue and settings bytes keeps the memory bound it
// states: what it holds once it has read a hostile document (measured on
// the heap) stays below that many bytes per byte of the document, plus the
// base; a document that would need more is refused. The documents are the
// worst cases known: records of tiny objects, each a whole object in memory.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/catalogue/CoreJsonContext.h"
#include "core/catalogue/EntryStreamReader.h"
#include "core/catalogue/LegacyDatabaseReader.h"
#include "core/catalogue/RecordCodec.h"

// The heap a reader holds at its peak, counted by the program's operator new
// while a measurement runs. The sanitizers bring allocators of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEN_HEAP_MEASURABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature rather than the __SANITIZE_* macros tested
// above, so both spellings turn measuring off.
#define QEN_HEAP_MEASURABLE 0
#endif
#endif
#ifndef QEN_HEAP_MEASURABLE
// No sanitizer was found, so the global operator new and delete below replace the library's and
// tally the heap.
#define QEN_HEAP_MEASURABLE 1
#endif

namespace {
// Allocations are tallied only while this is set, so gtest's own work and the building of
// documents outside a measurement do not count.
std::atomic<bool> gCounting{false};
// Net usable bytes handed out minus those freed since the last reset; only touched while counting
// is on.
std::atomic<std::int64_t> gLive{0};
// The highest value gLive has reached since the last reset.
std::atomic<std::int64_t> gPeak{0};
}  // namespace

#if QEN_HEAP_MEASURABLE
// A zero-byte request asks malloc for one byte so each call still yields its own non-null block.
// The tally uses malloc_usable_size, the block's real size, which can exceed the size asked for,
// so allocator overhead counts against the bound.
void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    if (gCounting.load(std::memory_order_relaxed)) {
        // fetch_add returns the total from before this block, so the block's size is added again
        // to get the new total that the peak is compared against.
        const auto live = gLive.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(block))) +
                          static_cast<std::int64_t>(::malloc_usable_size(block));
        std::int64_t peak = gPeak.load();
        // compare_exchange_weak reloads `peak` when it fails, so the loop ends once this total is
        // stored or another thread has already stored a higher one.
        while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
        }
    }
    return block;
}
// The usable size is read before free, while the block is still valid, so that the same amount
// added in operator new is taken off again.
void operator delete(void* block) noexcept {
    if (block != nullptr && gCounting.load(std::memory_order_relaxed))
        gLive.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(block)));
    std::free(block);
}
// The sized form forwards to the plain one, so both ways of freeing pass through the same tally.
void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}
#endif

namespace qen {
namespace {

constexpr bool kHeapIsMeasurable = QEN_HEAP_MEASURABLE != 0;

using Bytes = std::vector<std::uint8_t>;

// ---- the wire format of the oldest catalogue form ----
void Varint(Bytes& out, std::uint64_t value) {
    // Seven bits at a time, lowest first, with the high bit set while more follow. For example,
    // 300 becomes 0xAC 0x02, and 0 still writes one byte because the loop body runs before the
    // test.
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        out.push_back(byte | (value != 0 ? 0x80 : 0));
    } while (value != 0);
}
Bytes Delimited(std::uint32_t field, const Bytes& body) {
    Bytes out;
    // Wire type 2 is a length-delimited field: the tag, then the body's length as a varint, then
    // the body. Field 1 gives tag 0x0A.
    Varint(out, (field << 3) | 2);
    Varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes Text(std::uint32_t field, const std::string& text) {
    return Delimited(field, Bytes(text.begin(), text.end()));
}
Bytes Fixed64(std::uint32_t field, std::uint64_t value) {
    Bytes out;
    // Wire type 1 is a fixed 64-bit field, written as eight little-endian bytes.
    Varint(out, (field << 3) | 1);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}
void AppendBytes(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}
// A double key that differs for every i.
std::uint64_t Key(std::uint64_t i) {
    // Adding i to the bit pattern of 1.0 gives neighbouring doubles, so no two parts share a key.
    return 0x3FF0'0000'0000'0000ULL + i;
}

// Parts repeated until the document holds about `bytes`.
Bytes Repeat(std::size_t bytes, const std::function<Bytes(std::uint64_t)>& part) {
    Bytes out;
    // The loop stops at the first part that reaches `bytes`, so a document overshoots by less than
    // one part.
    for (std::uint64_t i = 0; out.size() < bytes; ++i)
        AppendBytes(out, part(i));
    return out;
}

// 2 MiB, which is 2,097,152 bytes.
constexpr std::size_t kDocumentBytes = 2 << 20;

// One entry of the oldest form: a path, then the part repeated.
Bytes EntryOfMany(const std::function<Bytes(std::uint64_t)>& part) {
    // The whole document is one entry, so every repeated part lands inside a single record.
    Bytes entry = Text(1, "p");
    AppendBytes(entry, Repeat(kDocumentBytes, part));
    return Delimited(1, entry);
}

// A different text for every i, as short as can be: digits of 92 printable
// characters (no quote, no backslash).
std::string ShortText(std::uint64_t i) {
    std::string text;
    do {
        // Each digit is taken from '#' upward, so the double quote, which sits below '#', never
        // appears. The backslash becomes the character after '~', which no other digit uses, so
        // texts stay distinct. Digits come lowest first: 0 gives "#", and 92 gives "#$".
        char c = static_cast<char>('#' + i % 92);
        text += c == '\\' ? '~' + 1 : c;
        i /= 92;
    } while (i != 0);
    return text;
}

// A reader passes while it holds at most Document.size() * PerByte + Base bytes.
struct Bound {
    std::uint64_t PerByte;
    std::uint64_t Base;
};

// Reads the document with `read`, which keeps what it read alive until it
// returns; true when it was read, false when it was refused. `peak` is the
// most heap it held at once, the result included.
bool MeasureRead(const std::function<std::shared_ptr<void>()>& read, std::uint64_t& peak) {
    // The counters are reset before counting is switched on, so a measurement starts from zero.
    gLive = 0;
    gPeak = 0;
    gCounting = true;
    bool done = true;
    try {
        // The result is dropped at the end of this block while counting is still on; by then its
        // size has already been recorded in the peak.
        std::shared_ptr<void> result = read();
    } catch (const std::exception&) {
        // A refusal is any std::exception, and the heap held up to the throw still counts toward
        // the peak.
        done = false;
    }
    gCounting = false;
    peak = static_cast<std::uint64_t>(gPeak.load());
    return done;
}

struct Case {
    const char* Name;
    Bytes Document;
    std::function<std::shared_ptr<void>(const Bytes&)> Read;
    Bound Limit;
    bool MustRead = false;  // an honest document, which the bound must not refuse
};

void Check(const Case& c) {
    SCOPED_TRACE(c.Name);
    std::uint64_t held = 0;
    const bool read = MeasureRead([&] { return c.Read(c.Document); }, held);
    // For a 2 MiB document under a bound of {16, 1 << 20}: 2,097,152 * 16 + 1,048,576 = 34,603,008
    // bytes.
    const std::uint64_t limit = c.Document.size() * c.Limit.PerByte + c.Limit.Base;
    EXPECT_LE(held, limit) << c.Name << ": " << held << " bytes held for a document of "
                           << c.Document.size() << " (" << (double(held) / c.Document.size())
                           << " per byte); read=" << read;
    // A hostile case passes by being refused or by being read within the bound, whereas an honest
    // case must also be read.
    if (c.MustRead) {
        EXPECT_TRUE(read) << c.Name;
    }
}

std::shared_ptr<void> ReadLegacy(const Bytes& bytes) {
    // The reader's result is held on the heap by the shared_ptr, so it stays alive inside the
    // measurement and counts toward the peak.
    return std::make_shared<DatabaseWrapper>(LegacyDatabaseReader::Read(bytes));
}

TEST(ReaderMemoryBoundTest, LegacyFormKeepsItsBound) {
    if (!kHeapIsMeasurable)
        GTEST_SKIP() << "the sanitizers keep the heap to themselves";
    const Bound bound{16, 1 << 20};
    const std::vector<Case> cases = {
        {"gray frame keys",
         EntryOfMany([](std::uint64_t i) { return Delimited(3, Fixed64(1, Key(i))); }), ReadLegacy,
         bound},
        {"one-byte gray frames", EntryOfMany([](std::uint64_t i) {
             // A key in field 1 and a one-byte text in field 2, making the smallest gray frame
             // that carries bytes.
             Bytes pair = Fixed64(1, Key(i));
             AppendBytes(pair, Text(2, "x"));
             return Delimited(3, pair);
         }),
         ReadLegacy, bound},
        {"hash keys", EntryOfMany([](std::uint64_t i) { return Delimited(9, Fixed64(1, Key(i))); }),
         ReadLegacy, bound},
        {"fingerprint varints", EntryOfMany([](std::uint64_t) {
             // Tag 0x50 is field 10 with wire type 0, followed by the varint 0, so every two bytes
             // add one fingerprint value.
             return Bytes{0x50, 0x00};
         }),
         ReadLegacy, bound},
        {"entries of a short path",
         Repeat(kDocumentBytes,
                [](std::uint64_t i) { return Delimited(1, Text(1, std::to_string(i))); }),
         ReadLegacy, bound},
        {"entries of a long path",
         Repeat(kDocumentBytes,
                [](std::uint64_t i) {
                    return Delimited(1, Text(1, std::string(20, 'p') + std::to_string(i)));
                }),
         ReadLegacy, bound},
        {"streams of texts",
         Delimited(1,
                   [] {
                       Bytes e = Text(1, "p");
                       // Field 4 holds the stream list, and each stream is a field-1 record of
                       // seven text members.
                       AppendBytes(e, Delimited(4, Repeat(kDocumentBytes, [](std::uint64_t i) {
                                                    Bytes s;
                                                    for (std::uint32_t f : {1, 2, 3, 4, 5, 9, 13})
                                                        AppendBytes(
                                                            s, Text(f, std::to_string(i * 16 + f)));
                                                    return Delimited(1, s);
                                                })));
                       return e;
                   }()),
         ReadLegacy, bound},
        {"entries of a path, a folder, a size and a date",
         Repeat(kDocumentBytes,
                [](std::uint64_t i) {
                    Bytes e =
                        Text(1, "/home/user/Videos/2019/holiday-" + std::to_string(i) + ".mp4");
                    AppendBytes(e, Text(2, "/home/user/Videos/2019"));
                    // Tag 0x40 is field 8 as a varint; the three bytes that follow encode 100,000.
                    AppendBytes(e, Bytes{0x40, 0xA0, 0x8D, 0x06});  // FileSize
                    AppendBytes(
                        e, Delimited(7, Bytes{0x08, 0x80, 0xB8, 0xBD, 0xE6, 0x0B, 0x10, 0x03}));
                    return Delimited(1, e);
                }),
         ReadLegacy, bound, true},
        {"entries of an empty stream",
         Repeat(kDocumentBytes,
                [](std::uint64_t i) {
                    Bytes e = Text(1, std::to_string(i));
                    // Each entry carries one stream record of zero length.
                    AppendBytes(e, Delimited(4, Delimited(1, {})));
                    return Delimited(1, e);
                }),
         ReadLegacy, bound},
    };
    for (const auto& c : cases)
        Check(c);
}

// ---- the current form: records framed by their int32 lengths ----
void Int32(Bytes& out, std::int32_t value) {
    // The four bytes are written little-endian, from the unsigned form so that -1 comes out as
    // 0xFF 0xFF 0xFF 0xFF.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
}
// Each record is preceded by its length as an int32, and the records continue until the stream
// holds at least `bytes`.
Bytes EntryStream(std::size_t bytes, const std::function<FileEntry(std::uint64_t)>& make) {
    Bytes out;
    for (std::uint64_t i = 0; out.size() < bytes; ++i) {
        Bytes record;
        EXPECT_TRUE(RecordCodec::TryEncode(make(i), record));
        Int32(out, static_cast<std::int32_t>(record.size()));
        AppendBytes(out, record);
    }
    // A length of -1 ends the stream.
    Int32(out, -1);
    return out;
}

// From a file, as a catalogue is loaded, so that no copy of the bytes is
// counted.
std::shared_ptr<void> ReadEntries(const Bytes& bytes) {
    // std::tmpfile's file is removed when it is closed, here by the deleter.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    EXPECT_TRUE(file && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size());
    // The flush moves the FILE buffer to the file, so reading through the descriptor sees every
    // byte written.
    std::fflush(file.get());
    auto entries = std::make_shared<FileEntrySet>();
    detail::ReadEntryFile(::fileno(file.get()), 0, bytes.size(), *entries);
    return entries;
}

TEST(ReaderMemoryBoundTest, CurrentFormKeepsItsBound) {
    if (!kHeapIsMeasurable)
        GTEST_SKIP() << "the sanitizers keep the heap to themselves";
    // Each record within its own budget; beyond the records, the entry set
    // (about 2 bytes per byte) and the blocks being read (a few of 1 MiB).
    const Bound bound{detail::kRecordMemoryPerByte + 2, 4 << 20};
    // The smallest entry with a path of its own, distinct for each i.
    auto withPath = [](std::uint64_t i) {
        FileEntry e;
        e._Path = "/" + std::to_string(i);
        e.Folder = "/";
        return e;
    };
    const std::vector<Case> cases = {
        {"entries of a short path", EntryStream(kDocumentBytes, withPath), ReadEntries, bound,
         true},
        {"entries of one-byte frames",
         EntryStream(kDocumentBytes,
                     [&](std::uint64_t i) {
                         FileEntry e = withPath(i);
                         for (int k = 0; k < 64; ++k)
                             e.grayBytes.Set(k, GrayFrame(1, 0));
                         return e;
                     }),
         ReadEntries, bound},
        {"streams of distinct texts",
         EntryStream(kDocumentBytes,
                     [&](std::uint64_t i) {
                         FileEntry e = withPath(i);
                         e.mediaInfo.emplace();
                         // Sixteen default streams, of which three texts per stream are then set.
                         auto& streams = e.mediaInfo->Streams.emplace(16);
                         for (std::size_t k = 0; k < 16; ++k) {
                             const std::string t = std::to_string(i * 16 + k);
                             streams[k].CodecName = t;
                             streams[k].CodecType = t;
                             streams[k].PixelFormat = t;
                         }
                         return e;
                     }),
         ReadEntries, bound, true},
        {"entries of empty streams",
         EntryStream(kDocumentBytes,
                     [&](std::uint64_t i) {
                         FileEntry e = withPath(i);
                         e.mediaInfo.emplace();
                         // Sixty-four empty streams for each entry.
                         e.mediaInfo->Streams.emplace(64);
                         return e;
                     }),
         ReadEntries, bound},
    };
    for (const auto& c : cases)
        Check(c);
}

// ---- the settings document ----
Bytes SettingsDocument(const std::string& member, const std::string& open,
                       const std::function<std::string(std::uint64_t)>& item,
                       const std::string& close) {
    // This builds {"member": followed by the opener, then items separated by commas, stopping once
    // the text reaches 2 MiB before the closer is added.
    std::string json = "{\"" + member + "\":" + open;
    for (std::uint64_t i = 0; json.size() < kDocumentBytes; ++i)
        json += (i == 0 ? "" : ",") + item(i);
    json += close + "}";
    return Bytes(json.begin(), json.end());
}

std::shared_ptr<void> ReadSettings(const Bytes& bytes) {
    auto settings = CoreJsonContext::Instance().ReadSettings(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The optional result is kept on the heap so that it counts toward the peak.
    return std::make_shared<std::optional<Settings>>(std::move(settings));
}

TEST(ReaderMemoryBoundTest, SettingsDocumentKeepsItsBound) {
    if (!kHeapIsMeasurable)
        GTEST_SKIP() << "the sanitizers keep the heap to themselves";
    const Bound bound{detail::kSettingsMemoryPerByte, 1 << 20};
    const std::vector<Case> cases = {
        {"black list of short texts",
         SettingsDocument(
             "BlackList", "[", [](std::uint64_t i) { return "\"" + ShortText(i) + "\""; }, "]"),
         ReadSettings, bound},
        {"include list of short texts",
         SettingsDocument(
             "IncludeList", "[", [](std::uint64_t i) { return "\"" + ShortText(i) + "\""; }, "]"),
         ReadSettings, bound},
        {"black list of paths",
         SettingsDocument(
             "BlackList", "[",
             [](std::uint64_t i) {
                 // A realistic list, which must be read.
                 return "\"/home/user/Videos/junk/folder-" + std::to_string(i) + "\"";
             },
             "]"),
         ReadSettings, bound, true},
        {"drive overrides of short keys",
         SettingsDocument(
             "DriveTypeOverrides", "{",
             [](std::uint64_t i) { return "\"" + std::to_string(i) + "\":\"\""; }, "}"),
         ReadSettings, bound},
    };
    // Each case is measured on its own, from a fresh reset.
    for (const auto& c : cases)
        Check(c);
}

}  // namespace
}  // namespace qen

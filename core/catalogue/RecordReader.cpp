// Decoding of catalogue records: every read checks the bytes that remain
// first, so a damaged file fails instead of reading out of bounds or
// allocating more than it holds.

#include "core/catalogue/RecordCodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/common/Utf8.h"
#include "core/common/Utf8Lossy.h"

namespace qen {
namespace {

using namespace detail;

[[noreturn]] void Fail(const char* what) {
    throw CatalogueFormatError(what);
}

struct Header {
    int Count = 0;
    // Only the first Count lengths are ever written or read; the rest stay
    // uninitialised, as clearing a kilobyte per record would cost more
    // than reading the record.
    std::array<std::int32_t, 254> Lengths;
    bool Has(int i) const { return i < Count && Lengths[static_cast<std::size_t>(i)] != 0; }
};

// False for an absent record.
bool ReadHeader(detail::RecordReader& r, Header& h) {
    const std::uint8_t count = r.ReadByte();
    if (count == kAbsentObject)
        return false;
    h.Count = count;
    for (int i = 0; i < count; ++i)
        h.Lengths[static_cast<std::size_t>(i)] = r.ReadLength();
    return true;
}

// Members written by a newer writer are passed over by their lengths.
void SkipUnknown(detail::RecordReader& r, const Header& h, int known) {
    for (int i = known; i < h.Count; ++i)
        r.Skip(h.Lengths[static_cast<std::size_t>(i)]);
}

// Map keys are unique the way the catalogue's own maps compare them: 0.0 and
// -0.0 are one key, and so are all NaNs.
std::uint64_t KeyIdentity(double key) {
    return PositionMap<int>::KeyIdentity(key);
}

// Duplicate detection for a map being read; a small map is searched in
// place, a large one (only a damaged or hostile file has those) through a
// hash set so that reading stays linear.
class KeyGuard {
public:
    explicit KeyGuard(std::size_t count) : UseSet(count > 32) {
        if (UseSet)
            Seen.reserve(count);
    }
    template <typename T>
    void Check(const PositionMap<T>& map, double key) {
        const std::uint64_t id = KeyIdentity(key);
        if (UseSet) {
            if (!Seen.insert(id).second)
                Fail("Corrupt record: duplicate map key.");
            return;
        }
        for (const auto& item : map.Items) {
            if (KeyIdentity(item.first) == id)
                Fail("Corrupt record: duplicate map key.");
        }
    }

private:
    bool UseSet;
    std::unordered_set<std::uint64_t> Seen;
};

// Reads a stream into `s`, a fresh element; false for an absent record.
bool ReadStream(detail::RecordReader& r, MediaInfo::StreamInfo& s) {
    Header h;
    if (!ReadHeader(r, h))
        return false;
    if (h.Has(0))
        s.Index = r.ReadPooledText();
    if (h.Has(1))
        s.CodecName = r.ReadPooledText();
    if (h.Has(2))
        s.CodecLongName = r.ReadPooledText();
    if (h.Has(3))
        s.CodecType = r.ReadPooledText();
    if (h.Has(4))
        s.PixelFormat = r.ReadPooledText();
    if (h.Has(5))
        s.Width = r.ReadInt32();
    if (h.Has(6))
        s.Height = r.ReadInt32();
    if (h.Has(7))
        s.SampleRate = r.ReadInt32();
    if (h.Has(8))
        s.ChannelLayout = r.ReadPooledText();
    if (h.Has(9))
        s.BitRate = r.ReadInt64();
    if (h.Has(10))
        s.FrameRate = r.ReadFloat();
    if (h.Has(11))
        s.Channels = r.ReadInt32();
    if (h.Has(12))
        s.HdrFormat = r.ReadPooledText();
    if (h.Has(13))
        s.IsAttachedPicture = r.ReadBool();
    SkipUnknown(r, h, kStreamInfoMembers);
    return true;
}

std::optional<MediaInfo> ReadMediaInfo(detail::RecordReader& r) {
    Header h;
    if (!ReadHeader(r, h))
        return std::nullopt;
    MediaInfo info;
    if (h.Has(0)) {
        if (const auto count = r.ReadCount(1)) {
            // A stream takes far more room in memory than its smallest
            // record (one byte): the count must fit the record's budget
            // before the array is made at its size.
            r.Charge(*count, sizeof(MediaInfo::StreamInfo));
            std::vector<MediaInfo::StreamInfo> streams;
            streams.reserve(*count);
            for (std::size_t i = 0; i < *count; ++i) {
                // An absent element carries nothing; the rest of the system
                // expects real streams, so it is left out.
                if (!ReadStream(r, streams.emplace_back()))
                    streams.pop_back();
            }
            info.Streams = std::move(streams);
        }
    }
    if (h.Has(1))
        info.Duration = TimeSpan(r.ReadInt64());
    SkipUnknown(r, h, kMediaInfoMembers);
    return info;
}

void ReadGrayBytes(detail::RecordReader& r, FileEntry& e) {
    const auto count = r.ReadCount(12);
    if (!count)
        return;
    r.Charge(*count, sizeof(decltype(e.grayBytes)::value_type));
    KeyGuard guard(*count);
    e.grayBytes.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const double key = r.ReadDouble();
        guard.Check(e.grayBytes, key);
        std::optional<GrayFrame> frame;
        if (const auto n = r.ReadCount(1)) {
            const std::uint8_t* bytes = r.Take(*n);
            frame.emplace(bytes, bytes + *n);
        }
        e.grayBytes.Items.emplace_back(key == 0.0 ? 0.0 : key, std::move(frame));
    }
}

void ReadPHashes(detail::RecordReader& r, FileEntry& e) {
    const auto count = r.ReadCount(24);
    if (!count)
        return;
    KeyGuard guard(*count);
    e.PHashes.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const double key = r.ReadDouble();
        guard.Check(e.PHashes, key);
        const bool hasValue = r.ReadBool();
        r.Skip(7);
        const std::uint64_t value = r.ReadUInt64();
        e.PHashes.Items.emplace_back(key == 0.0 ? 0.0 : key,
                                     hasValue ? std::optional<std::uint64_t>(value) : std::nullopt);
    }
}

std::shared_ptr<FileEntry> ReadFileEntry(detail::RecordReader& r) {
    Header h;
    if (!ReadHeader(r, h))
        return nullptr;
    auto e = std::make_shared<FileEntry>();
    // Paths and folders are never absent in memory; an absent one reads as
    // "" and is marked, so that it is written back as it was.
    if (h.Has(0)) {
        std::optional<std::string> path = r.ReadText();
        e->PathIsAbsent = !path;
        e->_Path = std::move(path).value_or(std::string());
    }
    if (h.Has(1)) {
        std::optional<std::string> folder = r.ReadText();
        e->FolderIsAbsent = !folder;
        e->Folder = std::move(folder).value_or(std::string());
    }
    if (h.Has(2))
        ReadGrayBytes(r, *e);
    if (h.Has(3))
        e->mediaInfo = ReadMediaInfo(r);
    if (h.Has(4))
        e->Flags = static_cast<EntryFlags>(r.ReadInt32());
    if (h.Has(5))
        e->DateCreated = DateTime::FromRaw(r.ReadUInt64());
    if (h.Has(6))
        e->DateModified = DateTime::FromRaw(r.ReadUInt64());
    if (h.Has(7))
        e->FileSize = r.ReadInt64();
    if (h.Has(8))
        ReadPHashes(r, *e);
    if (h.Has(9)) {
        if (const auto count = r.ReadCount(4)) {
            std::vector<std::uint32_t> values(*count);
            const std::uint8_t* data = r.Take(4 * static_cast<std::uint64_t>(*count));
            if (*count > 0)
                std::memcpy(values.data(), data, 4 * *count);
            e->AudioFingerprint = std::move(values);
        }
    }
    if (h.Has(10))
        e->OsHash = r.ReadText();
    SkipUnknown(r, h, kFileEntryMembers);
    // Charged once the members are read, so that a malformed member fails
    // with its own error.
    r.Charge(1, sizeof(FileEntry) + kSharedControlBytes + kHeapBlockOverhead);
    return e;
}

}  // namespace

// ---- public decoding ----

std::shared_ptr<FileEntry> RecordCodec::DecodeFileEntry(std::span<const std::uint8_t> bytes) {
    detail::RecordReader r(bytes);
    return ReadFileEntry(r);
}

std::optional<MediaInfo> RecordCodec::DecodeMediaInfo(std::span<const std::uint8_t> bytes) {
    detail::RecordReader r(bytes, detail::kFileMemoryBase);
    return ReadMediaInfo(r);
}

std::optional<DatabaseWrapper> RecordCodec::DecodeDatabaseWrapper(
    std::span<const std::uint8_t> bytes) {
    detail::RecordReader r(bytes, detail::kFileMemoryBase);
    Header h;
    if (!ReadHeader(r, h))
        return std::nullopt;
    DatabaseWrapper db;
    db.Version = 0;  // a record without the member has version 0, not that of a new catalogue
    db.ImageHashPipeline = 0;
    if (h.Has(0))
        db.Version = r.ReadInt32();
    if (h.Has(1)) {
        if (const auto count = r.ReadCount(1)) {
            // Each entry is charged as it is read; the set is sized for no
            // more than the budget can hold.
            db.Entries.Reserve(std::min<std::size_t>(
                *count, (detail::kFileMemoryBase + r.Remaining() * detail::kRecordMemoryPerByte) /
                            sizeof(FileEntry)));
            for (std::size_t i = 0; i < *count; ++i) {
                if (auto entry = ReadFileEntry(r))
                    db.Entries.Add(std::move(entry));
            }
        }
    }
    if (h.Has(2))
        db.ImageHashPipeline = r.ReadInt32();
    SkipUnknown(r, h, kDatabaseMembers);
    return db;
}

namespace detail {

std::uint64_t TextHeapBytes(std::size_t length) {
    static const std::size_t kInline = std::string().capacity();
    if (length <= kInline)
        return 0;
    return (length + 1 + kHeapBlockOverhead + 15) / 16 * 16;
}

std::uint64_t PooledTextBytes(std::size_t length) {
    return sizeof(PooledTextBlock) + kHeapBlockOverhead + TextHeapBytes(length);
}

void MemoryBudget::Charge(std::uint64_t count, std::uint64_t each) {
    if (each != 0 && count > Left / each)
        Fail("Corrupt record: it describes more than its bytes can hold.");
    Left -= count * each;
}

void RecordReader::Need(std::uint64_t n) const {
    if (n > Remaining())
        Fail("Corrupt record: the data ends inside a record.");
}

const std::uint8_t* RecordReader::Take(std::uint64_t n) {
    Need(n);
    const std::uint8_t* start = Pos;
    Pos += n;
    return start;
}

void RecordReader::Skip(std::int64_t n) {
    if (n < 0)
        Fail("Corrupt record: negative member length.");
    Take(static_cast<std::uint64_t>(n));
}

std::uint8_t RecordReader::ReadByte() {
    return *Take(1);
}

std::int32_t RecordReader::ReadInt32() {
    std::int32_t v;
    std::memcpy(&v, Take(4), 4);
    return v;
}

std::int64_t RecordReader::ReadInt64() {
    std::int64_t v;
    std::memcpy(&v, Take(8), 8);
    return v;
}

std::uint64_t RecordReader::ReadUInt64() {
    std::uint64_t v;
    std::memcpy(&v, Take(8), 8);
    return v;
}

float RecordReader::ReadFloat() {
    float v;
    std::memcpy(&v, Take(4), 4);
    return v;
}

double RecordReader::ReadDouble() {
    double v;
    std::memcpy(&v, Take(8), 8);
    return v;
}

bool RecordReader::ReadBool() {
    return ReadByte() != 0;
}

std::int32_t RecordReader::ReadLength() {
    const auto first = static_cast<std::int8_t>(ReadByte());
    if (first >= -120)
        return first;
    std::int64_t value = 0;
    bool tooLarge = false;
    switch (static_cast<std::uint8_t>(first)) {
        case 0x87:
            value = ReadByte();
            break;
        case 0x86:
            value = static_cast<std::int8_t>(ReadByte());
            break;
        case 0x85: {
            std::uint16_t v;
            std::memcpy(&v, Take(2), 2);
            value = v;
            break;
        }
        case 0x84: {
            std::int16_t v;
            std::memcpy(&v, Take(2), 2);
            value = v;
            break;
        }
        case 0x83: {
            std::uint32_t v;
            std::memcpy(&v, Take(4), 4);
            value = v;
            break;
        }
        case 0x82:
            value = ReadInt32();
            break;
        case 0x81: {
            const std::uint64_t v = ReadUInt64();
            tooLarge = v > kMaxLength;
            value = tooLarge ? 0 : static_cast<std::int64_t>(v);
            break;
        }
        case 0x80:
            value = ReadInt64();
            break;
        default:
            Fail("Corrupt record: invalid length code.");
    }
    if (tooLarge || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        Fail("Corrupt record: a member length is out of range.");
    }
    return static_cast<std::int32_t>(value);
}

// Reads a text member and hands it on as a view of the record's own bytes
// when they are the text as it stands, else as a text converted from them.
// Nothing is handed on for an absent text.
template <typename AsView, typename AsOwned>
void RecordReader::ReadTextInto(AsView asView, AsOwned asOwned) {
    const std::int32_t word = ReadInt32();
    if (word == -1)
        return;
    if (word == 0) {
        asView(std::string_view());
        return;
    }
    if (word > 0) {
        // UTF-16 form, read only.
        const auto units = static_cast<std::uint64_t>(word);
        const std::uint8_t* data = Take(2 * units);
        asOwned(Utf8::FromUtf16Le(data, static_cast<std::size_t>(units)));
        return;
    }
    const auto bytes = static_cast<std::uint64_t>(~word);
    const std::uint64_t leftAfterWord = Remaining();
    const std::int32_t utf16Units = ReadInt32();
    if (utf16Units > 0 && static_cast<std::uint64_t>(utf16Units) > 3 * leftAfterWord + 3) {
        Fail("Corrupt record: a text announces more characters than bytes are left.");
    }
    const auto* data = reinterpret_cast<const char*>(Take(bytes));
    const std::string_view view(data, static_cast<std::size_t>(bytes));
    if (utf16Units <= 0) {
        asOwned(Utf8::ReplaceInvalid(view));
        return;
    }
    const auto units = Utf8::Utf16Length(view);
    if (!units)
        Fail("Corrupt record: a text is not valid UTF-8.");
    // More characters than announced fail; fewer are accepted as they are
    // (no padding with NUL characters, which no path or name may hold).
    if (*units > static_cast<std::uint64_t>(utf16Units)) {
        Fail("Corrupt record: a text is longer than announced.");
    }
    asView(view);
}

std::optional<std::string> RecordReader::ReadText() {
    std::optional<std::string> text;
    ReadTextInto([&](std::string_view view) { text.emplace(view); },
                 [&](std::string&& owned) { text = std::move(owned); });
    if (text)
        Charge(1, TextHeapBytes(text->size()));
    return text;
}

PooledText RecordReader::ReadPooledText() {
    PooledText text;
    ReadTextInto([&](std::string_view view) { text = PooledText(view); },
                 [&](std::string&& owned) { text = PooledText(owned); });
    if (text)
        Charge(1, PooledTextBytes(text->size()));
    return text;
}

std::optional<std::size_t> RecordReader::ReadCount(std::uint64_t minElementSize) {
    const std::int32_t count = ReadInt32();
    if (count == -1)
        return std::nullopt;
    if (count < -1)
        Fail("Corrupt record: negative collection count.");
    if (static_cast<std::uint64_t>(count) * (minElementSize == 0 ? 1 : minElementSize) >
        Remaining()) {
        Fail("Corrupt record: a collection count exceeds the data left.");
    }
    return static_cast<std::size_t>(count);
}

}  // namespace detail
}  // namespace qen

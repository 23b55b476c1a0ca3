#include "core/catalogue/RecordCodec.h"

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/common/Utf8.h"
#include "core/common/Utf8Lossy.h"

namespace qen {

static_assert(std::endian::native == std::endian::little,
              "the catalogue encoding copies little-endian arrays in one block");

namespace {

constexpr std::uint8_t kAbsentObject = 0xFF;
constexpr int kFileEntryMembers = 11;
constexpr int kMediaInfoMembers = 2;
constexpr int kStreamInfoMembers = 14;
constexpr int kDatabaseMembers = 3;
constexpr std::uint64_t kMaxLength = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

[[noreturn]] void Fail(const char* what) { throw CatalogueFormatError(what); }

// ---- sizes, computed before writing so each member length is known ----

// Size of a text member; nothing when the text cannot be encoded.
std::optional<std::uint64_t> TextSize(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 4;
    const auto units = Utf8::Utf16Length(*text);
    if (!units || *units > kMaxLength || text->size() > kMaxLength - 8) return std::nullopt;
    return 8 + static_cast<std::uint64_t>(text->size());
}

std::uint64_t ObjectSize(const std::uint64_t* lengths, int count) {
    std::uint64_t size = 1;
    for (int i = 0; i < count; ++i) {
        size += detail::LengthSize(static_cast<std::int32_t>(lengths[i])) + lengths[i];
    }
    return size;
}

bool AllFit(const std::uint64_t* lengths, int count) {
    for (int i = 0; i < count; ++i) {
        if (lengths[i] > kMaxLength) return false;
    }
    return true;
}

bool StreamLengths(const MediaInfo::StreamInfo& s, std::uint64_t (&len)[kStreamInfoMembers]) {
    const std::optional<std::string>* texts[] = {&s.Index,      &s.CodecName,   &s.CodecLongName,
                                                 &s.CodecType,  &s.PixelFormat, &s.ChannelLayout,
                                                 &s.HdrFormat};
    const int textSlots[] = {0, 1, 2, 3, 4, 8, 12};
    for (int i = 0; i < 7; ++i) {
        const auto size = TextSize(*texts[i]);
        if (!size) return false;
        len[textSlots[i]] = *size;
    }
    len[5] = len[6] = len[7] = 4;
    len[9] = 8;
    len[10] = 4;
    len[11] = 4;
    len[13] = 1;
    return true;
}

std::optional<std::uint64_t> StreamsSize(const std::optional<std::vector<MediaInfo::StreamInfo>>& streams) {
    if (!streams) return 4;
    std::uint64_t size = 4;
    for (const auto& s : *streams) {
        std::uint64_t len[kStreamInfoMembers];
        if (!StreamLengths(s, len) || !AllFit(len, kStreamInfoMembers)) return std::nullopt;
        size += ObjectSize(len, kStreamInfoMembers);
    }
    return size;
}

bool MediaInfoLengths(const MediaInfo& info, std::uint64_t (&len)[kMediaInfoMembers]) {
    const auto streams = StreamsSize(info.Streams);
    if (!streams) return false;
    len[0] = *streams;
    len[1] = 8;
    return AllFit(len, kMediaInfoMembers);
}

bool FileEntryLengths(const FileEntry& e, std::uint64_t (&len)[kFileEntryMembers]) {
    const auto path = TextSize(e._Path);
    const auto folder = TextSize(e.Folder);
    const auto osHash = TextSize(e.OsHash);
    if (!path || !folder || !osHash) return false;
    len[0] = *path;
    len[1] = *folder;
    std::uint64_t gray = 4;
    for (const auto& [key, frame] : e.grayBytes) gray += 8 + 4 + (frame ? frame->size() : 0);
    len[2] = gray;
    if (e.mediaInfo) {
        std::uint64_t mi[kMediaInfoMembers];
        if (!MediaInfoLengths(*e.mediaInfo, mi)) return false;
        len[3] = ObjectSize(mi, kMediaInfoMembers);
    } else {
        len[3] = 1;
    }
    len[4] = 4;
    len[5] = len[6] = len[7] = 8;
    len[8] = 4 + 24 * static_cast<std::uint64_t>(e.PHashes.size());
    len[9] = 4 + (e.AudioFingerprint ? 4 * static_cast<std::uint64_t>(e.AudioFingerprint->size()) : 0);
    len[10] = *osHash;
    return AllFit(len, kFileEntryMembers);
}

// ---- writing into a region sized in advance ----

class Cursor {
public:
    explicit Cursor(std::uint8_t* p) : P(p) {}
    std::uint8_t* Position() const { return P; }

    void Raw(const void* data, std::size_t n) {
        if (n == 0) return;
        std::memcpy(P, data, n);
        P += n;
    }
    void U8(std::uint8_t v) { *P++ = v; }
    void I32(std::int32_t v) { Raw(&v, 4); }
    void I64(std::int64_t v) { Raw(&v, 8); }
    void U64(std::uint64_t v) { Raw(&v, 8); }
    void F32(float v) { Raw(&v, 4); }
    void F64(double v) { Raw(&v, 8); }
    void Count(std::size_t n) { I32(static_cast<std::int32_t>(n)); }

    void Length(std::int32_t v) {
        if (v >= -120 && v <= 127) {
            U8(static_cast<std::uint8_t>(v));
        } else if (v >= -128 && v <= 127) {
            U8(0x86);
            U8(static_cast<std::uint8_t>(v));
        } else if (v >= -32768 && v <= 32767) {
            U8(0x84);
            const auto s = static_cast<std::int16_t>(v);
            Raw(&s, 2);
        } else {
            U8(0x82);
            I32(v);
        }
    }

    // The text must have passed TextSize.
    void Text(const std::optional<std::string>& text) {
        if (!text) {
            I32(-1);
        } else if (text->empty()) {
            I32(0);
        } else {
            I32(~static_cast<std::int32_t>(text->size()));
            I32(static_cast<std::int32_t>(*Utf8::Utf16Length(*text)));
            Raw(text->data(), text->size());
        }
    }

    void Header(const std::uint64_t* lengths, int count) {
        U8(static_cast<std::uint8_t>(count));
        for (int i = 0; i < count; ++i) Length(static_cast<std::int32_t>(lengths[i]));
    }

private:
    std::uint8_t* P;
};

void WriteStream(Cursor& c, const MediaInfo::StreamInfo& s) {
    std::uint64_t len[kStreamInfoMembers];
    StreamLengths(s, len);
    c.Header(len, kStreamInfoMembers);
    c.Text(s.Index);
    c.Text(s.CodecName);
    c.Text(s.CodecLongName);
    c.Text(s.CodecType);
    c.Text(s.PixelFormat);
    c.I32(s.Width);
    c.I32(s.Height);
    c.I32(s.SampleRate);
    c.Text(s.ChannelLayout);
    c.I64(s.BitRate);
    c.F32(s.FrameRate);
    c.I32(s.Channels);
    c.Text(s.HdrFormat);
    c.U8(s.IsAttachedPicture ? 1 : 0);
}

void WriteMediaInfo(Cursor& c, const MediaInfo& info, const std::uint64_t (&len)[kMediaInfoMembers]) {
    c.Header(len, kMediaInfoMembers);
    if (!info.Streams) {
        c.I32(-1);
    } else {
        c.Count(info.Streams->size());
        for (const auto& s : *info.Streams) WriteStream(c, s);
    }
    c.I64(info.Duration.Ticks);
}

void WriteFileEntry(Cursor& c, const FileEntry& e, const std::uint64_t (&len)[kFileEntryMembers]) {
    c.Header(len, kFileEntryMembers);
    c.Text(e._Path);
    c.Text(e.Folder);
    c.Count(e.grayBytes.size());
    for (const auto& [key, frame] : e.grayBytes) {
        c.F64(key);
        if (!frame) {
            c.I32(-1);
        } else {
            c.Count(frame->size());
            c.Raw(frame->data(), frame->size());
        }
    }
    if (e.mediaInfo) {
        std::uint64_t mi[kMediaInfoMembers];
        MediaInfoLengths(*e.mediaInfo, mi);
        WriteMediaInfo(c, *e.mediaInfo, mi);
    } else {
        c.U8(kAbsentObject);
    }
    c.I32(static_cast<std::int32_t>(e.Flags));
    c.U64(e.DateCreated.Value);
    c.U64(e.DateModified.Value);
    c.I64(e.FileSize);
    c.Count(e.PHashes.size());
    for (const auto& [key, hash] : e.PHashes) {
        std::uint8_t pair[24] = {};
        std::memcpy(pair, &key, 8);
        if (hash) {
            pair[8] = 1;
            std::memcpy(pair + 16, &*hash, 8);
        }
        c.Raw(pair, sizeof pair);
    }
    if (!e.AudioFingerprint) {
        c.I32(-1);
    } else {
        c.Count(e.AudioFingerprint->size());
        c.Raw(e.AudioFingerprint->data(), 4 * e.AudioFingerprint->size());
    }
    c.Text(e.OsHash);
}

// Grows `out` by `size` bytes and hands the writer the new region.
template <typename Body>
void AppendRegion(std::vector<std::uint8_t>& out, std::uint64_t size, Body body) {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(size));
    Cursor c(out.data() + start);
    body(c);
    assert(c.Position() == out.data() + out.size());
}

// ---- reading ----

struct Header {
    int Count = 0;
    std::array<std::int32_t, 254> Lengths{};
    bool Has(int i) const { return i < Count && Lengths[static_cast<std::size_t>(i)] != 0; }
};

// False for an absent record.
bool ReadHeader(detail::RecordReader& r, Header& h) {
    const std::uint8_t count = r.ReadByte();
    if (count == kAbsentObject) return false;
    h.Count = count;
    for (int i = 0; i < count; ++i) h.Lengths[static_cast<std::size_t>(i)] = r.ReadLength();
    return true;
}

// Members written by a newer writer are passed over by their lengths.
void SkipUnknown(detail::RecordReader& r, const Header& h, int known) {
    for (int i = known; i < h.Count; ++i) r.Skip(h.Lengths[static_cast<std::size_t>(i)]);
}

// Map keys are unique the way the catalogue's own maps compare them: 0.0 and
// -0.0 are one key, and so are all NaNs.
std::uint64_t KeyIdentity(double key) {
    if (std::isnan(key)) return 0x7FF8000000000000ull;
    if (key == 0.0) return 0;
    return std::bit_cast<std::uint64_t>(key);
}

// Duplicate detection for a map being read; a small map is searched in
// place, a large one (only a damaged or hostile file has those) through a
// hash set so that reading stays linear.
class KeyGuard {
public:
    explicit KeyGuard(std::size_t count) : UseSet(count > 32) {
        if (UseSet) Seen.reserve(count);
    }
    template <typename T>
    void Check(const PositionMap<T>& map, double key) {
        const std::uint64_t id = KeyIdentity(key);
        if (UseSet) {
            if (!Seen.insert(id).second) Fail("Corrupt record: duplicate map key.");
            return;
        }
        for (const auto& item : map.Items) {
            if (KeyIdentity(item.first) == id) Fail("Corrupt record: duplicate map key.");
        }
    }

private:
    bool UseSet;
    std::unordered_set<std::uint64_t> Seen;
};

std::optional<MediaInfo::StreamInfo> ReadStream(detail::RecordReader& r) {
    Header h;
    if (!ReadHeader(r, h)) return std::nullopt;
    MediaInfo::StreamInfo s;
    if (h.Has(0)) s.Index = r.ReadText();
    if (h.Has(1)) s.CodecName = r.ReadText();
    if (h.Has(2)) s.CodecLongName = r.ReadText();
    if (h.Has(3)) s.CodecType = r.ReadText();
    if (h.Has(4)) s.PixelFormat = r.ReadText();
    if (h.Has(5)) s.Width = r.ReadInt32();
    if (h.Has(6)) s.Height = r.ReadInt32();
    if (h.Has(7)) s.SampleRate = r.ReadInt32();
    if (h.Has(8)) s.ChannelLayout = r.ReadText();
    if (h.Has(9)) s.BitRate = r.ReadInt64();
    if (h.Has(10)) s.FrameRate = r.ReadFloat();
    if (h.Has(11)) s.Channels = r.ReadInt32();
    if (h.Has(12)) s.HdrFormat = r.ReadText();
    if (h.Has(13)) s.IsAttachedPicture = r.ReadBool();
    SkipUnknown(r, h, kStreamInfoMembers);
    return s;
}

std::optional<MediaInfo> ReadMediaInfo(detail::RecordReader& r) {
    Header h;
    if (!ReadHeader(r, h)) return std::nullopt;
    MediaInfo info;
    if (h.Has(0)) {
        if (const auto count = r.ReadCount(1)) {
            std::vector<MediaInfo::StreamInfo> streams;
            streams.reserve(*count);
            for (std::size_t i = 0; i < *count; ++i) {
                // An absent element carries nothing; the rest of the system
                // expects real streams, so it is left out.
                if (auto s = ReadStream(r)) streams.push_back(std::move(*s));
            }
            info.Streams = std::move(streams);
        }
    }
    if (h.Has(1)) info.Duration = TimeSpan(r.ReadInt64());
    SkipUnknown(r, h, kMediaInfoMembers);
    return info;
}

void ReadGrayBytes(detail::RecordReader& r, FileEntry& e) {
    const auto count = r.ReadCount(12);
    if (!count) return;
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
    if (!count) return;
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
    if (!ReadHeader(r, h)) return nullptr;
    auto e = std::make_shared<FileEntry>();
    // Paths and folders are never absent in memory; an absent one reads as "".
    if (h.Has(0)) e->_Path = r.ReadText().value_or(std::string());
    if (h.Has(1)) e->Folder = r.ReadText().value_or(std::string());
    if (h.Has(2)) ReadGrayBytes(r, *e);
    if (h.Has(3)) e->mediaInfo = ReadMediaInfo(r);
    if (h.Has(4)) e->Flags = static_cast<EntryFlags>(r.ReadInt32());
    if (h.Has(5)) e->DateCreated = DateTime::FromRaw(r.ReadUInt64());
    if (h.Has(6)) e->DateModified = DateTime::FromRaw(r.ReadUInt64());
    if (h.Has(7)) e->FileSize = r.ReadInt64();
    if (h.Has(8)) ReadPHashes(r, *e);
    if (h.Has(9)) {
        if (const auto count = r.ReadCount(4)) {
            std::vector<std::uint32_t> values(*count);
            const std::uint8_t* data = r.Take(4 * static_cast<std::uint64_t>(*count));
            if (*count > 0) std::memcpy(values.data(), data, 4 * *count);
            e->AudioFingerprint = std::move(values);
        }
    }
    if (h.Has(10)) e->OsHash = r.ReadText();
    SkipUnknown(r, h, kFileEntryMembers);
    return e;
}

}  // namespace

// ---- public encoding ----

bool RecordCodec::TryEncode(const FileEntry& entry, std::vector<std::uint8_t>& out) {
    std::uint64_t len[kFileEntryMembers];
    if (!FileEntryLengths(entry, len)) return false;
    AppendRegion(out, ObjectSize(len, kFileEntryMembers), [&](Cursor& c) { WriteFileEntry(c, entry, len); });
    return true;
}

bool RecordCodec::TryEncode(const MediaInfo& info, std::vector<std::uint8_t>& out) {
    std::uint64_t len[kMediaInfoMembers];
    if (!MediaInfoLengths(info, len)) return false;
    AppendRegion(out, ObjectSize(len, kMediaInfoMembers), [&](Cursor& c) { WriteMediaInfo(c, info, len); });
    return true;
}

bool RecordCodec::TryEncode(const DatabaseWrapper& database, std::vector<std::uint8_t>& out) {
    // The older single-record form: the whole entry set is one member, so
    // the entries are encoded first and measured.
    std::vector<std::uint8_t> entries(4);
    const auto count = static_cast<std::int32_t>(database.Entries.size());
    std::memcpy(entries.data(), &count, 4);
    for (const auto& entry : database.Entries) {
        if (!TryEncode(*entry, entries)) return false;
    }
    std::uint64_t len[kDatabaseMembers] = {4, entries.size(), 4};
    if (!AllFit(len, kDatabaseMembers)) return false;
    AppendRegion(out, ObjectSize(len, kDatabaseMembers), [&](Cursor& c) {
        c.Header(len, kDatabaseMembers);
        c.I32(database.Version);
        c.Raw(entries.data(), entries.size());
        c.I32(database.ImageHashPipeline);
    });
    return true;
}

// ---- public decoding ----

std::shared_ptr<FileEntry> RecordCodec::DecodeFileEntry(std::span<const std::uint8_t> bytes) {
    detail::RecordReader r(bytes);
    return ReadFileEntry(r);
}

std::optional<MediaInfo> RecordCodec::DecodeMediaInfo(std::span<const std::uint8_t> bytes) {
    detail::RecordReader r(bytes);
    return ReadMediaInfo(r);
}

std::optional<DatabaseWrapper> RecordCodec::DecodeDatabaseWrapper(std::span<const std::uint8_t> bytes) {
    detail::RecordReader r(bytes);
    Header h;
    if (!ReadHeader(r, h)) return std::nullopt;
    DatabaseWrapper db;
    db.Version = 0;  // a record without the member has version 0, not that of a new catalogue
    db.ImageHashPipeline = 0;
    if (h.Has(0)) db.Version = r.ReadInt32();
    if (h.Has(1)) {
        if (const auto count = r.ReadCount(1)) {
            db.Entries.Reserve(*count);
            for (std::size_t i = 0; i < *count; ++i) {
                if (auto entry = ReadFileEntry(r)) db.Entries.Add(std::move(entry));
            }
        }
    }
    if (h.Has(2)) db.ImageHashPipeline = r.ReadInt32();
    SkipUnknown(r, h, kDatabaseMembers);
    return db;
}

// ---- value forms ----

namespace detail {

std::size_t LengthSize(std::int32_t value) {
    if (value >= -120 && value <= 127) return 1;
    if (value >= -128 && value < -120) return 2;
    if (value >= -32768 && value <= 32767) return 3;
    return 5;
}

void AppendLength(std::vector<std::uint8_t>& out, std::int32_t value) {
    AppendRegion(out, LengthSize(value), [&](Cursor& c) { c.Length(value); });
}

bool AppendText(std::vector<std::uint8_t>& out, const std::optional<std::string>& text) {
    const auto size = TextSize(text);
    if (!size) return false;
    AppendRegion(out, *size, [&](Cursor& c) { c.Text(text); });
    return true;
}

void RecordReader::Need(std::uint64_t n) const {
    if (n > Remaining()) Fail("Corrupt record: the data ends inside a record.");
}

const std::uint8_t* RecordReader::Take(std::uint64_t n) {
    Need(n);
    const std::uint8_t* start = Pos;
    Pos += n;
    return start;
}

void RecordReader::Skip(std::int64_t n) {
    if (n < 0) Fail("Corrupt record: negative member length.");
    Take(static_cast<std::uint64_t>(n));
}

std::uint8_t RecordReader::ReadByte() { return *Take(1); }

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

bool RecordReader::ReadBool() { return ReadByte() != 0; }

std::int32_t RecordReader::ReadLength() {
    const auto first = static_cast<std::int8_t>(ReadByte());
    if (first >= -120) return first;
    std::int64_t value = 0;
    bool tooLarge = false;
    switch (static_cast<std::uint8_t>(first)) {
        case 0x87: value = ReadByte(); break;
        case 0x86: value = static_cast<std::int8_t>(ReadByte()); break;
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
        case 0x82: value = ReadInt32(); break;
        case 0x81: {
            const std::uint64_t v = ReadUInt64();
            tooLarge = v > kMaxLength;
            value = tooLarge ? 0 : static_cast<std::int64_t>(v);
            break;
        }
        case 0x80: value = ReadInt64(); break;
        default: Fail("Corrupt record: invalid length code.");
    }
    if (tooLarge || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        Fail("Corrupt record: a member length is out of range.");
    }
    return static_cast<std::int32_t>(value);
}

std::optional<std::string> RecordReader::ReadText() {
    const std::int32_t word = ReadInt32();
    if (word == -1) return std::nullopt;
    if (word == 0) return std::string();
    if (word > 0) {
        // UTF-16 form, read only.
        const auto units = static_cast<std::uint64_t>(word);
        const std::uint8_t* data = Take(2 * units);
        return Utf8::FromUtf16Le(data, static_cast<std::size_t>(units));
    }
    const auto bytes = static_cast<std::uint64_t>(~word);
    const std::uint64_t leftAfterWord = Remaining();
    const std::int32_t utf16Units = ReadInt32();
    if (utf16Units > 0 && static_cast<std::uint64_t>(utf16Units) > 3 * leftAfterWord + 3) {
        Fail("Corrupt record: a text announces more characters than bytes are left.");
    }
    const auto* data = reinterpret_cast<const char*>(Take(bytes));
    const std::string_view view(data, static_cast<std::size_t>(bytes));
    if (utf16Units <= 0) return Utf8::ReplaceInvalid(view);
    const auto units = Utf8::Utf16Length(view);
    if (!units) Fail("Corrupt record: a text is not valid UTF-8.");
    // More characters than announced fail; fewer are accepted as they are
    // (no padding with NUL characters, which no path or name may hold).
    if (*units > static_cast<std::uint64_t>(utf16Units)) {
        Fail("Corrupt record: a text is longer than announced.");
    }
    return std::string(view);
}

std::optional<std::size_t> RecordReader::ReadCount(std::uint64_t minElementSize) {
    const std::int32_t count = ReadInt32();
    if (count == -1) return std::nullopt;
    if (count < -1) Fail("Corrupt record: negative collection count.");
    if (static_cast<std::uint64_t>(count) * (minElementSize == 0 ? 1 : minElementSize) > Remaining()) {
        Fail("Corrupt record: a collection count exceeds the data left.");
    }
    return static_cast<std::size_t>(count);
}

}  // namespace detail
}  // namespace qen

/*
 * Encodes catalogue records (file entries, media information and whole databases) into a byte
 * vector in two passes: the size of every member is computed first, then one region of exactly
 * that size is appended and filled by a Cursor. Each object begins with a one-byte member count
 * and one length prefix per member, then the members in order. The sizing and writing functions
 * must agree byte for byte, because the Cursor writes without bounds checks and AppendRegion only
 * asserts that the region was filled exactly. When any text or member cannot be encoded, the
 * public calls return false before anything is appended.
 */
#include "core/catalogue/RecordCodec.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <concepts>
#include <cstring>
#include <unordered_set>

#include "core/common/Utf8.h"

namespace qen {

// Integers, floats, gray frames and fingerprint arrays are copied with memcpy as they sit in
// memory, so the in-memory layout must already be the encoded one.
static_assert(std::endian::native == std::endian::little,
              "the catalogue encoding copies little-endian arrays in one block");

namespace {

using namespace detail;

// ---- sizes, computed before writing so each member length is known ----

// Size of a text member; nothing when the text cannot be encoded. Its
// length in UTF-16 units, which the encoding also holds, goes to `units`
// (0 for an empty or absent text), so the writer need not measure again.
std::optional<std::uint64_t> TextSize(const std::string& text, std::int32_t& units) {
    // Reset first so an empty text, or a text that fails, leaves no stale count for the writer.
    units = 0;
    if (text.empty())
        return 4;
    const auto measured = Utf8::Utf16Length(text);
    // The 8 bytes of the two int32 headers count against kMaxLength too, so a text's size always
    // fits a member length.
    if (!measured || *measured > kMaxLength || text.size() > kMaxLength - 8)
        return std::nullopt;
    units = static_cast<std::int32_t>(*measured);
    // For example, a 5-byte ASCII text takes 8 + 5 = 13 bytes: the inverted byte count, the UTF-16
    // count and the bytes.
    return 8 + static_cast<std::uint64_t>(text.size());
}
// A text that may be absent: std::optional<std::string> or PooledText.
template <typename Text>
concept OptionalText = requires(const Text& text) {
    { *text } -> std::convertible_to<const std::string&>;
    static_cast<bool>(text);
};

template <OptionalText Text>
std::optional<std::uint64_t> TextSize(const Text& text, std::int32_t& units) {
    units = 0;
    // An absent text is written as the int32 -1: 4 bytes.
    return text ? TextSize(*text, units) : std::optional<std::uint64_t>(4);
}

// The seven texts of a stream, in the order WriteStream writes them; units[] follows this order,
// not the member slots.
constexpr int kStreamTexts = 7;
constexpr int kEntryTexts = 3;

// Worked example: two members of lengths 4 and 200 take 1 + (1 + 4) + (3 + 200) = 209 bytes, since
// 200 needs a three-byte prefix.
std::uint64_t ObjectSize(const std::uint64_t* lengths, int count) {
    std::uint64_t size = 1;
    for (int i = 0; i < count; ++i) {
        size += detail::LengthSize(static_cast<std::int32_t>(lengths[i])) + lengths[i];
    }
    return size;
}

// Lengths are later cast to int32 for the prefixes, so any member above kMaxLength fails the whole
// record.
bool AllFit(const std::uint64_t* lengths, int count) {
    for (int i = 0; i < count; ++i) {
        if (lengths[i] > kMaxLength)
            return false;
    }
    return true;
}

bool StreamLengths(const MediaInfo::StreamInfo& s, std::uint64_t (&len)[kStreamInfoMembers],
                   std::int32_t (&units)[kStreamTexts]) {
    const PooledText* texts[] = {&s.Index,       &s.CodecName,     &s.CodecLongName, &s.CodecType,
                                 &s.PixelFormat, &s.ChannelLayout, &s.HdrFormat};
    // Member slots of the texts; the other slots hold the fixed-size numbers set below.
    const int textSlots[] = {0, 1, 2, 3, 4, 8, 12};
    for (int i = 0; i < kStreamTexts; ++i) {
        const auto size = TextSize(*texts[i], units[i]);
        if (!size)
            return false;
        len[textSlots[i]] = *size;
    }
    // Slots 5 to 13 take the byte sizes of Width, Height, SampleRate, BitRate, FrameRate, Channels
    // and the one-byte IsAttachedPicture.
    len[5] = len[6] = len[7] = 4;
    len[9] = 8;
    len[10] = 4;
    len[11] = 4;
    len[13] = 1;
    return true;
}

// Absent streams are the int32 -1; present ones are a 4-byte count followed by each stream as a
// full object with its own header.
std::optional<std::uint64_t> StreamsSize(
    const std::optional<std::vector<MediaInfo::StreamInfo>>& streams) {
    if (!streams)
        return 4;
    std::uint64_t size = 4;
    for (const auto& s : *streams) {
        std::uint64_t len[kStreamInfoMembers];
        std::int32_t units[kStreamTexts];
        if (!StreamLengths(s, len, units) || !AllFit(len, kStreamInfoMembers))
            return std::nullopt;
        size += ObjectSize(len, kStreamInfoMembers);
    }
    return size;
}

bool MediaInfoLengths(const MediaInfo& info, std::uint64_t (&len)[kMediaInfoMembers]) {
    const auto streams = StreamsSize(info.Streams);
    if (!streams)
        return false;
    len[0] = *streams;
    // The duration is written as its 64-bit tick count.
    len[1] = 8;
    return AllFit(len, kMediaInfoMembers);
}

// The member lengths of the entry, of its media information (when it has
// one) and the UTF-16 lengths of its path, folder and content hash.
struct EntryLengths {
    std::uint64_t Members[kFileEntryMembers];
    std::uint64_t Media[kMediaInfoMembers];
    std::int32_t TextUnits[kEntryTexts];
};

// Fills every member slot of the entry; false when a text cannot be encoded or a member exceeds
// kMaxLength.
bool FileEntryLengths(const FileEntry& e, EntryLengths& lengths) {
    std::uint64_t(&len)[kFileEntryMembers] = lengths.Members;
    const auto path = TextSize(e._Path, lengths.TextUnits[0]);
    const auto folder = TextSize(e.Folder, lengths.TextUnits[1]);
    const auto osHash = TextSize(e.OsHash, lengths.TextUnits[2]);
    if (!path || !folder || !osHash)
        return false;
    len[0] = *path;
    len[1] = *folder;
    std::uint64_t gray = 4;
    for (const auto& [key, frame] : e.grayBytes)
        gray += 8 + 4 + (frame ? frame->size() : 0);
    len[2] = gray;
    if (e.mediaInfo) {
        if (!MediaInfoLengths(*e.mediaInfo, lengths.Media))
            return false;
        len[3] = ObjectSize(lengths.Media, kMediaInfoMembers);
    } else {
        // An entry without media information writes the single byte kAbsentObject in place of the
        // object.
        len[3] = 1;
    }
    len[4] = 4;
    len[5] = len[6] = len[7] = 8;
    // Each pair is 24 bytes: the 8-byte key, a presence byte, padding, and the 8-byte hash at
    // offset 16.
    len[8] = 4 + 24 * static_cast<std::uint64_t>(e.PHashes.size());
    len[9] =
        4 + (e.AudioFingerprint ? 4 * static_cast<std::uint64_t>(e.AudioFingerprint->size()) : 0);
    len[10] = *osHash;
    return AllFit(len, kFileEntryMembers);
}

// ---- writing into a region sized in advance ----

class Cursor {
public:
    // Writes through a raw pointer with no bounds; the region must have been sized by the matching
    // length functions.
    explicit Cursor(std::uint8_t* p) : P(p) {}
    std::uint8_t* Position() const { return P; }

    void Raw(const void* data, std::size_t n) {
        if (n == 0)
            return;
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
        // The one-byte range stops at -120 so that the marker bytes 0x86, 0x84 and 0x82, read as
        // signed bytes -122, -124 and -126, are never plain lengths. For example, 100 is one byte,
        // -125 becomes 0x86 then the byte, and 300 becomes 0x84 then two bytes.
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

    // The text must have passed TextSize, which gave its UTF-16 length.
    // An empty text that a record gave as absent is written absent again
    // (the same size).
    void Text(const std::string& text, bool absent, std::int32_t units) {
        if (text.empty()) {
            I32(absent ? -1 : 0);
        } else {
            // The byte count is stored inverted, so a 5-byte text starts with -6, which keeps it
            // apart from the 0 and -1 of empty and absent.
            I32(~static_cast<std::int32_t>(text.size()));
            I32(units);
            Raw(text.data(), text.size());
        }
    }
    template <OptionalText T>
    void Text(const T& text, std::int32_t units) {
        // Stands in for an absent text so the string overload gets a reference; the absent flag
        // then turns it into -1.
        static const std::string kNone;
        Text(text ? *text : kNone, !text, units);
    }

    void Header(const std::uint64_t* lengths, int count) {
        U8(static_cast<std::uint8_t>(count));
        for (int i = 0; i < count; ++i)
            Length(static_cast<std::int32_t>(lengths[i]));
    }

private:
    std::uint8_t* P;
};

void WriteStream(Cursor& c, const MediaInfo::StreamInfo& s) {
    std::uint64_t len[kStreamInfoMembers];
    std::int32_t units[kStreamTexts];
    // The result is not checked here, because the sizing pass already ran StreamLengths on this
    // same stream and succeeded before the region was allocated.
    StreamLengths(s, len, units);
    c.Header(len, kStreamInfoMembers);
    c.Text(s.Index, units[0]);
    c.Text(s.CodecName, units[1]);
    c.Text(s.CodecLongName, units[2]);
    c.Text(s.CodecType, units[3]);
    c.Text(s.PixelFormat, units[4]);
    c.I32(s.Width);
    c.I32(s.Height);
    c.I32(s.SampleRate);
    c.Text(s.ChannelLayout, units[5]);
    c.I64(s.BitRate);
    c.F32(s.FrameRate);
    c.I32(s.Channels);
    c.Text(s.HdrFormat, units[6]);
    c.U8(s.IsAttachedPicture ? 1 : 0);
}

void WriteMediaInfo(Cursor& c, const MediaInfo& info,
                    const std::uint64_t (&len)[kMediaInfoMembers]) {
    c.Header(len, kMediaInfoMembers);
    if (!info.Streams) {
        // -1 marks absent streams, unlike a count of 0 for an empty list; StreamsSize gives both 4
        // bytes.
        c.I32(-1);
    } else {
        c.Count(info.Streams->size());
        for (const auto& s : *info.Streams)
            WriteStream(c, s);
    }
    c.I64(info.Duration.Ticks);
}

void WriteFileEntry(Cursor& c, const FileEntry& e, const EntryLengths& lengths) {
    c.Header(lengths.Members, kFileEntryMembers);
    c.Text(e._Path, e.PathIsAbsent, lengths.TextUnits[0]);
    c.Text(e.Folder, e.FolderIsAbsent, lengths.TextUnits[1]);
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
        WriteMediaInfo(c, *e.mediaInfo, lengths.Media);
    } else {
        c.U8(kAbsentObject);
    }
    c.I32(static_cast<std::int32_t>(e.Flags));
    c.U64(e.DateCreated.Value);
    c.U64(e.DateModified.Value);
    c.I64(e.FileSize);
    c.Count(e.PHashes.size());
    for (const auto& [key, hash] : e.PHashes) {
        // Zero-filled so the padding bytes and an absent hash are always written as zeros, giving
        // the same bytes for the same entry.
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
    c.Text(e.OsHash, lengths.TextUnits[2]);
}

// Grows `out` by `size` bytes and hands the writer the new region.
template <typename Body>
void AppendRegion(std::vector<std::uint8_t>& out, std::uint64_t size, Body body) {
    const std::size_t start = out.size();
    // The Cursor is made after the resize, because resizing may move the vector's storage; new
    // bytes are zero until written.
    out.resize(start + static_cast<std::size_t>(size));
    Cursor c(out.data() + start);
    body(c);
    // Catches any drift between the sizing functions and the writers, which would otherwise
    // corrupt the following record.
    assert(c.Position() == out.data() + out.size());
}

// A map filled through its items rather than Set may hold one key twice,
// which every reader refuses as a damaged record.
template <typename T>
bool HasDuplicateKeys(const PositionMap<T>& map) {
    const auto& items = map.Items;
    // Small maps are compared pair by pair with SameKey; larger ones sort KeyIdentity values,
    // which are equal exactly when SameKey holds, and look for neighbours.
    if (items.size() <= 32) {
        for (std::size_t i = 1; i < items.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (PositionMap<T>::SameKey(items[i].first, items[j].first))
                    return true;
            }
        }
        return false;
    }
    std::vector<std::uint64_t> ids;
    ids.reserve(items.size());
    for (const auto& item : items)
        ids.push_back(PositionMap<T>::KeyIdentity(item.first));
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// Keeps the first pair of every key, the one a lookup finds.
template <typename T>
void DropDuplicateKeys(PositionMap<T>& map) {
    PositionMap<T> unique;
    unique.reserve(map.size());
    std::unordered_set<std::uint64_t> seen;
    for (auto& item : map.Items) {
        // KeyIdentity folds all NaNs and both zeros together, so these count as one key just as
        // SameKey does.
        if (seen.insert(PositionMap<T>::KeyIdentity(item.first)).second)
            unique.Items.push_back(std::move(item));
    }
    map = std::move(unique);
}

}  // namespace

// ---- public encoding ----

bool RecordCodec::TryEncode(const FileEntry& entry, std::vector<std::uint8_t>& out) {
    // The copy passed to the recursive call has no duplicate keys, so the recursion goes one level
    // deep at most.
    if (HasDuplicateKeys(entry.grayBytes) || HasDuplicateKeys(entry.PHashes)) {
        FileEntry unique = entry;
        DropDuplicateKeys(unique.grayBytes);
        DropDuplicateKeys(unique.PHashes);
        return TryEncode(unique, out);
    }
    EntryLengths lengths;
    // On failure nothing has been appended to out, since the region is allocated only after all
    // lengths are known.
    if (!FileEntryLengths(entry, lengths))
        return false;
    AppendRegion(out, ObjectSize(lengths.Members, kFileEntryMembers),
                 [&](Cursor& c) { WriteFileEntry(c, entry, lengths); });
    return true;
}

bool RecordCodec::TryEncode(const MediaInfo& info, std::vector<std::uint8_t>& out) {
    std::uint64_t len[kMediaInfoMembers];
    if (!MediaInfoLengths(info, len))
        return false;
    AppendRegion(out, ObjectSize(len, kMediaInfoMembers),
                 [&](Cursor& c) { WriteMediaInfo(c, info, len); });
    return true;
}

bool RecordCodec::TryEncode(const DatabaseWrapper& database, std::vector<std::uint8_t>& out) {
    // The older single-record form: the whole entry set is one member, so
    // the entries are encoded first and measured.
    std::vector<std::uint8_t> entries(4);
    const auto count = static_cast<std::int32_t>(database.Entries.size());
    std::memcpy(entries.data(), &count, 4);
    for (const auto& entry : database.Entries) {
        if (!TryEncode(*entry, entries))
            return false;
    }
    // The three members are the int32 Version, the encoded entry set and the int32
    // ImageHashPipeline.
    std::uint64_t len[kDatabaseMembers] = {4, entries.size(), 4};
    if (!AllFit(len, kDatabaseMembers))
        return false;
    AppendRegion(out, ObjectSize(len, kDatabaseMembers), [&](Cursor& c) {
        c.Header(len, kDatabaseMembers);
        c.I32(database.Version);
        c.Raw(entries.data(), entries.size());
        c.I32(database.ImageHashPipeline);
    });
    return true;
}

// ---- value forms ----

namespace detail {

// Must match Cursor::Length case by case, or AppendLength's region would not be filled exactly.
std::size_t LengthSize(std::int32_t value) {
    if (value >= -120 && value <= 127)
        return 1;
    if (value >= -128 && value < -120)
        return 2;
    if (value >= -32768 && value <= 32767)
        return 3;
    return 5;
}

void AppendLength(std::vector<std::uint8_t>& out, std::int32_t value) {
    AppendRegion(out, LengthSize(value), [&](Cursor& c) { c.Length(value); });
}

// An absent text is written as -1, an empty one as 0; false, with nothing appended, when the text
// cannot be encoded.
bool AppendText(std::vector<std::uint8_t>& out, const std::optional<std::string>& text) {
    std::int32_t units;
    const auto size = TextSize(text, units);
    if (!size)
        return false;
    AppendRegion(out, *size, [&](Cursor& c) { c.Text(text, units); });
    return true;
}

}  // namespace detail
}  // namespace qen

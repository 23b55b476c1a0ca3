#include "core/catalogue/LegacyDatabaseReader.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/common/Utf8Lossy.h"

namespace qen {
namespace {

using Bytes = LegacyDatabaseReader::Bytes;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

[[noreturn]] void Fail(const std::string& what) {
    throw CatalogueFormatError(what);
}

struct Tag {
    std::uint64_t Field;
    std::uint32_t WireType;
};

Tag ReadTag(Bytes data, std::size_t& pos) {
    const std::uint64_t tag = LegacyDatabaseReader::ReadVarint(data, pos);
    return {tag >> 3, static_cast<std::uint32_t>(tag & 7)};
}

// Narrow members keep the low 32 bits of a varint.
std::int32_t Low32(std::uint64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

std::string Text(Bytes field) {
    return Utf8::ReplaceInvalid(
        std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
}

double AsDouble(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Walks the fields of one message; `body` returns false for a field it does
// not take, which is then skipped by its wire type.
template <typename Body>
void ForEachField(Bytes message, Body body) {
    std::size_t pos = 0;
    while (pos < message.size()) {
        const Tag tag = ReadTag(message, pos);
        if (!body(tag, pos))
            LegacyDatabaseReader::SkipField(message, pos, tag.WireType);
    }
}

// Sets keys of a position map the way the format says (a later pair with
// the same key replaces the earlier one, in its place). An entry holds a
// handful of positions, searched in place; a damaged file may hold many,
// which are then found through an index so that reading stays linear.
template <typename T>
class KeyedSetter {
public:
    explicit KeyedSetter(PositionMap<T>& map) : Map(map) {}
    void Set(double key, T value) {
        if (Index.empty() && Map.size() < kSearchLimit) {
            Map.Set(key, std::move(value));
            return;
        }
        if (Index.empty()) {
            Index.reserve(2 * Map.size());
            for (std::size_t i = 0; i < Map.size(); ++i)
                Index.emplace(PositionMap<T>::KeyIdentity(Map.Items[i].first), i);
        }
        const auto [it, added] = Index.try_emplace(PositionMap<T>::KeyIdentity(key), Map.size());
        if (added) {
            Map.Items.emplace_back(key == 0.0 ? 0.0 : key, std::move(value));
        } else {
            Map.Items[it->second].second = std::move(value);
        }
    }

private:
    static constexpr std::size_t kSearchLimit = 16;
    PositionMap<T>& Map;
    std::unordered_map<std::uint64_t, std::size_t> Index;
};

// The memory the objects read from this form may take per byte of it:
// twice the current form's, as this form leaves out every member that is
// zero or absent and so holds honest entries in fewer bytes. A whole file
// builds at most 16 bytes per byte of it plus 1 MiB (kFileMemoryBase),
// everything counted:
// - an entry: the FileEntry with its control block, its place in the
//   entry set, its path and folder;
// - a frame or hash: its item in the position map, three times (a growing
//   array holds the old items and the new room at once), its index node
//   (a map of many positions is indexed), a frame's bytes;
// - a fingerprint value: three times its 4 bytes;
// - a stream: its StreamInfo (the array is made at its size) and its texts.
constexpr std::uint64_t kLegacyMemoryPerByte = 2 * detail::kRecordMemoryPerByte;
constexpr std::uint64_t kGrowth = 3;
// A node of an unordered_map of small keys and values, and its bucket.
constexpr std::uint64_t kIndexNodeBytes = 32 + 2 * sizeof(void*);
// An entry's place in the set: its pointer in the order (growing) and up to
// four open-addressing slots.
constexpr std::uint64_t kEntrySetBytes =
    kGrowth * sizeof(FileEntryPtr) + 4 * 2 * sizeof(std::size_t);

std::string ChargedText(Bytes field, detail::MemoryBudget& budget) {
    std::string text = Text(field);
    budget.Charge(1, detail::TextHeapBytes(text.size()));
    return text;
}

std::shared_ptr<FileEntry> ReadFileEntryWithin(Bytes message, detail::MemoryBudget& budget);
MediaInfo ReadMediaInfoWithin(Bytes message, detail::MemoryBudget& budget);

}  // namespace

DatabaseWrapper LegacyDatabaseReader::Read(Bytes data) {
    // One budget for the whole file: an entry of a few bytes is honest here
    // (a path and little else), and the frames of the others leave room.
    // A message read on its own has such a budget too.
    detail::MemoryBudget budget(data.size(), kLegacyMemoryPerByte, detail::kFileMemoryBase);
    DatabaseWrapper db;
    db.Version = 0;
    db.ImageHashPipeline = 0;
    ForEachField(data, [&](Tag tag, std::size_t& pos) {
        if (tag.Field == 1 && tag.WireType == kVarint) {
            db.Version = Low32(ReadVarint(data, pos));
        } else if ((tag.Field == 1 || tag.Field == 2) && tag.WireType == kLengthDelimited) {
            db.Entries.Add(ReadFileEntryWithin(ReadLengthDelimited(data, pos), budget));
        } else if (tag.Field == 3 && tag.WireType == kVarint) {
            db.ImageHashPipeline = Low32(ReadVarint(data, pos));
        } else {
            return false;
        }
        return true;
    });
    return db;
}

std::shared_ptr<FileEntry> LegacyDatabaseReader::ReadFileEntry(Bytes message) {
    detail::MemoryBudget budget(message.size(), kLegacyMemoryPerByte, detail::kFileMemoryBase);
    return ReadFileEntryWithin(message, budget);
}

MediaInfo LegacyDatabaseReader::ReadMediaInfo(Bytes message) {
    detail::MemoryBudget budget(message.size(), kLegacyMemoryPerByte, detail::kFileMemoryBase);
    return ReadMediaInfoWithin(message, budget);
}

namespace {

// One time and its gray frame (field 3 of an entry), charged to the budget.
void ReadGrayBytesField(Bytes payload, detail::MemoryBudget& budget,
                        KeyedSetter<std::optional<GrayFrame>>& grayBytes) {
    double key;
    std::optional<GrayFrame> frame;
    LegacyDatabaseReader::ReadDoubleBytesPair(payload, key, frame);
    budget.Charge(1,
                  kGrowth * sizeof(decltype(FileEntry::grayBytes)::value_type) + kIndexNodeBytes +
                      (frame && !frame->empty() ? frame->size() + detail::kHeapBlockOverhead : 0));
    grayBytes.Set(key, std::move(frame));
}

// One time and its perceptual hash (field 9 of an entry).
void ReadPHashField(Bytes payload, detail::MemoryBudget& budget,
                    KeyedSetter<std::optional<std::uint64_t>>& pHashes) {
    double key;
    std::optional<std::uint64_t> value;
    LegacyDatabaseReader::ReadDoubleUlongPair(payload, key, value);
    budget.Charge(1, kGrowth * sizeof(decltype(FileEntry::PHashes)::value_type) + kIndexNodeBytes);
    pHashes.Set(key, value);
}

// A packed run of fingerprint values (field 10 of an entry in its packed
// form), added to those read before.
void ReadPackedFingerprint(Bytes packed, detail::MemoryBudget& budget,
                           std::optional<std::vector<std::uint32_t>>& fingerprint) {
    std::vector<std::uint32_t> values;
    std::size_t p = 0;
    while (p < packed.size()) {
        budget.Charge(1, 2 * kGrowth * sizeof(std::uint32_t));
        values.push_back(static_cast<std::uint32_t>(LegacyDatabaseReader::ReadVarint(packed, p)));
    }
    LegacyDatabaseReader::Concat(fingerprint, values);
}

std::shared_ptr<FileEntry> ReadFileEntryWithin(Bytes message, detail::MemoryBudget& budget) {
    using R = LegacyDatabaseReader;
    budget.Charge(1, sizeof(FileEntry) + detail::kSharedControlBytes + detail::kHeapBlockOverhead +
                         kEntrySetBytes);
    auto e = std::make_shared<FileEntry>();
    bool hasPath = false;
    KeyedSetter grayBytes(e->grayBytes);
    KeyedSetter pHashes(e->PHashes);
    ForEachField(message, [&](Tag tag, std::size_t& pos) {
        const bool delimited = tag.WireType == kLengthDelimited;
        const bool varint = tag.WireType == kVarint;
        switch (tag.Field) {
            case 1:
                if (!delimited)
                    return false;
                e->_Path = ChargedText(R::ReadLengthDelimited(message, pos), budget);
                hasPath = true;
                return true;
            case 2:
                if (!delimited)
                    return false;
                e->Folder = ChargedText(R::ReadLengthDelimited(message, pos), budget);
                return true;
            case 3:
                if (!delimited)
                    return false;
                ReadGrayBytesField(R::ReadLengthDelimited(message, pos), budget, grayBytes);
                return true;
            case 4:
                if (!delimited)
                    return false;
                e->mediaInfo = ReadMediaInfoWithin(R::ReadLengthDelimited(message, pos), budget);
                return true;
            case 5:
                if (!varint)
                    return false;
                e->Flags = static_cast<EntryFlags>(Low32(R::ReadVarint(message, pos)));
                return true;
            case 6:
                if (!delimited)
                    return false;
                e->DateCreated = R::ReadBclDateTime(R::ReadLengthDelimited(message, pos));
                return true;
            case 7:
                if (!delimited)
                    return false;
                e->DateModified = R::ReadBclDateTime(R::ReadLengthDelimited(message, pos));
                return true;
            case 8:
                if (!varint)
                    return false;
                e->FileSize = static_cast<std::int64_t>(R::ReadVarint(message, pos));
                return true;
            case 9:
                if (!delimited)
                    return false;
                ReadPHashField(R::ReadLengthDelimited(message, pos), budget, pHashes);
                return true;
            case 10:
                if (varint) {
                    budget.Charge(1, kGrowth * sizeof(std::uint32_t));
                    R::Append(e->AudioFingerprint,
                              static_cast<std::uint32_t>(R::ReadVarint(message, pos)));
                    return true;
                }
                if (delimited) {
                    ReadPackedFingerprint(R::ReadLengthDelimited(message, pos), budget,
                                          e->AudioFingerprint);
                    return true;
                }
                return false;
            default:
                return false;
        }
    });
    if (!hasPath)
        Fail("FileEntry without a path.");
    return e;
}

}  // namespace

void LegacyDatabaseReader::ReadDoubleBytesPair(Bytes message, double& key,
                                               std::optional<GrayFrame>& frame) {
    key = 0.0;
    frame.reset();
    ForEachField(message, [&](Tag tag, std::size_t& pos) {
        if (tag.Field == 1 && tag.WireType == kFixed64) {
            key = AsDouble(ReadFixed64(message, pos));
        } else if (tag.Field == 2 && tag.WireType == kLengthDelimited) {
            const Bytes bytes = ReadLengthDelimited(message, pos);
            frame.emplace(bytes.begin(), bytes.end());
        } else {
            return false;
        }
        return true;
    });
}

void LegacyDatabaseReader::ReadDoubleUlongPair(Bytes message, double& key,
                                               std::optional<std::uint64_t>& value) {
    key = 0.0;
    value.reset();
    ForEachField(message, [&](Tag tag, std::size_t& pos) {
        if (tag.Field == 1 && tag.WireType == kFixed64) {
            key = AsDouble(ReadFixed64(message, pos));
        } else if (tag.Field == 2 && tag.WireType == kFixed64) {
            value = ReadFixed64(message, pos);
        } else if (tag.Field == 2 && tag.WireType == kVarint) {
            value = ReadVarint(message, pos);
        } else {
            return false;
        }
        return true;
    });
}

namespace {

MediaInfo ReadMediaInfoWithin(Bytes message, detail::MemoryBudget& budget) {
    using R = LegacyDatabaseReader;
    MediaInfo info;
    info.Streams.emplace();
    // A stream message may take two bytes on file and a whole StreamInfo in
    // memory: count them first, so that the array is allocated once at its
    // size instead of growing by doubling past it.
    std::size_t streams = 0;
    ForEachField(message, [&](Tag tag, std::size_t&) {
        if (tag.Field == 1 && tag.WireType == kLengthDelimited)
            ++streams;
        return false;
    });
    budget.Charge(streams, sizeof(MediaInfo::StreamInfo));
    info.Streams->reserve(streams);
    ForEachField(message, [&](Tag tag, std::size_t& pos) {
        if (tag.WireType != kLengthDelimited)
            return false;
        if (tag.Field == 1) {
            const MediaInfo::StreamInfo& s =
                info.Streams->emplace_back(R::ReadStreamInfo(R::ReadLengthDelimited(message, pos)));
            for (const PooledText* text : {&s.Index, &s.CodecName, &s.CodecLongName, &s.CodecType,
                                           &s.PixelFormat, &s.ChannelLayout, &s.HdrFormat})
                if (*text)
                    budget.Charge(1, detail::PooledTextBytes((*text)->size()));
        } else if (tag.Field == 2) {
            info.Duration = R::ReadBclTimeSpan(R::ReadLengthDelimited(message, pos));
        } else {
            return false;
        }
        return true;
    });
    return info;
}

}  // namespace

MediaInfo::StreamInfo LegacyDatabaseReader::ReadStreamInfo(Bytes message) {
    MediaInfo::StreamInfo s;
    ForEachField(message, [&](Tag tag, std::size_t& pos) {
        PooledText* text = nullptr;
        std::int32_t* number = nullptr;
        switch (tag.Field) {
            case 1:
                text = &s.Index;
                break;
            case 2:
                text = &s.CodecName;
                break;
            case 3:
                text = &s.CodecLongName;
                break;
            case 4:
                text = &s.CodecType;
                break;
            case 5:
                text = &s.PixelFormat;
                break;
            case 9:
                text = &s.ChannelLayout;
                break;
            case 13:
                text = &s.HdrFormat;
                break;
            case 6:
                number = &s.Width;
                break;
            case 7:
                number = &s.Height;
                break;
            case 8:
                number = &s.SampleRate;
                break;
            case 12:
                number = &s.Channels;
                break;
            case 10:
                if (tag.WireType != kVarint)
                    return false;
                s.BitRate = static_cast<std::int64_t>(ReadVarint(message, pos));
                return true;
            case 11:
                if (tag.WireType != kFixed32)
                    return false;
                s.FrameRate = ReadFloat(message, pos);
                return true;
            default:
                return false;
        }
        if (text) {
            if (tag.WireType != kLengthDelimited)
                return false;
            *text = Text(ReadLengthDelimited(message, pos));
        } else {
            if (tag.WireType != kVarint)
                return false;
            *number = Low32(ReadVarint(message, pos));
        }
        return true;
    });
    return s;
}

void LegacyDatabaseReader::ReadBclTimeMessage(Bytes message, std::int64_t& value,
                                              std::int32_t& scale) {
    value = 0;
    scale = 0;
    ForEachField(message, [&](Tag tag, std::size_t& pos) {
        if (tag.WireType != kVarint)
            return false;
        if (tag.Field == 1) {
            const std::uint64_t n = ReadVarint(message, pos);
            // Zigzag: (n >> 1) XOR -(n AND 1), in unsigned arithmetic.
            value = static_cast<std::int64_t>((n >> 1) ^ (0 - (n & 1)));
        } else if (tag.Field == 2) {
            scale = Low32(ReadVarint(message, pos));
        } else {
            return false;
        }
        return true;
    });
}

DateTime LegacyDatabaseReader::ReadBclDateTime(Bytes message) {
    std::int64_t value;
    std::int32_t scale;
    ReadBclTimeMessage(message, value, scale);
    if (scale == static_cast<std::int32_t>(TimeScale::MinMax)) {
        return DateTime::FromTicks(value < 0 ? 0 : DateTime::kMaxTicks, DateTimeKind::Unspecified);
    }
    const std::int64_t ticks = ToTicks(value, scale);
    if (ticks < -DateTime::kUnixEpochTicks ||
        ticks > DateTime::kMaxTicks - DateTime::kUnixEpochTicks) {
        Fail("Date-time out of range in legacy database.");
    }
    return DateTime::FromTicks(DateTime::kUnixEpochTicks + ticks, DateTimeKind::Unspecified);
}

TimeSpan LegacyDatabaseReader::ReadBclTimeSpan(Bytes message) {
    std::int64_t value;
    std::int32_t scale;
    ReadBclTimeMessage(message, value, scale);
    if (scale == static_cast<std::int32_t>(TimeScale::MinMax)) {
        return TimeSpan(value < 0 ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max());
    }
    return TimeSpan(ToTicks(value, scale));
}

std::int64_t LegacyDatabaseReader::ToTicks(std::int64_t value, std::int32_t scale) {
    std::uint64_t perUnit;
    switch (static_cast<TimeScale>(scale)) {
        case TimeScale::Days:
            perUnit = TimeSpan::kTicksPerDay;
            break;
        case TimeScale::Hours:
            perUnit = TimeSpan::kTicksPerHour;
            break;
        case TimeScale::Minutes:
            perUnit = TimeSpan::kTicksPerMinute;
            break;
        case TimeScale::Seconds:
            perUnit = TimeSpan::kTicksPerSecond;
            break;
        case TimeScale::Milliseconds:
            perUnit = TimeSpan::kTicksPerMillisecond;
            break;
        case TimeScale::Ticks:
            perUnit = 1;
            break;
        default:
            Fail("Unsupported time scale " + std::to_string(scale) + " in legacy database.");
    }
    // Wrapping multiplication, done unsigned so that overflow is defined.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) * perUnit);
}

std::uint64_t LegacyDatabaseReader::ReadVarint(Bytes data, std::size_t& pos) {
    std::uint64_t result = 0;
    for (int k = 0; k < 10; ++k) {
        if (pos >= data.size())
            Fail("Truncated varint in legacy database.");
        const std::uint8_t b = data[pos++];
        result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
        if ((b & 0x80) == 0)
            return result;
    }
    Fail("Malformed varint in legacy database.");
}

Bytes LegacyDatabaseReader::ReadLengthDelimited(Bytes data, std::size_t& pos) {
    const std::uint64_t length = ReadVarint(data, pos);
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        Fail("Arithmetic operation resulted in an overflow.");
    }
    if (length > data.size() - pos)
        Fail("Truncated length-delimited field in legacy database.");
    const Bytes field = data.subspan(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
    return field;
}

float LegacyDatabaseReader::ReadFloat(Bytes data, std::size_t& pos) {
    if (data.size() - pos < 4)
        Fail("Truncated fixed32 in legacy database.");
    float f;
    std::memcpy(&f, data.data() + pos, 4);
    pos += 4;
    return f;
}

std::uint64_t LegacyDatabaseReader::ReadFixed64(Bytes data, std::size_t& pos) {
    if (data.size() - pos < 8)
        Fail("Truncated fixed64 in legacy database.");
    std::uint64_t v;
    std::memcpy(&v, data.data() + pos, 8);
    pos += 8;
    return v;
}

void LegacyDatabaseReader::SkipField(Bytes data, std::size_t& pos, std::uint32_t wireType) {
    std::size_t width;
    switch (wireType) {
        case kVarint:
            ReadVarint(data, pos);
            return;
        case kLengthDelimited:
            ReadLengthDelimited(data, pos);
            return;
        case kFixed64:
            width = 8;
            break;
        case kFixed32:
            width = 4;
            break;
        default:
            Fail("Unsupported wire type " + std::to_string(wireType) + " in legacy database.");
    }
    if (width > data.size() - pos)
        Fail("Truncated field in legacy database.");
    pos += width;
}

void LegacyDatabaseReader::Append(std::optional<std::vector<std::uint32_t>>& fingerprint,
                                  std::uint32_t value) {
    if (!fingerprint)
        fingerprint.emplace();
    fingerprint->push_back(value);
}

void LegacyDatabaseReader::Concat(std::optional<std::vector<std::uint32_t>>& fingerprint,
                                  const std::vector<std::uint32_t>& values) {
    if (!fingerprint)
        fingerprint.emplace();
    fingerprint->insert(fingerprint->end(), values.begin(), values.end());
}

}  // namespace qen

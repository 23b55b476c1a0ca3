/*
 * Writes duplicate groups as an indented JSON array and reads such a document back. Writing walks
 * the groups and their items in order. A cursor runs two items ahead to prefetch, and each item
 * goes out member by member through WriteMember, using names prepared once. Reading goes token by
 * token through JsonReader. It fills records by member name, skips unknown members and null
 * entries, and charges everything it builds against a budget sized from the document's length.
 * Flags are written as names joined by ", " when every set bit has a name, and as a number
 * otherwise; ParseFlags accepts both forms.
 */
#include "cli/output/CliJsonContext.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/catalogue/RecordCodec.h"
#include "core/common/AsciiText.h"
#include "core/common/DateTimeText.h"
#include "core/common/JsonReader.h"
#include "core/common/JsonWriter.h"
#include "core/common/OperationCanceled.h"

namespace qen {
namespace {

// The reader builds at most this many bytes of groups and items per byte
// of the document, plus a megabyte (detail::kFileMemoryBase).
constexpr std::uint64_t kResultsMemoryPerByte = 16;

// Pairs a flag bit with the text that stands for it in the document.
struct FlagName {
    DuplicateFlags Flag;
    std::string_view Name;
};

// In ascending order of their values.
constexpr FlagName kFlagNames[] = {
    {DuplicateFlags::Flipped, "Flipped"},
    {DuplicateFlags::PartialClip, "PartialClip"},
    {DuplicateFlags::AiMatched, "AiMatched"},
    {DuplicateFlags::GrayscaleMatched, "GrayscaleMatched"},
    {DuplicateFlags::PHashMatched, "PHashMatched"},
};

// The mask 31 of the five named bits. It also fixes the size of NamedFlagsText's table at 32
// entries.
constexpr std::int32_t kNamedBits = 1 | 2 | 4 | 8 | 16;

// The value goes through uint16 so that only its 16 bits are tested. For example, -1 becomes
// 0xFFFF, which has bits outside the mask and so returns false, while 0 ("None") returns true.
bool HasOnlyNamedBits(DuplicateFlags flags) {
    const auto bits = static_cast<std::int32_t>(static_cast<std::uint16_t>(flags));
    return (bits & ~kNamedBits) == 0;
}

// ---- writing ----------------------------------------------------------------

// The items of a result live wherever the comparison allocated them, so
// reading them in order is a chain of cache misses that costs more than the
// writing. The writer asks for the object two items ahead and for the texts
// of the next one while it writes the current item.
void Prefetch(const void* address) {
#if defined(__GNUC__) && defined(__x86_64__)
    // As an instruction of its own: the compiler folds the builtin's
    // prefetches of one object into a single one.
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__)
    // Other GCC-compatible targets use the builtin, and other compilers prefetch nothing.
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// Expands at compile time into one prefetch for each 64-byte offset in the pack.
template <std::size_t... Line>
void PrefetchLines(const char* bytes, std::index_sequence<Line...>) {
    (Prefetch(bytes + Line * 64), ...);
}

// Every cache line the object spans, wherever it starts.
void PrefetchObject(const DuplicateItem* item) {
    // The cursor yields null once it is past the last item.
    if (item == nullptr)
        return;
    const auto* bytes = reinterpret_cast<const char*>(item);
    // One prefetch per 64 bytes of the object's size, then one for its last byte, so the object's
    // tail is covered even when it does not start on a line boundary. For example, a size of 130
    // gives prefetches at offsets 0, 64 and 128, plus offset 129.
    PrefetchLines(bytes, std::make_index_sequence<(sizeof(DuplicateItem) + 63) / 64>());
    Prefetch(bytes + sizeof(DuplicateItem) - 1);
}

void PrefetchTexts(const DuplicateItem* item) {
    if (item == nullptr)
        return;
    Prefetch(item->Path().data());
    Prefetch(item->Folder.data());
}

// The present items of the groups in document order.
class ItemCursor {
public:
    // Holds a reference: the groups must outlive the cursor and must not change while it is used.
    explicit ItemCursor(const std::vector<DuplicateGroup>& groups) : Groups(groups) {}
    const DuplicateItem* Next() {
        // Group and Index survive between calls, so each call resumes after the item it last
        // returned. Null entries are passed over, and Index restarts at 0 for each new group.
        for (; Group < Groups.size(); ++Group, Index = 0) {
            const DuplicateItemList& items = Groups[Group].Items;
            while (Index < items.size()) {
                if (const auto& item = items[Index++])
                    return item.get();
            }
        }
        // Keeps returning null on every call after the last item.
        return nullptr;
    }

private:
    const std::vector<DuplicateGroup>& Groups;
    std::size_t Group = 0;
    std::size_t Index = 0;
};

// Every member is its name and then its value, written by the overload of
// the value's type; the texts of time spans, dates and GUIDs are laid out in
// a buffer on the stack, so an item allocates nothing.
void WriteValue(JsonWriter& w, bool value) {
    w.Bool(value);
}
void WriteValue(JsonWriter& w, std::int32_t value) {
    w.Int(value);
}
void WriteValue(JsonWriter& w, std::int64_t value) {
    w.Int(value);
}
void WriteValue(JsonWriter& w, float value) {
    w.Float(value);
}
void WriteValue(JsonWriter& w, std::string_view value) {
    w.String(value);
}

// An absent text is written as null, which ReadOptionalText reads back as absent.
void WriteValue(JsonWriter& w, const std::optional<std::string>& value) {
    if (value)
        w.String(*value);
    else
        w.Null();
}

void WriteValue(JsonWriter& w, TimeSpan value) {
    // The buffer is sized for the longest text WriteTimeSpan produces, and the length it returns
    // bounds the written view.
    char text[DateTimeText::kMaxTimeSpanText];
    w.String({text, DateTimeText::WriteTimeSpan(text, value)});
}

void WriteValue(JsonWriter& w, DateTime value) {
    char text[DateTimeText::kMaxDateTimeText];
    w.String({text, DateTimeText::WriteDateTime(text, value)});
}

void WriteValue(JsonWriter& w, const Guid& value) {
    // 36 characters: the hyphenated form shown in ReadGuid's message, with no braces.
    char text[36];
    w.String({text, value.WriteTo(text)});
}

// Always an array when written; the reader also accepts null for an empty list.
void WriteValue(JsonWriter& w, const std::vector<TimeSpan>& values) {
    w.BeginArray();
    for (const TimeSpan& value : values)
        WriteValue(w, value);
    w.EndArray();
}

// The flags' names, or their number when a bit has no name.
void WriteValue(JsonWriter& w, DuplicateFlags flags) {
    // A value with an unnamed bit set goes out as its signed 16-bit number, which ReadFlags and
    // ParseFlags both read back.
    if (HasOnlyNamedBits(flags))
        w.String(CliJsonContext::NamedFlagsText(flags));
    else
        w.Int(static_cast<std::int16_t>(flags));
}

// The key must precede its value inside an object.
template <typename T>
void WriteMember(JsonWriter& w, const JsonWriter::Name& name, const T& value) {
    w.Key(name);
    WriteValue(w, value);
}

// The member names, prepared once.
using Name = JsonWriter::Name;
const Name kGroupIdName("GroupId");
const Name kItemsName("Items");
const Name kThumbnailWidthName("ThumbnailWidth");
const Name kThumbnailTimestampsName("ThumbnailTimestamps");
const Name kPathName("Path");
const Name kSizeLongName("SizeLong");
const Name kIsBestSizeName("IsBestSize");
const Name kSizeName("Size");
const Name kSimilarityName("Similarity");
const Name kFolderName("Folder");
const Name kDurationName("Duration");
const Name kIsBestDurationName("IsBestDuration");
const Name kFrameSizeName("FrameSize");
const Name kFrameSizeIntName("FrameSizeInt");
const Name kIsBestFrameSizeName("IsBestFrameSize");
const Name kFormatName("Format");
const Name kAudioFormatName("AudioFormat");
const Name kAudioChannelName("AudioChannel");
const Name kAudioSampleRateName("AudioSampleRate");
const Name kIsBestAudioSampleRateName("IsBestAudioSampleRate");
const Name kAudioBitRateKbsName("AudioBitRateKbs");
const Name kIsBestAudioBitRateKbsName("IsBestAudioBitRateKbs");
const Name kBitRateKbsName("BitRateKbs");
const Name kIsBestBitRateKbsName("IsBestBitRateKbs");
const Name kHdrFormatName("HdrFormat");
const Name kIsBestHdrFormatName("IsBestHdrFormat");
const Name kFpsName("Fps");
const Name kIsBestFpsName("IsBestFps");
const Name kDateCreatedName("DateCreated");
const Name kDateModifiedName("DateModified");
const Name kFlagsName("Flags");
const Name kIsImageName("IsImage");
const Name kPartialClipOffsetName("PartialClipOffset");

// The member order here is only the document's order, because ReadItem dispatches on names. "Size"
// is written as text but skipped when read.
void WriteItem(JsonWriter& w, const DuplicateItem& item) {
    w.BeginObject();
    WriteMember(w, kGroupIdName, item.GroupId);
    WriteMember(w, kThumbnailWidthName, item.ThumbnailWidth);
    WriteMember(w, kThumbnailTimestampsName, item.ThumbnailTimestamps);
    WriteMember(w, kPathName, std::string_view(item.Path()));
    WriteMember(w, kSizeLongName, item.SizeLong);
    WriteMember(w, kIsBestSizeName, item.IsBestSize);
    WriteMember(w, kSizeName, std::string_view(item.Size()));
    WriteMember(w, kSimilarityName, item.Similarity);
    WriteMember(w, kFolderName, std::string_view(item.Folder));
    WriteMember(w, kDurationName, item.Duration);
    WriteMember(w, kIsBestDurationName, item.IsBestDuration);
    WriteMember(w, kFrameSizeName, item.FrameSize);
    WriteMember(w, kFrameSizeIntName, item.FrameSizeInt);
    WriteMember(w, kIsBestFrameSizeName, item.IsBestFrameSize);
    WriteMember(w, kFormatName, item.Format);
    WriteMember(w, kAudioFormatName, item.AudioFormat);
    WriteMember(w, kAudioChannelName, item.AudioChannel);
    WriteMember(w, kAudioSampleRateName, item.AudioSampleRate);
    WriteMember(w, kIsBestAudioSampleRateName, item.IsBestAudioSampleRate);
    WriteMember(w, kAudioBitRateKbsName, item.AudioBitRateKbs);
    WriteMember(w, kIsBestAudioBitRateKbsName, item.IsBestAudioBitRateKbs);
    WriteMember(w, kBitRateKbsName, item.BitRateKbs);
    WriteMember(w, kIsBestBitRateKbsName, item.IsBestBitRateKbs);
    WriteMember(w, kHdrFormatName, std::string_view(item.HdrFormat));
    WriteMember(w, kIsBestHdrFormatName, item.IsBestHdrFormat);
    WriteMember(w, kFpsName, item.Fps);
    WriteMember(w, kIsBestFpsName, item.IsBestFps);
    WriteMember(w, kDateCreatedName, item.DateCreated);
    WriteMember(w, kDateModifiedName, item.DateModified);
    WriteMember(w, kFlagsName, item.Flags);
    WriteMember(w, kIsImageName, item.IsImage);
    WriteMember(w, kPartialClipOffsetName, item.PartialClipOffset);
    w.EndObject();
}

// ---- reading ----------------------------------------------------------------

bool ReadBool(JsonReader& r) {
    // Each reader takes the member's value token and converts it.
    r.ReadToken();
    return r.GetBool();
}

std::int32_t ReadInt32(JsonReader& r) {
    r.ReadToken();
    return r.GetInt32();
}

std::int64_t ReadInt64(JsonReader& r) {
    r.ReadToken();
    return r.GetInt64();
}

float ReadFloat(JsonReader& r) {
    r.ReadToken();
    // A value that is not finite as a float is refused with a message naming the expected kind.
    const float value = r.GetFloat();
    if (!std::isfinite(value))
        r.Fail("Expected a finite single-precision number");
    return value;
}

// Bit rates are whole kbit/s; a document edited to hold decimal places is
// read to the nearest whole number.
std::int64_t ReadWholeNumber(JsonReader& r) {
    // Integer text is taken exactly. Other numbers go through double and nearbyint, which under
    // the default rounding gives 128.6 → 129 and 128.5 → 128. The ±9.2e18 bounds keep the cast
    // within int64, and NaN fails the test because every comparison with it is false.
    r.ReadToken();
    if (r.TokenType() != JsonTokenType::Number)
        r.FailKind("a number");
    std::int64_t whole = 0;
    const std::string_view text = r.GetNumberText();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (ec == std::errc() && end == text.data() + text.size())
        return whole;
    const double value = r.GetDouble();
    const double rounded = std::nearbyint(value);
    if (!(rounded >= -9.2e18 && rounded <= 9.2e18))
        r.Fail("Expected a bit rate within the range of a 64-bit integer");
    return static_cast<std::int64_t>(rounded);
}

// Null gives an absent text; any type other than a string is refused.
std::optional<std::string> ReadOptionalText(JsonReader& r) {
    r.ReadToken();
    if (r.TokenType() == JsonTokenType::Null)
        return std::nullopt;
    if (r.TokenType() != JsonTokenType::String)
        r.FailKind("a text or null");
    return r.GetString();
}

std::string ReadText(JsonReader& r) {
    // Text members that are not optional accept null as the empty string.
    return ReadOptionalText(r).value_or(std::string());
}

// Works on the current token without advancing, so ReadTimeSpan and each element of
// ReadTimeSpanList share it.
TimeSpan ParseTimeSpanToken(const JsonReader& r) {
    if (r.TokenType() != JsonTokenType::String)
        r.FailKind("a time span text");
    auto value = DateTimeText::ParseTimeSpan(r.GetString());
    if (!value)
        r.Fail("Expected a time span such as \"00:01:30\" or \"1.02:03:04.5\"");
    return *value;
}

TimeSpan ReadTimeSpan(JsonReader& r) {
    r.ReadToken();
    return ParseTimeSpanToken(r);
}

DateTime ReadDateTime(JsonReader& r) {
    r.ReadToken();
    if (r.TokenType() != JsonTokenType::String)
        r.FailKind("a date-time text");
    auto value = DateTimeText::ParseDateTime(r.GetString());
    if (!value)
        r.Fail("Expected a date-time such as \"2024-05-01T12:30:00Z\"");
    return *value;
}

Guid ReadGuid(JsonReader& r) {
    r.ReadToken();
    if (r.TokenType() != JsonTokenType::String)
        r.FailKind("a GUID text");
    auto value = Guid::Parse(r.GetString());
    if (!value)
        r.Fail("Expected a GUID such as \"0f8fad5b-d9cb-469f-a165-70867728950e\"");
    return *value;
}

// Null gives an empty list. Otherwise every element up to the closing bracket must be a time span
// text.
std::vector<TimeSpan> ReadTimeSpanList(JsonReader& r) {
    std::vector<TimeSpan> list;
    r.ReadToken();
    if (r.TokenType() == JsonTokenType::Null)
        return list;
    if (r.TokenType() != JsonTokenType::StartArray)
        r.FailKind("an array of time spans or null");
    for (;;) {
        r.ReadToken();
        if (r.TokenType() == JsonTokenType::EndArray)
            return list;
        list.push_back(ParseTimeSpanToken(r));
    }
}

// A number must fit int16, so 3 is kept and 40000 is refused. A string goes through ParseFlags,
// which also takes numeric text such as "-1".
DuplicateFlags ReadFlags(JsonReader& r) {
    r.ReadToken();
    if (r.TokenType() == JsonTokenType::Number) {
        const std::int32_t value = r.GetInt32();
        if (value < std::numeric_limits<std::int16_t>::min() ||
            value > std::numeric_limits<std::int16_t>::max()) {
            r.Fail("Expected flags within the range of a 16-bit integer");
        }
        return static_cast<DuplicateFlags>(static_cast<std::int16_t>(value));
    }
    if (r.TokenType() != JsonTokenType::String)
        r.FailKind("flag names or a number");
    auto flags = CliJsonContext::ParseFlags(r.GetString());
    if (!flags)
        r.Fail(
            "Expected flag names (None, Flipped, PartialClip, AiMatched, GrayscaleMatched, "
            "PHashMatched) joined by \", \"");
    return *flags;
}

// What the reader builds, charged against what the document's bytes can
// describe: an item the writer writes takes about a kilobyte of text and
// half that in memory, while "{}," would take three bytes of text and an
// item of over 500 bytes in memory.
class ResultsBudget {
public:
    // The limit grows by kResultsMemoryPerByte for each byte of the document, plus the base.
    explicit ResultsBudget(std::size_t bytes)
        : Budget(bytes, kResultsMemoryPerByte, detail::kFileMemoryBase) {}

    // The budget's own error is turned into a JsonException, so the caller sees one more
    // results-file error.
    void Charge(std::uint64_t bytes) {
        try {
            Budget.Charge(1, bytes);
        } catch (const CatalogueFormatError&) {
            throw JsonException("The results file describes more than its bytes can hold.");
        }
    }

    // An item in its group's list: the item and its control block (one
    // allocation), its list slot (twice, for the list's growth), its texts
    // and its time stamps.
    void ChargeItem(const DuplicateItem& item) {
        // An absent optional text has no heap part.
        auto text = [](const std::optional<std::string>& t) { return t ? HeapOf(*t) : 0; };
        Charge(sizeof(DuplicateItem) + 2 * sizeof(void*) +
               2 * sizeof(DuplicateItemList::value_type) + HeapOf(item.Path()) +
               HeapOf(item.Folder) + HeapOf(item.HdrFormat) + text(item.FrameSize) +
               text(item.Format) + text(item.AudioFormat) + text(item.AudioChannel) +
               item.ThumbnailTimestamps.capacity() * sizeof(TimeSpan));
    }

private:
    // A short text lives inside the string object itself.
    static std::size_t HeapOf(const std::string& text) {
        // An empty string's capacity is the inline capacity. A longer text is charged its capacity
        // plus its terminator.
        static const std::size_t kInline = std::string().capacity();
        return text.capacity() > kInline ? text.capacity() + 1 : 0;
    }

    detail::MemoryBudget Budget;
};

// Called after the item's opening brace, and returns at its closing brace. make_shared puts the
// item and its control block in one allocation, as ChargeItem counts them. A repeated member
// overwrites the earlier value, and a missing one keeps the record's default.
std::shared_ptr<DuplicateItem> ReadItem(JsonReader& r) {
    auto item = std::make_shared<DuplicateItem>();
    DuplicateItem& it = *item;
    for (;;) {
        r.ReadToken();
        if (r.TokenType() == JsonTokenType::EndObject)
            return item;
        // At this point the token is a member name.
        const std::string name = r.GetString();
        if (name == "GroupId")
            it.GroupId = ReadGuid(r);
        else if (name == "ThumbnailWidth")
            it.ThumbnailWidth = ReadInt32(r);
        else if (name == "ThumbnailTimestamps")
            it.ThumbnailTimestamps = ReadTimeSpanList(r);
        else if (name == "Path")
            it.SetPath(ReadText(r));
        else if (name == "SizeLong")
            it.SizeLong = ReadInt64(r);
        else if (name == "IsBestSize")
            it.IsBestSize = ReadBool(r);
        else if (name == "Similarity")
            it.Similarity = ReadFloat(r);
        else if (name == "Folder")
            it.Folder = ReadText(r);
        else if (name == "Duration")
            it.Duration = ReadTimeSpan(r);
        else if (name == "IsBestDuration")
            it.IsBestDuration = ReadBool(r);
        else if (name == "FrameSize")
            it.FrameSize = ReadOptionalText(r);
        else if (name == "FrameSizeInt")
            it.FrameSizeInt = ReadInt32(r);
        else if (name == "IsBestFrameSize")
            it.IsBestFrameSize = ReadBool(r);
        else if (name == "Format")
            it.Format = ReadOptionalText(r);
        else if (name == "AudioFormat")
            it.AudioFormat = ReadOptionalText(r);
        else if (name == "AudioChannel")
            it.AudioChannel = ReadOptionalText(r);
        else if (name == "AudioSampleRate")
            it.AudioSampleRate = ReadInt32(r);
        else if (name == "IsBestAudioSampleRate")
            it.IsBestAudioSampleRate = ReadBool(r);
        else if (name == "AudioBitRateKbs")
            it.AudioBitRateKbs = ReadWholeNumber(r);
        else if (name == "IsBestAudioBitRateKbs")
            it.IsBestAudioBitRateKbs = ReadBool(r);
        else if (name == "BitRateKbs")
            it.BitRateKbs = ReadWholeNumber(r);
        else if (name == "IsBestBitRateKbs")
            it.IsBestBitRateKbs = ReadBool(r);
        else if (name == "HdrFormat")
            it.HdrFormat = ReadText(r);
        else if (name == "IsBestHdrFormat")
            it.IsBestHdrFormat = ReadBool(r);
        else if (name == "Fps")
            it.Fps = ReadFloat(r);
        else if (name == "IsBestFps")
            it.IsBestFps = ReadBool(r);
        else if (name == "DateCreated")
            it.DateCreated = ReadDateTime(r);
        else if (name == "DateModified")
            it.DateModified = ReadDateTime(r);
        else if (name == "Flags")
            it.Flags = ReadFlags(r);
        else if (name == "IsImage")
            it.IsImage = ReadBool(r);
        else if (name == "PartialClipOffset")
            it.PartialClipOffset = ReadTimeSpan(r);
        else
            r.Skip();  // "Size" and members the record does not have
    }
}

// A repeated "Items" member replaces the earlier list. A null list leaves the group with no items,
// and null entries inside the array are dropped. Each item is charged as soon as it is built, so
// an oversized document fails part-way rather than after everything has been built.
DuplicateGroup ReadGroup(JsonReader& r, ResultsBudget& budget) {
    DuplicateGroup group;
    for (;;) {
        r.ReadToken();
        if (r.TokenType() == JsonTokenType::EndObject)
            return group;
        const std::string name = r.GetString();
        if (name == "GroupId") {
            group.GroupId = ReadGuid(r);
        } else if (name == "Items") {
            group.Items.clear();
            r.ReadToken();
            if (r.TokenType() == JsonTokenType::Null)
                continue;
            if (r.TokenType() != JsonTokenType::StartArray)
                r.FailKind("an array of items or null");
            for (;;) {
                r.ReadToken();
                if (r.TokenType() == JsonTokenType::EndArray)
                    break;
                if (r.TokenType() == JsonTokenType::Null)
                    continue;
                if (r.TokenType() != JsonTokenType::StartObject)
                    r.FailKind("an item object");
                group.Items.push_back(ReadItem(r));
                budget.ChargeItem(*group.Items.back());
            }
        } else {
            r.Skip();
        }
    }
}

}  // namespace

// Indexed by the bit pattern itself, which stays below 32 here. For example, a value with two
// named flags gives their names in the table's ascending order, joined by ", ". The view points
// into a function-local static, so it stays valid for the whole run.
std::string_view CliJsonContext::NamedFlagsText(DuplicateFlags flags) {
    // Every combination of the named bits, built once.
    static const std::array<std::string, kNamedBits + 1> kTexts = [] {
        std::array<std::string, kNamedBits + 1> texts;
        texts[0] = "None";
        for (std::size_t bits = 1; bits < texts.size(); ++bits) {
            for (const FlagName& f : kFlagNames) {
                if ((bits & static_cast<std::size_t>(f.Flag)) == 0)
                    continue;
                if (!texts[bits].empty())
                    texts[bits] += ", ";
                texts[bits] += f.Name;
            }
        }
        return texts;
    }();
    if (!HasOnlyNamedBits(flags))
        return {};
    // HasOnlyNamedBits above guarantees an index within the table.
    return kTexts[static_cast<std::uint16_t>(flags)];
}

// A value with unnamed bits becomes its signed number, so -1 gives "-1".
std::string CliJsonContext::FlagsText(DuplicateFlags flags) {
    if (!HasOnlyNamedBits(flags))
        return std::to_string(static_cast<std::int16_t>(flags));
    return std::string(NamedFlagsText(flags));
}

// After trimming, text that starts with a digit or '-' must be a whole int16 and nothing else;
// "12x" fails. Any other text is names separated by commas, matched without regard to case, with
// "None" adding nothing. An unknown or empty part fails, so "", "Flipped," and
// "Flipped,,AiMatched" all give nothing.
std::optional<DuplicateFlags> CliJsonContext::ParseFlags(std::string_view text) {
    const std::string_view trimmed = AsciiText::TrimBlanks(text);
    if (!trimmed.empty() &&
        (trimmed.front() == '-' || (trimmed.front() >= '0' && trimmed.front() <= '9'))) {
        std::int32_t value = 0;
        const auto [end, ec] =
            std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
        if (ec != std::errc() || end != trimmed.data() + trimmed.size() ||
            value < std::numeric_limits<std::int16_t>::min() ||
            value > std::numeric_limits<std::int16_t>::max()) {
            return std::nullopt;
        }
        return static_cast<DuplicateFlags>(static_cast<std::int16_t>(value));
    }
    DuplicateFlags flags = DuplicateFlags::None;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part = AsciiText::TrimBlanks(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        bool known = AsciiText::EqualsIgnoreCase(part, "None");
        for (const FlagName& f : kFlagNames) {
            if (AsciiText::EqualsIgnoreCase(part, f.Name)) {
                flags |= f.Flag;
                known = true;
            }
        }
        if (!known)
            return std::nullopt;
        if (comma == std::string_view::npos)
            return flags;
        start = comma + 1;
    }
}

// The cursor starts two items ahead. While item k is written, the object of item k+2 and the texts
// of item k+1 are requested. For this to hold, the loop below must skip null entries exactly as
// the cursor does.
void CliJsonContext::WriteGroups(JsonWriter& writer, const std::vector<DuplicateGroup>& groups) {
    ItemCursor ahead(groups);
    const DuplicateItem* next = ahead.Next();
    const DuplicateItem* afterNext = ahead.Next();
    PrefetchObject(next);
    PrefetchObject(afterNext);
    writer.BeginArray();
    for (const DuplicateGroup& group : groups) {
        writer.BeginObject();
        WriteMember(writer, kGroupIdName, group.GroupId);
        writer.Key(kItemsName).BeginArray();
        for (const auto& item : group.Items) {
            if (!item)
                continue;
            // The cursor meets the items in this same order.
            next = afterNext;
            afterNext = ahead.Next();
            PrefetchObject(afterNext);
            PrefetchTexts(next);
            WriteItem(writer, *item);
        }
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndArray();
}

// With 10 groups of 3 items each, the reserve is 64 + 10·96 + 30·1200 = 37024 bytes. The item
// count includes null entries, so the estimate can only run high.
std::string CliJsonContext::WriteGroups(const std::vector<DuplicateGroup>& groups) {
    // Written straight into one string reserved for the whole document (an
    // item takes about 1.1 KB), so the text is neither staged nor copied
    // again while it grows.
    std::size_t items = 0;
    for (const DuplicateGroup& group : groups)
        items += group.Items.size();
    std::string text;
    text.reserve(64 + groups.size() * 96 + items * 1200);
    {
        // The braces end the writer's life before the string is returned.
        JsonWriter writer(text, /*indented=*/true);
        // Characters outside ASCII are written as escapes, so the document is plain ASCII.
        writer.SetEscapeNonAscii(true);
        WriteGroups(writer, groups);
    }
    return text;
}

void CliJsonContext::WriteGroups(std::ostream& out, const std::vector<DuplicateGroup>& groups) {
    JsonWriter writer(out, /*indented=*/true);
    writer.SetEscapeNonAscii(true);
    WriteGroups(writer, groups);
    // Passes on to the stream whatever the writer still holds.
    writer.Flush();
}

// A null root gives nothing, which is distinct from "[]", which gives an empty list. Cancellation
// is checked before each group and is raised as OperationCanceled. The budget is sized from the
// whole text's length.
std::optional<std::vector<DuplicateGroup>> CliJsonContext::ReadGroups(std::string_view json,
                                                                      std::stop_token token) {
    JsonReader r(json);
    r.ReadToken();
    if (r.TokenType() == JsonTokenType::Null) {
        r.Read();  // refuses anything after the root value
        return std::nullopt;
    }
    if (r.TokenType() != JsonTokenType::StartArray)
        r.FailKind("an array of duplicate groups");
    std::vector<DuplicateGroup> groups;
    ResultsBudget budget(json.size());
    for (;;) {
        if (token.stop_requested())
            throw OperationCanceled();
        r.ReadToken();
        if (r.TokenType() == JsonTokenType::EndArray)
            break;
        if (r.TokenType() == JsonTokenType::Null)
            continue;
        if (r.TokenType() != JsonTokenType::StartObject)
            r.FailKind("a duplicate group object");
        // The group and its slot, twice for the list's growth.
        budget.Charge(2 * sizeof(DuplicateGroup));
        groups.push_back(ReadGroup(r, budget));
    }
    // After the closing bracket, this read refuses anything that follows the root value, as the
    // null branch does.
    r.Read();
    return groups;
}

}  // namespace qen

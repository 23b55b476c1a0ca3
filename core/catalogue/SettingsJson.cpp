// The settings document: one object with the members of Settings.

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/catalogue/CoreJsonContext.h"
#include "core/catalogue/RecordCodec.h"

namespace qen {
namespace {

// What the reader builds from the document, charged as it goes against
// kSettingsMemoryPerByte bytes per byte of the document plus 1 MiB, so that
// a document of millions of one-letter texts is refused before it is
// built. A text in a list costs its string twice (a growing array keeps
// room for as many again) and its characters; in a set or a map also the
// index node that holds it again. A repeated text that a set drops costs
// nothing.
class ReadBudget {
public:
    ReadBudget(JsonReader& reader, std::size_t bytes)
        : Reader(reader), Budget(bytes, detail::kSettingsMemoryPerByte, detail::kFileMemoryBase) {}

    void ListText(std::size_t length) {
        Charge(kGrowth * sizeof(std::string) + detail::TextHeapBytes(length));
    }
    void SetText(std::size_t length) {
        ListText(length);
        Charge(kIndexNodeBytes + detail::TextHeapBytes(length));
    }
    // A key and its value: in the pairs read and their index, then in the
    // map made of them (the pair again, and the key's folded form).
    void MapPair(std::size_t keyLength, std::size_t valueLength) {
        const std::uint64_t pair = kGrowth * sizeof(std::pair<std::string, std::string>) +
                                   detail::TextHeapBytes(keyLength) +
                                   detail::TextHeapBytes(valueLength);
        Charge(2 * pair + 2 * (kIndexNodeBytes + detail::TextHeapBytes(keyLength)));
    }

private:
    // A node of an unordered_map from a text to a number, and its bucket.
    static constexpr std::uint64_t kIndexNodeBytes =
        sizeof(std::string) + 3 * sizeof(void*) + detail::kHeapBlockOverhead + 2 * sizeof(void*);
    static constexpr std::uint64_t kGrowth = 2;

    void Charge(std::uint64_t bytes) {
        try {
            Budget.Charge(1, bytes);
        } catch (const CatalogueFormatError&) {
            Reader.Fail("The settings document describes more than its bytes can hold.");
        }
    }

    JsonReader& Reader;
    detail::MemoryBudget Budget;
};

void ReadValue(JsonReader& r, bool& value) {
    value = r.GetBool();
}
void ReadValue(JsonReader& r, std::int32_t& value) {
    value = r.GetInt32();
}
void ReadValue(JsonReader& r, std::uint8_t& value) {
    value = r.GetUInt8();
}
void ReadValue(JsonReader& r, float& value) {
    value = r.GetFloat();
}
void ReadValue(JsonReader& r, double& value) {
    value = r.GetDouble();
}
// Any integer is kept, also one that names no member of the enumeration.
void ReadValue(JsonReader& r, FolderMatchMode& value) {
    value = static_cast<FolderMatchMode>(r.GetInt32());
}
void ReadValue(JsonReader& r, FFHardwareAccelerationMode& value) {
    value = static_cast<FFHardwareAccelerationMode>(r.GetInt32());
}

// Every consumer of these texts treats "absent" as "empty", so a null reads
// as the empty text.
void ReadValue(JsonReader& r, std::string& value) {
    if (r.TokenType() == JsonTokenType::Null) {
        value.clear();
    } else if (r.TokenType() == JsonTokenType::String) {
        value = r.GetString();
    } else {
        r.FailKind("a string or null");
    }
}

void ReadValue(JsonReader& r, std::string& value, ReadBudget& budget) {
    ReadValue(r, value);
    budget.ListText(value.size());
}

// Calls `add` for each text of an array of strings; a null array adds
// nothing. A null element would be a path or pattern that is not there, so
// it is refused.
template <typename Add>
void ReadTexts(JsonReader& r, Add add) {
    if (r.TokenType() == JsonTokenType::Null)
        return;
    if (r.TokenType() != JsonTokenType::StartArray)
        r.FailKind("an array of strings or null");
    while (true) {
        r.ReadToken();
        if (r.TokenType() == JsonTokenType::EndArray)
            return;
        if (r.TokenType() != JsonTokenType::String)
            r.FailKind("a string");
        add(r.GetString());
    }
}

void ReadValue(JsonReader& r, std::vector<std::string>& value, ReadBudget& budget) {
    value.clear();
    ReadTexts(r, [&](const std::string& text) {
        budget.ListText(text.size());
        value.push_back(text);
    });
}

// A set read from the document replaces the record's set; repeated texts
// are dropped. A null set reads as an empty one, so a later --include adds
// to a set that is there.
TextSet ReadTextSet(JsonReader& r, ReadBudget& budget) {
    TextSet set;
    ReadTexts(r, [&](const std::string& text) {
        if (set.Add(text))
            budget.SetText(text.size());
    });
    return set;
}

void ReadDriveTypeOverrides(JsonReader& r, Settings& s, ReadBudget& budget) {
    TextPairs pairs;
    std::unordered_map<std::string, std::size_t> places;  // key -> its place in pairs
    if (r.TokenType() == JsonTokenType::StartObject) {
        while (true) {
            r.ReadToken();
            if (r.TokenType() == JsonTokenType::EndObject)
                break;
            std::string key = r.GetString();
            r.ReadToken();
            std::string value;
            ReadValue(r, value);
            // Exact keys here: the last value of a key wins, in its first place.
            const auto [at, added] = places.try_emplace(key, pairs.size());
            if (added) {
                budget.MapPair(key.size(), value.size());
                pairs.emplace_back(std::move(key), std::move(value));
            } else {
                pairs[at->second].second = std::move(value);
            }
        }
    } else if (r.TokenType() != JsonTokenType::Null) {
        r.FailKind("an object of strings or null");
    }
    try {
        s.SetDriveTypeOverrides(pairs);
    } catch (const std::invalid_argument& e) {
        r.Fail(e.what());
    }
}

void WriteValue(JsonWriter& w, bool value) {
    w.Bool(value);
}
void WriteValue(JsonWriter& w, std::int32_t value) {
    w.Int(value);
}
void WriteValue(JsonWriter& w, std::uint8_t value) {
    w.UInt(value);
}
void WriteValue(JsonWriter& w, float value) {
    w.Float(value);
}
void WriteValue(JsonWriter& w, double value) {
    w.Double(value);
}
void WriteValue(JsonWriter& w, FolderMatchMode value) {
    w.Int(static_cast<std::int32_t>(value));
}
void WriteValue(JsonWriter& w, FFHardwareAccelerationMode value) {
    w.Int(static_cast<std::int32_t>(value));
}
void WriteValue(JsonWriter& w, const std::string& value) {
    w.String(value);
}
template <typename Texts>
void WriteTexts(JsonWriter& w, const Texts& texts) {
    w.BeginArray();
    for (const auto& t : texts)
        w.String(t);
    w.EndArray();
}
void WriteValue(JsonWriter& w, const std::vector<std::string>& value) {
    WriteTexts(w, value);
}

// A member that builds nothing on the heap.
template <typename T>
void ReadValue(JsonReader& r, T& value, ReadBudget&) {
    ReadValue(r, value);
}

struct Member {
    std::string_view Name;
    void (*Read)(JsonReader&, Settings&, ReadBudget&);
    void (*Write)(JsonWriter&, const Settings&);
};

template <auto Field>
constexpr Member Plain(std::string_view name) {
    return {name, [](JsonReader& r, Settings& s, ReadBudget& b) { ReadValue(r, s.*Field, b); },
            [](JsonWriter& w, const Settings& s) { WriteValue(w, s.*Field); }};
}

// In the order of the settings file.
constexpr std::array<Member, 57> kMembers = {{
    {"IncludeList",
     [](JsonReader& r, Settings& s, ReadBudget& b) { s.SetIncludeList(ReadTextSet(r, b)); },
     [](JsonWriter& w, const Settings& s) { WriteTexts(w, s.IncludeList()); }},
    {"BlackList",
     [](JsonReader& r, Settings& s, ReadBudget& b) { s.SetBlackList(ReadTextSet(r, b)); },
     [](JsonWriter& w, const Settings& s) { WriteTexts(w, s.BlackList()); }},
    {"DriveTypeOverrides", ReadDriveTypeOverrides,
     [](JsonWriter& w, const Settings& s) {
         w.BeginObject();
         for (const auto& [key, value] : s.DriveTypeOverrides())
             w.Key(key).String(value);
         w.EndObject();
     }},
    Plain<&Settings::IgnoreReadOnlyFolders>("IgnoreReadOnlyFolders"),
    Plain<&Settings::IgnoreReparsePoints>("IgnoreReparsePoints"),
    Plain<&Settings::ExcludeHardLinks>("ExcludeHardLinks"),
    Plain<&Settings::GeneratePreviewThumbnails>("GeneratePreviewThumbnails"),
    Plain<&Settings::UseNativeFfmpegBinding>("UseNativeFfmpegBinding"),
    Plain<&Settings::IncludeSubDirectories>("IncludeSubDirectories"),
    Plain<&Settings::IncludeImages>("IncludeImages"),
    Plain<&Settings::ExtendedFFToolsLogging>("ExtendedFFToolsLogging"),
    Plain<&Settings::LogExcludedFiles>("LogExcludedFiles"),
    Plain<&Settings::AlwaysRetryFailedSampling>("AlwaysRetryFailedSampling"),
    Plain<&Settings::IgnoreBlackPixels>("IgnoreBlackPixels"),
    Plain<&Settings::IgnoreWhitePixels>("IgnoreWhitePixels"),
    Plain<&Settings::CompareHorizontallyFlipped>("CompareHorizontallyFlipped"),
    Plain<&Settings::IncludeNonExistingFiles>("IncludeNonExistingFiles"),
    Plain<&Settings::RememberDeletedContent>("RememberDeletedContent"),
    Plain<&Settings::ScanAgainstEntireDatabase>("ScanAgainstEntireDatabase"),
    Plain<&Settings::FolderMatchMode>("FolderMatchMode"),
    Plain<&Settings::SameFolderDepth>("SameFolderDepth"),
    Plain<&Settings::UsePHashing>("UsePHashing"),
    Plain<&Settings::CombineGrayscaleAndPHash>("CombineGrayscaleAndPHash"),
    Plain<&Settings::UseExifCreationDate>("UseExifCreationDate"),
    Plain<&Settings::LanguageCode>("LanguageCode"),
    Plain<&Settings::HardwareAccelerationMode>("HardwareAccelerationMode"),
    Plain<&Settings::Threshhold>("Threshhold"),
    Plain<&Settings::Percent>("Percent"),
    Plain<&Settings::PHashRequiredMatchingSampleRatio>("PHashRequiredMatchingSampleRatio"),
    Plain<&Settings::PercentDurationDifference>("PercentDurationDifference"),
    Plain<&Settings::DurationDifferenceMinSeconds>("DurationDifferenceMinSeconds"),
    Plain<&Settings::DurationDifferenceMaxSeconds>("DurationDifferenceMaxSeconds"),
    Plain<&Settings::MaxSamplingDurationSeconds>("MaxSamplingDurationSeconds"),
    Plain<&Settings::ThumbnailCount>("ThumbnailCount"),
    Plain<&Settings::ThumbnailMaxWidth>("ThumbnailMaxWidth"),
    Plain<&Settings::MaxDegreeOfParallelism>("MaxDegreeOfParallelism"),
    Plain<&Settings::HddMaxDegreeOfParallelism>("HddMaxDegreeOfParallelism"),
    Plain<&Settings::MatchingMaxDegreeOfParallelism>("MatchingMaxDegreeOfParallelism"),
    Plain<&Settings::CustomFFArguments>("CustomFFArguments"),
    Plain<&Settings::CustomDatabaseFolder>("CustomDatabaseFolder"),
    Plain<&Settings::FilterByFilePathContains>("FilterByFilePathContains"),
    Plain<&Settings::FilePathContainsTexts>("FilePathContainsTexts"),
    Plain<&Settings::FilterByFilePathNotContains>("FilterByFilePathNotContains"),
    Plain<&Settings::FilePathNotContainsTexts>("FilePathNotContainsTexts"),
    Plain<&Settings::FilterByFileSize>("FilterByFileSize"),
    Plain<&Settings::MaximumFileSize>("MaximumFileSize"),
    Plain<&Settings::MinimumFileSize>("MinimumFileSize"),
    Plain<&Settings::EnablePartialClipDetection>("EnablePartialClipDetection"),
    Plain<&Settings::PartialClipMinRatio>("PartialClipMinRatio"),
    Plain<&Settings::PartialClipSimilarityThreshold>("PartialClipSimilarityThreshold"),
    Plain<&Settings::PartialClipRequireVisualMatch>("PartialClipRequireVisualMatch"),
    Plain<&Settings::PartialClipVisualThreshold>("PartialClipVisualThreshold"),
    Plain<&Settings::UseAiMatching>("UseAiMatching"),
    Plain<&Settings::AiPercent>("AiPercent"),
    Plain<&Settings::EnableAiPartialDetection>("EnableAiPartialDetection"),
    Plain<&Settings::AiPartialHitPercent>("AiPartialHitPercent"),
    Plain<&Settings::DatabaseCheckpointIntervalMinutes>("DatabaseCheckpointIntervalMinutes"),
}};

const Member* FindMember(std::string_view name) {
    // Member names are matched in their case-folded form, folded once.
    static const std::array<std::string, kMembers.size()> kFolded = [] {
        std::array<std::string, kMembers.size()> folded;
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            folded[i] = CaseInsensitiveTextMap::FoldKey(kMembers[i].Name);
        }
        return folded;
    }();
    const std::string key = CaseInsensitiveTextMap::FoldKey(name);
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (kFolded[i] == key)
            return &kMembers[i];
    }
    return nullptr;
}

}  // namespace

std::optional<Settings> CoreJsonContext::ReadSettings(std::string_view json,
                                                      std::vector<std::string>* unknownKeys) const {
    JsonReader r(json);
    r.ReadToken();
    if (r.TokenType() == JsonTokenType::Null) {
        r.Read();  // only white space may follow
        return std::nullopt;
    }
    if (r.TokenType() != JsonTokenType::StartObject)
        r.FailKind("an object");
    Settings settings;
    ReadBudget budget(r, json.size());
    while (true) {
        r.ReadToken();
        if (r.TokenType() == JsonTokenType::EndObject)
            break;
        const std::string key = r.GetString();
        const Member* member = FindMember(key);
        r.ReadToken();
        if (member) {
            member->Read(r, settings, budget);
        } else {
            if (unknownKeys != nullptr) {
                budget.ListText(key.size());
                unknownKeys->push_back(key);
            }
            r.Skip();
        }
    }
    r.Read();
    return settings;
}

void CoreJsonContext::WriteSettings(std::ostream& out, const Settings& settings) const {
    JsonWriter w(out);
    w.BeginObject();
    for (const Member& member : kMembers) {
        w.Key(member.Name);
        member.Write(w, settings);
    }
    w.EndObject();
    w.Flush();
}

}  // namespace qen

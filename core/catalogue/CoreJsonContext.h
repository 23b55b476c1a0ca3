#pragma once
// The catalogue profile of JSON documents: the settings file and the
// catalogue export.
//
// Reading matches member names without regard to letter case (the last
// occurrence of a member wins), keeps the constructor's value of every
// member the document lacks and skips members the record does not have.
// Enumerations are integers only, numbers JSON numbers only; comments,
// trailing commas, a value of the wrong kind and a null for a bool or number
// member make the document unreadable (JsonException, saying where). No
// partly read record is ever returned.
//
// CoreJsonContext writes compact text; CoreJsonPrettyContext indents by two
// spaces with the system's line end and carries only the catalogue. Both
// are stateless and safe to use from any thread. Writing a NaN or infinite
// number throws std::invalid_argument; what was written before stays in
// the stream.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/Settings.h"
#include "core/common/JsonReader.h"
#include "core/common/JsonWriter.h"

namespace qen {

namespace detail {
inline constexpr std::uint64_t kSettingsMemoryPerByte = 16;
}  // namespace detail

class CoreJsonContext {
public:
    static const CoreJsonContext& Instance();

    // The settings document; nothing when the document is the literal null.
    // A null set or list of texts reads as an empty one, a null text as an
    // empty text, a null DriveTypeOverrides as an empty map. The texts,
    // sets and maps read take at most detail::kSettingsMemoryPerByte bytes
    // per byte of the document plus 1 MiB; a document that describes more
    // (a million one-letter texts) is a JsonException "The settings
    // document describes more than its bytes can hold."
    // Keys that name no member are skipped; given `unknownKeys`, they are
    // listed there as written, in the order of the document.
    std::optional<Settings> ReadSettings(std::string_view json,
                                         std::vector<std::string>* unknownKeys = nullptr) const;
    // All 57 members in the order of the settings file.
    void WriteSettings(std::ostream& out, const Settings& settings) const;

    // The catalogue root; null for no catalogue.
    void WriteDatabase(std::ostream& out, const DatabaseWrapper* database) const;
};

class CoreJsonPrettyContext {
public:
    static const CoreJsonPrettyContext& Instance();
    void WriteDatabase(std::ostream& out, const DatabaseWrapper* database) const;
};

// The catalogue records as JSON, for writers that stream a document of
// their own. Each writes one complete value at the writer's position.
namespace CatalogueJson {
void WriteDatabase(JsonWriter& writer, const DatabaseWrapper* database);
void WriteFileEntry(JsonWriter& writer, const FileEntry& entry);
void WriteMediaInfo(JsonWriter& writer, const MediaInfo& info);
void WriteStreamInfo(JsonWriter& writer, const MediaInfo::StreamInfo& stream);
// A map keyed by sample position: member names are the keys' shortest
// text ("1.5", "12"), absent values null.
void WriteGrayBytes(JsonWriter& writer, const PositionMap<std::optional<GrayFrame>>& frames);
void WritePHashes(JsonWriter& writer, const PositionMap<std::optional<std::uint64_t>>& hashes);
}  // namespace CatalogueJson

}  // namespace qen

#pragma once
// The results document: the JSON form of a comparison result that
// `--format json` writes and `mark` reads back.
//
// A JSON array of groups, each {"GroupId", "Items"}, each item with its 32
// members in a fixed order. Written indented by two spaces with the system's
// line end and no line end after the closing bracket; every character
// outside ASCII is a \u escape. Single-precision members (Similarity, Fps)
// are written as the shortest text that reads back to the same float and
// read from their text directly as floats.
//
// The reader takes outside input: member names match exactly, unknown
// members are skipped, absent members keep the empty item's values, a null
// group, null "Items" or null item is skipped. Any other deviation (a wrong
// kind of value, a malformed GUID, time or date) is a JsonException whose
// message says what was expected and where. The groups and items read take
// at most 16 times the document's size plus 1 MiB in memory; a document
// that describes more (thousands of tiny items, "{}" each) is a
// JsonException "The results file describes more than its bytes can hold."
// before it is built.

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output/DuplicateGroup.h"

namespace qen {

class JsonWriter;

class CliJsonContext {
public:
    // The whole document.
    static std::string WriteGroups(const std::vector<DuplicateGroup>& groups);
    // The same document streamed to `out` through the writer's block (no
    // copy of the whole text in memory), then flushed.
    static void WriteGroups(std::ostream& out, const std::vector<DuplicateGroup>& groups);
    static void WriteGroups(JsonWriter& writer, const std::vector<DuplicateGroup>& groups);

    // Nothing when the document is the literal null. The token is checked
    // between groups (OperationCanceled).
    static std::optional<std::vector<DuplicateGroup>> ReadGroups(std::string_view json,
                                                                 std::stop_token token = {});

    // "GrayscaleMatched, PHashMatched": the names of the set flags in
    // ascending order of their values, "None" for none. A value with bits
    // that have no name is written as its number.
    static std::string FlagsText(DuplicateFlags flags);
    // The same text without a copy for flags that have only named bits; an
    // empty view for any other value.
    static std::string_view NamedFlagsText(DuplicateFlags flags);
    // Names joined by ", " (letter case ignored) or a decimal number.
    static std::optional<DuplicateFlags> ParseFlags(std::string_view text);
};

}  // namespace qen

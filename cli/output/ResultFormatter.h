#pragma once
// The report of a comparison result in the format the user chose: a text
// report for people, the JSON results document (see CliJsonContext), or CSV.
//
// Format groups the items by GroupId, orders the groups by ascending
// identifier and each group's items by descending Similarity (equal values
// keep their input order). The text report writes its decimals with the
// user's locale's decimal separator; CSV and JSON always use ".". Every line
// ends with the system's line end.

#include <string>
#include <string_view>
#include <vector>

#include "cli/output/DuplicateGroup.h"

namespace qen {

struct NumberFormat;

class ResultFormatter {
public:
    static std::string Format(const DuplicateItemList& items, OutputFormat format);

    // The groups in the order Format gives them.
    static std::vector<DuplicateGroup> BuildGroups(const DuplicateItemList& items);

    static std::string FormatJson(const std::vector<DuplicateGroup>& groups);
    static std::string FormatCsv(const std::vector<DuplicateGroup>& groups);
    static std::string FormatText(const std::vector<DuplicateGroup>& groups);
    // With the decimal separator of the given conventions.
    static std::string FormatText(const std::vector<DuplicateGroup>& groups,
                                  const NumberFormat& numbers);

    // A field that holds a comma, a quotation mark, a line feed or a carriage
    // return, between quotation marks with every quotation mark doubled; any
    // other text unchanged.
    static std::string CsvEscape(std::string_view text);

    // True for what `--format` accepts: text, json or csv without regard to
    // case, or a member's number (0 to 2).
    static bool IsKnownFormat(std::string_view text);
    // `--format`: a member name without regard to case, or a member's
    // number; anything else (also a number without a member) is Text.
    static OutputFormat ParseFormat(std::string_view text);
};

}  // namespace qen

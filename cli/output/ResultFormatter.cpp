/*
 * Groups a flat list of duplicate items and renders the groups as JSON through CliJsonContext, as
 * CSV with a fixed header and invariant numbers, or as a text report that uses a NumberFormat's
 * decimal separator. BuildGroups runs first for every format: it drops null items, orders groups
 * by GroupId and orders each group's items by descending similarity. Fractional numbers pass
 * through AppendFixed, which rounds on the exact decimal digits of the double instead of trusting
 * printf rounding. Path and text columns pass through NameEscapeUtils, as names in the text report
 * and as quoted fields in CSV. ParseFormat and IsKnownFormat accept the format names or their
 * numbers.
 */
#include "cli/output/ResultFormatter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "cli/output/CliJsonContext.h"
#include "cli/output/NameEscapeUtils.h"
#include "core/common/AsciiText.h"
#include "core/common/DateTimeText.h"
#include "core/common/InvariantNumber.h"
#include "core/common/NumberFormat.h"
#include "core/platform/NewLine.h"

namespace qen {
namespace {

// The fourteen columns must stay in the order in which FormatCsv appends each row's fields.
constexpr std::string_view kCsvHeader =
    "GroupId,Similarity,Path,Size,Duration,FrameSize,Format,Fps,BitRateKbs,AudioFormat,"
    "DateCreated,IsImage,Flags,PartialClipOffset";

// `value` with exactly `decimals` places, ties rounded away from zero, "."
// replaced by `separator`. The digits are taken 30 places past the last one
// kept, enough to tell a true tie of any double the reports hold from a
// value next to it; the rounding is then done on those digits.
void AppendFixed(std::string& out, double value, int decimals, std::string_view separator) {
    if (!std::isfinite(value)) {
        out += std::isnan(value) ? "NaN" : (value < 0 ? "-Infinity" : "Infinity");
        return;
    }
    char buf[400];
    // The buffer is sized for the worst case. The largest double has 309 whole digits, and with at
    // most 3 decimals plus 30 extra fraction digits the text stays well under 400 characters.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                   std::chars_format::fixed, decimals + 30);
    const char* const dot = std::find(buf, res.ptr, '.');
    const auto wholeLength = static_cast<std::size_t>(dot - buf);
    const auto kept = static_cast<std::size_t>(decimals);
    // The digits kept, whole part and fraction in one run, after a slot for
    // the carry of a round-up through nines.
    char digits[sizeof buf + 1];
    digits[0] = '0';
    std::memcpy(digits + 1, buf, wholeLength);
    std::memcpy(digits + 1 + wholeLength, dot + 1, kept);
    const std::size_t end = 1 + wholeLength + kept;
    // The first dropped digit decides the rounding. 2.25 expands to 2.2500… and becomes 2.3. 0.15
    // is stored as 0.1499999999999999944…, so it becomes 0.1.
    if (dot[1 + kept] >= '5') {
        std::size_t i = end;
        // The carry ripples left through nines. 9.96 at one decimal starts as the slot digits
        // 0,9,9; the 9s become 0 and the leading slot becomes 1, giving "10.0".
        while (i > 0) {
            --i;
            if (digits[i] == '9') {
                digits[i] = '0';
                continue;
            }
            ++digits[i];
            break;
        }
    }
    // The leading slot is written only when a carry reached it.
    const char* const first = digits[0] == '0' ? digits + 1 : digits;
    const char* const last = digits + end;
    const bool isZero = std::all_of(first, last, [](char c) { return c == '0'; });
    // A negative value that rounds to zero (-0.04 at one decimal, or -0.0) is written without a
    // minus sign.
    if (std::signbit(value) && !isZero)
        out += '-';
    // The whole part is everything before the last `kept` digits; with 0 decimals no separator is
    // written.
    out.append(first, static_cast<std::size_t>(last - kept - first));
    if (decimals > 0) {
        out += separator;
        out.append(digits + end - kept, kept);
    }
}

void AppendInteger(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void AppendTwoDigits(std::string& out, std::int64_t value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// hh:mm:ss of the span's hours, minutes and seconds components (whole days
// are not shown).
void AppendClock(std::string& out, TimeSpan span) {
    // The magnitude as unsigned, so the most negative span has one too.
    auto ticks = static_cast<std::uint64_t>(span.Ticks);
    if (span.Ticks < 0) {
        out += '-';
        ticks = 0 - ticks;
    }
    const auto component = [ticks](std::int64_t unit, std::uint64_t modulus) {
        return static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(unit) % modulus);
    };
    // The modulo 24 drops whole days: a span of 25 hours is shown as "01:00:00".
    AppendTwoDigits(out, component(TimeSpan::kTicksPerHour, 24));
    out += ':';
    AppendTwoDigits(out, component(TimeSpan::kTicksPerMinute, 60));
    out += ':';
    AppendTwoDigits(out, component(TimeSpan::kTicksPerSecond, 60));
}

// The ISO 8601 form with always seven fraction digits.
void AppendIsoDateTime(std::string& out, DateTime value) {
    char buffer[DateTimeText::kMaxDateTimeText];
    const std::string_view text(buffer, DateTimeText::WriteDateTime(buffer, value));
    // 19 is the length of the date and time up to the seconds. Any fraction WriteDateTime wrote is
    // skipped, so that what follows it can be kept after the seven digits written here.
    std::size_t suffix = 19;
    if (suffix < text.size() && text[suffix] == '.') {
        ++suffix;
        while (suffix < text.size() && text[suffix] >= '0' && text[suffix] <= '9')
            ++suffix;
    }
    out.append(text.substr(0, 19));
    out += '.';
    const std::int64_t fraction = value.Ticks() % TimeSpan::kTicksPerSecond;
    char digits[7];
    std::int64_t rest = fraction;
    // The sub-second ticks are written as exactly seven digits, zero-padded on the left: 1234500
    // ticks becomes ".1234500", and 5 ticks becomes ".0000005".
    for (int i = 6; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    out.append(digits, 7);
    out.append(text.substr(suffix));
}

// A field that holds a character that could steer a terminal (ESC, BEL,
// DEL, a C1 control, a bidirectional override, a byte of no UTF-8
// sequence) is quoted and has those written as the text report writes
// them; line feeds, CRs and tabs stay, inside the quotes.
void AppendCsvField(std::string& out, std::string_view text) {
    const bool steers = NameEscapeUtils::CanSteer(text);
    // A field without a steering character, comma, quote, CR or LF is written bare.
    if (!steers && text.find_first_of(",\"\n\r") == std::string_view::npos) {
        out += text;
        return;
    }
    std::string escaped;
    if (steers) {
        // `text` now views `escaped`, which stays alive until the end of this function.
        NameEscapeUtils::AppendAs(escaped, text, NameEscapeUtils::Form::CsvField);
        text = escaped;
    }
    out += '"';
    for (char c : text) {
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::vector<DuplicateGroup> ResultFormatter::BuildGroups(const DuplicateItemList& items) {
    // A copy without the null items only when there are any: copying the
    // list touches every item's reference count.
    DuplicateItemList present;
    const bool hasNull =
        std::any_of(items.begin(), items.end(), [](const auto& item) { return !item; });
    if (hasNull) {
        present.reserve(items.size());
        for (const auto& item : items) {
            if (item)
                present.push_back(item);
        }
    }
    std::vector<DuplicateGroup> groups;
    for (DuplicateItemList& members : DuplicateGroupUtils::GroupById(hasNull ? present : items)) {
        DuplicateGroup group;
        group.GroupId = members.front()->GroupId;
        group.Items = std::move(members);
        // Descending similarity; a NaN sorts as the lowest value so that the
        // order stays a strict weak one.
        std::stable_sort(group.Items.begin(), group.Items.end(), [](const auto& a, const auto& b) {
            const float x = std::isnan(a->Similarity) ? -INFINITY : a->Similarity;
            const float y = std::isnan(b->Similarity) ? -INFINITY : b->Similarity;
            return x > y;
        });
        groups.push_back(std::move(group));
    }
    // Groups come out in GroupId order, whatever order the input had.
    std::sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        return a.GroupId < b.GroupId;
    });
    return groups;
}

std::string ResultFormatter::Format(const DuplicateItemList& items, OutputFormat format) {
    const std::vector<DuplicateGroup> groups = BuildGroups(items);
    switch (format) {
        case OutputFormat::Json:
            return FormatJson(groups);
        case OutputFormat::Csv:
            return FormatCsv(groups);
        // Any other value, Text included, renders the text report.
        default:
            return FormatText(groups);
    }
}

std::string ResultFormatter::FormatJson(const std::vector<DuplicateGroup>& groups) {
    return CliJsonContext::WriteGroups(groups);
}

std::string ResultFormatter::FormatCsv(const std::vector<DuplicateGroup>& groups) {
    std::string out;
    std::size_t count = 0;
    for (const auto& group : groups)
        count += group.Items.size();
    // 200 bytes per row is only a capacity hint; longer rows still grow the string.
    out.reserve(kCsvHeader.size() + 2 + count * 200);
    out += kCsvHeader;
    out += kNewLine;
    for (const auto& group : groups) {
        for (const auto& item : group.Items) {
            item->GroupId.AppendTo(out);
            out += ',';
            AppendFixed(out, item->Similarity, 1, ".");
            out += ',';
            AppendCsvField(out, item->Path());
            out += ',';
            AppendInteger(out, item->SizeLong);
            out += ',';
            AppendFixed(out, item->Duration.TotalSeconds(), 3, ".");
            out += ',';
            AppendCsvField(out, item->FrameSize.value_or(""));
            out += ',';
            AppendCsvField(out, item->Format.value_or(""));
            out += ',';
            AppendFixed(out, item->Fps, 2, ".");
            out += ',';
            AppendInteger(out, item->BitRateKbs);
            out += ',';
            AppendCsvField(out, item->AudioFormat.value_or(""));
            out += ',';
            AppendIsoDateTime(out, item->DateCreated);
            out += ',';
            out += item->IsImage ? "True" : "False";
            out += ',';
            // Named flags hold ", " between names, so AppendCsvField quotes them. A value with an
            // unnamed bit is written as its signed 16-bit number.
            if (const std::string_view flags = CliJsonContext::NamedFlagsText(item->Flags);
                !flags.empty())
                AppendCsvField(out, flags);
            else
                AppendInteger(out, static_cast<std::int16_t>(item->Flags));
            out += ',';
            // The partial-clip offset is given in whole seconds.
            AppendFixed(out, item->PartialClipOffset.TotalSeconds(), 0, ".");
            out += kNewLine;
        }
    }
    return out;
}

std::string ResultFormatter::FormatText(const std::vector<DuplicateGroup>& groups) {
    // Uses the process's current NumberFormat.
    return FormatText(groups, *NumberFormat::Current());
}

std::string ResultFormatter::FormatText(const std::vector<DuplicateGroup>& groups,
                                        const NumberFormat& numbers) {
    const std::string& separator = numbers.DecimalSeparator;
    std::size_t count = 0;
    for (const auto& group : groups)
        count += group.Items.size();
    std::string out;
    out.reserve(64 + groups.size() * 32 + count * 160);
    out += "Found ";
    AppendInteger(out, static_cast<std::int64_t>(groups.size()));
    out += " duplicate group(s), ";
    AppendInteger(out, static_cast<std::int64_t>(count));
    out += " total file(s).";
    out += kNewLine;
    out += kNewLine;
    std::string number;
    std::int64_t index = 0;
    for (const auto& group : groups) {
        out += "Group ";
        AppendInteger(out, ++index);
        out += " (";
        AppendInteger(out, static_cast<std::int64_t>(group.Items.size()));
        out += " files):";
        out += kNewLine;
        for (const auto& item : group.Items) {
            number.clear();
            AppendFixed(number, item->Similarity, 1, separator);
            out += "  ";
            // Similarity is right-aligned in six columns: "100.0" gets one leading space and
            // "95.5" gets two.
            if (number.size() < 6)
                out.append(6 - number.size(), ' ');
            out += number;
            out += "%  ";
            NameEscapeUtils::Append(out, item->Path());
            if (item->IsBestBitRateKbs || item->IsBestFrameSize)
                out += " [best]";
            // An empty display text means the item has no partial-clip tag.
            if (const std::string offset = item->PartialClipOffsetDisplay(); !offset.empty()) {
                out += " [partial clip ";
                out += offset;
                out += ']';
            }
            if (HasFlag(item->Flags, DuplicateFlags::AiMatched))
                out += " [AI]";
            out += kNewLine;
            out += "         ";
            out += item->FrameSize.value_or("?");
            out += ", ";
            out += item->Format.value_or("?");
            // Images get no fps, bit rate or duration.
            if (!item->IsImage) {
                out += ", ";
                AppendFixed(out, item->Fps, 2, separator);
                out += " fps, ";
                AppendInteger(out, item->BitRateKbs);
                out += " kbps, ";
                AppendClock(out, item->Duration);
            }
            out += kNewLine;
        }
        out += kNewLine;
    }
    return out;
}

std::string ResultFormatter::CsvEscape(std::string_view text) {
    std::string out;
    AppendCsvField(out, text);
    return out;
}

bool ResultFormatter::IsKnownFormat(std::string_view text) {
    // Names are matched after trimming blanks and ignoring case, so " JSON " counts.
    const std::string_view trimmed = AsciiText::TrimBlanks(text);
    if (AsciiText::EqualsIgnoreCase(trimmed, "text") ||
        AsciiText::EqualsIgnoreCase(trimmed, "json") || AsciiText::EqualsIgnoreCase(trimmed, "csv"))
        return true;
    // The formats' numbers, as scripts of earlier versions may pass them.
    const auto number = ParseInvariantInteger(trimmed, INT32_MIN, INT32_MAX);
    return number && *number >= 0 && *number <= 2;
}

OutputFormat ResultFormatter::ParseFormat(std::string_view text) {
    const std::string_view trimmed = AsciiText::TrimBlanks(text);
    if (AsciiText::EqualsIgnoreCase(trimmed, "json"))
        return OutputFormat::Json;
    if (AsciiText::EqualsIgnoreCase(trimmed, "csv"))
        return OutputFormat::Csv;
    // Anything unrecognised falls back to Text, so only IsKnownFormat tells "0" apart from an
    // unknown format.
    if (auto number = ParseInvariantInteger(trimmed, INT32_MIN, INT32_MAX)) {
        if (*number == 1)
            return OutputFormat::Json;
        if (*number == 2)
            return OutputFormat::Csv;
    }
    return OutputFormat::Text;
}

}  // namespace qen

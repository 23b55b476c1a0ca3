#pragma once
// Numbers written for people, in the user's locale.
//
// The user's locale is the one LC_ALL, LC_NUMERIC or LANG names (the first
// that is set). The C and POSIX locales, and a locale that is named but not
// installed, give the invariant conventions: "." before decimals and ","
// between groups of three digits. So "12,345" is what a machine without
// locales writes, never "12345" one day and "12,345" the next.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

struct NumberFormat {
    std::string DecimalSeparator = ".";
    std::string GroupSeparator = ",";
    // Sizes of the digit groups from the decimal point leftwards; the last
    // size repeats. Empty: no grouping.
    std::vector<int> GroupSizes = {3};

    static NumberFormat Invariant() { return {}; }
    // The conventions of a locale by its name ("de_DE.UTF-8"); the
    // invariant ones for C, POSIX and a locale that cannot be loaded.
    static NumberFormat FromLocaleName(std::string_view name);
    // The conventions of the locale the environment names.
    static NumberFormat FromEnvironment();

    // The user's conventions, read from the environment on first use and
    // kept; safe from any thread.
    static std::shared_ptr<const NumberFormat> Current();
    // Reads the environment again (after a change of LC_ALL, LC_NUMERIC,
    // LANG or LOCPATH).
    static void ResetCurrent();

    // An integer without grouping ("-12345").
    std::string FormatInteger(std::int64_t value) const;
    std::string FormatInteger(std::uint64_t value) const;
    // Grouped digits and `decimals` places, rounded half away from zero
    // ("12,345", "1,234.50"): the N format.
    std::string FormatGrouped(std::int64_t value, int decimals = 0) const;
    std::string FormatGrouped(std::uint64_t value, int decimals = 0) const;
    std::string FormatGrouped(double value, int decimals = 0) const;
    // The shortest text that reads back to the value, with this decimal
    // separator ("29.97", "1E+15").
    std::string FormatShortest(double value) const;
    std::string FormatShortest(float value) const;

private:
    // Digits (no sign) of an integer part, grouped.
    std::string Group(std::string_view digits) const;
    std::string FormatGroupedDigits(bool negative, std::string digits, std::string fraction) const;
};

}  // namespace qen

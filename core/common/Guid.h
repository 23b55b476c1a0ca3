#pragma once
// 128-bit identifiers (group identifiers, unique temporary names).
//
// The bytes are held in the order of the text form, so comparing two GUIDs
// byte by byte gives the order of their lower-case texts, which is also the
// order of their fields read as unsigned numbers.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qen {

struct Guid {
    std::array<std::uint8_t, 16> Bytes{};

    // A random version-4 GUID (122 random bits from the system's source).
    static Guid NewGuid();

    // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" or the 32 digits without
    // hyphens; hexadecimal digits in either letter case. Nothing for any
    // other text.
    static std::optional<Guid> Parse(std::string_view text);

    // 36 characters, lower case, 8-4-4-4-12.
    std::string ToString() const;
    // The same 36 characters appended to `out`.
    void AppendTo(std::string& out) const;
    // The same 36 characters written at `out`; returns their end.
    char* WriteTo(char* out) const;
    // 32 lower-case hexadecimal digits without separators.
    std::string ToCompactString() const;

    bool IsEmpty() const { return *this == Guid{}; }

    friend bool operator==(const Guid&, const Guid&) = default;
    friend auto operator<=>(const Guid&, const Guid&) = default;
};

}  // namespace qen

/*
 * Makes, reads and writes 128-bit identifiers. NewGuid fills all sixteen bytes with getrandom and
 * then overwrites the version and variant bits. Parse and the writers map each byte to two
 * hexadecimal digits in array order, high nibble first, so the text and the bytes share one order.
 * ToString and AppendTo both go through WriteTo, which is the one place the hyphens are inserted.
 */
#include "core/common/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace qen {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// getrandom may return fewer bytes than asked, so the loop resumes at the first unfilled byte; an
// interrupted call is retried, and any other failure throws with the errno it left.
void FillRandom(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Guid Guid::NewGuid() {
    Guid g;
    FillRandom(g.Bytes.data(), g.Bytes.size());
    g.Bytes[6] = static_cast<std::uint8_t>((g.Bytes[6] & 0x0F) | 0x40);  // version 4
    g.Bytes[8] = static_cast<std::uint8_t>((g.Bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return g;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
    // The length alone picks the form: 36 means hyphens at text positions 8, 13, 18 and 23, and 32
    // means none.
    const bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32)
        return std::nullopt;
    Guid g;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        // Between hyphens the position advances two at a time, so text[i + 1] is always inside the
        // text in both forms.
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        g.Bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return g;
}

std::string Guid::ToCompactString() const {
    std::string out;
    out.reserve(32);
    for (const std::uint8_t b : Bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

std::string Guid::ToString() const {
    std::string out;
    AppendTo(out);
    return out;
}

void Guid::AppendTo(std::string& out) const {
    // No terminating NUL is written, so 36 bytes are exactly enough.
    char text[36];
    out.append(text, WriteTo(text));
}

char* Guid::WriteTo(char* out) const {
    char* p = out;
    for (std::size_t i = 0; i < Bytes.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        *p++ = kHex[Bytes[i] >> 4];
        *p++ = kHex[Bytes[i] & 0x0F];
    }
    return p;
}

}  // namespace qen

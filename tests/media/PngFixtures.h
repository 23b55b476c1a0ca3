#pragma once
// Small PNG files built byte by byte, with chunks of any content: a real
// picture, or one whose compressed chunks inflate far beyond their size.

#include <zlib.h>

#include <string_view>

#include "media/MediaTestFiles.h"

namespace qen::test {

// A zlib stream of `size` zero bytes (a thousandth of that, compressed).
inline Bytes ZlibOfZeros(std::uint64_t size) {
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes zeros(1 << 20, 0);
    Bytes out;
    Bytes buffer(1 << 16);
    int flush = Z_NO_FLUSH;
    do {
        const std::uint64_t piece = std::min<std::uint64_t>(size, zeros.size());
        size -= piece;
        flush = size == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(piece);
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.insert(out.end(), buffer.begin(), buffer.end() - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

inline Bytes Zlib(const Bytes& data) {
    uLongf size = compressBound(data.size());
    Bytes out(size);
    compress(out.data(), &size, data.data(), data.size());
    out.resize(size);
    return out;
}

inline Bytes PngChunk(std::string_view type, const Bytes& data) {
    Bytes b;
    Be32(b, static_cast<std::uint32_t>(data.size()));
    Bytes body;
    Append(body, type);
    Append(body, data);
    Append(b, body);
    Be32(b, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    return b;
}

// A gray 8-bit PNG of width x height (a gradient) with `chunks` before its
// image data; `imageData` replaces the picture's compressed rows.
inline Bytes GrayPng(std::uint32_t width, std::uint32_t height, const Bytes& chunks = {},
                     const Bytes* imageData = nullptr) {
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    Be32(ihdr, width);
    Be32(ihdr, height);
    Append(ihdr, Bytes{8, 0, 0, 0, 0});
    Append(b, PngChunk("IHDR", ihdr));
    Append(b, chunks);
    Bytes rows;
    for (std::uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x)
            rows.push_back(static_cast<std::uint8_t>(64 + (x + y) % 128));
    }
    Append(b, PngChunk("IDAT", imageData ? *imageData : Zlib(rows)));
    Append(b, PngChunk("IEND", {}));
    return b;
}

// The data of a text or profile chunk: its keyword (and for iTXt the
// compression flag, method and the two empty texts), then `compressed`.
inline Bytes AncillaryData(std::string_view type, const Bytes& compressed, bool flag = true) {
    Bytes b;
    Append(b, "Comment");
    b.push_back(0);
    if (type == "iTXt")
        Append(b, Bytes{static_cast<std::uint8_t>(flag ? 1 : 0), 0, 0, 0});
    else
        b.push_back(0);
    Append(b, compressed);
    return b;
}

}  // namespace qen::test

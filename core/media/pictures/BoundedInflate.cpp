/*
 * Runs zlib's inflate over the input in pieces and writes every output round into one 64 KiB
 * scratch buffer that the next round overwrites, so only the byte count survives. Feed stops at
 * the stream's end, at a zlib error, or as soon as the count passes the bound, and after any of
 * these every later call returns false at once.
 */
#include "core/media/pictures/BoundedInflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

namespace qen {

struct BoundedInflate::State {
    z_stream Z{};
    bool Open = false;
    std::array<Bytef, 64 * 1024> Scratch{};
};

BoundedInflate::BoundedInflate(std::uint64_t bound)
    : Stream(std::make_unique<State>()), Bound(bound) {
    // When inflateInit fails the object starts out damaged, so Feed refuses all input and the
    // destructor skips inflateEnd.
    Stream->Open = inflateInit(&Stream->Z) == Z_OK;
    Broken = !Stream->Open;
}

BoundedInflate::~BoundedInflate() {
    if (Stream->Open)
        inflateEnd(&Stream->Z);
}

bool BoundedInflate::Feed(std::span<const std::uint8_t> input) {
    z_stream& z = Stream->Z;
    while (!input.empty()) {
        if (StreamEnded || Broken || PastBound())
            return false;
        // zlib counts its input in 32-bit units.
        const std::size_t piece = std::min<std::size_t>(input.size(), UINT_MAX);
        z.next_in = const_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(piece);
        // A scratch buffer filled to its last byte means zlib may still hold output, so the loop
        // goes round again even when no input is left.
        while (z.avail_in > 0 || z.avail_out == 0) {
            z.next_out = Stream->Scratch.data();
            z.avail_out = static_cast<uInt>(Stream->Scratch.size());
            const int result = inflate(&z, Z_NO_FLUSH);
            Count += Stream->Scratch.size() - z.avail_out;
            if (result == Z_STREAM_END) {
                StreamEnded = !PastBound();
                return false;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                Broken = true;
                return false;
            }
            // Checked after each 64 KiB round, so at most one round runs past the bound: with a
            // bound of 1,000,000, fifteen full rounds give 983,040 and the sixteenth gives
            // 1,048,576, which is clamped to 1,000,001.
            if (PastBound()) {
                Count = Bound + 1;
                return false;
            }
            // No progress with input left: zlib wants more than it was given.
            if (result == Z_BUF_ERROR)
                break;
        }
        // Advances by what zlib consumed; input still left means zlib stopped on Z_BUF_ERROR
        // wanting more, so Feed returns true and waits for the next call.
        input = input.subspan(piece - z.avail_in);
        if (z.avail_in != 0)
            break;
    }
    return !(StreamEnded || Broken || PastBound());
}

std::uint64_t BoundedInflate::Measure(std::span<const std::uint8_t> compressed,
                                      std::uint64_t bound) {
    BoundedInflate inflater(bound);
    inflater.Feed(compressed);
    return inflater.Produced();
}

}  // namespace qen

// The record reader under the embedding caches, field by field: the first
// byte of the input chooses the order of the fields, the second the size of
// the read buffer (1 to 256 bytes, so that fields straddle its refills), the
// rest is the file. Every field must end in a value or a CacheFileError,
// never in a read past the file or an allocation the bytes left cannot back.
#include <span>

#include "core/ai/EmbeddingCacheFile.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    static const std::string path = qen::fuzz::ScratchFolder() + "/cache.db";
    const std::uint8_t plan = data[0];
    const std::size_t bufferBytes = 1u + data[1];
    qen::fuzz::WriteFile(path, std::span<const std::uint8_t>(data + 2, size - 2));
    try {
        qen::detail::CacheFileReader reader(path, bufferBytes);
        for (unsigned step = 0; !reader.AtEnd(); ++step) {
            const std::uint64_t before = reader.Remaining();
            switch ((plan >> (step % 4 * 2)) & 3u) {
                case 0: {
                    const std::string text = reader.ReadString();
                    if (qen::detail::EncodedStringLength(text) > before)
                        __builtin_trap();
                    break;
                }
                case 1:
                    (void)reader.ReadInt64();
                    break;
                case 2:
                    (void)reader.ReadInt32();
                    (void)reader.ReadSingle();
                    break;
                default: {
                    // A field taken in place: every byte of it must be readable.
                    const std::uint8_t length = reader.ReadByte();
                    const std::uint8_t* bytes = reader.Take(length);
                    volatile std::uint8_t sum = 0;
                    for (std::size_t i = 0; i < length; ++i)
                        sum = static_cast<std::uint8_t>(sum + bytes[i]);
                    if (reader.Remaining() + 1u + length != before)
                        __builtin_trap();
                    (void)reader.ReadDouble();
                    break;
                }
            }
            if (reader.Remaining() >= before)
                __builtin_trap();
        }
    } catch (const qen::detail::CacheFileError&) {
    }
    return 0;
}

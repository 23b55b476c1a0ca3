#pragma once
// The file layer under the two embedding caches: where they live, and the
// buffered reader and writer of their little-endian records.
//
// Cache files are outside input: the reader checks every length against the
// bytes left in the file before it allocates anything, and every failure is
// a CacheFileError whose text the caches put into their warning. The writer
// writes "<path>.tmp" (never through a link planted there), flushes it to
// disk and renames it over the cache, so a failed save leaves the old file
// as it was.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/FileDescriptor.h"

namespace qen {

// Which records a save keeps: true for a path still in the catalogue. An
// empty filter keeps every record.
using LivePathFilter = std::function<bool(const std::string& path)>;

namespace detail {

class CacheFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The catalogue folder as the caches see it, evaluated afresh at each call:
// the custom catalogue folder when it is set and names an existing folder,
// otherwise the state folder.
std::string EmbeddingCacheFolder();

// The end-of-file error of a field that runs past the end.
inline constexpr const char* kEndOfFileText = "Unable to read beyond the end of the stream.";

class CacheFileReader {
public:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    // Throws CacheFileError when the file cannot be opened or examined.
    explicit CacheFileReader(const std::string& path);

    std::uint64_t Remaining() const { return Size - Position; }
    bool AtEnd() const { return Position >= Size; }

    void Read(void* target, std::size_t count);  // kEndOfFileText past the end
    std::int64_t ReadInt64();
    std::int32_t ReadInt32();
    float ReadSingle();
    double ReadDouble();
    std::uint8_t ReadByte();
    // A length-prefixed UTF-8 text; the length a 7-bit varint of at most
    // five bytes that fits in 31 bits, and no longer than what is left.
    std::string ReadString();

private:
    void Fill();

    FileDescriptor Fd;
    std::uint64_t Size = 0;      // the file's length when it was opened
    std::uint64_t Position = 0;  // bytes handed out so far
    std::vector<std::uint8_t> Buffer;
    std::size_t BufferStart = 0;
    std::size_t BufferEnd = 0;
};

class CacheFileWriter {
public:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    // Creates or truncates the temporary file; throws CacheFileError.
    explicit CacheFileWriter(std::string tempPath);
    // Removes the temporary file unless Commit succeeded.
    ~CacheFileWriter();
    CacheFileWriter(const CacheFileWriter&) = delete;
    CacheFileWriter& operator=(const CacheFileWriter&) = delete;

    void Write(const void* data, std::size_t count);
    void WriteInt64(std::int64_t value) { WriteLittle(value); }
    void WriteInt32(std::int32_t value) { WriteLittle(value); }
    void WriteSingle(float value) { WriteLittle(value); }
    void WriteDouble(double value) { WriteLittle(value); }
    void WriteByte(std::uint8_t value) { Write(&value, 1); }
    void WriteString(std::string_view text);

    // Flushes, syncs and closes the file and renames it over `target`.
    void Commit(const std::string& target);

private:
    template <typename T>
    void WriteLittle(T value) {
        static_assert(std::endian::native == std::endian::little);
        Write(&value, sizeof value);
    }
    void Flush();

    std::string TempPath;
    FileDescriptor Fd;
    std::vector<std::uint8_t> Buffer;
    std::size_t Used = 0;
    bool Committed = false;
};

// The byte length of a string as written: varint prefix plus the text.
std::size_t EncodedStringLength(std::string_view text);

}  // namespace detail
}  // namespace qen

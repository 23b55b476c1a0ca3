// The current catalogue file form:
//   "QENDB002", Version (int32), ImageHashPipeline (int32),
//   per entry: its byte length L (int32), then one FileEntry record of L bytes,
//   the end marker -1 (int32).
// Entries are written one at a time through one reusable buffer and read
// from blocks of the file, so neither direction builds the whole catalogue
// as one block.

#include <algorithm>
#include <cstring>
#include <optional>
#include <istream>
#include <ostream>
#include <vector>

#include "core/catalogue/CatalogueLogText.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/catalogue/Logger.h"
#include "core/catalogue/RecordCodec.h"

namespace qen {
namespace {

constexpr char kMagic[] = "QENDB002";
constexpr std::size_t kInitialBufferSize = 64 * 1024;
// The reader takes the file in blocks of this size, about what a plain
// sequential read uses.
constexpr std::size_t kBlockSize = 1024 * 1024;
// A block grows for a large entry by at most this much beyond the bytes
// already read, so a damaged length word can make the reader allocate no
// more than the bytes really there plus one piece.
constexpr std::size_t kReadPiece = 16 * 1024 * 1024;

void PutInt32(std::ostream& stream, std::int32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    stream.write(bytes, 4);
}

bool GetExactly(std::istream& stream, void* into, std::size_t n) {
    stream.read(static_cast<char*>(into), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(stream.gcount()) == n;
}

std::int32_t GetInt32(std::istream& stream) {
    std::int32_t value;
    if (!GetExactly(stream, &value, 4)) {
        throw CatalogueFormatError("Corrupt database: the file ends before its end marker.");
    }
    return value;
}

// The bytes between the stream's position and its end; nothing for a
// stream that cannot seek. Asks the buffer, so the stream's state stays.
std::optional<std::uint64_t> BytesLeft(std::istream& stream) {
    std::streambuf* buffer = stream.rdbuf();
    const auto here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1))
        return std::nullopt;
    const auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
    if (buffer->pubseekpos(here, std::ios::in) != here || end == std::streampos(-1))
        return std::nullopt;
    const std::streamoff left = end - here;
    return left < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(left));
}

// Reads the stream in large blocks and hands out the bytes in place, so an
// entry is decoded where it was read, without a copy of its own. An entry
// larger than a block grows the block piece by piece as its bytes arrive.
class BlockReader {
public:
    explicit BlockReader(std::istream& stream) : Stream(stream) {}

    // Makes `n` bytes available at the read position; false when the
    // stream ends first.
    bool Ensure(std::size_t n) {
        while (End - Begin < n) {
            if (AtEnd)
                return false;
            if (Begin > 0) {
                std::memmove(Block.data(), Block.data() + Begin, End - Begin);
                End -= Begin;
                Begin = 0;
            }
            const std::size_t wanted = std::max(n, kBlockSize);
            if (Block.size() < wanted)
                Block.resize(std::min(wanted, End + kReadPiece));
            const std::size_t room = Block.size() - End;
            Stream.read(reinterpret_cast<char*>(Block.data() + End),
                        static_cast<std::streamsize>(room));
            const auto got = static_cast<std::size_t>(Stream.gcount());
            End += got;
            if (got < room)
                AtEnd = true;
        }
        return true;
    }
    // The next `n` bytes, which Ensure has made available.
    const std::uint8_t* Take(std::size_t n) {
        const std::uint8_t* at = Block.data() + Begin;
        Begin += n;
        return at;
    }

private:
    std::istream& Stream;
    std::vector<std::uint8_t> Block;
    std::size_t Begin = 0;  // the read position in Block
    std::size_t End = 0;    // the end of the bytes read into Block
    bool AtEnd = false;
};

}  // namespace

std::size_t DatabaseUtils::SerializeDatabaseStreaming(std::ostream& stream,
                                                      const DatabaseWrapper& database) {
    stream.write(kMagic, 8);
    PutInt32(stream, database.Version);
    PutInt32(stream, database.ImageHashPipeline);

    // The set itself does not change while a save runs (entries are added
    // and removed only before analysis starts); the copy keeps every entry
    // alive for the length of the save.
    const std::vector<FileEntryPtr> snapshot(database.Entries.begin(), database.Entries.end());
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kInitialBufferSize);
    std::size_t skipped = 0;
    for (const FileEntryPtr& entry : snapshot) {
        buffer.clear();
        bool encoded;
        {
            // Waits for a worker that is storing results in this entry.
            FileEntryLock lock(*entry);
            encoded = RecordCodec::TryEncode(*entry, buffer);
        }
        if (!encoded || buffer.size() > static_cast<std::size_t>(INT32_MAX)) {
            ++skipped;
            continue;
        }
        PutInt32(stream, static_cast<std::int32_t>(buffer.size()));
        stream.write(reinterpret_cast<const char*>(buffer.data()),
                     static_cast<std::streamsize>(buffer.size()));
        if (!stream)
            break;
    }
    PutInt32(stream, -1);
    stream.flush();
    if (!stream)
        throw std::ios_base::failure("Writing the catalogue has failed.");
    if (skipped > 0) {
        Logger::Instance().Info(
            "Database checkpoint skipped " +
            detail::GroupDigits(static_cast<std::int64_t>(skipped)) +
            " entries still being hashed; they will be saved on the next checkpoint.");
    }
    return skipped;
}

DatabaseWrapper DatabaseUtils::DeserializeDatabaseStreaming(std::istream& stream) {
    DatabaseWrapper database;
    database.Version = GetInt32(stream);
    database.ImageHashPipeline = GetInt32(stream);
    const std::optional<std::uint64_t> streamBytes = BytesLeft(stream);
    BlockReader reader(stream);
    bool reserved = false;
    for (;;) {
        if (!reader.Ensure(4))
            throw CatalogueFormatError("Corrupt database: the file ends before its end marker.");
        std::int32_t length;
        std::memcpy(&length, reader.Take(4), 4);
        if (length == -1)
            break;
        if (length < -1) {
            throw CatalogueFormatError("Corrupt database: negative entry length " +
                                       std::to_string(length) + ".");
        }
        const auto size = static_cast<std::size_t>(length);
        if (!reader.Ensure(size))
            throw CatalogueFormatError("Corrupt database: an entry runs past the end of the file.");
        auto entry = RecordCodec::DecodeFileEntry(std::span<const std::uint8_t>(reader.Take(size), size));
        if (!entry)
            throw CatalogueFormatError("Corrupt database: an entry deserialized to null.");
        if (!reserved && streamBytes) {
            // Entries of one catalogue are much alike in size, so the first
            // one tells about how many follow; the set then grows once.
            database.Entries.Reserve(static_cast<std::size_t>(*streamBytes / (4 + size)) + 1);
            reserved = true;
        }
        database.Entries.Add(std::move(entry));
    }
    return database;
}

}  // namespace qen

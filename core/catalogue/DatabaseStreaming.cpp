// The current catalogue file form:
//   "QENDB002", Version (int32), ImageHashPipeline (int32),
//   per entry: its byte length L (int32), then one FileEntry record of L bytes,
//   the end marker -1 (int32).
// Entries are written and read one at a time through one reusable buffer,
// so neither direction builds the whole catalogue as one block.

#include <cstring>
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
// An entry is read in pieces of at most this size, so a damaged length word
// can make the reader allocate no more than the bytes really there plus one
// piece.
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
    std::vector<std::uint8_t> buffer(kInitialBufferSize);
    for (;;) {
        const std::int32_t length = GetInt32(stream);
        if (length == -1)
            break;
        if (length < -1) {
            throw CatalogueFormatError("Corrupt database: negative entry length " +
                                       std::to_string(length) + ".");
        }
        const auto size = static_cast<std::size_t>(length);
        for (std::size_t have = 0; have < size;) {
            const std::size_t piece = std::min(size - have, kReadPiece);
            if (buffer.size() < have + piece)
                buffer.resize(have + piece);
            if (!GetExactly(stream, buffer.data() + have, piece)) {
                throw CatalogueFormatError(
                    "Corrupt database: an entry runs past the end of the file.");
            }
            have += piece;
        }
        auto entry =
            RecordCodec::DecodeFileEntry(std::span<const std::uint8_t>(buffer.data(), size));
        if (!entry)
            throw CatalogueFormatError("Corrupt database: an entry deserialized to null.");
        database.Entries.Add(std::move(entry));
    }
    return database;
}

}  // namespace qen

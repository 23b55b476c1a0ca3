// The current catalogue file form:
//   "QENDB002", Version (int32), ImageHashPipeline (int32),
//   per entry: its byte length L (int32), then one FileEntry record of L bytes,
//   the end marker -1 (int32).
// Entries are written and read in blocks of about a mebibyte
// (EntryStreamWriter, EntryStreamReader), so neither direction builds the
// whole catalogue as one block.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "core/catalogue/CatalogueLogText.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/EntryStreamReader.h"
#include "core/catalogue/EntryStreamWriter.h"
#include "core/catalogue/RecordCodec.h"
#include "core/platform/RegularFileStream.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

constexpr char kMagic[] = "QENDB002";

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
    const std::size_t skipped = detail::WriteEntryStream(stream, snapshot);
    PutInt32(stream, -1);
    stream.flush();
    if (!stream)
        throw std::ios_base::failure("Writing the catalogue has failed.");
    if (skipped > 0) {
        // The writer waits for a worker that is storing into an entry, so
        // an entry is only ever left out because it cannot be encoded; on
        // this system nearly always a path whose bytes are not UTF-8, which
        // no later save can store either.
        std::size_t badPaths = 0;
        for (const FileEntryPtr& entry : snapshot)
            if (!FileUtils::IsPathFFmpegSafe(entry->Path()))
                ++badPaths;
        badPaths = std::min(badPaths, skipped);
        if (badPaths > 0)
            Logger::Instance().Warn(
                "Database save left out " +
                detail::GroupDigits(static_cast<std::int64_t>(badPaths)) +
                " entries whose paths are not valid UTF-8; the catalogue cannot store such paths.");
        if (skipped > badPaths)
            Logger::Instance().Warn(
                "Database save left out " +
                detail::GroupDigits(static_cast<std::int64_t>(skipped - badPaths)) +
                " entries that cannot be encoded (a text that is not valid UTF-8 or a value too "
                "large "
                "for the catalogue).");
    }
    return skipped;
}

DatabaseWrapper DatabaseUtils::DeserializeDatabaseStreaming(std::istream& stream) {
    DatabaseWrapper database;
    database.Version = GetInt32(stream);
    database.ImageHashPipeline = GetInt32(stream);
    // A file is read at its offsets, on several threads at once; any other
    // stream in order.
    if (auto* file = dynamic_cast<RegularFileStream*>(&stream); file && file->IsOpen()) {
        const std::streamoff here = file->tellg();
        struct stat st {};
        if (here >= 0 && ::fstat(file->Descriptor(), &st) == 0 && st.st_size >= here) {
            const auto offset = static_cast<std::uint64_t>(here);
            detail::ReadEntryFile(file->Descriptor(), offset,
                                  static_cast<std::uint64_t>(st.st_size) - offset,
                                  database.Entries);
            return database;
        }
    }
    detail::ReadEntryStream(stream, BytesLeft(stream), database.Entries);
    return database;
}

}  // namespace qen

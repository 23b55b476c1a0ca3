// The catalogue exports. Both stream their document straight to the file,
// so a catalogue of any size is exported without a copy of it in memory.
// Failures are logged and answered with false; nothing is thrown to the
// caller, and a partly written file is left where it is (in a folder other
// users can write, the partly written file is removed and the name keeps
// what it held).

#include "core/catalogue/DatabaseExports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/catalogue/CoreJsonContext.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/common/Base64.h"
#include "core/common/JsonReader.h"
#include "core/common/JsonWriter.h"
#include "core/platform/DescriptorWriteBuffer.h"
#include "core/platform/OutputFile.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

// A write-only file behind a 4 KiB buffer. Every failure throws
// std::system_error naming the file, so a full disk is never mistaken for a
// complete document.
class ExportFile {
public:
    explicit ExportFile(const std::string& path) : Path(path), Target(Open(path)) {}
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    std::streambuf* Buffer() { return &Writer; }
    // The bytes handed to the file so far.
    std::uint64_t Written() const { return Writer.Written(); }

    // Writes what is buffered and closes the file; a failure of either throws.
    void Close() {
        Writer.Flush();
        if (const std::error_code error = Target.Commit())
            throw std::system_error(error, "cannot write '" + Path + "'");
    }

private:
    // Replaces an existing file; no other process shares the descriptor.
    // In a folder other users can write, a new file replaces the name when
    // it is complete (see OutputFile).
    static OutputFile Open(const std::string& path) {
        std::error_code error;
        OutputFile target = OutputFile::Open(path, error);
        if (error)
            throw std::system_error(error, "cannot create '" + path + "'");
        return target;
    }

    std::string Path;
    OutputFile Target;
    DescriptorWriteBuffer Writer{Target.Descriptor(), 4096, [this](int error) {
                                     throw std::system_error(error, std::generic_category(),
                                                             "cannot write '" + Path + "'");
                                 }};
};

// An output stream that lets the file's own errors through unchanged.
class ExportStream : public std::ostream {
public:
    explicit ExportStream(ExportFile& file) : std::ostream(file.Buffer()) {
        exceptions(std::ios::badbit);
    }
};

// The first stream with a picture size, as the diagnostic describes a file.
std::pair<std::int32_t, std::int32_t> PictureSize(const FileEntry& entry) {
    if (!entry.mediaInfo || !entry.mediaInfo->Streams)
        return {0, 0};
    for (const auto& stream : *entry.mediaInfo->Streams) {
        if (stream.Width > 0 && stream.Height > 0)
            return {stream.Width, stream.Height};
    }
    return {0, 0};
}

void WriteDiagnosticEntry(JsonWriter& w, const FileEntry& entry, std::int64_t id,
                          std::string& scratch) {
    auto [width, height] = PictureSize(entry);
    double seconds = entry.mediaInfo ? entry.mediaInfo->Duration.TotalSeconds() : 0.0;
    w.BeginObject();
    w.Key("id").Int(id);
    w.Key("isImage").Bool(HasFlag(entry.Flags, EntryFlags::IsImage));
    w.Key("width").Int(width);
    w.Key("height").Int(height);
    w.Key("durationSeconds").Double(seconds);
    w.Key("tooDark").Bool(HasFlag(entry.Flags, EntryFlags::TooDark));
    w.Key("thumbnailError").Bool(HasFlag(entry.Flags, EntryFlags::ThumbnailError));
    w.Key("grayFrames").BeginArray();
    for (const auto* frame : detail::ValuesByPosition(entry.grayBytes)) {
        if (*frame) {
            scratch.clear();
            Base64::EncodeTo(**frame, scratch);
            w.String(scratch);
        } else {
            w.Null();
        }
    }
    w.EndArray();
    w.Key("pHashes").BeginArray();
    for (const auto* hash : detail::ValuesByPosition(entry.PHashes)) {
        if (*hash) {
            w.UInt(**hash);
        } else {
            w.Null();
        }
    }
    w.EndArray();
    w.EndObject();
}

}  // namespace

void detail::WriteGrayBytesDiagnostic(std::ostream& out, const DatabaseWrapper& database) {
    JsonWriter w(out, false);
    w.BeginObject();
    w.Key("note").String(kGrayBytesDiagnosticNote);
    w.Key("entryCount").Int(static_cast<std::int64_t>(database.Entries.size()));
    w.Key("entries").BeginArray();
    std::string scratch;
    std::int64_t id = 0;
    for (const auto& entry : database.Entries)
        WriteDiagnosticEntry(w, *entry, id++, scratch);
    w.EndArray();
    w.EndObject();
    w.Flush();
}

bool DatabaseUtils::ExportDatabaseToJson(const DatabaseWrapper& database, const std::string& path,
                                         const JsonOutputOptions& options,
                                         std::uint64_t* bytesWritten, std::string* failure) {
    try {
        ExportFile file(path);
        ExportStream out(file);
        if (options.WriteIndented) {
            CoreJsonPrettyContext::Instance().WriteDatabase(out, &database);
        } else {
            CoreJsonContext::Instance().WriteDatabase(out, &database);
        }
        out.flush();
        file.Close();
        if (bytesWritten)
            *bytesWritten = file.Written();
        return true;
    } catch (const JsonException& e) {
        Logger::Instance().Error(std::string("Failed to serialize database to json because: ") +
                                 e.what());
        if (failure)
            *failure = e.what();
    } catch (const std::exception& e) {
        Logger::Instance().Error(std::string("Failed to export database to json because: ") +
                                 e.what());
        if (failure)
            *failure = e.what();
    }
    return false;
}

bool DatabaseUtils::ExportGrayBytesDiagnostic(const DatabaseWrapper& database,
                                              const std::string& path, std::uint64_t* bytesWritten,
                                              std::string* failure) {
    try {
        ExportFile file(path);
        ExportStream out(file);
        detail::WriteGrayBytesDiagnostic(out, database);
        out.flush();
        file.Close();
        if (bytesWritten)
            *bytesWritten = file.Written();
        return true;
    } catch (const std::exception& e) {
        Logger::Instance().Error(std::string("Failed to export graybytes diagnostic: ") + e.what());
        if (failure)
            *failure = e.what();
    }
    return false;
}

}  // namespace qen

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
#include <streambuf>
#include <string>
#include <system_error>

#include "core/catalogue/CoreJsonContext.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/common/Base64.h"
#include "core/common/JsonReader.h"
#include "core/common/JsonWriter.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/OutputFile.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

// A write-only file behind a 4 KiB buffer. Every failure throws
// std::system_error naming the file, so a full disk is never mistaken for a
// complete document.
class ExportFile : public std::streambuf {
public:
    explicit ExportFile(const std::string& path) : Path(path) {
        // Replaces an existing file; no other process shares the descriptor.
        // In a folder other users can write, a new file replaces the name
        // when it is complete (see OutputFile).
        std::error_code error;
        Target = OutputFile::Open(path, error);
        if (error)
            throw std::system_error(error, "cannot create '" + path + "'");
        Fd = Target.Descriptor();
        setp(Buffer, Buffer + sizeof Buffer);
    }
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    // The bytes handed to the file so far.
    std::uint64_t Written() const { return BytesWritten; }

    // Writes what is buffered and closes the file; a failure of either throws.
    void Close() {
        Drain();
        Fd = -1;
        if (const std::error_code error = Target.Commit())
            throw std::system_error(error, "cannot write '" + Path + "'");
    }

protected:
    int_type overflow(int_type ch) override {
        Drain();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override {
        Drain();
        return 0;
    }

private:
    void Drain() {
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        if (!WriteFull(Fd, pbase(), size))
            throw std::system_error(errno, std::generic_category(), "cannot write '" + Path + "'");
        BytesWritten += size;
        setp(Buffer, Buffer + sizeof Buffer);
    }

    std::string Path;
    OutputFile Target;
    int Fd = -1;  // Target's descriptor
    std::uint64_t BytesWritten = 0;
    char Buffer[4096];
};

// An output stream that lets the file's own errors through unchanged.
class ExportStream : public std::ostream {
public:
    explicit ExportStream(ExportFile& file) : std::ostream(&file) { exceptions(std::ios::badbit); }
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

bool DatabaseUtils::ExportDatabaseToJson(const std::string& path, const JsonOutputOptions& options,
                                         std::uint64_t* bytesWritten, std::string* failure) {
    try {
        ExportFile file(path);
        ExportStream out(file);
        if (options.WriteIndented) {
            CoreJsonPrettyContext::Instance().WriteDatabase(out, &Database());
        } else {
            CoreJsonContext::Instance().WriteDatabase(out, &Database());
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

bool DatabaseUtils::ExportGrayBytesDiagnostic(const std::string& path, std::uint64_t* bytesWritten,
                                              std::string* failure) {
    try {
        ExportFile file(path);
        ExportStream out(file);
        detail::WriteGrayBytesDiagnostic(out, Database());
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

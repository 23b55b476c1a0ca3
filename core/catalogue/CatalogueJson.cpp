// The catalogue export: the catalogue root with its entries.

#include "core/catalogue/CoreJsonContext.h"
#include "core/common/Base64.h"
#include "core/common/DateTimeText.h"

namespace qen {
namespace {

// Absent text is written as JSON null, never as an empty string, so a reader can tell the two
// apart; the overload below does the same for pooled text.
void WriteOptionalText(JsonWriter& w, const std::optional<std::string>& text) {
    if (text) {
        w.String(*text);
    } else {
        w.Null();
    }
}
void WriteOptionalText(JsonWriter& w, const PooledText& text) {
    if (text) {
        w.String(*text);
    } else {
        w.Null();
    }
}

}  // namespace

namespace CatalogueJson {

// Members follow the map's iteration order, one per sample position keyed by its shortest text
// (position 1.5 becomes "1.5"), and each present frame becomes one Base64 string.
void WriteGrayBytes(JsonWriter& w, const PositionMap<std::optional<GrayFrame>>& frames) {
    std::string base64;
    w.BeginObject();
    for (const auto& [position, frame] : frames) {
        w.Key(JsonWriter::ShortestText(position));
        if (frame) {
            // One buffer serves every frame, so it is emptied first to hold only this frame's
            // text.
            base64.clear();
            Base64::EncodeTo(*frame, base64);
            w.String(base64);
        } else {
            w.Null();
        }
    }
    w.EndObject();
}

void WritePHashes(JsonWriter& w, const PositionMap<std::optional<std::uint64_t>>& hashes) {
    w.BeginObject();
    for (const auto& [position, hash] : hashes) {
        w.Key(JsonWriter::ShortestText(position));
        if (hash) {
            // Hashes go out as unsigned integers, so values above the signed 64-bit range keep
            // their exact value.
            w.UInt(*hash);
        } else {
            w.Null();
        }
    }
    w.EndObject();
}

// Optional texts are null when absent, while the numeric members are always written, zero
// included.
void WriteStreamInfo(JsonWriter& w, const MediaInfo::StreamInfo& s) {
    w.BeginObject();
    w.Key("Index");
    WriteOptionalText(w, s.Index);
    w.Key("CodecName");
    WriteOptionalText(w, s.CodecName);
    w.Key("CodecLongName");
    WriteOptionalText(w, s.CodecLongName);
    w.Key("CodecType");
    WriteOptionalText(w, s.CodecType);
    w.Key("PixelFormat");
    WriteOptionalText(w, s.PixelFormat);
    w.Key("Width").Int(s.Width);
    w.Key("Height").Int(s.Height);
    w.Key("SampleRate").Int(s.SampleRate);
    w.Key("ChannelLayout");
    WriteOptionalText(w, s.ChannelLayout);
    w.Key("BitRate").Int(s.BitRate);
    // A NaN or infinite rate throws std::invalid_argument and leaves what was written before in
    // the stream.
    w.Key("FrameRate").Float(s.FrameRate);
    w.Key("Channels").Int(s.Channels);
    w.Key("HdrFormat");
    WriteOptionalText(w, s.HdrFormat);
    w.Key("IsAttachedPicture").Bool(s.IsAttachedPicture);
    w.EndObject();
}

void WriteMediaInfo(JsonWriter& w, const MediaInfo& info) {
    w.BeginObject();
    w.Key("Streams");
    // A missing stream list is null, distinct from an empty array.
    if (info.Streams) {
        w.BeginArray();
        for (const auto& stream : *info.Streams)
            WriteStreamInfo(w, stream);
        w.EndArray();
    } else {
        w.Null();
    }
    w.Key("Duration").String(DateTimeText::FormatTimeSpan(info.Duration));
    w.EndObject();
}

void WriteFileEntry(JsonWriter& w, const FileEntry& e) {
    w.BeginObject();
    w.Key("Path").String(e.Path());
    // Written from Flags for readers of the export; never read back.
    w.Key("IsManuallyExcluded").Bool(e.IsManuallyExcluded());
    w.Key("HasMetadataError").Bool(e.HasMetadataError());
    w.Key("HasThubmanilError").Bool(e.HasThubmanilError());
    w.Key("IsTooDark").Bool(e.IsTooDark());
    w.Key("Folder").String(e.Folder);
    w.Key("grayBytes");
    WriteGrayBytes(w, e.grayBytes);
    w.Key("mediaInfo");
    if (e.mediaInfo) {
        WriteMediaInfo(w, *e.mediaInfo);
    } else {
        w.Null();
    }
    // The raw bit set, written as a signed 32-bit integer.
    w.Key("Flags").Int(static_cast<std::int32_t>(e.Flags));
    w.Key("DateCreated").String(DateTimeText::FormatDateTime(e.DateCreated));
    w.Key("DateModified").String(DateTimeText::FormatDateTime(e.DateModified));
    w.Key("FileSize").Int(e.FileSize);
    w.Key("PHashes");
    WritePHashes(w, e.PHashes);
    w.Key("AudioFingerprint");
    // A missing fingerprint is null; a present one is an array of unsigned values, possibly empty.
    if (e.AudioFingerprint) {
        w.BeginArray();
        for (const std::uint32_t v : *e.AudioFingerprint)
            w.UInt(v);
        w.EndArray();
    } else {
        w.Null();
    }
    w.Key("OsHash");
    WriteOptionalText(w, e.OsHash);
    w.EndObject();
}

void WriteDatabase(JsonWriter& w, const DatabaseWrapper* database) {
    // No catalogue at all is written as a single null in place of the root object.
    if (database == nullptr) {
        w.Null();
        return;
    }
    w.BeginObject();
    w.Key("Version").Int(database->Version);
    w.Key("Entries").BeginArray();
    for (const FileEntryPtr& entry : database->Entries) {
        // A null entry pointer is written as null, so the array keeps one element per slot of
        // Entries.
        if (entry) {
            WriteFileEntry(w, *entry);
        } else {
            w.Null();
        }
    }
    w.EndArray();
    w.Key("ImageHashPipeline").Int(database->ImageHashPipeline);
    w.EndObject();
}

}  // namespace CatalogueJson
}  // namespace qen

// The catalogue maintenance commands as a user runs them: qen-cli is started
// as a process against catalogues written here with the program's own
// encoder, and its exact messages, exit codes and files are checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"
#include "core/platform/FileDescriptor.h"
#include "e2e/CliSandbox.h"
#include "support/FileText.h"
#include "support/SyntheticCatalogue.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// Sets only the path, the folder and the flags; the folder is the path's parent, so
// "/videos/clip.mp4" gets "/videos". Every other member keeps its FileEntry default, which the
// image entry of the exports shows.
FileEntryPtr Entry(const std::string& path, EntryFlags flags = EntryFlags::None) {
    auto entry = std::make_shared<FileEntry>();
    entry->_Path = path;
    entry->Folder = fs::path(path).parent_path().string();
    entry->Flags = flags;
    return entry;
}

// A catalogue of `count` entries whose files do not exist.
DatabaseWrapper Catalogue(int count) {
    DatabaseWrapper db;
    // Appears as "ImageHashPipeline":1 at the end of each export document below.
    db.ImageHashPipeline = 1;
    // The paths run "/nowhere/file0.mp4", "/nowhere/file1.mp4" and so on, and none of them exists,
    // so `db clean` counts every entry as vanished.
    for (int i = 0; i < count; ++i)
        db.Entries.Add(Entry("/nowhere/file" + std::to_string(i) + ".mp4"));
    return db;
}

void WriteCatalogue(const fs::path& folder, const DatabaseWrapper& db) {
    // Writes to ScannedFiles.db in the given folder, where the sandboxed program looks for its
    // catalogue. Truncating lets a second call replace the first catalogue completely.
    fs::create_directories(folder);
    std::ofstream out(folder / "ScannedFiles.db", std::ios::binary | std::ios::trunc);
    DatabaseUtils::SerializeDatabaseStreaming(out, db);
    // A fatal assertion in a void helper returns only from this helper; the calling test goes on
    // and fails on its later checks.
    ASSERT_TRUE(out.good());
}

// The paths of the catalogue's entries, read back with the program's decoder.
std::vector<std::string> CataloguePaths(const fs::path& folder) {
    std::ifstream in(folder / "ScannedFiles.db", std::ios::binary);
    // A missing file reads as no entries. So the checks after a clear accept both an emptied
    // catalogue and no file at all.
    if (!in)
        return {};
    // The first eight bytes are the format signature. They are checked and read past here, so the
    // decoder gets the stream just after them.
    char magic[8];
    in.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, sizeof magic), "QENDB002");
    DatabaseWrapper db = DatabaseUtils::DeserializeDatabaseStreaming(in);
    std::vector<std::string> paths;
    for (const auto& entry : db.Entries)
        paths.push_back(entry->Path());
    return paths;
}

// Two entries that use every member of the export: a video with two
// streams, unordered sample positions and absent values; an image without
// media information.
DatabaseWrapper SmallCatalogue() {
    // The video's sample positions are added as 30, 10, 20. The catalogue export keeps that order,
    // while the graybytes diagnostic sorts them as 10, 20, 30.
    DatabaseWrapper db;
    db.ImageHashPipeline = 1;
    auto video = Entry("/videos/clip.mp4", EntryFlags::TooDark);
    video->grayBytes.Set(30.0, GrayFrame{1, 2, 3});
    video->grayBytes.Set(10.0, GrayFrame{255, 254, 253});
    // An absent frame at a position is kept and is exported as null, not dropped.
    video->grayBytes.Set(20.0, std::nullopt);
    MediaInfo info;
    MediaInfo::StreamInfo audio = SampleAudioStream();
    audio.Index = "0";
    // An absent long name is exported as null. The video stream's empty HdrFormat is exported as
    // "", so an empty string and an absent value stay apart.
    audio.CodecLongName = std::nullopt;
    audio.BitRate = 128000;
    MediaInfo::StreamInfo picture = SampleVideoStream();
    picture.Index = "1";
    picture.CodecLongName = "H.264";
    picture.BitRate = 5000000;
    picture.HdrFormat = "";
    info.Streams = std::vector<MediaInfo::StreamInfo>{audio, picture};
    // The Duration member reads "01:02:03.5000000", and the diagnostic reads 3723.5 seconds:
    // 1·3600 + 2·60 + 3.5.
    info.Duration = TimeSpan(37235000000);  // 01:02:03.5
    video->mediaInfo = info;
    // Utc dates are written with a trailing Z, and the image's Unspecified date without one. The
    // half second of DateModified shows as ".5", with no padded zeros.
    video->DateCreated = DateTime::FromTicks(638448852300000000, DateTimeKind::Utc);
    video->DateModified = DateTime::FromTicks(638449740005000000, DateTimeKind::Utc);
    video->FileSize = 123456789;
    video->PHashes.Set(30.0, 1234567890123456789ull);
    video->PHashes.Set(10.0, std::nullopt);
    // 18446744073709551615 is the largest unsigned 64-bit value. It must come out as that exact
    // integer, not as a negative or rounded number.
    video->PHashes.Set(20.0, 18446744073709551615ull);
    // 4294967295 is the largest unsigned 32-bit value, so the fingerprint is checked at its upper
    // end too.
    video->AudioFingerprint = std::vector<std::uint32_t>{1, 2, 4294967295u};
    video->OsHash = "0123456789abcdef";
    db.Entries.Add(video);

    // An image without mediaInfo exports "mediaInfo":null. In the diagnostic it gets width 0,
    // height 0 and duration 0, with isImage and thumbnailError true.
    auto image = Entry("/pics/x.jpg", EntryFlags::IsImage | EntryFlags::ThumbnailError);
    image->grayBytes.Set(0.0, GrayFrame{0, 0, 0});
    image->DateCreated = DateTime::FromTicks(638396639990000000, DateTimeKind::Unspecified);
    // A position of 0.0 becomes the key "0", just as 30.0 becomes "30": keys are written without a
    // fraction.
    image->PHashes.Set(0.0, 5);
    db.Entries.Add(image);
    return db;
}

// The exact bytes of a compact export: one line with members in fixed order and no line end after
// the closing brace. Both the file and standard output are compared with it byte for byte.
constexpr const char* kCompactExport =
    R"JSON({"Version":3,"Entries":[{"Path":"/videos/clip.mp4","IsManuallyExcluded":false,"HasMetadataError":false,"HasThubmanilError":false,"IsTooDark":true,"Folder":"/videos","grayBytes":{"30":"AQID","10":"//79","20":null},"mediaInfo":{"Streams":[{"Index":"0","CodecName":"aac","CodecLongName":null,"CodecType":"audio","PixelFormat":null,"Width":0,"Height":0,"SampleRate":48000,"ChannelLayout":"stereo","BitRate":128000,"FrameRate":0,"Channels":2,"HdrFormat":null,"IsAttachedPicture":false},{"Index":"1","CodecName":"h264","CodecLongName":"H.264","CodecType":"video","PixelFormat":"yuv420p","Width":1920,"Height":1080,"SampleRate":0,"ChannelLayout":null,"BitRate":5000000,"FrameRate":29.97,"Channels":0,"HdrFormat":"","IsAttachedPicture":false}],"Duration":"01:02:03.5000000"},"Flags":16,"DateCreated":"2024-03-01T10:20:30Z","DateModified":"2024-03-02T11:00:00.5Z","FileSize":123456789,"PHashes":{"30":1234567890123456789,"10":null,"20":18446744073709551615},"AudioFingerprint":[1,2,4294967295],"OsHash":"0123456789abcdef"},{"Path":"/pics/x.jpg","IsManuallyExcluded":false,"HasMetadataError":false,"HasThubmanilError":true,"IsTooDark":false,"Folder":"/pics","grayBytes":{"0":"AAAA"},"mediaInfo":null,"Flags":5,"DateCreated":"2023-12-31T23:59:59","DateModified":"0001-01-01T00:00:00","FileSize":0,"PHashes":{"0":5},"AudioFingerprint":null,"OsHash":null}],"ImageHashPipeline":1})JSON";

// The same document with two-space indentation and one array item per line. It still has no final
// line end.
constexpr const char* kPrettyExport = R"JSON({
  "Version": 3,
  "Entries": [
    {
      "Path": "/videos/clip.mp4",
      "IsManuallyExcluded": false,
      "HasMetadataError": false,
      "HasThubmanilError": false,
      "IsTooDark": true,
      "Folder": "/videos",
      "grayBytes": {
        "30": "AQID",
        "10": "//79",
        "20": null
      },
      "mediaInfo": {
        "Streams": [
          {
            "Index": "0",
            "CodecName": "aac",
            "CodecLongName": null,
            "CodecType": "audio",
            "PixelFormat": null,
            "Width": 0,
            "Height": 0,
            "SampleRate": 48000,
            "ChannelLayout": "stereo",
            "BitRate": 128000,
            "FrameRate": 0,
            "Channels": 2,
            "HdrFormat": null,
            "IsAttachedPicture": false
          },
          {
            "Index": "1",
            "CodecName": "h264",
            "CodecLongName": "H.264",
            "CodecType": "video",
            "PixelFormat": "yuv420p",
            "Width": 1920,
            "Height": 1080,
            "SampleRate": 0,
            "ChannelLayout": null,
            "BitRate": 5000000,
            "FrameRate": 29.97,
            "Channels": 0,
            "HdrFormat": "",
            "IsAttachedPicture": false
          }
        ],
        "Duration": "01:02:03.5000000"
      },
      "Flags": 16,
      "DateCreated": "2024-03-01T10:20:30Z",
      "DateModified": "2024-03-02T11:00:00.5Z",
      "FileSize": 123456789,
      "PHashes": {
        "30": 1234567890123456789,
        "10": null,
        "20": 18446744073709551615
      },
      "AudioFingerprint": [
        1,
        2,
        4294967295
      ],
      "OsHash": "0123456789abcdef"
    },
    {
      "Path": "/pics/x.jpg",
      "IsManuallyExcluded": false,
      "HasMetadataError": false,
      "HasThubmanilError": true,
      "IsTooDark": false,
      "Folder": "/pics",
      "grayBytes": {
        "0": "AAAA"
      },
      "mediaInfo": null,
      "Flags": 5,
      "DateCreated": "2023-12-31T23:59:59",
      "DateModified": "0001-01-01T00:00:00",
      "FileSize": 0,
      "PHashes": {
        "0": 5
      },
      "AudioFingerprint": null,
      "OsHash": null
    }
  ],
  "ImageHashPipeline": 1
})JSON";

// The diagnostic holds no paths. Entries get ids from 0 in catalogue order, and frames and hashes
// are sorted by sample position. For the video, 10, 20, 30 gives pHashes [null,
// 18446744073709551615, 1234567890123456789]. Its width and height come from the video stream,
// 1920x1080.
constexpr const char* kGrayBytesExport =
    R"JSON({"note":"Path-scrubbed QEN graybytes diagnostic. Contains NO file paths or names. grayFrames are base64-encoded 32x32 grayscale buffers (1024 bytes each), ordered by sample position.","entryCount":2,"entries":[{"id":0,"isImage":false,"width":1920,"height":1080,"durationSeconds":3723.5,"tooDark":true,"thumbnailError":false,"grayFrames":["//79",null,"AQID"],"pHashes":[null,18446744073709551615,1234567890123456789]},{"id":1,"isImage":true,"width":0,"height":0,"durationSeconds":0,"tooDark":false,"thumbnailError":true,"grayFrames":["AAAA"],"pHashes":[5]}]})JSON";

TEST(DatabaseCommandTest, ClearAsksForConfirmation) {
    const struct {
        const char* Input;
        bool Cleared;
    } cases[] = {
        {"yes\n", true},        {"YES\n", true},
        {"  yEs \t\r\n", true}, {"yes", true},  // input ends without a line end
        {"y\n", false},         {"no\n", false},
        {"\n", false},          {"", false},  // input ends at once
        {"yes yes\n", false},
    };
    // The prompt ends without a line end, so "Aborted." or the cleared message follows on the same
    // line of standard error.
    const std::string prompt =
        "Database loaded: 3 entries.\nWARNING: This will permanently delete all 3 entries. Type "
        "'yes' to confirm: ";
    for (const auto& c : cases) {
        // A fresh sandbox per case keeps one case's clear from emptying the next case's catalogue.
        CliSandbox sandbox;
        WriteCatalogue(sandbox.Folder(), Catalogue(3));
        CliResult r = sandbox.Run({"db", "clear"}, c.Input);
        if (c.Cleared) {
            EXPECT_EQ(r.ExitCode, 0) << c.Input;
            EXPECT_EQ(r.Err, prompt + "Database cleared. 3 entries removed.\n") << c.Input;
            EXPECT_TRUE(CataloguePaths(sandbox.Folder()).empty()) << c.Input;
        } else {
            EXPECT_EQ(r.ExitCode, 1) << c.Input;
            EXPECT_EQ(r.Err, prompt + "Aborted.\n") << c.Input;
            EXPECT_EQ(CataloguePaths(sandbox.Folder()).size(), 3u) << c.Input;
        }
        // Every message goes to standard error; standard output stays empty in both outcomes.
        EXPECT_EQ(r.Out, "");
    }
}

TEST(DatabaseCommandTest, MessagesAndExitCodesOfEachCommand) {
    const struct {
        const char* Label;
        int Entries;  // -1: no catalogue file at all
        std::vector<std::string> Args;
        int ExitCode;
        const char* Err;
        std::size_t EntriesAfter;
    } cases[] = {
        {"clear --yes, counts grouped",
         1234,
         {"db", "clear", "--yes"},
         0,
         "Database loaded: 1,234 entries.\nDatabase cleared. 1,234 entries removed.\n",
         0},
        {"clear empty",
         0,
         {"db", "clear"},
         0,
         "Database loaded: 0 entries.\nDatabase is already empty.\n",
         0},
        {"clear no file",
         -1,
         {"db", "clear"},
         0,
         "Database loaded: 0 entries.\nDatabase is already empty.\n",
         0},
        {"clean removes vanished",
         2,
         {"db", "clean"},
         0,
         "Database loaded: 2 entries.\nCleanup complete: 2 entries removed, 0 remaining.\n",
         0},
        {"clean empty",
         0,
         {"db", "clean"},
         0,
         "Database loaded: 0 entries.\nCleanup complete: 0 entries removed, 0 remaining.\n",
         0},
        {"export empty",
         0,
         {"db", "export", "-o", "out.json"},
         1,
         "Database loaded: 0 entries.\nDatabase is empty. Nothing to export.\n",
         0},
        {"graybytes empty",
         0,
         {"db", "export-graybytes", "--output", "out.json"},
         1,
         "Database loaded: 0 entries.\nDatabase is empty. Nothing to export.\n",
         0},
    };
    // Counts are printed with thousands separators, so 1234 entries read "1,234". Each case gets
    // its own sandbox and catalogue.
    for (const auto& c : cases) {
        CliSandbox sandbox;
        if (c.Entries >= 0)
            WriteCatalogue(sandbox.Folder(), Catalogue(c.Entries));
        CliResult r = sandbox.Run(c.Args);
        EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Label;
        EXPECT_EQ(r.Err, c.Err) << c.Label;
        EXPECT_EQ(r.Out, "") << c.Label;
        // This is skipped when no catalogue was written: CataloguePaths would return empty whether
        // or not the command created a file.
        if (c.Entries >= 0) {
            EXPECT_EQ(CataloguePaths(sandbox.Folder()).size(), c.EntriesAfter) << c.Label;
        }
    }
}

// A catalogue file that cannot be read is moved aside by the load; each
// command that loads it says so and where, and clean does not pretend it
// found nothing. A comparison has nothing to compare and fails; a scan
// starts over.
TEST(DatabaseCommandTest, DamagedCatalogueIsNamedOnTheTerminal) {
    const struct {
        std::vector<std::string> Args;
        int ExitCode;
        const char* After;  // what follows the damage line
    } cases[] = {
        {{"db", "clean"}, 1, ""},
        {{"db", "clear", "--yes"}, 0, "Database is already empty.\n"},
        {{"db", "export", "-o", "out.json"}, 1, "Database is empty. Nothing to export.\n"},
        {{"compare"},
         1,
         "[scan] Aborted. Reason: The catalogue file could not be read; there is nothing to "
         "compare.\n"},
        {{"scan", "-i", "empty"}, 0, "Scan complete. Run 'compare' to find duplicates.\n"},
    };
    for (const auto& c : cases) {
        // Labels each failure with the command, for example "db clean" or "compare".
        SCOPED_TRACE(c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
        CliSandbox sandbox;
        const fs::path main = sandbox.Folder() / "ScannedFiles.db";
        const fs::path damaged = sandbox.Folder() / "ScannedFiles._DAMAGED.db";
        // Five bytes that the program cannot read as a catalogue. The load is expected to move
        // them aside unchanged.
        std::ofstream(main, std::ios::binary) << "hello";
        std::vector<std::string> args = c.Args;
        // A scan needs an existing folder. The relative name "empty" is created inside the sandbox
        // and passed as an absolute path.
        if (args[0] == "scan") {
            fs::create_directory(sandbox.Folder() / args[2]);
            args[2] = (sandbox.Folder() / args[2]).string();
        }
        CliResult r = sandbox.Run(args);
        EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Err;
        // The damage line names the catalogue, its moved copy ScannedFiles._DAMAGED.db, and
        // log.txt in the program folder.
        const std::string line =
            "The catalogue file '" + main.string() +
            "' is damaged and could not be read; it was moved aside to '" + damaged.string() +
            "'. The reason is in the log: " + (sandbox.Folder() / "log.txt").string() + "\n";
        if (c.Args[0] == "db") {
            // For db commands the damage line replaces the "Database loaded" line: standard error
            // is exactly that line plus the command's own message.
            EXPECT_EQ(r.Err, line + c.After);
        } else {
            // Started on a line of its own, and before the run's end.
            const std::size_t at = r.Err.find(line);
            ASSERT_NE(at, std::string::npos) << r.Err;
            // Found at the very start or right after a newline, so the line was not glued onto
            // other output.
            EXPECT_TRUE(at == 0 || r.Err[at - 1] == '\n') << r.Err;
            // Searching from the damage line's position checks that the final message comes after
            // it.
            EXPECT_NE(r.Err.find(c.After, at), std::string::npos) << r.Err;
        }
        // The moved copy keeps the original bytes, ready for a recovery.
        EXPECT_EQ(test::ReadWholeFile(damaged), "hello");
        if (c.Args[0] == "compare") {
            EXPECT_EQ(r.Out, "");  // no report of "0 groups" for a catalogue never read
        }
        // Clean exits 1 and writes no new catalogue. A second run then finds no file and takes the
        // ordinary empty path with exit 0.
        if (c.Args.size() > 1 && c.Args[1] == "clean") {
            // Nothing was cleaned or saved in its place.
            EXPECT_FALSE(fs::exists(main));
            // The next run finds no catalogue, which is no damage.
            r = sandbox.Run(c.Args);
            EXPECT_EQ(r.ExitCode, 0);
            EXPECT_EQ(
                r.Err,
                "Database loaded: 0 entries.\nCleanup complete: 0 entries removed, 0 remaining.\n");
        }
    }
}

// A second damaged catalogue is numbered: the first copy stays for a
// recovery, and the message names the new one.
TEST(DatabaseCommandTest, SecondDamagedCatalogueKeepsTheFirst) {
    CliSandbox sandbox;
    const fs::path main = sandbox.Folder() / "ScannedFiles.db";
    const char* contents[] = {"first", "second", "third"};
    const char* copies[] = {"ScannedFiles._DAMAGED.db", "ScannedFiles._DAMAGED.2.db",
                            "ScannedFiles._DAMAGED.3.db"};
    // Each round plants new unreadable contents. The copies are named unnumbered first, then .2
    // and .3, so numbering starts at 2.
    for (int i = 0; i < 3; ++i) {
        std::ofstream(main, std::ios::binary) << contents[i];
        const CliResult r = sandbox.Run({"db", "clean"});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Err.find("moved aside to '" + (sandbox.Folder() / copies[i]).string() + "'"),
                  std::string::npos)
            << r.Err;
    }
    // All three copies still hold their own contents, so no later move replaced an earlier copy.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(test::ReadWholeFile(sandbox.Folder() / copies[i]), contents[i]) << copies[i];
}

TEST(DatabaseCommandTest, CleanKeepsExistingFilesWithoutErrors) {
    CliSandbox sandbox;
    fs::path kept = sandbox.Folder() / "kept.mp4";
    fs::path failed = sandbox.Folder() / "failed.mp4";
    std::ofstream(kept) << "x";
    std::ofstream(failed) << "x";
    DatabaseWrapper db;
    db.ImageHashPipeline = 1;
    db.Entries.Add(Entry(kept.string()));
    db.Entries.Add(Entry("/nowhere/gone.mp4"));
    // The file exists but carries MetadataError, so clean drops it along with the vanished entry:
    // 2 removed, 1 remaining.
    db.Entries.Add(Entry(failed.string(), EntryFlags::MetadataError));
    WriteCatalogue(sandbox.Folder(), db);

    CliResult r = sandbox.Run({"db", "clean"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err,
              "Database loaded: 3 entries.\nCleanup complete: 2 entries removed, 1 remaining.\n");
    EXPECT_EQ(CataloguePaths(sandbox.Folder()), std::vector<std::string>{kept.string()});

    // Nothing left to remove: the count stays.
    r = sandbox.Run({"db", "clean"});
    // With one entry the message still says "1 entries".
    EXPECT_EQ(r.Err,
              "Database loaded: 1 entries.\nCleanup complete: 0 entries removed, 1 remaining.\n");
}

TEST(DatabaseCommandTest, ExportsWriteTheExactDocuments) {
    CliSandbox sandbox;
    WriteCatalogue(sandbox.Folder(), SmallCatalogue());
    // The folder "out" is never created, so this path can only be written once it is reduced to
    // Folder()/export.json without touching the file system. The message prints that reduced path.
    const fs::path out = sandbox.Folder() / "out" / ".." / "export.json";
    const std::string full = (sandbox.Folder() / "export.json").string();
    const struct {
        std::vector<std::string> Args;
        const char* Document;
        std::string Err;
    } cases[] = {
        {{"db", "export", "-o", out.string()},
         kCompactExport,
         "Exported 2 entries to " + full + " (0.0 MB).\n"},
        {{"db", "export", "--pretty", "--output", out.string()},
         kPrettyExport,
         "Exported 2 entries to " + full + " (0.0 MB).\n"},
        {{"db", "export", "--pretty", "false", "-o", out.string()},
         kCompactExport,
         "Exported 2 entries to " + full + " (0.0 MB).\n"},
        {{"db", "export-graybytes", "-o", out.string()},
         kGrayBytesExport,
         "Exported graybytes for 2 entries to " + full +
             " (0.0 MB). This file contains no file paths or names.\n"},
    };
    // Every case writes the same file. The compact case after the pretty one checks that the
    // shorter document leaves no tail of the longer one.
    for (const auto& c : cases) {
        CliResult r = sandbox.Run(c.Args);
        EXPECT_EQ(r.ExitCode, 0) << c.Args[1];
        EXPECT_EQ(r.Err, "Database loaded: 2 entries.\n" + c.Err);
        EXPECT_EQ(test::ReadWholeFile(full), c.Document);
    }
    // The catalogue itself is untouched by an export.
    EXPECT_EQ(CataloguePaths(sandbox.Folder()),
              (std::vector<std::string>{"/videos/clip.mp4", "/pics/x.jpg"}));
}

TEST(DatabaseCommandTest, DbNamesTheCatalogueFolder) {
    CliSandbox sandbox;
    const fs::path custom = sandbox.Folder() / "custom";
    // Two catalogues: 2 entries in "custom" and 5 in the default program folder, so the loaded
    // count shows which folder was used.
    WriteCatalogue(custom, Catalogue(2));
    WriteCatalogue(sandbox.Folder(), Catalogue(5));
    std::ofstream(sandbox.Folder() / "plain-file") << "x";
    const std::string missing = (sandbox.Folder() / "missing").string();
    const std::string file = (sandbox.Folder() / "plain-file").string();
    const struct {
        std::vector<std::string> Args;
        int ExitCode;
        std::string Err;
    } cases[] = {
        {{"db", "export", "--db", custom.string(), "-o", (sandbox.Folder() / "e.json").string()},
         0,
         "Database loaded: 2 entries.\n"},
        // A folder that is not there never means the default catalogue: a
        // typing error must not clear or clean the one in the state folder.
        {{"db", "clear", "--db", missing, "--yes"},
         1,
         "Error: The database folder '" + missing + "' does not exist or is not a folder.\n"},
        {{"db", "clean", "--db", file},
         1,
         "Error: The database folder '" + file + "' does not exist or is not a folder.\n"},
        // An empty --db is the default folder, as for every other command.
        {{"db", "export", "--db", "", "-o", (sandbox.Folder() / "e.json").string()},
         0,
         "Database loaded: 5 entries.\n"},
    };
    for (const auto& c : cases) {
        CliResult r = sandbox.Run(c.Args);
        EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Args[1];
        // Successful exports print more lines after the loaded count, so only the start is
        // compared. Failures are compared in full below.
        EXPECT_EQ(r.Err.substr(0, c.Err.size()), c.Err) << c.Args[1];
        if (c.ExitCode != 0) {
            EXPECT_EQ(r.Err, c.Err);
        }
    }
    // Both catalogues are unchanged. The clear and clean with a bad --db did not fall back to the
    // default folder.
    EXPECT_EQ(CataloguePaths(sandbox.Folder()).size(), 5u);
    EXPECT_EQ(CataloguePaths(custom).size(), 2u);
}

TEST(DatabaseCommandTest, ParseErrorsExitWithOne) {
    CliSandbox sandbox;
    const struct {
        std::vector<std::string> Args;
        const char* Err;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"db"}, "A subcommand is required"},
        {{"db", "export"}, "--output is required"},
        {{"db", "export-graybytes", "-o", "x.json", "--pretty"}, "--pretty"},
        {{"db", "clear", "--yes", "maybe"}, "maybe"},
        {{"db", "wipe"}, "wipe"},
    };
    for (const auto& c : cases) {
        CliResult r = sandbox.Run(c.Args);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
        // Argument errors stop before any catalogue is loaded, so no action can have run.
        EXPECT_EQ(r.Err.find("Database loaded"), std::string::npos) << "no action may run";
    }
    CliResult help = sandbox.Run({"db", "--help"});
    EXPECT_EQ(help.ExitCode, 0);
    // find returns npos, the largest value, for a missing name. So a help text lacking "clean" or
    // "clear" also fails these order checks.
    EXPECT_LT(help.Out.find("clean"), help.Out.find("clear"));
    EXPECT_LT(help.Out.find("clear"), help.Out.find("export-graybytes"));
}

TEST(DatabaseCommandTest, ExportNeverOverwritesTheCatalogue) {
    CliSandbox sandbox;
    WriteCatalogue(sandbox.Folder(), SmallCatalogue());
    const fs::path catalogue = sandbox.Folder() / "ScannedFiles.db";
    // A symbolic link to the catalogue, used as one of the refused targets.
    fs::create_symlink(catalogue, sandbox.Folder() / "link.json");
    const std::string before = test::ReadWholeFile(catalogue);
    // The targets are the catalogue, the catalogue through an uncreated "sub/..", the save's
    // temporary name, the two embeddings files, and the link.
    const std::string targets[] = {
        catalogue.string(),
        (sandbox.Folder() / "sub" / ".." / "ScannedFiles.db").string(),
        (sandbox.Folder() / "ScannedFiles_new.db").string(),
        (sandbox.Folder() / "UnionEmbeddings.db").string(),
        (sandbox.Folder() / "DenseEmbeddings.db").string(),
        (sandbox.Folder() / "link.json").string(),
    };
    // Both exports share the check; each target is tried with one of them.
    const char* commands[] = {"export", "export-graybytes"};
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        // Even indexes use export and odd ones use export-graybytes, so each command meets half of
        // the targets.
        const char* command = commands[i % 2];
        CliResult r = sandbox.Run({"db", command, "-o", targets[i]});
        EXPECT_EQ(r.ExitCode, 1) << command << " " << targets[i];
        EXPECT_NE(r.Err.find("Error: refusing to export to "), std::string::npos) << r.Err;
        EXPECT_EQ(test::ReadWholeFile(catalogue), before) << targets[i];
    }
    // A catalogue with a second name is not loaded at all, so nothing is
    // exported through that name either.
    fs::create_hard_link(catalogue, sandbox.Folder() / "hard.json");
    CliResult r = sandbox.Run({"db", "export", "-o", (sandbox.Folder() / "hard.json").string()});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_EQ(test::ReadWholeFile(catalogue), before);
}

// What the folder keeps for a recovery (damaged copies, the suspects of a
// crash, the markers, a cache's save in progress) is never written over,
// by its name there or by another name of it; any other name is written.
TEST(DatabaseCommandTest, ExportNeverOverwritesWhatTheFolderKeepsForRecovery) {
    CliSandbox sandbox;
    WriteCatalogue(sandbox.Folder(), SmallCatalogue());
    const fs::path folder = sandbox.Folder();
    // "17" shows that any number after _DAMAGED is protected, not just the ones a run has made.
    const char* kept[] = {
        "ScannedFiles._DAMAGED.db",
        "ScannedFiles._DAMAGED.2.db",
        "ScannedFiles._DAMAGED.17.db",
        "scan-suspects.txt",
        "scan-inflight-3.txt",
        "ScannedFiles.fpheal1",
        "UnionEmbeddings.db.0123abcd.tmp",
    };
    fs::create_directories(folder / "elsewhere");
    for (const char* name : kept)
        std::ofstream(folder / name) << "keep";
    // This link lives in another folder under an innocent name, so the refusal must follow the
    // link to what it points at.
    fs::create_symlink(folder / "ScannedFiles._DAMAGED.2.db", folder / "elsewhere" / "link.json");
    std::vector<fs::path> targets;
    for (const char* name : kept)
        targets.push_back(folder / name);
    targets.push_back(folder / "elsewhere" / "link.json");
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target.string());
        CliResult r = sandbox.Run({"db", "export", "-o", target.string()});
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Err.find("Error: refusing to export to "), std::string::npos) << r.Err;
    }
    for (const char* name : kept)
        EXPECT_EQ(test::ReadWholeFile(folder / name), "keep") << name;
    // Names that only resemble kept files are written: a non-numeric copy number, and a scan- file
    // that is not the suspects list.
    for (const char* name : {"ScannedFiles._DAMAGED.x.db", "scan-notes.txt"}) {
        CliResult r = sandbox.Run({"db", "export", "-o", (folder / name).string()});
        EXPECT_EQ(r.ExitCode, 0) << name << ": " << r.Err;
    }
    // The refusal says what the file is.
    const std::string suspects = (folder / "scan-suspects.txt").string();
    CliResult r = sandbox.Run({"db", "export", "-o", suspects});
    // The refusal names the role of the file, here the crash journal's list of suspects, not just
    // its path.
    EXPECT_NE(r.Err.find(": it is the crash journal's list of suspects " + suspects +
                         " and would be destroyed."),
              std::string::npos)
        << r.Err;
}

// A name the export may write is one the crash journal never takes for a
// marker: the next scan leaves the export alone.
TEST(DatabaseCommandTest, ExportThatLooksLikeAMarkerOutlivesTheNextScan) {
    CliSandbox sandbox;
    WriteCatalogue(sandbox.Folder(), SmallCatalogue());
    const fs::path media = sandbox.Folder() / "media";
    fs::create_directories(media);
    // "scan-inflight-" with no number after it is accepted as an export target, unlike
    // "scan-inflight-3.txt" above.
    const fs::path exported = sandbox.Folder() / "scan-inflight-.txt";
    CliResult r = sandbox.Run({"db", "export", "-o", exported.string()});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::string written = test::ReadWholeFile(exported);
    ASSERT_FALSE(written.empty());
    // The scan of an empty media folder runs the crash journal's tidy-up. The unchanged export
    // shows it was not taken for a marker.
    r = sandbox.Run({"scan", "-i", media.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(test::ReadWholeFile(exported), written);
}

TEST(DatabaseCommandTest, FailedExportIsReportedAndLogged) {
    // A frame rate that JSON cannot hold: the catalogue export fails, the
    // diagnostic (which leaves frame rates out) does not.
    DatabaseWrapper unwritable = SmallCatalogue();
    (*(*unwritable.Entries.begin())->mediaInfo->Streams)[1].FrameRate = std::nanf("");
    const struct {
        const char* Label;
        DatabaseWrapper Catalogue;
        const char* Command;
        const char* Target;
        int ExitCode;
        const char* Err;
        const char* LogLine;
    } cases[] = {
        {"missing folder", SmallCatalogue(), "export", "no-such-folder/e.json", 1,
         "Database loaded: 2 entries.\nError: the export failed: ",
         " => [ERROR] Failed to export database to json because: "},
        {"missing folder", SmallCatalogue(), "export-graybytes", "no-such-folder/e.json", 1,
         "Database loaded: 2 entries.\nError: the export failed: ",
         " => [ERROR] Failed to export graybytes diagnostic: "},
        {"NaN", unwritable, "export", "e.json", 1,
         "Database loaded: 2 entries.\nError: the export failed: ",
         " => [ERROR] Failed to export database to json because: "},
        {"NaN", unwritable, "export-graybytes", "e.json", 0,
         "Database loaded: 2 entries.\nExported graybytes", ""},
    };
    for (const auto& c : cases) {
        CliSandbox sandbox;
        WriteCatalogue(sandbox.Folder(), c.Catalogue);
        CliResult r = sandbox.Run({"db", c.Command, "-o", (sandbox.Folder() / c.Target).string()});
        EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Label << " " << c.Command;
        // Only the prefix is compared, because the reason text after it depends on the failure.
        EXPECT_EQ(r.Err.substr(0, std::string(c.Err).size()), c.Err) << c.Label << " " << c.Command;
        std::string log = sandbox.LogText();
        if (*c.LogLine != '\0') {
            EXPECT_NE(log.find(c.LogLine), std::string::npos) << c.Label << " " << c.Command << "\n"
                                                              << log;
            // The terminal names the same reason as the log.
            const std::string failed = "Error: the export failed: ";
            const std::size_t at = r.Err.find(failed);
            ASSERT_NE(at, std::string::npos) << r.Err;
            const std::size_t from = at + failed.size();
            // The reason runs from just after "Error: the export failed: " to the end of that
            // line.
            const std::string reason = r.Err.substr(from, r.Err.find('\n', from) - from);
            EXPECT_FALSE(reason.empty()) << r.Err;
            // The log must hold the error line followed directly by the same reason and a line
            // end, so terminal and log agree word for word.
            EXPECT_NE(log.find(c.LogLine + reason + "\n"), std::string::npos) << reason << "\n"
                                                                              << log;
        } else {
            // The diagnostic skips frame rates, so the NaN causes no failure and nothing is logged
            // as an error.
            EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        }
    }
}

TEST(DatabaseCommandTest, WritesThatFailHalfWayAreFailedExports) {
    // A full disk: the command's own failure, never an abort.
    for (const char* command : {"export", "export-graybytes"}) {
        CliSandbox sandbox;
        WriteCatalogue(sandbox.Folder(), SmallCatalogue());
        // /dev/full opens, but every write fails with ENOSPC. The message quotes the path and the
        // system's text for that error.
        CliResult r = sandbox.Run({"db", command, "-o", "/dev/full"});
        EXPECT_EQ(r.ExitCode, 1) << command << "\n" << r.Err;
        EXPECT_EQ(r.Err,
                  "Database loaded: 2 entries.\nError: the export failed: cannot write "
                  "'/dev/full': No space left "
                  "on device\n")
            << command;
    }

    // A pipe whose reader quits after a few bytes.
    CliSandbox sandbox;
    // 20000 entries make a document much longer than the 16 bytes the reader takes, so the program
    // is still writing after the reader has gone.
    WriteCatalogue(sandbox.Folder(), Catalogue(20000));
    const fs::path fifo = sandbox.Folder() / "reader";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer opens it, so this thread waits for the
    // program, reads at most 16 bytes and ends.
    std::thread reader([&] {
        const FileDescriptor fd(::open(fifo.c_str(), O_RDONLY));
        char head[16];
        if (fd.IsValid()) {
            [[maybe_unused]] ssize_t n = ::read(fd.Get(), head, sizeof head);
        }
    });
    CliResult r = sandbox.Run({"db", "export", "-o", fifo.string()});
    // Run returns only after the process has finished, so the reader thread has done its part by
    // then.
    reader.join();
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    // rfind(…, 0) == 0 is a starts-with check. Exit 1 instead of 141 (128 + SIGPIPE's 13) means
    // the broken pipe became a failed export, not a death by signal.
    EXPECT_EQ(r.Err.rfind("Database loaded: 20,000 entries.\nError: the export failed: ", 0), 0u)
        << r.Err;
}

TEST(DatabaseCommandTest, ExportToStandardOutputAndBadOutputPaths) {
    CliSandbox sandbox;
    WriteCatalogue(sandbox.Folder(), SmallCatalogue());
    // Standard output is a pipe here: its size cannot be asked afterwards,
    // the bytes written are counted instead.
    CliResult r = sandbox.Run({"db", "export", "-o", "/dev/stdout"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // Standard output must hold exactly the compact document, so no message leaks into it.
    EXPECT_EQ(r.Out, kCompactExport);
    EXPECT_EQ(r.Err, "Database loaded: 2 entries.\nExported 2 entries to /dev/stdout (0.0 MB).\n");

    for (const char* command : {"export", "export-graybytes"}) {
        // An empty -o passes parsing, unlike a missing one. It is rejected after the load, so
        // "Database loaded" still comes first.
        r = sandbox.Run({"db", command, "-o", ""});
        EXPECT_EQ(r.ExitCode, 1) << command;
        EXPECT_EQ(
            r.Err,
            "Database loaded: 2 entries.\nError: the output path is empty: give the file to export "
            "to.\n")
            << command;
    }
}

// Another user plants, in a folder everyone can write, a link under the
// name the user exports to, pointing at one of the user's own files: the
// export and the report replace the link and leave that file alone.
TEST(DatabaseCommandTest, OutputToAPlantedLinkInASharedFolderLeavesItsTargetAlone) {
    CliSandbox sandbox;
    WriteCatalogue(sandbox.Folder(), SmallCatalogue());
    const fs::path shared = sandbox.Folder() / "shared";
    fs::create_directories(shared);
    // 01777 makes the folder writable by everyone, with the sticky bit set, as in a shared
    // temporary folder.
    fs::permissions(shared, fs::perms(01777));
    const fs::path profile = sandbox.Folder() / "profile";
    std::ofstream(profile) << "export PATH=/usr/bin\n";
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        const char* Expected;  // the start of the file written
    } cases[] = {
        {"db export", {"db", "export", "-o", (shared / "export.json").string()}, "{"},
        {"compare report", {"compare", "-o", (shared / "report.txt").string()}, "Found "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path name = c.Args.back();
        // The link is planted at the exact output name before each run, and it points at the
        // user's own profile file.
        fs::create_symlink(profile, name);
        const CliResult r = sandbox.Run(c.Args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        std::ifstream in(profile);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "export PATH=/usr/bin");
        // The name is now a regular file, so the link was replaced and not followed. The unchanged
        // first line of profile confirms this.
        EXPECT_FALSE(fs::is_symlink(name));
        std::ifstream written(name);
        std::string head;
        std::getline(written, head);
        EXPECT_EQ(head.rfind(c.Expected, 0), 0u) << head;
    }
}

// A save that the file system refuses is an error the user meets, not a
// fault of the program: one "Error: " line naming the file, and exit 1.
TEST(DatabaseCommandTest, StoreFailureIsOneErrorLine) {
    CliSandbox sandbox;
    // A folder where the save wants its temporary file: the save cannot
    // create it, and that error ends the command.
    fs::create_directories(sandbox.Folder() / "ScannedFiles_new.db" / "inside");
    // Clean with no catalogue still saves, so it reaches the failing temporary file.
    CliResult r = sandbox.Run({"db", "clean"});
    EXPECT_EQ(r.ExitCode, 1);
    const std::string head =
        "Database loaded: 0 entries.\nError: Creating the temporary catalogue file has failed: ";
    EXPECT_EQ(r.Err.substr(0, head.size()), head) << r.Err;
    // The error text ends with the temporary file's name followed by "]".
    EXPECT_NE(r.Err.find("ScannedFiles_new.db]\n"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("Unhandled exception"), std::string::npos) << r.Err;
}

TEST(DatabaseCommandTest, SignalAtTheClearPromptEndsTheProcess) {
    const struct {
        int Signal;
        int ExitCode;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        CliSandbox sandbox;
        WriteCatalogue(sandbox.Folder(), Catalogue(2));
        // The signal is sent only after the prompt has appeared on standard error, so the process
        // is waiting on its input.
        CliResult r = sandbox.RunAndSignal({"db", "clear"}, "Type 'yes' to confirm: ", c.Signal);
        // The prompt cannot be interrupted, so the host ends the process
        // after its two seconds of grace.
        EXPECT_EQ(r.ExitCode, c.ExitCode);
        // 1900 ms leaves a 100 ms margin below the two seconds of grace. The 10-second bound
        // catches a process that is never ended.
        EXPECT_GE(r.Elapsed.count(), 1900);
        EXPECT_LT(r.Elapsed.count(), 10000);
        // Ending at the prompt clears nothing: both entries remain.
        EXPECT_EQ(CataloguePaths(sandbox.Folder()).size(), 2u);
    }
}

}  // namespace
}  // namespace qen::test

// The per-file analysis run on generated media: GatherInfos over catalogue
// entries made from real files, with the flags, frames, fingerprints and log
// lines it leaves, the cache fast path, the retry rule, the device loops and
// cancellation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/FileEntryLock.h"
#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/engine/analysis/ScanEngineAnalysisDetail.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/engine/progress/DriveScanPlanner.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/pictures/ExifReader.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/runtime/CoreUtils.h"
#include "media/MediaTestSupport.h"
#include "support/ScanEngineTestAccess.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

std::string LogPath() {
    return detail::ProcessStateChoice().LogFilePath();
}

std::uintmax_t LogSize() {
    std::error_code ec;
    const auto size = fs::file_size(LogPath(), ec);
    return ec ? 0 : size;
}

// ---- generated media (made once per build tree) ----

std::string Video(const std::string& name, const std::string& picture, const std::string& sound) {
    std::vector<std::string> arguments{"-f", "lavfi", "-i", picture + ":r=25:d=3"};
    if (!sound.empty())
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i", sound, "-c:a", "aac", "-shortest"});
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    return test::MakeMedia(name, arguments);
}

std::string Image(const std::string& name, const std::string& picture) {
    return test::MakeMedia(name, {"-f", "lavfi", "-i", picture, "-frames:v", "1"});
}

// A JPEG with an EXIF block whose DateTime is `date`, inserted after SOI.
std::string WriteExifJpeg(const std::string& jpeg, const std::string& target,
                          const std::string& date) {
    std::ifstream in(jpeg, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string tiff("II*\0\x08\0\0\0", 8);
    tiff += std::string("\x01\0", 2);                               // one entry
    tiff += std::string("\x32\x01\x02\0\x14\0\0\0\x1a\0\0\0", 12);  // DateTime, ASCII, 20, at 26
    tiff += std::string("\0\0\0\0", 4);                             // no next IFD
    tiff += date + std::string(1, '\0');
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += payload;
    bytes.insert(2, segment);
    std::ofstream(target, std::ios::binary) << bytes;
    return target;
}

// Wants every frame once; records what it was given.
class RecordingSink : public IEmbeddingFrameSink {
public:
    struct Frame {
        std::string Path;
        double Position;
        std::size_t Bytes;
    };
    std::function<void()> OnWantsFrame;

    bool WantsFrame(const FileEntry& entry, double position) override {
        if (OnWantsFrame)
            OnWantsFrame();
        std::lock_guard lock(Mutex);
        for (const auto& f : Frames)
            if (f.Path == entry.Path() && f.Position == position)
                return false;
        return WantAll;
    }
    void SubmitFrame(const std::shared_ptr<FileEntry>& entry, double position,
                     AiFrameBuffer frame) override {
        std::lock_guard lock(Mutex);
        Frames.push_back({entry->Path(), position, frame.size()});
        FramePool::Shared().Return(std::move(frame));
    }
    std::vector<Frame> Submitted() {
        std::lock_guard lock(Mutex);
        return Frames;
    }
    bool WantAll = true;

private:
    std::mutex Mutex;
    std::vector<Frame> Frames;  // guarded by Mutex
};

class ScanEngineAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HasTool("ffmpeg") || !test::HasTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ScanEngineTestAccess(Engine).UseCatalogue(Store);
        FfmpegEngine::SetUseNativeBinding(false);
        // The machine running the tests may be loaded far beyond its cores.
        detail::CliTimeouts().GrabMs = 120'000;
        Engine.Settings.ThumbnailCount = 2;
        Engine.Settings.EnablePartialClipDetection = true;
        Engine.Settings.MaxDegreeOfParallelism = 1;
        // The entries live in a scratch folder, not below an included folder.
        Engine.Settings.ScanAgainstEntireDatabase = true;
        LogStart = LogSize();
    }
    void TearDown() override {
        FfmpegEngine::SetUseNativeBinding(false);
        FfmpegEngine::SetFFmpegPath("");
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
        detail::CliTimeouts().GrabMs = 15'000;
    }

    // A copy of a generated file in the scratch folder, as a catalogue entry.
    FileEntryPtr Add(const std::string& source, const std::string& name) {
        const std::string path = Scratch / name;
        fs::copy_file(source, path, fs::copy_options::overwrite_existing);
        return AddPath(path);
    }
    FileEntryPtr AddPath(const std::string& path) {
        auto entry = std::make_shared<FileEntry>(path);
        Store->Database.Entries.Add(entry);
        return entry;
    }

    void Scan(std::stop_token token = {}) {
        ScanEngineTestAccess(Engine).BuildPositionList();
        ScanEngineTestAccess(Engine).GatherInfos(token);
    }

    std::string NewLog() const {
        std::ifstream in(LogPath(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(LogStart));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Stub tools that fail and note every run in one file.
    std::string InstallFailingTools() {
        const std::string runs = Scratch / "tool-runs.txt";
        const std::string probe =
            test::WriteScript(Scratch / "stubs/ffprobe", "echo probe >> '" + runs + "'; exit 1");
        const std::string ffmpeg =
            test::WriteScript(Scratch / "stubs/ffmpeg", "echo ffmpeg >> '" + runs + "'; exit 1");
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, probe);
        FfmpegEngine::SetFFmpegPath(ffmpeg);
        return runs;
    }

    test::ScratchFolder Scratch;
    const std::shared_ptr<Catalogue> Store =
        std::make_shared<Catalogue>(CatalogueFolder(Scratch.Path()));
    ScanEngine Engine;
    std::uintmax_t LogStart = 0;
};

struct MediaCase {
    const char* Name;
    std::function<std::string()> Make;
    bool Invalid;
    EntryFlags ToolFlags;    // flags besides IsImage on the tool path
    EntryFlags NativeFlags;  // and with the FFmpeg libraries
    std::size_t Frames;
    bool Fingerprint;    // a non-empty fingerprint
    std::int32_t Width;  // of the media information; 0: none expected
};

class MediaKindsTest : public ScanEngineAnalysisTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MediaKindsTest, FlagsFramesAndFingerprintsPerKind) {
    const bool native = GetParam();
    if (native && !FFmpegHelper::CanLoadNativeLibraries())
        GTEST_SKIP() << "the FFmpeg libraries cannot be loaded";
    const std::string av = Video("analysis-av.mp4", "testsrc2=s=64x48", "sine=f=440:r=44100:d=3");
    const std::string exifSource = Image("analysis-image.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(av.empty());
    ASSERT_FALSE(exifSource.empty());
    const MediaCase cases[] = {
        {"av.mp4", [&] { return av; }, false, EntryFlags::None, EntryFlags::None, 2, true, 64},
        {"silent.mp4",
         [] {
             return Video("analysis-silent.mp4", "testsrc2=s=64x48", "anullsrc=r=44100:cl=mono");
         },
         false, EntryFlags::SilentAudioTrack, EntryFlags::SilentAudioTrack, 2, false, 64},
        // No audio stream is a verdict on the file on both paths, one that
        // ends fingerprinting for good, not a failure to retry.
        {"noaudio.mp4", [] { return Video("analysis-noaudio.mp4", "testsrc2=s=64x48", ""); }, false,
         EntryFlags::NoAudioTrack, EntryFlags::NoAudioTrack, 2, false, 64},
        // Dark frames are stored all the same, and the audio is still looked at.
        {"dark.mp4", [] { return Video("analysis-dark.mp4", "color=black:s=64x48", ""); }, true,
         EntryFlags::TooDark | EntryFlags::NoAudioTrack,
         EntryFlags::TooDark | EntryFlags::NoAudioTrack, 2, false, 64},
        {"image.jpg", [&] { return exifSource; }, false, EntryFlags::None, EntryFlags::None, 1,
         false, 96},
        {"exif.jpg",
         [&] {
             return WriteExifJpeg(exifSource, Scratch / "exif-source.jpg", "2019:12:31 23:59:59");
         },
         false, EntryFlags::None, EntryFlags::None, 1, false, 96},
        {"dark.jpg", [] { return Image("analysis-dark.jpg", "color=black:s=64x48"); }, true,
         EntryFlags::TooDark, EntryFlags::TooDark, 0, false, 64},
        // No size in a header the program reads: the probe gives it.
        {"image.tiff", [] { return Image("analysis-image.tiff", "testsrc2=s=96x64"); }, false,
         EntryFlags::None, EntryFlags::None, 1, false, 96},
        {"truncated.mp4",
         [&] {
             const std::string path = Scratch / "truncated-source.mp4";
             fs::copy_file(av, path, fs::copy_options::overwrite_existing);
             fs::resize_file(path, fs::file_size(path) / 3);
             return path;
         },
         true, EntryFlags::MetadataError, EntryFlags::MetadataError, 0, false, 0},
        {"random.mp4",
         [&] {
             std::string bytes(200'000, '\0');
             std::uint32_t state = 12345;
             for (char& c : bytes)
                 c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
             std::ofstream(Scratch / "random-source.mp4", std::ios::binary) << bytes;
             return Scratch / "random-source.mp4";
         },
         true, EntryFlags::MetadataError, EntryFlags::MetadataError, 0, false, 0},
    };
    FfmpegEngine::SetUseNativeBinding(native);
    Engine.Settings.UseExifCreationDate = true;
    std::vector<FileEntryPtr> entries;
    std::vector<DateTime> filesystemDates;
    for (const auto& c : cases) {
        const std::string source = c.Make();
        ASSERT_FALSE(source.empty()) << c.Name;
        entries.push_back(Add(source, c.Name));
        filesystemDates.push_back(entries.back()->DateCreated);
    }
    Scan();

    const std::string log = NewLog();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const FileEntry& e = *entries[i];
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(e.invalid, c.Invalid);
        EXPECT_EQ(e.Flags & ~(EntryFlags::IsImage | EntryFlags::ReparsePointChecked),
                  native ? c.NativeFlags : c.ToolFlags);
        EXPECT_EQ(e.grayBytes.size(), c.Frames);
        for (const auto& [key, frame] : e.grayBytes)
            EXPECT_EQ(frame ? frame->size() : 0u, 1024u);
        if (!e.IsImage()) {
            EXPECT_EQ(e.PHashes.size(), c.Frames);
        }
        EXPECT_EQ(e.AudioFingerprint && !e.AudioFingerprint->empty(), c.Fingerprint);
        if (!e.IsImage() && !c.Fingerprint && c.Width > 0 && !c.Invalid) {
            // A flagged fingerprint is stored empty, so it is not tried again.
            ASSERT_TRUE(e.AudioFingerprint);
            EXPECT_TRUE(e.AudioFingerprint->empty());
        }
        if (c.Width > 0) {
            ASSERT_TRUE(e.mediaInfo && e.mediaInfo->Streams && !e.mediaInfo->Streams->empty());
            EXPECT_EQ(e.mediaInfo->Streams->front().Width, c.Width);
        } else {
            EXPECT_FALSE(e.mediaInfo);
        }
        if (HasFlag(e.Flags, EntryFlags::TooDark)) {
            EXPECT_NE(log.find("Graybytes too dark of: " + e.Path()), std::string::npos);
        }
        if (std::string(c.Name) == "exif.jpg") {
            DateTime expected;
            ASSERT_TRUE(ExifReader::TryParseExifDateTime("2019:12:31 23:59:59", expected));
            EXPECT_EQ(e.DateCreated.Ticks(), expected.Ticks());
        } else {
            EXPECT_EQ(e.DateCreated.Ticks(), filesystemDates[i].Ticks());
        }
    }
    // Only the files whose analysis failed are the scan's failures: too dark
    // and no audio are verdicts on the file.
    const ScanEngine::ScanIssues issues = Engine.LastScanIssues();
    EXPECT_EQ(issues.FailedCount, 2);
    EXPECT_EQ(issues.FailedExamples,
              (std::vector<std::string>{Scratch / "random.mp4", Scratch / "truncated.mp4"}));
    // Every entry was counted, and each phase left its marker empty.
    EXPECT_EQ(Engine.Progress.Current()->CurrentPosition,
              static_cast<std::int32_t>(std::size(cases)));
    EXPECT_TRUE(ScanCrashJournal(CatalogueFolder(Scratch.Path())).CollectLeftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, MediaKindsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Native" : "Tool"; });

TEST_F(ScanEngineAnalysisTest, RescanOfUnchangedFilesRunsNoTool) {
    const std::string av = Video("analysis-av.mp4", "testsrc2=s=64x48", "sine=f=440:r=44100:d=3");
    const std::string image = Image("analysis-image.jpg", "testsrc2=s=96x64");
    const std::string tiff = Image("analysis-image.tiff", "testsrc2=s=96x64");
    ASSERT_FALSE(av.empty() || image.empty() || tiff.empty());
    const std::vector<FileEntryPtr> entries = {Add(av, "a.mp4"), Add(image, "b.jpg"),
                                               Add(tiff, "c.tiff")};
    Scan();
    std::vector<EntryFlags> flags;
    for (const auto& e : entries) {
        ASSERT_FALSE(e->invalid) << e->Path();
        flags.push_back(e->Flags);
    }

    const std::string runs = InstallFailingTools();
    Scan();
    EXPECT_FALSE(fs::exists(runs)) << "a tool ran on the rescan";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_FALSE(entries[i]->invalid) << entries[i]->Path();
        EXPECT_EQ(entries[i]->Flags, flags[i]) << entries[i]->Path();
    }
}

TEST_F(ScanEngineAnalysisTest, CacheFastPathServesDeletedFilesOnlyWhenComplete) {
    const std::string av = Video("analysis-av.mp4", "testsrc2=s=64x48", "sine=f=440:r=44100:d=3");
    ASSERT_FALSE(av.empty());
    const FileEntryPtr whole = Add(av, "whole.mp4");
    const FileEntryPtr partial = Add(av, "partial.mp4");
    const FileEntryPtr resized = Add(av, "resized.mp4");
    Scan();
    ASSERT_EQ(partial->grayBytes.size(), 2u);
    partial->grayBytes.Remove(partial->grayBytes.begin()->first);
    fs::remove(whole->Path());
    fs::remove(partial->Path());

    const std::string runs = InstallFailingTools();
    Engine.Settings.RememberDeletedContent = true;
    Scan();
    EXPECT_FALSE(fs::exists(runs));
    EXPECT_FALSE(whole->invalid);
    EXPECT_EQ(whole->grayBytes.size(), 2u);
    EXPECT_TRUE(partial->invalid);  // missing, and not served from the cache

    // Another sample count gives other keys: the file is sampled again.
    detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
    FfmpegEngine::SetFFmpegPath("");
    Engine.Settings.ThumbnailCount = 3;
    Scan();
    EXPECT_FALSE(resized->invalid);
    EXPECT_EQ(resized->grayBytes.size(), 5u);
}

TEST_F(ScanEngineAnalysisTest, RetryRuleForFailedSampling) {
    const std::string image = Image("analysis-image.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(image.empty());
    const FileEntryPtr entry = Add(image, "failed.jpg");
    entry->SetHasThubmanilError(true);

    Scan();
    EXPECT_TRUE(entry->invalid);
    EXPECT_TRUE(entry->grayBytes.empty());
    EXPECT_EQ(Engine.Progress.Current()->CurrentPosition, 1);  // counted as done

    // A successful retry brings the file back for good.
    Engine.Settings.AlwaysRetryFailedSampling = true;
    Scan();
    EXPECT_FALSE(entry->invalid);
    EXPECT_EQ(entry->grayBytes.size(), 1u);
    EXPECT_FALSE(entry->HasThubmanilError());
    Engine.Settings.AlwaysRetryFailedSampling = false;
    Scan();
    EXPECT_FALSE(entry->invalid);
}

// A probe or a fingerprint that runs out of time, also when run again under
// limits on its own progress, is the machine's state: the file is left
// unflagged with its log line, and the next scan analyses it. A probe that
// succeeds lifts a MetadataError an earlier scan left.
TEST_F(ScanEngineAnalysisTest, TimeOutsLeaveFilesUnflaggedAndALaterProbeLiftsTheFlag) {
    const std::string av = Video("analysis-av.mp4", "testsrc2=s=64x48", "sine=f=440:r=44100:d=3");
    ASSERT_FALSE(av.empty());
    const FileEntryPtr slowProbe = Add(av, "slow-probe.mp4");
    const FileEntryPtr slowAudio = Add(av, "slow-audio.mp4");
    const FileEntryPtr flagged = Add(av, "flagged.mp4");
    flagged->Flags |= EntryFlags::MetadataError;
    const FileEntryPtr busyProbe = Add(av, "busy-probe.mp4");

    // The stubs stall (no output, no processor time) where a starved tool
    // would, and hand every other run to the real tool; the probe of
    // busy-probe.mp4 spends all its processor time, as a file that keeps the
    // tool busy would: that is the file's verdict.
    const std::string runs = Scratch / "stalled-runs.txt";
    detail::SetToolPathOverride(
        FFToolsUtils::FFTool::FFprobe,
        test::WriteScript(Scratch / "stubs/ffprobe",
                          "case \"$*\" in *slow-probe*) echo probe >> '" + runs +
                              "'; exec sleep 30;; *busy-probe*) while :; do :; done;; "
                              "esac\nexec ffprobe \"$@\""));
    // The audio runs note their scheduling policy (5: idle).
    FfmpegEngine::SetFFmpegPath(test::WriteScript(
        Scratch / "stubs/ffmpeg",
        "case \"$*\" in *s16le*)\n" + std::string(test::kStubPolicyLines) +
            "echo \"audio $policy\" >> '" + runs + "'; exec sleep 30;; esac\nexec ffmpeg \"$@\""));
    // Short enough for a quick test, long enough for the real probes of the
    // other files on a busy machine (and those are retried too).
    detail::CliTimeouts().ProbeMs = 3'000;
    detail::CliTimeouts().FingerprintReadMs = 3'000;
    // A grab starved at idle priority gives way soon to its retry.
    detail::CliTimeouts().GrabMs = 5'000;
    struct Restore {
        ~Restore() {
            detail::CliTimeouts().ProbeMs = 15'000;
            detail::CliTimeouts().FingerprintReadMs = 120'000;
        }
    } restore;
    Scan();

    const std::string log = NewLog();
    EXPECT_TRUE(slowProbe->invalid);
    EXPECT_FALSE(slowProbe->mediaInfo);
    EXPECT_EQ(slowProbe->Flags & EntryFlags::MetadataError, EntryFlags::None);
    EXPECT_NE(log.find(detail::UnflaggedWarning(detail::ToolStep::Probe, slowProbe->Path())),
              std::string::npos)
        << log;
    EXPECT_EQ(busyProbe->Flags & EntryFlags::MetadataError, EntryFlags::MetadataError);
    EXPECT_EQ(log.find(detail::UnflaggedWarning(detail::ToolStep::Probe, busyProbe->Path())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("FFprobe used its whole processor-time limit of 3 s on file: " +
                       busyProbe->Path()),
              std::string::npos)
        << log;
    for (const FileEntryPtr& entry : {slowAudio, flagged}) {
        SCOPED_TRACE(entry->Path());
        EXPECT_FALSE(entry->invalid);
        EXPECT_EQ(entry->grayBytes.size(), 2u);
        EXPECT_EQ(entry->Flags & (EntryFlags::MetadataError | EntryFlags::AudioFingerprintError),
                  EntryFlags::None);
        EXPECT_FALSE(entry->AudioFingerprint);  // to be made by the next scan
        EXPECT_NE(
            log.find(detail::UnflaggedWarning(detail::ToolStep::AudioFingerprint, entry->Path())),
            std::string::npos)
            << log;
    }
    // Each stalled run was tried twice: at first, then judged by its
    // progress. An idle audio run may starve before it notes itself, and
    // once idle runs starve, the run at normal priority is the only one.
    std::size_t probes = 0, idleAudio = 0, audio = 0;
    std::istringstream lines(test::ReadFile(runs));
    for (std::string line; std::getline(lines, line);)
        (line == "probe" ? probes : line == "audio 5" ? idleAudio : audio) += 1;
    EXPECT_EQ(probes, 2u);
    EXPECT_EQ(audio, 2u);
    EXPECT_LE(idleAudio, 2u);

    // The next scan, on a machine that keeps up, analyses what was left.
    detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
    FfmpegEngine::SetFFmpegPath("");
    detail::CliTimeouts().ProbeMs = 15'000;
    detail::CliTimeouts().FingerprintReadMs = 120'000;
    Scan();
    for (const FileEntryPtr& entry : {slowProbe, slowAudio, flagged}) {
        SCOPED_TRACE(entry->Path());
        EXPECT_FALSE(entry->invalid);
        EXPECT_TRUE(entry->mediaInfo);
        EXPECT_EQ(entry->grayBytes.size(), 2u);
        EXPECT_TRUE(entry->AudioFingerprint && !entry->AudioFingerprint->empty());
        EXPECT_EQ(entry->Flags & (EntryFlags::MetadataError | EntryFlags::AudioFingerprintError),
                  EntryFlags::None);
    }
}

// A grab the file fails flags a video and an image alike; one that runs out
// of time, also at normal priority, leaves both unflagged with their log
// line, so that the next scan samples them again.
TEST_F(ScanEngineAnalysisTest, GrabsOutOfTimeLeaveVideosAndImagesUnflagged) {
    const std::string video = Video("analysis-grab.mp4", "testsrc2=s=64x48", "");
    const std::string image = Image("analysis-grab.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(image.empty());
    FfmpegEngine::SetFFmpegPath(
        test::WriteScript(Scratch / "stubs/ffmpeg",
                          "case \"$*\" in *slow-grab*) exec sleep 30;; *bad-grab*) exit 1;; esac\n"
                          "exec ffmpeg \"$@\""));
    const struct {
        const char* Name;
        bool Flagged;
        int GrabMs;  // short only where the stub must run out of it
    } cases[] = {{"bad-grab", true, 120'000}, {"slow-grab", false, 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const FileEntryPtr entries[] = {Add(video, c.Name + std::string(".mp4")),
                                        Add(image, c.Name + std::string(".jpg"))};
        detail::CliTimeouts().GrabMs = c.GrabMs;
        const std::uintmax_t before = LogSize();
        Scan();
        const std::string log = NewLog().substr(before - LogStart);
        for (const FileEntryPtr& entry : entries) {
            SCOPED_TRACE(entry->Path());
            EXPECT_TRUE(entry->invalid);
            EXPECT_TRUE(entry->grayBytes.empty());
            EXPECT_EQ(entry->HasThubmanilError(), c.Flagged) << log;
            const std::string unflagged =
                detail::UnflaggedWarning(detail::ToolStep::Sampling, entry->Path());
            EXPECT_EQ(log.find(unflagged) != std::string::npos, !c.Flagged) << log;
        }
    }
}

TEST(ScanEngineAudioRulesTest, NeedsAudioFingerprint) {
    const auto entry = [](EntryFlags flags, std::optional<std::vector<std::uint32_t>> fingerprint) {
        FileEntry e;
        e.Flags = flags;
        e.AudioFingerprint = std::move(fingerprint);
        return e;
    };
    const struct {
        const char* Name;
        FileEntry Entry;
        bool PartialOn;
        bool Retry;
        bool Expected;
    } cases[] = {
        {"new video", entry(EntryFlags::None, std::nullopt), true, false, true},
        {"detection off", entry(EntryFlags::None, std::nullopt), false, true, false},
        {"image", entry(EntryFlags::IsImage, std::nullopt), true, true, false},
        {"has one", entry(EntryFlags::None, std::vector<std::uint32_t>{1}), true, true, false},
        {"empty counts as present", entry(EntryFlags::None, std::vector<std::uint32_t>{}), true,
         true, false},
        {"no audio", entry(EntryFlags::NoAudioTrack, std::nullopt), true, true, false},
        {"silent", entry(EntryFlags::SilentAudioTrack, std::nullopt), true, true, false},
        {"failed, no retry", entry(EntryFlags::AudioFingerprintError, std::nullopt), true, false,
         false},
        // Quarantined in the audio phase: flag set, fingerprint never stored.
        {"quarantined, retry", entry(EntryFlags::AudioFingerprintError, std::nullopt), true, true,
         true},
        {"failed and stored empty, retry",
         entry(EntryFlags::AudioFingerprintError, std::vector<std::uint32_t>{}), true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::NeedsAudioFingerprint(c.Entry, c.PartialOn, c.Retry), c.Expected)
            << c.Name;

    const std::vector<std::uint32_t> zeros(5, 0), mixed = {0, 0, 1}, none;
    EXPECT_TRUE(detail::IsSilentFingerprint(zeros));
    EXPECT_FALSE(detail::IsSilentFingerprint(mixed));
    EXPECT_FALSE(detail::IsSilentFingerprint(none));
}

TEST_F(ScanEngineAnalysisTest, FramesGoToTheSinkThatWantsThem) {
    const std::string av = Video("analysis-av.mp4", "testsrc2=s=64x48", "sine=f=440:r=44100:d=3");
    const std::string image = Image("analysis-image.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(av.empty() || image.empty());
    const FileEntryPtr video = Add(av, "v.mp4");
    const FileEntryPtr still = Add(image, "i.jpg");
    auto sink = std::make_shared<RecordingSink>();
    ScanEngineTestAccess(Engine).EmbeddingPipeline() = sink;
    Scan();
    const auto frames = sink->Submitted();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& f : frames)
        EXPECT_EQ(f.Bytes, FramePool::kFrameBytes);
    EXPECT_EQ(video->grayBytes.size(), 2u);
    EXPECT_EQ(still->grayBytes.size(), 1u);

    // Frames and embeddings complete: the cache fast path needs no tool.
    Engine.Settings.RememberDeletedContent = true;
    sink->WantAll = false;
    const std::string runs = InstallFailingTools();
    Scan();
    EXPECT_FALSE(fs::exists(runs));
}

TEST_F(ScanEngineAnalysisTest, FifoAndSocketNamedLikeMediaNeverBlock) {
    const std::string fifoImage = Scratch / "photo.jpg";
    const std::string fifoVideo = Scratch / "clip.mp4";
    ASSERT_EQ(::mkfifo(fifoImage.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(fifoVideo.c_str(), 0600), 0);
    const std::vector<FileEntryPtr> entries = {AddPath(fifoImage), AddPath(fifoVideo)};
    for (const std::int32_t workers : {1, 4}) {
        Engine.Settings.MaxDegreeOfParallelism = workers;
        auto run = std::async(std::launch::async, [&] { Scan(); });
        ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "a worker blocked";
        for (const auto& e : entries) {
            EXPECT_TRUE(e->invalid) << e->Path();
            EXPECT_EQ(e->Flags & EntryFlags::AllErrors, EntryFlags::None) << e->Path();
        }
    }
}

TEST_F(ScanEngineAnalysisTest, CheckpointsMayEncodeWhileWorkersStore) {
    const std::string av = Video("analysis-av.mp4", "testsrc2=s=64x48", "sine=f=440:r=44100:d=3");
    const std::string image = Image("analysis-image.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(av.empty() || image.empty());
    for (int i = 0; i < 3; ++i) {
        Add(av, "v" + std::to_string(i) + ".mp4");
        Add(image, "i" + std::to_string(i) + ".jpg");
    }
    Engine.Settings.MaxDegreeOfParallelism = 4;
    std::atomic<bool> done{false};
    std::thread checkpoints([&] {
        while (!done.load()) {
            std::ostringstream out;
            DatabaseUtils::SerializeDatabaseStreaming(out, Store->Database);
        }
    });
    Scan();
    done = true;
    checkpoints.join();
    for (const auto& e : Store->Database.Entries)
        EXPECT_FALSE(e->invalid) << e->Path();
}

TEST_F(ScanEngineAnalysisTest, EachDriveHasItsLoopAndCounters) {
    const auto roots = DriveScanPlanner::SnapshotMountRoots();
    if (std::find(roots.begin(), roots.end(), "/dev/shm") == roots.end() ||
        !fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no tmpfs at /dev/shm beside the disk";
    const std::string image = Image("analysis-image.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(image.empty());
    const test::ScratchFolder memory("/dev/shm");
    Add(image, "disk.jpg");
    fs::copy_file(image, memory / "memory.jpg");
    AddPath(memory / "memory.jpg");
    const std::string diskRoot = DriveScanPlanner::GetRootKey(Scratch.Path(), roots);

    for (const std::int32_t workers : {1, 4}) {
        SCOPED_TRACE(workers);
        std::mutex mutex;
        std::optional<std::vector<DriveProgress>> lastDrives;
        auto subscription = Engine.Progress.Progress.Subscribe(
            [&](const ScanProgress&, const ScanProgressSnapshot& s) {
                std::lock_guard lock(mutex);
                if (s.Drives)
                    lastDrives = s.Drives;
            });
        LogStart = LogSize();
        Engine.Settings.MaxDegreeOfParallelism = workers;
        Scan();
        Engine.Progress.Progress.Unsubscribe(subscription);
        const std::string log = NewLog();
        std::lock_guard lock(mutex);
        ASSERT_TRUE(lastDrives);
        ASSERT_EQ(lastDrives->size(), 2u);
        for (const auto& drive : *lastDrives) {
            EXPECT_EQ(drive.DoneFiles, 1) << drive.Root;
            EXPECT_EQ(drive.TotalFiles, 1) << drive.Root;
            EXPECT_EQ(drive.HasSpeedClass, workers != 1);
        }
        // The log file is shared with the other test processes, so only the
        // presence of this run's lines can be checked, not their absence.
        if (workers != 1) {
            EXPECT_NE(log.find("Drive '/dev/shm': 1 file(s), concurrency "), std::string::npos)
                << log;
            EXPECT_NE(log.find("Drive '" + diskRoot + "': 1 file(s), concurrency "),
                      std::string::npos)
                << log;
        }
        for (const auto& e : Store->Database.Entries)
            EXPECT_EQ(e->grayBytes.size(), 1u);
    }
}

TEST_F(ScanEngineAnalysisTest, StopLeavesEntriesNotStartedUntouched) {
    const std::string image = Image("analysis-image.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(image.empty());
    const std::vector<FileEntryPtr> entries = {Add(image, "1.jpg"), Add(image, "2.jpg"),
                                               Add(image, "3.jpg")};
    std::stop_source stop;
    auto sink = std::make_shared<RecordingSink>();
    sink->WantAll = false;
    sink->OnWantsFrame = [&] { stop.request_stop(); };  // asked while the first image is analysed
    ScanEngineTestAccess(Engine).EmbeddingPipeline() = sink;
    Scan(stop.get_token());
    // The image under way is finished, or its grab was killed by the stop
    // and it is left as it was: never flagged, never half made.
    const bool finished = entries[0]->grayBytes.size() == 1u;
    EXPECT_TRUE(finished || entries[0]->grayBytes.empty());
    EXPECT_FALSE(entries[0]->HasThubmanilError());
    EXPECT_EQ(entries[0]->invalid, !finished);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_TRUE(entries[i]->invalid);
        EXPECT_TRUE(entries[i]->grayBytes.empty());
        EXPECT_FALSE(entries[i]->mediaInfo);
    }
    EXPECT_EQ(Engine.Progress.Current()->CurrentPosition, finished ? 1 : 0);
}

}  // namespace
}  // namespace qen

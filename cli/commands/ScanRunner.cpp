#include "cli/commands/ScanRunner.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "cli/commands/SettingRanges.h"
#include "cli/commands/TerminalProgressLine.h"
#include "cli/output/CatalogueMessages.h"
#include "cli/output/Console.h"
#include "cli/output/NameEscapeUtils.h"
#include "core/catalogue/CoreJsonContext.h"
#include "core/common/Errors.h"
#include "core/common/NumberFormat.h"
#include "core/common/OperationCanceled.h"
#include "core/common/Utf8.h"
#include "core/common/Utf8Lossy.h"
#include "core/engine/run/ScanEngine.h"
#include "core/platform/NewLine.h"
#include "core/platform/RegularFileText.h"
#include "core/runtime/CoreUtils.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFileChars = 60;
constexpr std::size_t kTailFileChars = 57;
constexpr std::int64_t kBucketBytes = 5 * 1024 * 1024;
constexpr std::int64_t kMegabyte = 1024 * 1024;
// A settings file holds a few kilobytes; anything near this is not one.
constexpr std::uint64_t kMaxSettingsFileBytes = 64 * 1024 * 1024;
// Unknown keys named one by one; the rest are counted.
constexpr std::size_t kUnknownKeysNamed = 10;

void AppendNumber(std::string& out, std::int64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// The length in bytes of the character at text[i] (Utf8::CharAt).
std::size_t CharLength(std::string_view text, std::size_t i) {
    char32_t ignored;
    return Utf8::CharAt(text, i, ignored);
}

// The file as shown: whole up to 60 characters, else "..." and its last 57,
// escaped as the report escapes names. The name is cut before it is escaped,
// so that no escape is ever cut in two.
void AppendFileText(std::string& out, std::string_view file) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < file.size(); i += CharLength(file, i))
        ++chars;
    if (chars <= kMaxFileChars) {
        NameEscapeUtils::Append(out, file);
        return;
    }
    std::size_t skip = chars - kTailFileChars;
    std::size_t i = 0;
    while (skip-- > 0)
        i += CharLength(file, i);
    out += "...";
    NameEscapeUtils::Append(out, file.substr(i));
}

// Minutes in total (hours and days folded in), then two-digit seconds.
void AppendEta(std::string& out, TimeSpan remaining) {
    if (remaining.Ticks == 0) {
        out += "...";
        return;
    }
    const std::uint64_t ticks = remaining.Ticks < 0
                                    ? 0 - static_cast<std::uint64_t>(remaining.Ticks)
                                    : static_cast<std::uint64_t>(remaining.Ticks);
    const std::uint64_t seconds = ticks / static_cast<std::uint64_t>(TimeSpan::kTicksPerSecond);
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, seconds / 60);
    out.append(buf, res.ptr);
    out += 'm';
    out += static_cast<char>('0' + seconds % 60 / 10);
    out += static_cast<char>('0' + seconds % 10);
    out += 's';
}

// A name in a console line: invalid UTF-8 replaced, control characters
// escaped.
std::string ShownName(std::string_view name) {
    return NameEscapeUtils::Escape(Utf8::ReplaceInvalid(name));
}

// A key of a settings file as a warning names it, quoted: a long one by its
// first kShownKeyBytes and its length, so that a key of megabytes is not
// echoed whole.
constexpr std::size_t kShownKeyBytes = 64;
std::string ShownKey(std::string_view key) {
    if (key.size() <= kShownKeyBytes)
        return "'" + ShownName(key) + "'";
    std::size_t cut = kShownKeyBytes;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80)
        --cut;  // not inside a character
    return "'" + ShownName(key.substr(0, cut)) + "...' (" + std::to_string(key.size()) + " bytes)";
}

std::string Line(std::string_view text) {
    std::string line(text);
    line += kNewLine;
    return line;
}

// The completion source of one wait: the first of completion and
// cancellation wins, later ones change nothing.
class RunWait {
public:
    void Complete() { Settle(State::Completed); }
    void Cancel() { Settle(State::Cancelled); }
    // True when completed, false when cancelled.
    bool Wait() {
        std::unique_lock lock(Mutex);
        Changed.wait(lock, [&] { return Outcome != State::Pending; });
        return Outcome == State::Completed;
    }

private:
    enum class State { Pending, Completed, Cancelled };
    void Settle(State outcome) {
        {
            std::lock_guard lock(Mutex);
            if (Outcome != State::Pending)
                return;
            Outcome = outcome;
        }
        Changed.notify_all();
    }

    std::mutex Mutex;  // guards Outcome
    std::condition_variable Changed;
    State Outcome = State::Pending;
};

// Starts one run and waits for its end event, then for the run's own end.
void StartAndWait(ScanEngine& engine, std::stop_token token, Event<ScanEngine&>& endEvent,
                  const std::function<void()>& start) {
    // A Ctrl+C during the preparation of the command must not start a run.
    if (token.stop_requested())
        throw OperationCanceled();

    // Shared with the handlers: a raise already under way may call one of
    // them after it has been unsubscribed.
    auto wait = std::make_shared<RunWait>();
    const auto doneToken = endEvent.Subscribe([wait](ScanEngine&) { wait->Complete(); });
    const auto abortToken = engine.ScanAborted.Subscribe([wait](ScanEngine&) { wait->Cancel(); });
    struct Unsubscribe {
        Event<ScanEngine&>& End;
        Event<ScanEngine&>& Aborted;
        Event<ScanEngine&>::Token DoneToken, AbortToken;
        ~Unsubscribe() {
            End.Unsubscribe(DoneToken);
            Aborted.Unsubscribe(AbortToken);
        }
    } unsubscribe{endEvent, engine.ScanAborted, doneToken, abortToken};

    bool completed = false;
    {
        // A stop that arrives while the start prepares may find no run to
        // cancel yet; it is repeated once the start has returned.
        std::mutex phaseMutex;  // guards started and stopBeforeStart
        bool started = false;
        bool stopBeforeStart = false;
        std::stop_callback onCancel(token, [&] {
            engine.Stop();
            wait->Cancel();
            std::lock_guard lock(phaseMutex);
            if (!started)
                stopBeforeStart = true;
        });
        start();
        bool stopAgain;
        {
            std::lock_guard lock(phaseMutex);
            started = true;
            stopAgain = stopBeforeStart;
        }
        if (stopAgain)
            engine.Stop();
        completed = wait->Wait();
    }  // the callback is unregistered here, after a running call of it has returned

    // The run winds down on its own thread (a stopped scan still saves the
    // catalogue); it must be over before the action may end.
    engine.WaitForRun();
    if (!completed)
        throw OperationCanceled();
}

}  // namespace

Settings ScanRunner::LoadOrCreateSettings(const std::optional<std::string>& file,
                                          const std::function<void(Settings&)>& overlay) {
    const auto defaults = [&overlay] {
        Settings settings;
        if (overlay)
            overlay(settings);
        return settings;
    };
    if (!file)
        return defaults();
    std::error_code ec;
    const fs::path fullPath = fs::absolute(fs::path(*file), ec).lexically_normal();
    const std::string shown = fullPath.string();
    if (!fs::exists(fullPath, ec)) {
        // A mistyped name would otherwise run with the defaults unnoticed.
        Console::Message("Warning: Settings file '" + shown + "' not found; using the defaults.");
        return defaults();
    }
    // The file decides what is compared, what is deleted and which
    // arguments the tools get: a file that is there but cannot be used
    // ends the command, where the defaults would quietly do something else.
    RegularFileContent content;
    std::optional<Settings> settings;
    std::vector<std::string> unknownKeys;
    try {
        // A folder is no settings file; anything else that is no regular
        // file is refused by the reader.
        if (fs::is_directory(fullPath, ec))
            throw std::runtime_error("it is a folder, not a settings file.");
        content = ReadRegularFile(shown, kMaxSettingsFileBytes);
        std::string_view json = content.Text;
        if (json.starts_with("\xEF\xBB\xBF"))
            json.remove_prefix(3);
        settings = CoreJsonContext::Instance().ReadSettings(json, &unknownKeys);
    } catch (const std::exception& e) {
        throw SettingsFileRefused("Error: could not load settings file '" + shown +
                                  "': " + e.what());
    }
    // Its ffmpeg arguments and folders steer what the run does, as a
    // shell's or ssh's configuration does: one that another user can
    // change is not obeyed.
    if (content.WritableByOthers) {
        throw SettingsFileRefused(
            "Error: the settings file '" + shown + "' can be changed by other users (" +
            (content.WhyWritableByOthers.empty() ? std::string("it or its folder is open to them")
                                                 : content.WhyWritableByOthers) +
            "); it decides what the tools run, so it is not used.");
    }
    if (!settings)
        return defaults();
    // The ranges are judged on what the run will use: the file with the
    // options laid over it.
    if (overlay)
        overlay(*settings);
    const SettingRanges::FileFindings findings = SettingRanges::CheckFile(*settings, shown);
    std::string problems;
    for (const std::string& problem : findings.Problems) {
        if (!problems.empty())
            problems += kNewLine;
        problems += "Error: " + problem;
    }
    if (!problems.empty())
        throw SettingsFileRefused(problems);
    std::string warnings;
    for (const std::string& warning : findings.Warnings)
        warnings += Line("Warning: " + warning);
    for (std::size_t i = 0; i < unknownKeys.size() && i < kUnknownKeysNamed; ++i) {
        warnings += Line("Warning: the settings file '" + shown + "' has the key " +
                         ShownKey(unknownKeys[i]) + ", which names no setting; it is ignored.");
    }
    if (unknownKeys.size() > kUnknownKeysNamed) {
        warnings += Line("Warning: the settings file '" + shown + "' has " +
                         std::to_string(unknownKeys.size() - kUnknownKeysNamed) +
                         " more keys that name no setting.");
    }
    Console::Write(warnings);
    return *settings;
}

std::string ScanRunner::ProgressLine(const ScanProgressSnapshot& snapshot) {
    std::string line;
    line.reserve(96 + snapshot.CurrentFile.size() + snapshot.CurrentStage.size());
    const std::int64_t percent =
        snapshot.MaxPosition < 1
            ? 0
            : static_cast<std::int64_t>(snapshot.CurrentPosition) * 100 / snapshot.MaxPosition;
    line += "\r[";
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, percent);
    const std::size_t width = static_cast<std::size_t>(res.ptr - buf);
    if (width < 3)
        line.append(3 - width, ' ');
    line.append(buf, res.ptr);
    line += "%] ";
    AppendNumber(line, snapshot.CurrentPosition);
    line += '/';
    AppendNumber(line, snapshot.MaxPosition);
    line += "  ETA ";
    AppendEta(line, snapshot.Remaining);
    line += "  ";
    AppendFileText(line, snapshot.CurrentFile);
    if (!snapshot.CurrentStage.empty()) {
        line += "  (";
        line += snapshot.CurrentStage;
        if (snapshot.StageMax >= 1) {
            line += ' ';
            AppendNumber(line, snapshot.StageCurrent);
            line += '/';
            AppendNumber(line, snapshot.StageMax);
        }
        line += ')';
    }
    line += "    ";
    return line;
}

void ScanRunner::WireProgress(ScanEngine& engine) {
    engine.FilesEnumerated.Subscribe([](ScanEngine& run) {
        std::string text;
        const ScanEngine::ScanIssues issues = run.LastScanIssues();
        for (const std::string& folder : issues.SkippedIncludeFolders)
            text += Line(SkippedIncludeFolderLine(folder));
        if (issues.UnreadableFolderCount > 0)
            text += Line(UnreadableFoldersLine(issues));
        Console::Write(text + Line("[scan] File enumeration complete."));
    });
    engine.CatalogueUnreadable.Subscribe(
        [](ScanEngine& run) { Console::Message(CatalogueMessages::Damaged(run.Catalogue())); });
    // A stopped scan still ends its hashing step; it did not complete it.
    engine.BuildingHashesDone.Subscribe([](ScanEngine& run) {
        if (!run.Token().stop_requested())
            Console::Write(Line("[scan] Hashing complete."));
    });
    engine.Progress.Progress.Subscribe(
        [](const ScanProgress&, const ScanProgressSnapshot& snapshot) {
            const std::optional<int> columns = Console::ProgressColumns();
            Console::Progress(columns ? TerminalProgressLine::Build(snapshot, *columns)
                                      : ProgressLine(snapshot));
        });
    engine.ScanDone.Subscribe([](ScanEngine&) { Console::Message("[scan] Comparison complete."); });
    engine.HardwareAccelerationUnavailable.Subscribe(
        [](const std::string& text) { Console::Message("[scan] Warning: " + text); });
    engine.FilesQuarantined.Subscribe(
        [](const std::vector<std::string>& paths) { Console::Message(QuarantineLine(paths)); });
    engine.FilesQuarantinedAfterUncleanEnds.Subscribe([](const std::vector<std::string>& paths) {
        Console::Message(UncleanEndsQuarantineLine(paths));
    });
    engine.CrashSuspectsRetried.Subscribe(
        [](std::int64_t count) { Console::Message(CrashRetryLine(count)); });
    // A stop raises ScanAborted at once and again when the run has wound
    // down; an aborted run ends the command, so it is told once.
    auto abortTold = std::make_shared<std::atomic<bool>>(false);
    engine.ScanAborted.Subscribe([abortTold](ScanEngine& run) {
        if (abortTold->exchange(true))
            return;
        const std::string reason = run.LastAbortReason();
        Console::Message(reason.empty() ? "[scan] Aborted." : "[scan] Aborted. Reason: " + reason);
    });
}

namespace {

// The paths as 'a', 'b' and N more, of `count` files in all.
std::string Quoted(const std::vector<std::string>& paths, std::int64_t count) {
    std::string text;
    for (const std::string& path : paths) {
        if (!text.empty())
            text += ", ";
        text += "'" + ShownName(path) + "'";
    }
    const std::int64_t more = count - static_cast<std::int64_t>(paths.size());
    if (more > 0)
        text += " and " + NumberFormat::Current()->FormatGrouped(more) + " more";
    return text;
}

// "[scan] N file(s) quarantined <why>: 'a', 'b' and N more. They are ...".
std::string QuarantinedLine(const std::vector<std::string>& paths, const std::string& why) {
    const auto count = static_cast<std::int64_t>(paths.size());
    const std::vector<std::string> named(
        paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                           paths.size(), ScanEngine::kIssueExamples)));
    return "[scan] " + NumberFormat::Current()->FormatGrouped(count) + " file(s) quarantined " +
           why + ": " + Quoted(named, count) +
           ". They are skipped from now on; set AlwaysRetryFailedSampling to true in the "
           "settings file to try them again.";
}

}  // namespace

std::string ScanRunner::QuarantineLine(const std::vector<std::string>& paths) {
    return QuarantinedLine(paths, "after crashing the scan");
}

std::string ScanRunner::UncleanEndsQuarantineLine(const std::vector<std::string>& paths) {
    return QuarantinedLine(paths, "after each ended " +
                                      std::to_string(ScanEngine::kUncleanEndsToQuarantine) +
                                      " scans in a row without a crash report (killed, perhaps "
                                      "for lack of memory) while the only file in progress");
}

std::string ScanRunner::CrashRetryLine(std::int64_t count) {
    return "[scan] " + NumberFormat::Current()->FormatGrouped(count) +
           " file(s) in progress when an earlier scan ended without finishing are tried again, "
           "one at a time, after the other files.";
}

std::string ScanRunner::ShownFolder(const std::string& folder) {
    std::error_code ec;
    std::string shown = fs::absolute(fs::path(folder), ec).lexically_normal().string();
    if (ec)
        shown = folder;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    return ShownName(shown);
}

std::string ScanRunner::SkippedIncludeFolderLine(const std::string& folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (!ec && status.type() != fs::file_type::directory &&
        status.type() != fs::file_type::not_found)
        return "[scan] Warning: the included path '" + ShownFolder(folder) +
               "' is a file, not a folder; it was skipped.";
    return "[scan] Warning: the included folder '" + ShownFolder(folder) +
           "' does not exist or cannot be read; it was skipped.";
}

std::string ScanRunner::UnreadableFoldersLine(const ScanEngine::ScanIssues& issues) {
    return "[scan] Warning: " +
           NumberFormat::Current()->FormatGrouped(issues.UnreadableFolderCount) +
           " folder(s) could not be read, so the files in them were not scanned: " +
           Quoted(issues.UnreadableFolderExamples, issues.UnreadableFolderCount) +
           ". The reasons are in the log.";
}

std::vector<std::string> ScanRunner::IssueSummary(const ScanEngine::ScanIssues& issues,
                                                  const std::string& logPath) {
    const auto number = [](std::int64_t value) {
        return NumberFormat::Current()->FormatGrouped(value);
    };
    std::vector<std::string> lines;
    if (issues.FailedCount > 0)
        lines.push_back(
            "[scan] " + number(issues.FailedCount) +
            " file(s) could not be analysed: " + Quoted(issues.FailedExamples, issues.FailedCount) +
            ". The reasons are in the log: " + logPath);
    if (issues.NotUtf8Count > 0)
        lines.push_back(
            "[scan] " + number(issues.NotUtf8Count) +
            " file(s) were left out because their paths are not valid UTF-8 (no tool can "
            "open them and the catalogue cannot store them): " +
            Quoted(issues.NotUtf8Examples, issues.NotUtf8Count) + ".");
    return lines;
}

void ScanRunner::EnsureAiComponentsAsync(const Settings& settings, std::stop_token token,
                                         AiInstaller& installer) {
    if (!settings.NeedsAiComponents())
        return;
    const bool ready = installer.IsReady();
    for (const std::string& warning : installer.TakeWarnings())
        Console::Message("[scan] Warning: " + warning);
    if (ready)
        return;
    // Told before anything is downloaded: a folder nothing may be put in,
    // and a model that cannot be had (the runtime alone is of no use).
    if (const auto refusal = installer.InstallRefusal())
        throw IOException(*refusal);
    if (const auto unobtainable = installer.ModelUnobtainable())
        throw IOException(*unobtainable);
    Console::Message(
        "[scan] Downloading AI components (ONNX Runtime 1.23.2 + model, ~100 MB) to '" +
        installer.AiFolder() + "'...");
    // The last 5 MiB bucket printed per download step.
    auto printed = std::make_shared<std::pair<std::mutex, std::map<std::string, std::int64_t>>>();
    const AiInstaller::Reporter report = [printed](const AiDownloadReport& progress) {
        const std::int64_t bucket = progress.BytesDone / kBucketBytes;
        {
            std::lock_guard lock(printed->first);
            auto [it, added] = printed->second.try_emplace(progress.Step, bucket);
            if (!added) {
                if (it->second == bucket)
                    return;
                it->second = bucket;
            }
        }
        std::string line = "[scan]   " + progress.Step + ": ";
        AppendNumber(line, progress.BytesDone / kMegabyte);
        line += " MB";
        if (progress.BytesTotal) {
            line += " / ";
            AppendNumber(line, *progress.BytesTotal / kMegabyte);
            line += " MB";
        }
        Console::Message(line);
    };
    installer.Download(report, token);
    Console::Message("[scan] AI components ready.");
}

void ScanRunner::RunSearchAsync(ScanEngine& engine, const std::shared_ptr<Catalogue>& catalogue,
                                std::stop_token token) {
    // What the scan could not analyse is told also when it was stopped: the
    // failures found until then are stored in the catalogue.
    const auto tellIssues = [&] {
        std::string logPath;
        try {
            logPath = detail::ProcessStateChoice().LogFilePath();
        } catch (const std::exception&) {
            logPath = "log.txt";
        }
        for (const std::string& line : IssueSummary(engine.LastScanIssues(), logPath))
            Console::Message(line);
    };
    try {
        StartAndWait(engine, token, engine.BuildingHashesDone,
                     [&] { engine.StartSearch(catalogue, false); });
    } catch (const OperationCanceled&) {
        tellIssues();
        throw;
    }
    tellIssues();
}

DuplicateItemList ScanRunner::RunCompareAsync(ScanEngine& engine,
                                              const std::shared_ptr<Catalogue>& catalogue,
                                              std::stop_token token) {
    StartAndWait(engine, token, engine.ScanDone, [&] { engine.StartCompare(catalogue); });
    return engine.Duplicates;
}

DuplicateItemList ScanRunner::RunScanAndCompareAsync(ScanEngine& engine,
                                                     const std::shared_ptr<Catalogue>& catalogue,
                                                     std::stop_token token) {
    RunSearchAsync(engine, catalogue, token);
    return RunCompareAsync(engine, catalogue, token);
}

}  // namespace qen

#pragma once
// The crash journal: which file each worker thread is working on inside a
// phase that may crash the whole process (decoding in FFmpeg).
//
// Each worker thread has one marker file in the journal folder,
// "scan-inflight-<thread number>.txt". Just before a risky phase it holds
// phase + "|" + full path (UTF-8, no byte-order mark, no line end), and it
// is emptied right after. At a normal process exit every marker is emptied,
// so a marker that is still full at the next run names a file that was
// being worked on when the process died (ScanEngine::QuarantineCrashSuspects).
//
// A crash of the process (not a kill) stamps the marker of the phase it
// happened in (CrashStamp); only a stamped marker names a culprit, which
// is quarantined. A marker without a stamp (a kill, a power cut, the OOM
// killer) makes its file a suspect: every worker's file was in progress
// when the process died. The suspects are kept in "scan-suspects.txt"
// (records phase + "|" + path, each ended by a NUL, and after a record,
// each ended by a NUL too, the pieces that apply: "crashed" for a culprit
// whose entry is still to be flagged, "unclean:<n>" for a suspect whose
// tries on its own ended n scans in a row without a crash report, and
// "trying" while such a try is under way) until a scan has tried each
// again on its own, after every other file.
//
// Phases: "probe", "image", "sampling", "audio" (per-file analysis) and
// "partialverify" (visual check of a partial clip).
//
// A journal is a value made from the catalogue folder whose files it keeps
// (or none: no journal), and every name it writes comes from that folder.
// What is shared by the whole process is only what the process itself
// owns: each thread's open marker and the markers to empty at exit.
//
// Every operation swallows its own errors: a missing or read-only folder
// only means that no markers are written or found. Begin and End touch only
// the calling thread's marker and take no lock; the marker file is opened
// once per thread and rewritten in place (no flush to disk: only a crash of
// the process has to be survived, not one of the system).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/CatalogueFolder.h"
#include "core/engine/journal/CrashStamp.h"

namespace qen {

class ScanCrashJournal {
public:
    static constexpr std::string_view kPhaseImage = "image";
    static constexpr std::string_view kPhaseSampling = "sampling";
    static constexpr std::string_view kPhaseAudio = "audio";
    static constexpr std::string_view kPhaseProbe = "probe";
    static constexpr std::string_view kPhasePartialVerify = "partialverify";

    struct Suspect {
        std::string Phase;
        std::string Path;
        // The crash handler's stamp on the marker; None after a kill. In the
        // suspects list, Here marks a culprit still to be flagged.
        CrashStamp::Kind Crash = CrashStamp::Kind::None;
        // In the suspects list: how many tries of the file on its own in a
        // row ended the process without a crash report, and whether one
        // was under way when the list was written.
        int UncleanEnds = 0;
        bool Trying = false;
        bool operator==(const Suspect&) const = default;
        // For diagnostics: "Suspect { Phase = audio, Path = /media/a.mkv }",
        // with ", Crash = here" or ", Crash = elsewhere" before the brace
        // when the marker was stamped, and ", UncleanEnds = n" and
        // ", Trying" when they apply.
        std::string ToString() const;
        // Whether the crash is to be blamed on this file: it happened in the
        // file's own phase, or elsewhere during the visual check of partial
        // clips (which nothing tries again on its own).
        bool IsCulprit() const;
    };

    // Begin at construction, End when the scope is left by any path. The
    // journal must outlive the scope.
    class Scope {
    public:
        Scope(const ScanCrashJournal& journal, std::string_view phase, std::string_view path) {
            journal.Begin(phase, path);
        }
        ~Scope() { End(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // No journal: nothing is written or found.
    ScanCrashJournal();
    // The journal of a catalogue folder. Making one lets markers be written
    // again after ClearOnCleanShutdown; the first also arranges for
    // ClearOnCleanShutdown to run at normal process exit.
    explicit ScanCrashJournal(const CatalogueFolder& folder);

    // Writes the calling thread's marker. Nothing without a folder or once
    // the process is shutting down; a marker that cannot be written is
    // forgotten until the thread's next phase.
    void Begin(std::string_view phase, std::string_view path) const;
    // Empties the calling thread's marker; the file stays.
    static void End();

    // Stops all further markers and empties every marker this process made,
    // in whatever folder. Quick and never throws, so that exit paths may
    // call it.
    static void ClearOnCleanShutdown();

    // Reads and deletes every marker in the folder; the full ones that
    // parse are the suspects, in listing order.
    std::vector<Suspect> CollectLeftovers();
    // The two halves of CollectLeftovers: what the markers say is read
    // first and the markers stay until RemoveReadLeftovers, so that a run
    // killed before it has kept what they said finds them again.
    std::vector<Suspect> ReadLeftovers();
    void RemoveReadLeftovers();

    // The suspects list of the folder (empty without one), and its
    // replacement: whole or not at all, through a temporary file that is
    // flushed and renamed over it (an empty list removes the file). False
    // when it could not be written; other errors are swallowed.
    std::vector<Suspect> LoadSuspects() const;
    bool SaveSuspects(const std::vector<Suspect>& suspects) const;
    // Writes the list of `folder` again as it is; the error's text when
    // that fails (a scan must not start then).
    static std::optional<std::string> CheckSuspectsList(const CatalogueFolder& folder);

    // Splits a marker's text at its first '|'. False (and both outputs
    // empty) without a '|' or when it is the first or last character.
    static bool TryParseLine(std::string_view text, std::string& phase, std::string& path);

    // The marker file name of the calling thread.
    static std::string MarkerFileName();

    // A marker this process made or read: its path and the file it named.
    struct MarkerFile {
        std::string Path;
        std::uint64_t Device = 0;
        std::uint64_t Inode = 0;
    };

private:
    std::optional<CatalogueFolder> Folder;
    // Tells the journals apart, so that a thread drops the marker it holds
    // open for another one (copies share it: same folder, same markers).
    std::uint64_t Id = 0;
    // The leftovers the last ReadLeftovers read, to be removed once what
    // they say is kept elsewhere; only the run's own sequence touches them.
    std::vector<MarkerFile> Read;
};

}  // namespace qen

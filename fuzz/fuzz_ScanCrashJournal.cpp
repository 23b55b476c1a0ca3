// The crash journal's leftover markers and its suspects list, read back
// from a folder; a list read is written again and must read back the same.
#include <cstdlib>
#include <filesystem>
#include <span>

#include "core/engine/journal/ScanCrashJournal.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string folder = qen::fuzz::ScratchFolder() + "/journal";
    std::filesystem::create_directories(folder);
    const std::span<const std::uint8_t> bytes(data, size);
    qen::fuzz::WriteFile(folder + "/scan-inflight-1.txt", bytes);
    qen::fuzz::WriteFile(folder + "/scan-suspects.txt", bytes);
    std::string phase;
    std::string path;
    (void)qen::ScanCrashJournal::TryParseLine(qen::fuzz::AsText(data, size), phase, path);
    try {
        qen::ScanCrashJournal journal{qen::CatalogueFolder(folder)};
        (void)journal.CollectLeftovers();
        const auto suspects = journal.LoadSuspects();
        if (journal.SaveSuspects(suspects) && journal.LoadSuspects() != suspects)
            std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}

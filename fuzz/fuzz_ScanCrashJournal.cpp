// The crash journal's leftover markers, read back from a folder.
#include <filesystem>
#include <span>

#include "core/engine/ScanCrashJournal.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string folder = qen::fuzz::ScratchFolder() + "/journal";
    std::filesystem::create_directories(folder);
    qen::fuzz::WriteFile(folder + "/scan-inflight-1.txt",
                         std::span<const std::uint8_t>(data, size));
    std::string phase;
    std::string path;
    (void)qen::ScanCrashJournal::TryParseLine(qen::fuzz::AsText(data, size), phase, path);
    try {
        qen::ScanCrashJournal::Initialize(folder);
        (void)qen::ScanCrashJournal::CollectLeftovers();
    } catch (const std::exception&) {
    }
    return 0;
}

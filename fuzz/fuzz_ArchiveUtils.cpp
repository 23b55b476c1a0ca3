// Zip extraction: member names that lead outside the destination must be
// refused, whatever the archive holds. A file appearing beside the
// destination is a finding.
#include <filesystem>
#include <span>

#include "core/ai/ArchiveUtils.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fs::path root = qen::fuzz::ScratchFolder() + "/archive";
    const fs::path destination = root / "work" / "out";
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(destination);
    const std::string archive = (root / "input.zip").string();
    qen::fuzz::WriteFile(archive, std::span<const std::uint8_t>(data, size));
    try {
        qen::ArchiveUtils::Extract(archive, destination.string(), qen::ArchiveKind::Zip);
    } catch (const std::exception&) {
    }
    for (const auto& item : fs::directory_iterator(root / "work"))
        if (item.path() != destination)
            __builtin_trap();
    for (const auto& item : fs::directory_iterator(root))
        if (item.path().filename() != "work" && item.path().filename() != "input.zip")
            __builtin_trap();
    return 0;
}

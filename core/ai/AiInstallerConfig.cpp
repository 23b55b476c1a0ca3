/*
 * Holds the table of runtime archive digests and the test overrides, and merges both with the
 * header's constants into the values in force. The overrides live in a single static guarded by a
 * single mutex. Setting and reading both take the lock, and readers receive a copy, so a download
 * works from one consistent snapshot even if the overrides change meanwhile.
 */
#include "core/ai/AiInstallerConfig.h"

#include <mutex>

namespace qen {

namespace {

struct ArchiveDigest {
    std::string_view FileName;
    std::string_view Sha256;
};

// Digests of the v1.23.2 release archives as published with their builds.
constexpr ArchiveDigest kRuntimeArchiveDigests[] = {
    {"onnxruntime-linux-x64-1.23.2.tgz",
     "1fa4dcaef22f6f7d5cd81b28c2800414350c10116f5fdd46a2160082551c5f9b"},
    {"onnxruntime-win-x64-1.23.2.zip",
     "0b38df9af21834e41e73d602d90db5cb06dbd1ca618948b8f1d66d607ac9f3cd"},
    {"onnxruntime-osx-x86_64-1.23.2.tgz",
     "d10359e16347b57d9959f7e80a225a5b4a66ed7d7e007274a15cae86836485a6"},
};

// Function-local statics are constructed on first use, so the lock exists before any caller can
// reach it.
std::mutex& OverridesLock() {
    static std::mutex lock;
    return lock;
}

std::optional<detail::AiInstallerOverrides>& Overrides() {
    static std::optional<detail::AiInstallerOverrides> overrides;  // guarded by OverridesLock
    return overrides;
}

}  // namespace

// A linear, case-sensitive exact match on the file name. An unknown name returns an empty view,
// which callers take as "no digest known".
std::string_view AiInstallerConfig::RuntimeArchiveSha256(std::string_view archiveFileName) {
    for (const auto& entry : kRuntimeArchiveDigests)
        if (entry.FileName == archiveFileName)
            return entry.Sha256;
    return {};
}

void detail::SetAiInstallerOverrides(std::optional<AiInstallerOverrides> overrides) {
    std::lock_guard lock(OverridesLock());
    Overrides() = std::move(overrides);
}

std::optional<detail::AiInstallerOverrides> detail::CurrentAiInstallerOverrides() {
    std::lock_guard lock(OverridesLock());
    return Overrides();
}

// The values start from the constants and are then overlaid field by field with whatever overrides
// are set.
detail::AiInstallerValues detail::CurrentAiInstallerValues() {
    AiInstallerValues values;
    values.RuntimeBaseAddress = std::string(AiInstallerConfig::RuntimeReleaseBaseAddress);
    values.ModelMirrorAddress = std::string(AiInstallerConfig::ModelMirrorAddress);
    values.ModelHubAddress = std::string(AiInstallerConfig::ModelHubAddress);
    values.ModelSha256 = std::string(AiInstallerConfig::ModelSha256);
    values.StallLimit = AiInstallerConfig::StallLimit;
    values.RequestTimeout = AiInstallerConfig::RequestTimeout;
    const auto overrides = CurrentAiInstallerOverrides();
    if (!overrides)
        return values;
    // Any overrides in place allow plain http, even when none of their fields is set.
    values.AllowPlainHttp = true;
    if (overrides->RuntimeBaseAddress)
        values.RuntimeBaseAddress = *overrides->RuntimeBaseAddress;
    if (overrides->ModelMirrorAddress)
        values.ModelMirrorAddress = *overrides->ModelMirrorAddress;
    if (overrides->ModelHubAddress)
        values.ModelHubAddress = *overrides->ModelHubAddress;
    if (overrides->ModelSha256)
        values.ModelSha256 = *overrides->ModelSha256;
    if (overrides->StallLimit)
        values.StallLimit = *overrides->StallLimit;
    if (overrides->RequestTimeout)
        values.RequestTimeout = *overrides->RequestTimeout;
    // These two fields are copied as they are, so an unset runtime digest stays unset and the
    // table lookup is used.
    values.RuntimeArchiveSha256 = overrides->RuntimeArchiveSha256;
    values.TemporaryFolder = overrides->TemporaryFolder;
    return values;
}

}  // namespace qen

#include "core/media/tools/ToolInputRestrictions.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/common/Errors.h"
#include "core/common/OperationCanceled.h"
#include "core/media/pictures/FormatWhitelistUtils.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/MediaLog.h"

namespace qen {

namespace {

void LogUnlisted(const std::string& executable, const std::exception& error) {
    detail::MediaLogWarn("Could not list the demuxers of '" + executable + "': " + error.what() +
                         ". Its runs read only files, but may follow playlists.");
}

constexpr std::size_t kMaxListingBytes = 1024 * 1024;

// The format white list of a tool; empty when the tool cannot list its
// demuxers. A listing that ran out of time on a busy machine says nothing
// about the tool: the time-out is thrown to the run that asked, whose
// outcome then has no verdict, and the next run lists again.
std::string ListWhitelist(const std::string& executable) {
    try {
        ChildProcess child =
            FFToolsUtils::StartTool(executable, {"-hide_banner", "-demuxers"}, false, false);
        std::vector<std::uint8_t> table;
        FFToolsUtils::ReadStdoutWhileProgressing(child, table, FFToolsUtils::ProbeLimits(),
                                                 "FFmpeg", "(its list of demuxers)", {},
                                                 kMaxListingBytes);
        if (child.ExitCode() != 0)
            throw std::runtime_error("exit code " + std::to_string(child.ExitCode()));
        const std::string text(table.begin(), table.end());
        return FormatWhitelistUtils::Whitelist(FormatWhitelistUtils::ParseToolDemuxers(text));
    } catch (const OperationCanceled&) {
        throw;
    } catch (const ToolCpuLimitException& error) {
        LogUnlisted(executable, error);
        return {};
    } catch (const TimeoutException&) {
        throw;
    } catch (const std::exception& error) {
        LogUnlisted(executable, error);
        return {};
    }
}

}  // namespace

std::vector<std::string> ToolInputRestrictions::For(const std::string& executable) {
    static std::mutex mutex;
    static std::map<std::string, std::string> whitelists;  // guarded by mutex
    std::string whitelist;
    {
        // Held while the first run of a tool lists its demuxers: the other
        // workers wait for that list rather than run without it. A listing
        // that timed out leaves nothing behind, so the next run tries again.
        std::lock_guard lock(mutex);
        auto found = whitelists.find(executable);
        if (found == whitelists.end())
            found = whitelists.emplace(executable, ListWhitelist(executable)).first;
        whitelist = found->second;
    }
    std::vector<std::string> options = {"-protocol_whitelist", "file"};
    if (!whitelist.empty())
        options.insert(options.end(), {"-format_whitelist", std::move(whitelist)});
    return options;
}

std::vector<std::string> ToolInputRestrictions::Apply(const std::string& executable,
                                                      std::vector<std::string> arguments) {
    const std::vector<std::string> options = For(executable);
    auto at = std::find(arguments.begin(), arguments.end(), "-i");
    if (at == arguments.end())
        at = arguments.empty() ? arguments.end() : arguments.end() - 1;
    arguments.insert(at, options.begin(), options.end());
    return arguments;
}

}  // namespace qen

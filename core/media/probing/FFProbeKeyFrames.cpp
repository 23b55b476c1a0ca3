#include "core/media/probing/FFProbeKeyFrames.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/media/probing/FFProbeEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/ToolOutcome.h"

namespace qen {

namespace {

// A listing of ten minutes of packets is a few hundred KiB.
constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;
constexpr std::array<std::int64_t, 3> kLookBackSeconds = {10, 60, 600};
constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t comma = line.find(',');
        fields.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos)
            return fields;
        line.remove_prefix(comma + 1);
    }
}

// "-read_intervals" text in seconds with six decimals: "start%end", or
// "%end" from the beginning.
std::string IntervalText(std::int64_t startMicroseconds, std::int64_t endMicroseconds) {
    const auto seconds = [](std::int64_t us) {
        return fmt::format("{}{}.{:06}", us < 0 ? "-" : "", std::abs(us / kMicrosecondsPerSecond),
                           std::abs(us % kMicrosecondsPerSecond));
    };
    if (startMicroseconds <= 0)
        return "%" + seconds(endMicroseconds);
    return seconds(startMicroseconds) + "%" + seconds(endMicroseconds);
}

// The packets from `startMicroseconds` to `endMicroseconds` (absolute
// times); the listing reads a millisecond further, so that a key frame at
// the end itself is listed whatever the tool's rounding. None when the
// listing failed; `timedOut` then tells one that ran out of time.
std::optional<detail::KeyFrameListing> ListPackets(const std::string& probe,
                                                   const std::string& file,
                                                   std::int64_t startMicroseconds,
                                                   std::int64_t endMicroseconds, bool& timedOut) {
    try {
        ChildProcess child = FFToolsUtils::StartToolOnMedia(
            probe,
            {"-hide_banner", "-loglevel", "quiet", "-select_streams", "V:0", "-read_intervals",
             IntervalText(startMicroseconds, endMicroseconds + 1000), "-show_entries",
             "packet=pts,flags:stream=time_base:format=start_time", "-of", "csv=p=1",
             FFToolsUtils::ToolFileArgument(file)},
            false, false);
        std::vector<std::uint8_t> output;
        FFToolsUtils::ReadStdoutWhileProgressing(child, output, FFToolsUtils::ProbeLimits(),
                                                 "FFprobe", file, {}, kMaxListingBytes);
        if (child.ExitCode() != 0)
            return std::nullopt;
        return detail::ParseKeyFrameListing(
            std::string_view(reinterpret_cast<const char*>(output.data()), output.size()),
            endMicroseconds);
    } catch (const std::exception& error) {
        // Too little of the processor to list the packets: the grab that
        // asked fails for lack of time, not because of the file.
        timedOut = ToolOutcome::OfError(error).IsNoVerdict();
        return std::nullopt;
    }
}

}  // namespace

detail::KeyFrameListing detail::ParseKeyFrameListing(std::string_view csv,
                                                     std::int64_t maxMicroseconds) {
    KeyFrameListing listing;
    std::vector<std::int64_t> keyPts;
    std::int64_t num = 0;
    std::int64_t den = 0;
    while (!csv.empty()) {
        const std::size_t end = std::min(csv.find('\n'), csv.size());
        std::string_view line = csv.substr(0, end);
        csv.remove_prefix(std::min(end + 1, csv.size()));
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::vector<std::string_view> fields = SplitFields(line);
        if (fields[0] == "packet" && fields.size() >= 3) {
            if (fields[2].find('K') == std::string_view::npos)
                continue;
            if (const auto pts = ParseNumber<std::int64_t>(fields[1]))
                keyPts.push_back(*pts);
        } else if (fields[0] == "stream" && fields.size() >= 2) {
            const std::size_t slash = fields[1].find('/');
            if (slash == std::string_view::npos)
                continue;
            num = ParseNumber<std::int64_t>(fields[1].substr(0, slash)).value_or(0);
            den = ParseNumber<std::int64_t>(fields[1].substr(slash + 1)).value_or(0);
        } else if (fields[0] == "format" && fields.size() >= 2) {
            // Seconds with six decimals: exactly the microseconds FFmpeg keeps.
            if (const auto start = ParseNumber<double>(fields[1]))
                listing.StartMicroseconds = std::llround(*start * kMicrosecondsPerSecond);
        }
    }
    if (num <= 0 || den <= 0)
        return listing;
    for (const std::int64_t pts : keyPts) {
        // Rounded up: the tool rounds a seek time to the nearest time stamp,
        // and a time base coarser than a microsecond then gives this pts.
        const __int128 scaled = static_cast<__int128>(pts) * num * kMicrosecondsPerSecond;
        __int128 us = scaled / den;
        if (scaled % den > 0)
            ++us;
        if (us > maxMicroseconds || us > INT64_MAX || us < INT64_MIN)
            continue;
        if (!listing.LastKeyMicroseconds || us > *listing.LastKeyMicroseconds)
            listing.LastKeyMicroseconds = static_cast<std::int64_t>(us);
    }
    return listing;
}

ToolResult<TimeSpan> FFProbeKeyFrames::FindAtOrBefore(const std::string& file, TimeSpan position) {
    const ToolResult<TimeSpan> none{std::nullopt, ToolOutcome::FileFault("no key frame found")};
    const std::string probe = FFProbeEngine::FFprobePath();
    if (probe.empty() || position.Ticks < 0)
        return none;
    bool timedOut = false;
    const auto failed = [&]() {
        return timedOut
                   ? ToolResult<TimeSpan>{std::nullopt,
                                          ToolOutcome::NoVerdict("listing key frames timed out")}
                   : none;
    };
    const std::int64_t target = position.Ticks / 10;
    std::int64_t start = 0;  // learnt from the first listing
    bool startKnown = false;
    for (std::size_t i = 0; i <= kLookBackSeconds.size(); ++i) {
        const std::int64_t from =
            i < kLookBackSeconds.size() ? target - kLookBackSeconds[i] * kMicrosecondsPerSecond : 0;
        auto listing = ListPackets(probe, file, start + from, start + target, timedOut);
        if (!listing)
            return failed();
        if (!startKnown && listing->StartMicroseconds != start) {
            // The media does not start at zero: list again, shifted.
            start = listing->StartMicroseconds;
            startKnown = true;
            listing = ListPackets(probe, file, start + from, start + target, timedOut);
            if (!listing)
                return failed();
        }
        startKnown = true;
        if (listing->LastKeyMicroseconds)
            return {TimeSpan((*listing->LastKeyMicroseconds - start) * 10), ToolOutcome::Done()};
        if (from <= 0)
            break;
    }
    return none;
}

}  // namespace qen

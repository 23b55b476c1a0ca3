#include "core/media/grabs/FfmpegCliArguments.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/common/CaseFolding.h"
#include "core/media/frames/FrameSamplingRules.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/pictures/ImageHeader.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/runtime/FileUtils.h"

namespace qen::detail {
namespace {

constexpr int kGrayEdge = 32;
constexpr int kAiEdge = 224;

// The sample-aspect filter of video thumbnails: stretch the width by the
// sample aspect ratio (unless that would exceed 65,536 pixels) so the
// thumbnail shows square pixels. Each "\," is an escaped comma for ffmpeg.
constexpr std::string_view kSampleAspectFilter =
    "scale=if(gt(iw*if(eq(sar\\,0)\\,1\\,sar)\\,65536)\\,iw\\,trunc(iw*if(eq(sar\\,0)\\,1\\,sar))):"
    "ih,setsar=1";

bool IsImage(const std::string& file) {
    return FileUtils::IsImageExtension(FileUtils::GetExtension(file));
}

// The image extensions that ffmpeg's image2 reader opens. GIF (and HEIF) have
// readers of their own, which never take a name as a sequence pattern;
// forcing image2 on them leaves the stream without a decoder.
bool IsImage2File(const std::string& file) {
    const std::string ext = FileUtils::GetExtension(file);
    for (std::string_view known : {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".webp"})
        if (CaseFolding::EqualsIgnoreCase(ext, known))
            return true;
    return false;
}

void AppendHead(std::vector<std::string>& a) {
    a.insert(a.end(), {"-hide_banner", "-loglevel", "error", "-nostdin"});
}

// A video frame the decoder reports as damaged (a decode error, concealment,
// the corrupt flag) on the way to the position ends the run with an error
// (-xerror) instead of becoming the sample: a concealed frame is the
// decoder's invention, and two files damaged alike would match. The
// decoder's frame threads lose those reports, so it decodes on slice threads
// only. Images keep the decoder's defaults: their readers' complaints are
// mostly harmless.
void AppendVideoDecoding(std::vector<std::string>& a) {
    a.insert(a.end(), {"-xerror", "-thread_type", "slice"});
}

void AppendHardwareAcceleration(std::vector<std::string>& a, std::string_view mode,
                                bool noHardwareAcceleration) {
    if (noHardwareAcceleration || mode.empty() || mode == "none")
        return;
    a.insert(a.end(), {"-hwaccel", std::string(mode)});
}

}  // namespace

GrabMode ModeOf(const FfmpegSettings& request) {
    if (request.AiFrame)
        return GrabMode::AiFrame;
    if (request.GrayScale)
        return GrabMode::Gray;
    return GrabMode::Thumbnail;
}

std::string FormatSeekPosition(TimeSpan position) {
    const bool negative = position.Ticks < 0;
    // Unsigned, so that the most negative span has a magnitude too.
    const std::uint64_t ticks = negative ? 0 - static_cast<std::uint64_t>(position.Ticks)
                                         : static_cast<std::uint64_t>(position.Ticks);
    const std::uint64_t perSecond = TimeSpan::kTicksPerSecond;
    const std::uint64_t seconds = ticks / perSecond;
    const std::uint64_t fraction = ticks % perSecond;
    std::string text = fmt::format("{}{:02}:{:02}:{:02}", negative ? "-" : "", seconds / 3600,
                                   seconds / 60 % 60, seconds % 60);
    if (fraction != 0)
        text += fmt::format(".{:07}", fraction);
    return text;
}

std::string FormatDenseInterval(double seconds) {
    std::string text = fmt::format("{:.3f}", seconds);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    if (text == "-0")
        text = "0";
    return text;
}

bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

CustomArguments SplitCustomArguments(std::string_view custom) {
    CustomArguments result;
    if (IsBlank(custom))
        return result;
    const std::vector<std::string> tokens = FfmpegEngine::TokenizeArgs(custom);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if ((tokens[i] == "-vf" || tokens[i] == "-filter:v") && i + 1 < tokens.size()) {
            result.Filter = tokens[i + 1];
            ++i;
            continue;
        }
        result.Rest.push_back(tokens[i]);
    }
    return result;
}

void AppendInput(std::vector<std::string>& arguments, const std::string& file) {
    std::string path = file;
    if (!path.empty() && path.front() != '/') {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(path, ec);
        if (!ec)
            path = absolute.string();
    }
    // ffmpeg's image reader takes a name with "%" for a numbered-sequence
    // pattern ("img%d.png" -> img1.png, img2.png ...), absolute or not.
    if (IsImage2File(file) && path.find('%') != std::string::npos) {
        arguments.insert(arguments.end(), {"-f", "image2", "-pattern_type", "none"});
    }
    arguments.push_back("-i");
    arguments.push_back(FFToolsUtils::LongPathFix(path));
}

namespace {

// The size rule's bounds on the decoder of an image: the reduced decoding a
// large JPEG takes ("-lowres"), and the pixels any decoder may allocate.
void AppendPictureBounds(std::vector<std::string>& a, const std::string& file) {
    const auto header = ImageHeader::Read(file);
    if (header) {
        const PictureVerdict verdict = PictureSizeRule::JudgeImage(file, *header);
        if (verdict.Reduction > 0)
            a.insert(a.end(), {"-lowres", std::to_string(verdict.Reduction)});
    }
    const std::int64_t limit =
        header ? PictureSizeRule::DecoderPixelLimit(header->Width, header->Height)
               : PictureSizeRule::DecoderPixelLimit(0, 0);
    a.insert(a.end(), {"-max_pixels", std::to_string(limit)});
}

// The seek and the input of a grab. A video is opened at the position, or
// at `decodeFrom` with the rest of the way decoded (an output "-ss"). A
// `decodeFrom` that is a key frame's own time is sought exactly
// ("-seek2any"): the demuxer then starts at that frame even where the
// container's index points into the group before it, and no packet the
// decoder cannot start from reaches it.
void AppendSeekAndInput(std::vector<std::string>& a, const std::string& file, TimeSpan position,
                        std::optional<TimeSpan> decodeFrom, bool fromKeyFrame) {
    if (IsImage(file)) {
        AppendPictureBounds(a, file);
        AppendInput(a, file);
        return;
    }
    if (!decodeFrom) {
        a.insert(a.end(), {"-ss", FormatSeekPosition(position)});
        AppendInput(a, file);
        return;
    }
    if (decodeFrom->Ticks > 0) {
        if (fromKeyFrame)
            a.insert(a.end(), {"-seek2any", "1"});
        a.insert(a.end(), {"-ss", FormatSeekPosition(*decodeFrom)});
    }
    AppendInput(a, file);
    a.insert(a.end(), {"-ss", FormatSeekPosition(TimeSpan(position.Ticks - decodeFrom->Ticks))});
}

}  // namespace

std::vector<TimeSpan> NoFrameRetryStarts(TimeSpan position) {
    if (position.Ticks <= 0)
        return {};
    const TimeSpan back = TimeSpan::FromSeconds(kNoFrameRetrySeconds);
    if (position.Ticks > back.Ticks)
        return {TimeSpan(position.Ticks - back.Ticks), TimeSpan(0)};
    return {TimeSpan(0)};
}

GrabCommand BuildGrabCommand(const FfmpegSettings& request, bool tileGridTry,
                             std::string_view hardwareAccelerationMode,
                             std::string_view customArguments, std::optional<TimeSpan> decodeFrom,
                             bool fromKeyFrame) {
    const GrabMode mode = ModeOf(request);
    const CustomArguments custom = SplitCustomArguments(customArguments);
    const bool image = IsImage(request.File);

    std::string filter;
    std::vector<std::string> output;
    GrabCommand command;
    switch (mode) {
        case GrabMode::AiFrame:
            // The custom filter would change the frame the embedder sees.
            filter = fmt::format("scale={}:{}:flags=bicubic,format=rgb24", kAiEdge, kAiEdge);
            output = {"-f", "rawvideo", "-pix_fmt", "rgb24"};
            command.ExpectedSize = FfmpegEngine::kAiFrameBytes;
            break;
        case GrabMode::Gray:
            filter = fmt::format("scale={}:{}:flags=bicubic,format=gray", kGrayEdge, kGrayEdge);
            if (custom.Filter)
                filter = *custom.Filter + "," + filter;
            output = {"-f", "rawvideo", "-pix_fmt", "gray"};
            command.ExpectedSize = FfmpegEngine::kGrayFrameBytes;
            break;
        case GrabMode::Thumbnail: {
            const std::string aspect = image ? std::string() : std::string(kSampleAspectFilter);
            if (!request.Fullsize) {
                const int m = request.MaxWidth < 1 ? 100 : request.MaxWidth;
                filter = aspect.empty() ? "" : aspect + ",";
                filter += fmt::format(
                    "scale=min({}\\,iw):min({}\\,ih):force_original_aspect_ratio=decrease", m, m);
                if (custom.Filter)
                    filter += "," + *custom.Filter;
            } else {
                filter = aspect;
                if (custom.Filter)
                    filter += (filter.empty() ? "" : ",") + *custom.Filter;
            }
            const int quality = request.Quality < 1 ? 90 : request.Quality;
            const int q = std::clamp(2 + (100 - quality) / 10, 2, 31);
            output = {"-f", "mjpeg", "-q:v", std::to_string(q)};
            break;
        }
    }

    auto& a = command.Arguments;
    AppendHead(a);
    if (!image)
        AppendVideoDecoding(a);
    AppendHardwareAcceleration(a, hardwareAccelerationMode, request.NoHardwareAcceleration);
    AppendSeekAndInput(a, request.File, request.Position, decodeFrom, fromKeyFrame);
    command.HasFilter = !filter.empty();
    if (command.HasFilter) {
        if (tileGridTry) {
            a.insert(a.end(), {"-filter_complex", "[0:g:0]" + filter + "[qen]", "-map", "[qen]"});
        } else {
            a.insert(a.end(), {"-vf", filter});
        }
    }
    a.insert(a.end(), custom.Rest.begin(), custom.Rest.end());
    a.insert(a.end(), {"-frames:v", "1"});
    a.insert(a.end(), output.begin(), output.end());
    a.push_back("pipe:1");
    return command;
}

std::vector<std::string> BuildCombinedArguments(
    const std::string& file, TimeSpan position, bool noHardwareAcceleration,
    std::string_view hardwareAccelerationMode, std::string_view inputLabel,
    const std::string& aiFrameFile, std::optional<TimeSpan> decodeFrom, bool fromKeyFrame) {
    std::vector<std::string> a;
    AppendHead(a);
    if (!IsImage(file))
        AppendVideoDecoding(a);
    AppendHardwareAcceleration(a, hardwareAccelerationMode, noHardwareAcceleration);
    AppendSeekAndInput(a, file, position, decodeFrom, fromKeyFrame);
    a.push_back("-filter_complex");
    a.push_back(
        fmt::format("[{}]split=2[g][r];[g]scale={}:{}:flags=bicubic,format=gray[gout];"
                    "[r]scale={}:{}:flags=bicubic,format=rgb24[rout]",
                    inputLabel, kGrayEdge, kGrayEdge, kAiEdge, kAiEdge));
    a.insert(a.end(),
             {"-map", "[gout]", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    a.insert(a.end(), {"-map", "[rout]", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                       "-y", aiFrameFile});
    return a;
}

std::vector<std::string> BuildDenseArguments(const std::string& file, double intervalSeconds,
                                             std::int32_t maxFrames) {
    std::vector<std::string> a;
    AppendHead(a);
    a.insert(a.end(), {"-skip_frame", "nokey", "-an", "-sn", "-dn"});
    AppendInput(a, file);
    a.push_back("-vf");
    a.push_back(fmt::format("fps=1/{}:round=up,scale={}:{}:flags=bicubic,format=rgb24",
                            FormatDenseInterval(intervalSeconds), kAiEdge, kAiEdge));
    a.insert(a.end(), {"-frames:v", std::to_string(maxFrames), "-f", "rawvideo", "-pix_fmt",
                       "rgb24", "pipe:1"});
    return a;
}

}  // namespace qen::detail

#include "core/media/probing/NativeMediaProbe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <span>
#include <string_view>

#include "core/common/JsonWriter.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/LocalMediaInput.h"
#include "core/media/libraries/NativeBindingSwitch.h"
#include "core/media/probing/FFProbeJsonReader.h"

namespace qen {

namespace {

// The bound of an ffprobe run, here for the opening and the stream search
// together.
constexpr auto kProbeTimeout = std::chrono::seconds(15);

// The names the report reader acts on, wherever they stand: the members it
// converts, the section names and "index", which starts a stream. A tag of
// one of these names is written too, since in ffprobe's report it has the
// same effect as the member (the reader does not track nesting).
constexpr std::array<std::string_view, 18> kReaderNames = {
    "index",          "codec_name",     "codec_long_name", "codec_type", "pix_fmt",      "width",
    "height",         "sample_rate",    "channel_layout",  "bit_rate",   "r_frame_rate", "channels",
    "color_transfer", "side_data_type", "attached_pic",    "duration",   "streams",      "format"};

bool IsReaderName(std::string_view name) {
    return std::find(kReaderNames.begin(), kReaderNames.end(), name) != kReaderNames.end();
}

struct Deadline {
    std::chrono::steady_clock::time_point At;
};

int PastDeadline(void* opaque) {
    return std::chrono::steady_clock::now() > static_cast<const Deadline*>(opaque)->At ? 1 : 0;
}

// An opened file with its stream information, as ffprobe reads it before
// printing anything (ffprobe also asks a transport stream for the streams of
// all its programs). Throws on any failure.
class ProbedInput {
public:
    ProbedInput(const FFmpegApi& ff, const std::string& file)
        : ProbeDeadline{std::chrono::steady_clock::now() + kProbeTimeout},
          Input(ff, file, AVIOInterruptCB{&PastDeadline, &ProbeDeadline},
                {{"scan_all_pmts", "1"}}) {
        Input.FindStreamInfo(ff);
    }
    const AVFormatContext& Context() const { return *Input.Context(); }

private:
    Deadline ProbeDeadline;  // read by the interrupt callback; outlives the input
    LocalMediaInput Input;
};

// A time in seconds as ffprobe's "-sexagesimal" prints it: "%d:%02d:%09.6f"
// of hours, minutes and seconds, the minutes taken from the seconds
// truncated to an int.
std::string SexagesimalSeconds(double seconds) {
    // The truncation of a value outside the int range gives INT_MIN on the
    // platforms FFmpeg runs on; written out here, where C++ leaves it open.
    const int whole = (seconds > -2147483649.0 && seconds < 2147483648.0)
                          ? static_cast<int>(seconds)
                          : std::numeric_limits<int>::min();
    int minutes = whole / 60;
    seconds -= minutes * 60;
    const int hours = minutes / 60;
    minutes %= 60;
    char text[64];
    std::snprintf(text, sizeof(text), "%d:%02d:%09.6f", hours, minutes, seconds);
    return text;
}

void WriteTags(JsonWriter& w, const FFmpegApi& ff, const AVDictionary* tags) {
    if (tags == nullptr)
        return;
    w.Key("tags").BeginObject();
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = ff.av_dict_get(tags, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        if (IsReaderName(tag->key))
            w.Key(tag->key).String(tag->value ? tag->value : "");
    w.EndObject();
}

// The stream's container side data: the types, in order.
void WriteSideData(JsonWriter& w, const FFmpegApi& ff, const AVStream& stream) {
#if QEN_FF_HAS_CODED_SIDE_DATA
    const AVPacketSideData* list = stream.codecpar->coded_side_data;
    const int count = stream.codecpar->nb_coded_side_data;
#else
    const AVPacketSideData* list = stream.side_data;
    const int count = stream.nb_side_data;
#endif
    if (count <= 0 || list == nullptr)
        return;
    w.Key("side_data_list").BeginArray();
    for (int i = 0; i < count; ++i) {
        const char* name = ff.av_packet_side_data_name(list[i].type);
        w.BeginObject().Key("side_data_type").String(name ? name : "unknown").EndObject();
    }
    w.EndArray();
}

void WriteStream(JsonWriter& w, const FFmpegApi& ff, const AVStream& stream) {
    const AVCodecParameters& par = *stream.codecpar;
    w.BeginObject();
    w.Key("index").Int(stream.index);
    if (const AVCodecDescriptor* codec = ff.avcodec_descriptor_get(par.codec_id)) {
        w.Key("codec_name").String(codec->name);
        w.Key("codec_long_name").String(codec->long_name ? codec->long_name : "unknown");
    }
    if (const char* type = ff.av_get_media_type_string(par.codec_type))
        w.Key("codec_type").String(type);
    switch (par.codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            w.Key("width").Int(par.width);
            w.Key("height").Int(par.height);
            if (const char* format = ff.av_get_pix_fmt_name(static_cast<AVPixelFormat>(par.format)))
                w.Key("pix_fmt").String(format);
            const char* transfer = ff.av_color_transfer_name(par.color_trc);
            if (transfer != nullptr && par.color_trc != AVCOL_TRC_UNSPECIFIED)
                w.Key("color_transfer").String(transfer);
            break;
        }
        case AVMEDIA_TYPE_AUDIO:
            w.Key("sample_rate").String(std::to_string(par.sample_rate));
            w.Key("channels").Int(par.ch_layout.nb_channels);
            if (par.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
                // ffprobe describes the layout into 128 bytes; a longer
                // description is cut there.
                char layout[128] = "";
                ff.av_channel_layout_describe(&par.ch_layout, layout, sizeof(layout));
                w.Key("channel_layout").String(layout);
            }
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (par.width != 0)
                w.Key("width").Int(par.width);
            if (par.height != 0)
                w.Key("height").Int(par.height);
            break;
        default:
            break;
    }
    w.Key("r_frame_rate")
        .String(std::to_string(stream.r_frame_rate.num) + "/" +
                std::to_string(stream.r_frame_rate.den));
    if (par.bit_rate > 0)
        w.Key("bit_rate").String(std::to_string(par.bit_rate));
    w.Key("disposition").BeginObject();
    w.Key("attached_pic").Int((stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 ? 1 : 0);
    w.EndObject();
    WriteTags(w, ff, stream.metadata);
    WriteSideData(w, ff, stream);
    w.EndObject();
}

std::string BuildReport(const FFmpegApi& ff, const AVFormatContext& context) {
    std::string report;
    {
        JsonWriter w(report);
        w.BeginObject();
        w.Key("streams").BeginArray();
        for (unsigned i = 0; i < context.nb_streams; ++i)
            WriteStream(w, ff, *context.streams[i]);
        w.EndArray();
        w.Key("format").BeginObject();
        if (context.duration != AV_NOPTS_VALUE)
            w.Key("duration")
                .String(SexagesimalSeconds(static_cast<double>(context.duration) *
                                           (1.0 / AV_TIME_BASE)));
        if (context.bit_rate > 0)
            w.Key("bit_rate").String(std::to_string(context.bit_rate));
        WriteTags(w, ff, context.metadata);
        w.EndObject();
        w.EndObject();
    }
    return report;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto upper = [](char c) {
                   return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
               };
               return upper(x) == upper(y);
           });
}

}  // namespace

bool NativeMediaProbe::IsEnabled() {
    return NativeBindingSwitch::IsOn() && FFmpegHelper::CanLoadNativeLibraries();
}

std::optional<std::string> NativeMediaProbe::TryBuildReport(const std::string& file,
                                                            std::string* refusal) {
    try {
        const FFmpegApi* ff = FFmpegBinding::TryGet();
        if (ff == nullptr)
            return std::nullopt;
        ProbedInput input(*ff, file);
        return BuildReport(*ff, input.Context());
    } catch (const RefusedMediaException& error) {
        if (refusal != nullptr)
            *refusal = error.what();
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> NativeMediaProbe::TryGetRefusal(const std::string& file) {
    try {
        const FFmpegApi* ff = FFmpegBinding::TryGet();
        if (ff == nullptr)
            return std::nullopt;
        Deadline deadline{std::chrono::steady_clock::now() + kProbeTimeout};
        LocalMediaInput input(*ff, file, AVIOInterruptCB{&PastDeadline, &deadline});
        return std::nullopt;
    } catch (const RefusedMediaException& error) {
        return std::string(error.what());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<MediaInfo> NativeMediaProbe::TryGetMediaInfo(const std::string& file,
                                                           std::string* refusal) {
    const auto report = TryBuildReport(file, refusal);
    if (!report)
        return std::nullopt;
    try {
        return FFProbeJsonReader::Read(
            std::span(reinterpret_cast<const std::uint8_t*>(report->data()), report->size()));
    } catch (const std::exception&) {
        // ffprobe's report would not read either; its path says why.
        return std::nullopt;
    }
}

std::optional<std::optional<DateTime>> NativeMediaProbe::TryGetCreationTime(const std::string& file,
                                                                            std::string* refusal) {
    try {
        const FFmpegApi* ff = FFmpegBinding::TryGet();
        if (ff == nullptr)
            return std::nullopt;
        ProbedInput input(*ff, file);
        // ffprobe matches the entry name without regard to case and prints
        // each matching tag's value on a line of its own.
        std::string text;
        const AVDictionaryEntry* tag = nullptr;
        while ((tag = ff->av_dict_get(input.Context().metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) !=
               nullptr)
            if (EqualsIgnoringAsciiCase(tag->key, "creation_time"))
                text.append(tag->value ? tag->value : "").append("\n");
        if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
            return std::optional<DateTime>();
        return FFProbeJsonReader::ParseCreationTime(text);
    } catch (const RefusedMediaException& error) {
        if (refusal != nullptr)
            *refusal = error.what();
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace qen

/*
 * Sorts free-form FFmpeg failure text into a category by searching it, without regard to case,
 * against an ordered table of lower-case phrases, and then turns that category into a fixed hint
 * for the user. Categorize goes through kRules from top to bottom, and through each rule's needles
 * in order, and returns on the first hit. Classify passes that result straight into HintFor. None
 * of these functions keeps any state between calls.
 */
#include "core/media/grabs/FfmpegErrorClassifier.h"

#include <algorithm>
#include <initializer_list>

namespace qen {

namespace {

// One table row: finding any of its needles in the text yields Category. Some needles are word
// stems such as "truncat" or "hwaccel initiali", so that one entry catches several spellings and
// endings.
struct Rule {
    FfmpegErrorCategory Category;
    // Must stay lower case because ContainsIgnoringCase folds only the text side, so a needle with
    // a capital letter could never match.
    std::initializer_list<std::string_view> Needles;  // lower case
};

// Tried in order: a text that matches several rules takes the earliest, so
// the generic "external library" text counts as a hardware problem only when
// nothing more specific matched.
const Rule kRules[] = {
    {FfmpegErrorCategory::HardwareAcceleration,
     {"lacking required capabilities", "hwaccel initiali", "failed setup for format",
      "no device available for decoder", "hwaccel transfer data failed", "cannot load nvcuda",
      "cannot load libcuda", "cannot load cuda", "hw_device_ctx", "device creation failed"}},
    {FfmpegErrorCategory::LibraryLoad,
     {"unable to load shared library", "could not load", "dllnotfound",
      "the installed ffmpeg major version does not match", "version mismatch"}},
    {FfmpegErrorCategory::UnsupportedCodec,
     {"decoder not found", "unknown decoder", "no decoder for", "codec not currently supported"}},
    {FfmpegErrorCategory::CorruptOrTruncated,
     {"moov atom not found", "invalid data found when processing input", "invalid nal unit size",
      "error splitting the input into nal units", "could not find codec parameters",
      "non-existing pps", "non-existing sps", "error while decoding", "partial file", "truncat"}},
    {FfmpegErrorCategory::FileAccess,
     {"permission denied", "no such file or directory", "operation not permitted",
      "protocol not found"}},
    {FfmpegErrorCategory::HardwareAcceleration, {"generic error in an external library"}},
};

// Folds ASCII letters only: every byte outside 'A'..'Z', including UTF-8 bytes, passes through
// unchanged and so must match exactly.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the folded text contains lowerNeedle anywhere. For example, "Moov Atom Not Found"
// folds to match the needle "moov atom not found".
bool ContainsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
    auto it = std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(),
                          [](char a, char b) { return Lower(a) == b; });
    return it != text.end();
}

// An empty text counts as blank, because all_of over no characters is true, so Categorize sends
// empty and whitespace-only input to Unknown without scanning the table.
bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    });
}

}  // namespace

// First match in table order wins. For example, "Permission denied; generic error in an external
// library" stops at FileAccess, whereas the generic phrase on its own misses the first five rules
// and lands on the last one, HardwareAcceleration.
FfmpegErrorCategory FfmpegErrorClassifier::Categorize(std::string_view text) {
    if (IsBlank(text))
        return FfmpegErrorCategory::Unknown;
    for (const auto& rule : kRules)
        for (auto needle : rule.Needles)
            if (ContainsIgnoringCase(text, needle))
                return rule.Category;
    return FfmpegErrorCategory::Unknown;
}

// Each case returns a string literal, so the view stays valid after the call. Unknown, and any
// value without a case, falls to default and gets no hint.
std::optional<std::string_view> FfmpegErrorClassifier::HintFor(FfmpegErrorCategory category) {
    switch (category) {
        case FfmpegErrorCategory::HardwareAcceleration:
            return "This looks like a GPU/hardware-decoding problem — your GPU's decoder likely "
                   "can't "
                   "handle this file's codec, profile, or resolution (e.g. 4K 10-bit HEVC on older "
                   "GPUs). Set Settings -> Processing -> Hardware acceleration to 'none'.";
        case FfmpegErrorCategory::CorruptOrTruncated:
            return "The file appears to be truncated or corrupt. Check whether it plays in a "
                   "normal "
                   "media player; if it does not, the source file is damaged.";
        case FfmpegErrorCategory::UnsupportedCodec:
            return "This FFmpeg build has no decoder for the file's codec. Install or point QEN at "
                   "a "
                   "full FFmpeg build.";
        case FfmpegErrorCategory::FileAccess:
            return "QEN could not read the file (permissions, a locked file, or an "
                   "invalid/too-long path).";
        case FfmpegErrorCategory::LibraryLoad:
            return "The FFmpeg shared libraries could not be loaded or are the wrong version. "
                   "Disable "
                   "'Use native FFmpeg binding', or install an FFmpeg matching the bundled "
                   "version.";
        default:
            return std::nullopt;
    }
}

// Returns no hint both for blank text and for text that matches no rule, since both categorize as
// Unknown.
std::optional<std::string_view> FfmpegErrorClassifier::Classify(std::string_view text) {
    return HintFor(Categorize(text));
}

}  // namespace qen

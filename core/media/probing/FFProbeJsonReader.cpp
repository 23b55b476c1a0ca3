/*
 * Turns ffprobe's JSON report into a MediaInfo and parses the duration and creation_time texts it
 * holds. Read runs ReportScanner once over the report, which files each key and value in a flat
 * KeyMap for the current stream or for the format. ConvertStream then maps each stream's keys onto
 * a StreamInfo and asks ComputeHdrFormat for its HDR label. ParseDuration and ParseCreationTime
 * parse text with the small digit helpers, and ParseCreationTime's helpers move one shared
 * position through the text.
 */
#include "core/media/probing/FFProbeJsonReader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/common/JsonReader.h"

namespace qen {

namespace {

// ---- report scan ----------------------------------------------------------

using Value = std::variant<std::monostate, std::string, std::int32_t, bool>;

// A report may hold tens of thousands of tags in one stream or in the
// format ("tags" are not nested apart), so keys are hashed: reading stays
// linear in the size of the report.
struct KeyMap {
    std::unordered_map<std::string, Value> Entries;

    Value* Find(const std::string& key) {
        auto it = Entries.find(key);
        return it == Entries.end() ? nullptr : &it->second;
    }
    // The non-const Find only looks the key up and never inserts, so calling it through const_cast
    // leaves the map unchanged.
    const Value* Find(const std::string& key) const { return const_cast<KeyMap*>(this)->Find(key); }
    // A new key gets an empty monostate value. A repeated key keeps its earlier value, so the next
    // value token overwrites it, or for side_data_type appends to it.
    Value& Enter(const std::string& key) { return Entries.try_emplace(key).first->second; }
    const std::string* Text(const std::string& key) const {
        const Value* v = Find(key);
        return v ? std::get_if<std::string>(v) : nullptr;
    }
    // Gives a value only when the report held a number in the 32-bit range. A number that is too
    // large stays monostate and reads as absent.
    const std::int32_t* Integer(const std::string& key) const {
        const Value* v = Find(key);
        return v ? std::get_if<std::int32_t>(v) : nullptr;
    }
};

// Set by the "streams" and "format" keys and never reset, so every later key is filed under the
// last of the two seen.
enum class Section { None, Streams, Format };

// One forward pass over the report's tokens. Nesting is not tracked: keys
// of nested objects ("disposition", "tags", side data) count as keys of the
// stream or format that holds them.
class ReportScanner {
public:
    std::vector<KeyMap> Streams;
    KeyMap Format;

    // Reads the whole report; data that ends inside the document ends the
    // pass with what came before. Throws std::runtime_error on a malformed
    // report.
    void Scan(std::string_view report) {
        JsonReader reader(report);
        try {
            while (reader.Read()) {
                switch (reader.TokenType()) {
                    case JsonTokenType::PropertyName:
                        Key(reader.GetString());
                        break;
                    case JsonTokenType::String:
                        Text(reader.GetString());
                        break;
                    case JsonTokenType::Number:
                        // A number outside the int32 range or with a fraction is dropped, and the
                        // key keeps whatever value it had before.
                        if (auto n = Int32(reader.GetNumberText()))
                            Store(*n);
                        break;
                    case JsonTokenType::True:
                    case JsonTokenType::False:
                        Store(reader.TokenType() == JsonTokenType::True);
                        break;
                    default:
                        break;
                }
            }
        } catch (const JsonEndOfDataException&) {
        } catch (const JsonException& e) {
            throw std::runtime_error(std::string("Unreadable ffprobe report: ") + e.what());
        }
    }

private:
    // Integer text in the 32-bit range; fractions, exponents and larger
    // numbers are not kept.
    static std::optional<std::int32_t> Int32(std::string_view text) {
        // "3000000000" fails with result_out_of_range and "1e3" is rejected here, so neither is
        // stored.
        if (text.find_first_of(".eE") != std::string_view::npos)
            return std::nullopt;
        std::int32_t value{};
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }

    void Key(const std::string& name) {
        if (name == "streams") {
            CurrentSection = Section::Streams;
            return;
        }
        if (name == "format") {
            CurrentSection = Section::Format;
            return;
        }
        // Each "index" opens a new stream record, so the scan depends on every stream object
        // beginning with its index key.
        if (name == "index")
            Streams.emplace_back();
        if (CurrentSection == Section::Streams) {
            if (Streams.empty())
                throw std::runtime_error("Unreadable ffprobe report: stream key '" + name +
                                         "' before the first \"index\"");
            // The key is entered before its value arrives. A key whose value is an object or array
            // stays monostate, and the keys nested inside it become the current name instead.
            Streams.back().Enter(name);
            LastName = name;
        } else if (CurrentSection == Section::Format) {
            Format.Enter(name);
            LastName = name;
        }
    }

    void Text(const std::string& value) {
        Value* slot = Current();
        if (slot == nullptr)
            return;
        // Several side-data entries in one stream are all named side_data_type, so their texts are
        // joined. For example, "DOVI configuration record" and then "Mastering display metadata"
        // become "DOVI configuration record|Mastering display metadata".
        if (CurrentSection == Section::Streams && LastName == "side_data_type") {
            if (auto* existing = std::get_if<std::string>(slot); existing && !existing->empty()) {
                existing->append("|").append(value);
                return;
            }
        }
        *slot = value;
    }

    Value* Current() {
        // A value token before any stream or format key has nowhere to go and is ignored.
        if (LastName.empty())
            return nullptr;
        if (CurrentSection == Section::Streams && !Streams.empty())
            return Streams.back().Find(LastName);
        if (CurrentSection == Section::Format)
            return Format.Find(LastName);
        return nullptr;
    }
    void Store(Value value) {
        if (Value* slot = Current())
            *slot = std::move(value);
    }

    Section CurrentSection = Section::None;
    std::string LastName;
};

std::string_view TrimBlank(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Decimal integer with optional sign and surrounding white space.
template <typename Int>
std::optional<Int> ParseInteger(std::string_view text) {
    text = TrimBlank(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool ContainsIgnoringCase(std::string_view text, std::string_view needle) {
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           }) != text.end();
}

bool AllDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Eighteen digits always fit in int64, whose maximum has nineteen, so the result can never
// overflow. Any sign, space or empty text gives nothing.
std::optional<std::int64_t> Digits(std::string_view s) {
    if (!AllDigits(s) || s.size() > 18)
        return std::nullopt;
    return ParseInteger<std::int64_t>(s);
}

MediaInfo::StreamInfo ConvertStream(const KeyMap& map) {
    MediaInfo::StreamInfo s;
    // The report's index is a number but StreamInfo keeps it as decimal text. Any field the report
    // lacks keeps StreamInfo's default.
    if (auto* v = map.Integer("index"))
        s.Index = std::to_string(*v);
    if (auto* v = map.Text("codec_name"))
        s.CodecName = *v;
    if (auto* v = map.Text("codec_long_name"))
        s.CodecLongName = *v;
    if (auto* v = map.Text("codec_type"))
        s.CodecType = *v;
    if (auto* v = map.Text("pix_fmt"))
        s.PixelFormat = *v;
    if (auto* v = map.Integer("width"))
        s.Width = *v;
    if (auto* v = map.Integer("height"))
        s.Height = *v;
    // sample_rate and bit_rate arrive as strings in the report, so they are read as text and then
    // parsed.
    if (auto* v = map.Text("sample_rate"))
        if (auto n = ParseInteger<std::int32_t>(*v))
            s.SampleRate = *n;
    if (auto* v = map.Text("channel_layout"))
        s.ChannelLayout = *v;
    if (auto* v = map.Text("bit_rate"))
        if (auto n = ParseInteger<std::int64_t>(*v))
            s.BitRate = *n;
    // Exactly one slash is needed. "30000/1001" gives about 29.97, while "0/0" or any zero or
    // negative part gives -1.
    if (auto* v = map.Text("r_frame_rate")) {
        const auto slash = v->find('/');
        if (slash != std::string::npos && v->find('/', slash + 1) == std::string::npos) {
            auto n = ParseInteger<std::int32_t>(std::string_view(*v).substr(0, slash));
            auto d = ParseInteger<std::int32_t>(std::string_view(*v).substr(slash + 1));
            if (n && d)
                s.FrameRate =
                    (*n < 1 || *d < 1) ? -1.0f : static_cast<float>(*n) / static_cast<float>(*d);
        }
    }
    if (auto* v = map.Integer("channels"))
        s.Channels = *v;
    std::optional<std::string_view> transfer, sideData;
    if (auto* v = map.Text("color_transfer"))
        transfer = *v;
    // An empty side-data text counts as no side data, so a smpte2084 stream then reports plain
    // HDR10.
    if (auto* v = map.Text("side_data_type"); v && !v->empty())
        sideData = *v;
    s.HdrFormat = FFProbeJsonReader::ComputeHdrFormat(transfer, sideData);
    // attached_pic sits inside "disposition", but because nesting is flattened it is read as a key
    // of the stream itself.
    if (auto* v = map.Integer("attached_pic"))
        s.IsAttachedPicture = *v != 0;
    return s;
}

// The number of the `len` digits at `pos`; nothing when they are not all
// there.
std::optional<int> FixedDigits(std::string_view text, std::size_t pos, std::size_t len) {
    // The bounds check comes before the substring, so callers may ask for digits past the end of
    // the text and just get nothing.
    if (pos + len > text.size() || !AllDigits(text.substr(pos, len)))
        return std::nullopt;
    return static_cast<int>(*Digits(text.substr(pos, len)));
}

// The fraction of a second whose digits begin at `pos`, in ticks (digits
// past the tick's precision are read and dropped); `pos` moves past them.
// Nothing when there is no digit.
std::optional<std::int64_t> ReadFractionTicks(std::string_view text, std::size_t& pos) {
    std::int64_t fractionTicks = 0;
    std::int64_t scale = TimeSpan::kTicksPerSecond;
    std::size_t digits = 0;
    // Each digit is worth a tenth of the previous one, so ".25" adds 2·scale/10 and then
    // 5·scale/100, a quarter second in ticks. Once the scale reaches 1, further digits are still
    // consumed so that pos lands after them, but they add nothing.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (scale > 1) {
            scale /= 10;
            fractionTicks += (text[pos] - '0') * scale;
        }
        ++pos;
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    return fractionTicks;
}

// The zone at `pos` (Z, or +hh[:]mm / -hh[:]mm, or none) as seconds east
// of UTC; `pos` moves past it. Nothing when it is malformed.
std::optional<std::int64_t> ReadZoneOffset(std::string_view text, std::size_t& pos) {
    if (pos >= text.size())
        return 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
        return 0;
    }
    // Any other character is left in place and gives offset 0, and ParseCreationTime then rejects
    // the text because pos has not reached its end.
    if (text[pos] != '+' && text[pos] != '-')
        return 0;
    const int sign = text[pos] == '-' ? -1 : 1;
    auto oh = FixedDigits(text, pos + 1, 2);
    if (!oh)
        return std::nullopt;
    pos += 3;
    int om = 0;
    if (pos < text.size() && text[pos] == ':')
        ++pos;
    // Minutes are optional only at the end of the text: "+05" gives 18000, "+05:30" and "+0530"
    // give 19800, and "+05:3" is rejected.
    if (pos < text.size()) {
        auto m = FixedDigits(text, pos, 2);
        if (!m)
            return std::nullopt;
        om = *m;
        pos += 2;
    }
    return sign * (*oh * 3600 + om * 60);
}

}  // namespace

std::optional<TimeSpan> FFProbeJsonReader::ParseDuration(std::string_view text) {
    text = TrimBlank(text);
    if (text.empty())
        return std::nullopt;
    // Decimal seconds, invariant form: digits with an optional "." fraction.
    {
        std::string_view s = text;
        if (s.front() == '+')
            s.remove_prefix(1);
        const auto dot = s.find('.');
        std::string_view whole = s.substr(0, dot);
        std::string_view fraction =
            dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        // "83.999" and "83." are read as 83 seconds, and ".5" is read as zero. A lone "." fails
        // both checks and goes on to the span form, which needs a colon and so gives nothing.
        const bool wholeOk = whole.empty() ? !fraction.empty() : AllDigits(whole);
        const bool fractionOk = fraction.empty() ? (dot == std::string_view::npos || !whole.empty())
                                                 : AllDigits(fraction);
        if (wholeOk && fractionOk && s.find(':') == std::string_view::npos) {
            if (whole.empty())
                return TimeSpan(0);
            auto seconds = Digits(whole);
            // Only whole seconds are kept, so the product with the tick rate is checked against
            // the int64 range before it is taken.
            if (!seconds ||
                *seconds > std::numeric_limits<std::int64_t>::max() / TimeSpan::kTicksPerSecond)
                return std::nullopt;
            return TimeSpan(*seconds * TimeSpan::kTicksPerSecond);
        }
    }
    // [-][d.]h:mm:ss[.fraction]; hours are not limited to 23 ("26:00:00.000000").
    std::string_view s = text;
    bool negative = false;
    if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    std::int64_t days = 0;
    const auto firstColon = s.find(':');
    if (firstColon == std::string_view::npos)
        return std::nullopt;
    // A dot before the first colon separates days. In "1.02:03:04.5" that gives one day, and the
    // rest is parsed as 2 h 3 min 4.5 s.
    const auto dayDot = s.substr(0, firstColon).find('.');
    if (dayDot != std::string_view::npos) {
        auto d = Digits(s.substr(0, dayDot));
        if (!d)
            return std::nullopt;
        days = *d;
        s.remove_prefix(dayDot + 1);
    }
    const auto c1 = s.find(':');
    const auto c2 = s.find(':', c1 + 1);
    if (c1 == std::string_view::npos || c2 == std::string_view::npos)
        return std::nullopt;
    auto hours = Digits(s.substr(0, c1));
    auto minutes = Digits(s.substr(c1 + 1, c2 - c1 - 1));
    std::string_view rest = s.substr(c2 + 1);
    const auto dot = rest.find('.');
    auto seconds = Digits(rest.substr(0, dot));
    // The fraction must be all digits even though it is dropped, so "00:00:01.5x" is rejected.
    if (dot != std::string_view::npos && !AllDigits(rest.substr(dot + 1)))
        return std::nullopt;
    if (!hours || !minutes || !seconds || *minutes > 59 || *seconds > 59)
        return std::nullopt;
    // Each part has at most 18 digits, so the sum of seconds fits 128 bits;
    // the whole span, its fraction included, must fit the tick range.
    __int128 fractionTicks = 0;
    if (dot != std::string_view::npos) {
        const std::string_view digits = rest.substr(dot + 1);
        __int128 scale = TimeSpan::kTicksPerSecond;
        for (char c : digits) {
            if (scale == 1)
                break;
            scale /= 10;
            fractionTicks += (c - '0') * scale;
        }
    }
    // Up to 18 digits of days times 86,400 can exceed int64, which is why the sum is done in 128
    // bits. "1.02:03:04" gives 93,784 seconds, and "26:00:00" gives 93,600.
    const __int128 total = static_cast<__int128>(days) * 86'400 +
                           static_cast<__int128>(*hours) * 3'600 + *minutes * 60 + *seconds;
    if (total * TimeSpan::kTicksPerSecond + fractionTicks >
        std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    // The check above keeps total times the tick rate within int64, so this narrowing and
    // multiplication cannot overflow.
    const std::int64_t ticks = static_cast<std::int64_t>(total) * TimeSpan::kTicksPerSecond;
    return TimeSpan(negative ? -ticks : ticks);
}

std::string FFProbeJsonReader::ComputeHdrFormat(std::optional<std::string_view> colorTransfer,
                                                std::optional<std::string_view> sideDataTypes) {
    // The match is case-insensitive. Any transfer other than HLG's and PQ's, such as bt709, gives
    // "" whatever side data the stream has.
    if (!colorTransfer || colorTransfer->empty())
        return "";
    if (EqualsIgnoringCase(*colorTransfer, "arib-std-b67"))
        return "HLG";
    if (!EqualsIgnoringCase(*colorTransfer, "smpte2084"))
        return "";
    if (!sideDataTypes)
        return "HDR10";
    // DOVI is tested first, so a stream whose joined side data names both Dolby Vision and
    // SMPTE2094 is labelled Dolby Vision.
    if (ContainsIgnoringCase(*sideDataTypes, "DOVI"))
        return "Dolby Vision";
    if (ContainsIgnoringCase(*sideDataTypes, "SMPTE2094"))
        return "HDR10+";
    return "HDR10";
}

MediaInfo FFProbeJsonReader::Read(std::span<const std::uint8_t> report) {
    ReportScanner scanner;
    scanner.Scan(std::string_view(reinterpret_cast<const char*>(report.data()), report.size()));

    MediaInfo info;
    // Only the format's duration is read. If it is missing or unparsable, the MediaInfo keeps its
    // default duration.
    if (const std::string* duration = scanner.Format.Text("duration"))
        if (auto span = ParseDuration(*duration))
            info.Duration = *span;

    std::vector<MediaInfo::StreamInfo> streams;
    streams.reserve(scanner.Streams.size());
    bool anyBitRate = false;
    for (const auto& map : scanner.Streams) {
        streams.push_back(ConvertStream(map));
        if (const std::string* b = map.Text("bit_rate"); b && ParseInteger<std::int64_t>(*b))
            anyBitRate = true;
    }
    // When no stream has a usable bit_rate, the container's overall bit_rate is put on the first
    // stream, so the file still shows one rate.
    if (!anyBitRate && !streams.empty())
        if (const std::string* b = scanner.Format.Text("bit_rate"))
            if (auto n = ParseInteger<std::int64_t>(*b))
                streams.front().BitRate = *n;
    info.Streams = std::move(streams);
    return info;
}

std::optional<DateTime> FFProbeJsonReader::ParseCreationTime(std::string_view text) {
    text = TrimBlank(text);
    // YYYY-MM-DD[(T| )hh:mm[:ss[.fraction]]][Z|(+|-)hh[:]mm]
    const auto number = [&](std::size_t pos, std::size_t len) {
        return FixedDigits(text, pos, len);
    };
    // FixedDigits checks bounds, so once the day's digits have parsed the text is known to hold at
    // least ten characters, and reading positions 4 and 7 is in range.
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    std::size_t pos = 10;
    int hour = 0, minute = 0, second = 0;
    std::int64_t fractionTicks = 0;
    // A date alone, such as "2021-03-04", means midnight UTC. After T or a space, hh:mm is
    // required and :ss is optional.
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        auto h = number(pos + 1, 2), m = number(pos + 4, 2);
        if (!h || !m || text[pos + 3] != ':')
            return std::nullopt;
        hour = *h;
        minute = *m;
        pos += 6;
        if (pos < text.size() && text[pos] == ':') {
            auto s = number(pos + 1, 2);
            if (!s)
                return std::nullopt;
            second = *s;
            pos += 3;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                // The position is advanced past the separator, then passed by reference, so it
                // ends after the last fraction digit for the zone read that follows.
                auto fraction = ReadFractionTicks(text, ++pos);
                if (!fraction)
                    return std::nullopt;
                fractionTicks = *fraction;
            }
        }
    }
    auto offsetSeconds = ReadZoneOffset(text, pos);
    if (!offsetSeconds || pos != text.size())
        return std::nullopt;
    // Ranges are checked only after the whole text parses, so "24:00" and "12:60" are rejected.
    // The date check below rejects dates such as February 30 and year 0.
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok() || *year < 1)
        return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // The zone is subtracted to give UTC: "2021-03-04T05:06:07+01:00" becomes 04:06:07 UTC. days
    // is negative before 1970, which the epoch offset below allows for.
    const std::int64_t unixSeconds =
        days * 86'400 + hour * 3'600 + minute * 60 + second - *offsetSeconds;
    const std::int64_t ticks =
        DateTime::kUnixEpochTicks + unixSeconds * TimeSpan::kTicksPerSecond + fractionTicks;
    // This keeps the result inside DateTime's range: anything before tick 0 or past kMaxTicks
    // gives no value rather than an invalid DateTime.
    if (ticks < 0 || ticks > DateTime::kMaxTicks)
        return std::nullopt;
    return DateTime::FromTicks(ticks, DateTimeKind::Utc);
}

}  // namespace qen

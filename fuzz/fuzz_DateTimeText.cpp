// The date-time and time-span texts of the JSON documents. A text that
// reads, written again, reads back as the same value; and any value,
// written, reads back as itself.
#include <cstdlib>
#include <cstring>

#include "core/common/DateTimeText.h"
#include "fuzz/FuzzSupport.h"

namespace {

using qen::DateTime;
using qen::DateTimeKind;

bool IsLocal(DateTimeKind kind) {
    return kind == DateTimeKind::Local || kind == DateTimeKind::LocalAmbiguousDst;
}

// Local times carry the offset of their instant, so the repeated hour of a
// clock set back may come back with the other of its two kinds.
bool SameDate(DateTime a, DateTime b) {
    return a.Ticks() == b.Ticks() &&
           (a.Kind() == b.Kind() || (IsLocal(a.Kind()) && IsLocal(b.Kind())));
}

void CheckDate(DateTime value) {
    const std::string text = qen::DateTimeText::FormatDateTime(value);
    char written[qen::DateTimeText::kMaxDateTimeText];
    char* end = qen::DateTimeText::WriteDateTime(written, value);
    if (std::string_view(written, static_cast<std::size_t>(end - written)) != text)
        std::abort();
    const auto back = qen::DateTimeText::ParseDateTime(text);
    if (!back || !SameDate(*back, value))
        std::abort();
}

void CheckSpan(qen::TimeSpan value) {
    const std::string text = qen::DateTimeText::FormatTimeSpan(value);
    const auto back = qen::DateTimeText::ParseTimeSpan(text);
    if (!back || back->Ticks != value.Ticks)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qen::fuzz::AsText(data, size);
    if (const auto date = qen::DateTimeText::ParseDateTime(text))
        CheckDate(*date);
    if (const auto span = qen::DateTimeText::ParseTimeSpan(text))
        CheckSpan(*span);
    if (size >= 8) {
        std::uint64_t raw;
        std::memcpy(&raw, data, 8);
        const DateTime value = DateTime::FromRaw(raw);
        if (value.Ticks() <= DateTime::kMaxTicks)
            CheckDate(value);
        std::int64_t ticks;
        std::memcpy(&ticks, data, 8);
        CheckSpan(qen::TimeSpan(ticks));
    }
    return 0;
}

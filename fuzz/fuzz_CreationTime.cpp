// The creation_time text of ffprobe's report. A time it accepts, written in
// the program's own ISO form, must read back as the same instant.
#include <cstdlib>

#include "core/common/DateTimeText.h"
#include "core/media/probing/FFProbeJsonReader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = qen::FFProbeJsonReader::ParseCreationTime(qen::fuzz::AsText(data, size));
    if (!parsed)
        return 0;
    const qen::DateTime utc = qen::DateTime::FromTicks(parsed->Ticks(), qen::DateTimeKind::Utc);
    const auto again =
        qen::FFProbeJsonReader::ParseCreationTime(qen::DateTimeText::FormatDateTime(utc));
    if (!again || again->Ticks() != parsed->Ticks())
        std::abort();
    return 0;
}

// The EXIF date text, as a TIFF file's DateTime holds it and as the date
// reader reaches it from the file. A date it accepts, written again in the
// EXIF form, must read back as the same date.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/media/pictures/ExifReader.h"
#include "fuzz/FuzzSupport.h"

namespace {

// A little-endian TIFF file whose IFD0 has one entry: DateTime, the text
// and its terminating zero.
std::vector<std::uint8_t> TiffWithDate(std::string_view text) {
    std::vector<std::uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
    const auto put16 = [&](std::uint16_t v) {
        file.insert(file.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto count = static_cast<std::uint32_t>(text.size() + 1);
    put16(qen::ExifReader::kTagDateTime);
    put16(qen::ExifReader::kTypeAscii);
    put32(count);
    std::vector<std::uint8_t> value(text.begin(), text.end());
    value.push_back(0);
    if (count <= 4) {
        value.resize(4, 0);
        file.insert(file.end(), value.begin(), value.end());
        put32(0);  // no next IFD
    } else {
        put32(26);  // right behind the directory
        put32(0);
        file.insert(file.end(), value.begin(), value.end());
    }
    return file;
}

std::string ExifText(qen::DateTime date) {
    const std::int64_t ticks = date.Ticks();
    const std::int64_t days = ticks / 864'000'000'000LL;
    const std::int64_t secondsOfDay = (ticks / 10'000'000) % 86'400;
    // Civil date from days since 0001-01-01 (proleptic Gregorian).
    std::int64_t z = days + 719'468 - 719'162;  // days since 1970-01-01, shifted to 0000-03-01
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld:%02lld:%02lld %02lld:%02lld:%02lld",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(secondsOfDay / 3600),
                  static_cast<long long>(secondsOfDay / 60 % 60),
                  static_cast<long long>(secondsOfDay % 60));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qen::fuzz::AsText(data, size);
    static const std::string path = qen::fuzz::ScratchFolder() + "/date.tif";
    qen::fuzz::WriteFile(path, TiffWithDate(text));
    qen::DateTime fromFile;
    if (qen::ExifReader::TryGetDateTaken(path, fromFile)) {
        qen::DateTime again;
        if (!qen::ExifReader::TryParseExifDateTime(ExifText(fromFile), again) ||
            again.Ticks() != fromFile.Ticks())
            std::abort();
    }
    qen::DateTime direct;
    if (qen::ExifReader::TryParseExifDateTime(text, direct)) {
        qen::DateTime again;
        if (!qen::ExifReader::TryParseExifDateTime(ExifText(direct), again) ||
            again.Ticks() != direct.Ticks())
            std::abort();
    }
    return 0;
}

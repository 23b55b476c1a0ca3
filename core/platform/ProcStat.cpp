#include "core/platform/ProcStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen {
namespace {

// A stat line is a few hundred bytes.
constexpr std::size_t kMaxLineBytes = 1024;

// What parts the fields: blanks, and the line feed after the last one.
constexpr std::string_view kSeparators = " \n";

// Field `index` of the text (counted from 1); empty when there are fewer.
std::string_view FieldText(std::string_view text, int index) {
    for (int field = 1;; ++field) {
        const std::size_t start = text.find_first_not_of(kSeparators);
        if (start == std::string_view::npos)
            return {};
        text.remove_prefix(start);
        const std::size_t end = std::min(text.find_first_of(kSeparators), text.size());
        if (field == index)
            return text.substr(0, end);
        text.remove_prefix(end);
    }
}

}  // namespace

std::optional<ProcStat> ProcStat::Parse(std::string_view line) {
    // A name may hold a line feed too: the line is the whole text.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    return ProcStat(line.substr(close + 1));
}

std::optional<ProcStat> ProcStat::Read(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid())
        return std::nullopt;
    // The kernel hands the whole line to the first read.
    char text[kMaxLineBytes];
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd.Get(), text, sizeof text); });
    if (n <= 0)
        return std::nullopt;
    return Parse(std::string_view(text, static_cast<std::size_t>(n)));
}

char ProcStat::State() const {
    const std::string_view state = FieldText(AfterName, 1);
    return state.empty() ? '\0' : state.front();
}

std::optional<unsigned long long> ProcStat::Field(int index) const {
    const std::string_view text = FieldText(AfterName, index);
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

}  // namespace qen

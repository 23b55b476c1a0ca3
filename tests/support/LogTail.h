#pragma once
// The text the process log gained since the object was made. Other test
// processes may write to the same log meanwhile: check only for lines of
// your own.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/runtime/CoreUtils.h"

namespace qen::test {

class LogTail {
public:
    LogTail() : Path(detail::ProcessStateChoice().LogFilePath()) {
        std::error_code ec;
        Start = std::filesystem::exists(Path, ec) ? std::filesystem::file_size(Path, ec) : 0;
    }
    std::string Text() const {
        std::ifstream file(Path);
        file.seekg(static_cast<std::streamoff>(Start));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string Path;
    std::uintmax_t Start = 0;
};

}  // namespace qen::test

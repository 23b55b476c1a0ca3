#pragma once
// Collects what the process writes to standard error while it lives (the
// console writer goes straight to the descriptor, so streams cannot be
// swapped instead).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/ScratchFolder.h"

namespace qen::test {

class StderrCapture {
public:
    StderrCapture() : File(Folder / "stderr.txt") {
        std::fflush(stderr);
        Saved = ::dup(STDERR_FILENO);
        std::FILE* target = std::fopen(File.c_str(), "wb");
        ::dup2(::fileno(target), STDERR_FILENO);
        std::fclose(target);
    }
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture and answers what was written.
    std::string Text() {
        Restore();
        std::ifstream in(File, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void Restore() {
        if (Saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(Saved, STDERR_FILENO);
        ::close(Saved);
        Saved = -1;
    }

    ScratchFolder Folder;
    std::string File;
    int Saved = -1;
};

}  // namespace qen::test

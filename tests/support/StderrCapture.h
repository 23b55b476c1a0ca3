#pragma once
// Collects what the process writes to standard error while it lives (the
// console writer goes straight to the descriptor, so streams cannot be
// swapped instead).

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/platform/FileDescriptor.h"
#include "support/ScratchFolder.h"

namespace qen::test {

class StderrCapture {
public:
    StderrCapture() : File(Folder / "stderr.txt") {
        std::fflush(stderr);
        Saved.Reset(::dup(STDERR_FILENO));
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
        if (!Saved.IsValid())
            return;
        std::fflush(stderr);
        ::dup2(Saved.Get(), STDERR_FILENO);
        Saved.Reset();
    }

    ScratchFolder Folder;
    std::string File;
    FileDescriptor Saved;
};

}  // namespace qen::test

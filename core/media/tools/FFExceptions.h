#pragma once
// The two FFmpeg error kinds. FFNotFoundException: a required tool or the
// libraries are missing. FFInvalidExitCodeException: a tool ended with a
// non-zero exit code, an FFmpeg library call returned a negative result, or
// an FFmpeg allocation failed. A third kind, FFmpegLoadException, says why the
// libraries were found but could not be bound.

#include <stdexcept>
#include <string>

namespace qen {

class FFNotFoundException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "FFNotFoundException"; }
};

class FFInvalidExitCodeException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "FFInvalidExitCodeException"; }
};

class FFmpegLoadException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static constexpr const char* Kind() { return "FFmpegLoadException"; }
};

}  // namespace qen

#pragma once
// Finding FFmpeg's seven shared libraries, the once-per-process answer to
// whether they load, the description of the expected file names for error
// messages, and FFmpeg's error texts.
//
// The expected major versions are those of the headers this program was
// built with (LIB*_VERSION_MAJOR): a library of another major has another
// ABI, so it is not loaded.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

struct FFmpegLibraryName {
    std::string_view Name;  // "avcodec"
    int Major;              // the headers' LIBAVCODEC_VERSION_MAJOR
};

class FFmpegHelper {
public:
    // avcodec, avdevice, avfilter, avformat, avutil, swresample, swscale.
    static const std::array<FFmpegLibraryName, 7>& Libraries();

    // This system's file names, in the order of Libraries() (libavcodec.so.59).
    static std::vector<std::string> GenerateLibraryFileNames();

    // The folder the binding loads from; "" = the system's library search.
    static std::string LibraryFolder();

    // True once a search succeeded (kept); a false answer is searched again.
    static bool DoFFmpegLibraryFilesExist();

    // Once per process: the files were found and the binding loaded them.
    // A failure is logged once as a warning.
    static bool CanLoadNativeLibraries();

    // "Expected: libavcodec.so.59, ..." plus, on Linux, what is installed.
    static std::string DescribeExpectedLibraries();

    // Runs the search and sets the library folder when it succeeds.
    static bool FindFFmpegLibraryFiles();

    // All seven files of this system's names exist in `folder`.
    static bool CheckForFfmpegLibraryFilesInFolder(const std::string& folder);

    // The text of FFmpeg's generic failure, -1.
    static constexpr std::string_view kGenericFailureText =
        "FFmpeg error -1 (a failure FFmpeg does not name further)";

    // A result of 0 or more unchanged; a negative one throws
    // FFInvalidExitCodeException with FFmpeg's text ("Unknown error" without;
    // kGenericFailureText for -1).
    static std::int32_t ThrowExceptionIfError(std::int32_t result);

    // FFmpeg's description of an error code.
    static std::string Av_strerror(int code);
};

namespace detail {

// Where FindFFmpegLibraryFiles looks; the real one comes from the process,
// tests build their own.
struct LibrarySearchPlaces {
    std::optional<std::string> FFmpegExecutable;  // the found ffmpeg tool
    std::string ProgramFolder;
    bool TrySystemLoader = true;                     // step: load by file name
    std::vector<std::string> SystemRoots;            // "/usr" (its lib* folders)
    std::optional<std::string> LibraryPathVariable;  // LD_LIBRARY_PATH, else PATH
};

LibrarySearchPlaces CurrentLibrarySearchPlaces();

// Whether the system loader's search by file name stays out of the current
// folder: false when the library path variable holds an empty or relative
// entry (the loader reads an empty entry as the current folder). An unset or
// wholly empty variable is safe.
bool IsLoaderSearchPathSafe(std::optional<std::string_view> libraryPathVariable);

// The accepted folder ("" = loadable by file name), or none.
std::optional<std::string> FindLibraryFolder(const LibrarySearchPlaces& places);

// Text of DescribeExpectedLibraries over the given system folders.
std::string DescribeExpectedLibraries(const std::vector<std::string>& systemFolders);

}  // namespace detail

}  // namespace qen

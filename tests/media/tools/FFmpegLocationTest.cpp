/*
 * Tests how ffmpeg and ffprobe executables and the FFmpeg shared-library folder are found and
 * loaded. FFToolSearchTest builds scratch trees of dummy scripts and checks detail::FindExecutable
 * against tables of search places: the program folder and its bin, PATH entries, and system
 * folders. FFmpegLibrarySearchTest locates the installed libavcodec through the dynamic loader,
 * then builds scratch folders of symlinks to the seven libraries, with one left out or swapped, to
 * check folder detection, search order and the load errors. The FFmpegHelperTest cases check the
 * loader search-path rule and the text naming the expected library files.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/tools/FFExceptions.h"
#include "core/media/tools/FFToolsUtils.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

std::string Tool(const ScratchFolder& temp, const std::string& relative) {
    // Only the script's existence at that place matters to the search; it just exits 0.
    return test::WriteScript(temp / relative, "exit 0");
}

TEST(FFToolSearchTest, FolderOrderAndSafePathEntries) {
    ScratchFolder temp;
    const std::string program = temp / "program";
    fs::create_directories(program);
    const std::string inBin = Tool(temp, "program/bin/ffmpeg");
    const std::string inProgram = Tool(temp, "program/ffprobe");
    const std::string first = temp / "first", second = temp / "second";
    fs::create_directories(first);
    const std::string inSecond = Tool(temp, "second/ffmpeg");
    const std::string upper = Tool(temp, "upper/FFPROBE");
    const std::string system = Tool(temp, "system/ffmpeg");
    // A program folder that other users can write to: its tools could be anyone's.
    const std::string open = temp / "open";
    Tool(temp, "open/bin/ffmpeg");
    // fs::perms::all gives mode 0777, so group and others can write to the program folder.
    fs::permissions(open, fs::perms::all);
    const std::string openBin = temp / "open-bin";
    Tool(temp, "open-bin/bin/ffmpeg");
    // Here only the bin folder is opened, while the program folder keeps the mode it was created
    // with.
    fs::permissions(openBin + "/bin", fs::perms::all);
    // A tool in the current folder, reachable only through a relative or empty PATH entry.
    const std::string cwdTool = Tool(temp, "cwd/ffmpeg");
    Tool(temp, "cwd/rel/ffmpeg");

    // A null Expected means the search must find nothing; an empty ProgramFolder gives no program
    // folder to search.
    const struct {
        const char* Name;
        std::string ProgramFolder;
        std::optional<std::string> Path;
        std::vector<std::string> System;
        const char* Tool;
        std::optional<std::string> Expected;
    } cases[] = {
        {"bin below the program folder wins over PATH", program, second, {}, "ffmpeg", inBin},
        {"then the program folder itself", program, {}, {}, "ffprobe", inProgram},
        {"second PATH entry", "", first + ":" + second, {}, "ffmpeg", inSecond},
        {"letter case ignored on PATH", "", temp / "upper", {}, "ffprobe", upper},
        {"empty and relative entries skipped",
         "",
         ":.:rel:" + first,
         {temp / "system"},
         "ffmpeg",
         system},
        {"PATH unset, system folders", "", std::nullopt, {temp / "system"}, "ffmpeg", system},
        {"nowhere", "", first, {}, "ffmpeg", std::nullopt},
        {"program folder writable by others passed over", open, second, {}, "ffmpeg", inSecond},
        {"bin folder writable by others passed over", openBin, second, {}, "ffmpeg", inSecond},
    };
    const auto previous = fs::current_path();
    // From temp/cwd the entries "." and "rel" would reach cwd/ffmpeg and cwd/rel/ffmpeg, so a
    // search that followed them would return those scripts instead of the system one.
    fs::current_path(temp / "cwd");
    for (const auto& c : cases) {
        detail::ToolSearchPlaces places{c.ProgramFolder, c.Path, c.System};
        EXPECT_EQ(detail::FindExecutable(c.Tool, places), c.Expected) << c.Name;
    }
    // Restoring the working folder keeps later tests from resolving relative paths inside the
    // scratch tree.
    fs::current_path(previous);
}

TEST(FFToolSearchTest, RealToolsAndPathHelpers) {
    EXPECT_EQ(FFToolsUtils::ExecutableName(FFToolsUtils::FFTool::FFprobe), "ffprobe");
    EXPECT_EQ(FFToolsUtils::ExecutableName(FFToolsUtils::FFTool::FFmpeg), "ffmpeg");
    EXPECT_EQ(FFToolsUtils::LongPathFix(std::string(300, 'a')), std::string(300, 'a'));
    // Of "::/a:b:./c:/d/:" only the absolute entries survive: the empty, "b" and "./c" entries are
    // dropped, and "/d/" keeps its trailing slash.
    EXPECT_EQ(detail::SplitAbsoluteSearchPath("::/a:b:./c:/d/:"),
              (std::vector<std::string>{"/a", "/d/"}));
    if (!test::HasTool("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    auto path = FFToolsUtils::GetPath(FFToolsUtils::FFTool::FFprobe);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->front(), '/');
    // CachedPath must give the same path that GetPath just found.
    EXPECT_EQ(FFToolsUtils::CachedPath(FFToolsUtils::FFTool::FFprobe), *path);
}

// The folder of the installed libraries, found the way the binding finds them.
std::string InstalledLibraryFolder() {
    // RTLD_NOLOAD gives a handle only if this major of libavcodec is already loaded in the
    // process; otherwise the next call loads it through the normal search.
    void* handle = ::dlopen(("libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR)).c_str(),
                            RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr)
        handle = ::dlopen(("libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR)).c_str(),
                          RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return "";
    Dl_info info{};
    void* symbol = ::dlsym(handle, "avcodec_version");
    // dladdr names the file that avcodec_version came from, and its parent is the folder; a
    // failure at any step gives an empty folder, which makes SetUp skip.
    std::string folder = (symbol && ::dladdr(symbol, &info) && info.dli_fname)
                             ? fs::path(info.dli_fname).parent_path().string()
                             : "";
    // Not closed: unloading FFmpeg's dependencies strands their start-up
    // allocations (and the program never unloads them either).
    return folder;
}

// A folder of symlinks to the installed libraries, leaving some out.
std::string LinkLibraries(const ScratchFolder& temp, const std::string& name,
                          const std::string& source, int leaveOut) {
    // leaveOut is an index into GenerateLibraryFileNames to omit, and -1 keeps all seven; index 0
    // is avcodec and index 4 avutil.
    const std::string folder = temp / name;
    fs::create_directories(folder);
    const auto names = FFmpegHelper::GenerateLibraryFileNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (static_cast<int>(i) != leaveOut)
            fs::create_symlink(source + "/" + names[i], folder + "/" + names[i]);
    return folder;
}

class FFmpegLibrarySearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        Source = InstalledLibraryFolder();
        // The installed folder itself must pass the check, or every test here would fail for
        // reasons outside the search.
        if (Source.empty() || !FFmpegHelper::CheckForFfmpegLibraryFilesInFolder(Source))
            GTEST_SKIP() << "FFmpeg libraries not installed";
    }
    std::string Source;
};

TEST_F(FFmpegLibrarySearchTest, FolderNeedsAllSevenLibraries) {
    ScratchFolder temp;
    const std::string six = LinkLibraries(temp, "six", Source, 2);
    const std::string seven = LinkLibraries(temp, "seven", Source, -1);
    const std::string open = LinkLibraries(temp, "open", Source, -1);
    // Opening the mode of a folder that holds all seven links shows the permission alone is enough
    // to refuse it.
    fs::permissions(open, fs::perms::all);
    EXPECT_FALSE(FFmpegHelper::CheckForFfmpegLibraryFilesInFolder(six));
    EXPECT_TRUE(FFmpegHelper::CheckForFfmpegLibraryFilesInFolder(seven));
    EXPECT_FALSE(FFmpegHelper::CheckForFfmpegLibraryFilesInFolder(temp / "missing"));

    // The ffmpeg tool's folder first, then "lib" beside it, the program
    // folder, then the library path; six of seven never count.
    const std::string tool = test::WriteScript(temp / "tools/bin/ffmpeg", "exit 0");
    LinkLibraries(temp, "tools/lib", Source, -1);
    // In "six in the program folder, seven on the library path", the program folder fails, the
    // empty and "rel" entries are skipped and "seven" is returned. Under the temp root there is no
    // lib* folder at the top, so nothing is found there.
    const struct {
        const char* Name;
        detail::LibrarySearchPlaces Places;
        std::optional<std::string> Expected;
    } cases[] = {
        {"lib beside the tool's folder", {tool, six, false, {}, seven}, temp / "tools/lib"},
        {"six in the program folder, seven on the library path",
         {std::nullopt, six, false, {}, six + "::rel:" + seven},
         seven},
        {"program folder", {std::nullopt, seven, false, {}, std::nullopt}, seven},
        {"only six anywhere", {std::nullopt, six, false, {}, six}, std::nullopt},
        {"program folder writable by others",
         {std::nullopt, open, false, {}, std::nullopt},
         std::nullopt},
        {"distribution folders below a root",
         {std::nullopt, "", false, {temp.Path()}, std::nullopt},
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::FindLibraryFolder(c.Places), c.Expected) << c.Name;

    // A root whose lib* folders hold the libraries two levels down.
    ScratchFolder root;
    LinkLibraries(root, "lib/x86_64-linux-gnu/ffmpeg", Source, -1);
    LinkLibraries(root, "share/deep", Source, -1);
    // Under this root only lib/x86_64-linux-gnu/ffmpeg lies two levels below a lib* folder;
    // share/deep has all seven libraries but is never searched.
    EXPECT_EQ(detail::FindLibraryFolder({std::nullopt, "", false, {root.Path()}, std::nullopt}),
              root / "lib/x86_64-linux-gnu/ffmpeg");
}

TEST_F(FFmpegLibrarySearchTest, LoadsFromASymlinkedFolderAndRejectsOddLibraries) {
    ScratchFolder temp;
    const auto loaded = detail::LoadFFmpegLibraries(LinkLibraries(temp, "seven", Source, -1));
    // avformat_version packs the version as major << 16 | minor << 8 | micro, so shifting by 16
    // gives the major that the loaded library must share with the headers.
    EXPECT_EQ(loaded.Api.avformat_version() >> 16, unsigned(LIBAVFORMAT_VERSION_MAJOR));

    const auto names = FFmpegHelper::GenerateLibraryFileNames();  // avcodec first
    // Leaving out index 0 removes avcodec, the first library loaded, so the error names its full
    // path in the six folder.
    const std::string six = LinkLibraries(temp, "six", Source, 0);
    try {
        detail::LoadFFmpegLibraries(six);
        FAIL() << "loaded without avcodec";
    } catch (const FFmpegLoadException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Unable to load shared library '" + six +
                                                      "/" + names[0] + "'"))
            << e.what();
    }
    // A file of the right name that is another library: its functions are missing.
    fs::create_symlink(Source + "/" + names[4], six + "/" + names[0]);  // avutil posing as avcodec
    try {
        detail::LoadFFmpegLibraries(six);
        FAIL() << "loaded a wrong library";
    } catch (const FFmpegLoadException& e) {
        EXPECT_NE(std::string(e.what()).find("symbol avcodec_"), std::string::npos) << e.what();
    }
}

TEST(FFmpegHelperTest, LoaderSearchByFileNameOnlyWithoutCurrentFolderEntries) {
    const struct {
        std::optional<std::string_view> Variable;
        bool Safe;
    } cases[] = {
        {std::nullopt, true}, {"", true},        {"/usr/lib", true}, {"/a:/b", true},
        {":", false},         {"/a:", false},    {":/a", false},     {"/a::/b", false},
        {"lib", false},       {"/a:./b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::IsLoaderSearchPathSafe(c.Variable), c.Safe)
            << c.Variable.value_or("(unset)");
}

TEST(FFmpegHelperTest, FileNamesAndDescription) {
    const auto names = FFmpegHelper::GenerateLibraryFileNames();
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(names[4], "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
    EXPECT_EQ(names[6], "libswscale.so." + std::to_string(LIBSWSCALE_VERSION_MAJOR));
    // The base text is "Expected: " followed by the seven names, separated by commas, in
    // GenerateLibraryFileNames order.
    std::string expected = "Expected: ";
    for (std::size_t i = 0; i < names.size(); ++i)
        expected += (i ? ", " : "") + names[i];

    ScratchFolder temp;
    // With no folders, or with an empty one, there is nothing to name, so only the expected list
    // is returned.
    EXPECT_EQ(detail::DescribeExpectedLibraries({}), expected);
    EXPECT_EQ(detail::DescribeExpectedLibraries({temp.Path()}), expected);
    // Another major installed: named, with the mismatch sentence.
    test::WriteFile(temp / "libavcodec.so.58", "");
    test::WriteFile(temp / "libavcodec.so.58.134.100", "");
    test::WriteFile(temp / "libswscale.so.5", "");
    // The three files named like the libraries but with other majors are listed after "Found on
    // system:", followed by the mismatch sentence.
    EXPECT_EQ(
        detail::DescribeExpectedLibraries({temp.Path()}),
        expected +
            ". Found on system: libavcodec.so.58, libavcodec.so.58.134.100, libswscale.so.5. The "
            "installed FFmpeg major version does not match the major versions this program's "
            "FFmpeg "
            "binding expects");
    // All expected names present: no claim of a mismatch.
    for (const auto& n : names)
        test::WriteFile(temp / n, "");
    // Once every expected name is present, the mismatch sentence is gone even though the
    // other-major files are still there.
    EXPECT_EQ(detail::DescribeExpectedLibraries({temp.Path()}).find("does not match"),
              std::string::npos);
}

}  // namespace
}  // namespace qen

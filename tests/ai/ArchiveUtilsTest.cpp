/*
 * Exercises ArchiveUtils::Extract on zip and gzip-compressed tar archives built on the spot, and
 * checks what lands in the destination through ListTree. Well-formed archives must come out with
 * their folders, files and relative links intact. Members whose names or links lead out of the
 * destination must make Extract throw IOException and leave the rest of the scratch folder as it
 * was. The tar tests are skipped when /usr/bin/python3 is missing, because WriteTarGz builds the
 * archives through it.
 */
#include "core/ai/ArchiveUtils.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ai/AiTestSupport.h"
#include "core/common/Errors.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

namespace fs = std::filesystem;
using test::ArchiveMember;
using test::ListTree;
using Kind = ArchiveMember::Kind;

TEST(ArchiveUtilsTest, ExtractsZipMembersWithEitherSeparator) {
    test::ScratchFolder scratch;
    const std::string archive = scratch / "a.zip";
    // Backslashes count as separators, so "pkg\\lib\\onnxruntime.pdb" lands beside the .dll in
    // pkg/lib. "pkg/a/../top.txt" resolves to pkg/top.txt without leaving a pkg/a folder, as the
    // expected list below shows.
    test::WriteZip(archive, {{Kind::Folder, "pkg/", ""},
                             {Kind::File, "pkg/lib/onnxruntime.dll", "dll"},
                             {Kind::File, "pkg\\lib\\onnxruntime.pdb", "pdb"},
                             {Kind::File, "pkg/a/../top.txt", "inside after all"},
                             {Kind::Folder, "pkg/empty/", ""}});
    fs::create_directories(scratch / "out");
    ArchiveUtils::Extract(archive, scratch / "out", ArchiveKind::Zip);
    EXPECT_EQ(ListTree(scratch / "out"),
              (std::vector<std::string>{"pkg/", "pkg/empty/", "pkg/lib/", "pkg/lib/onnxruntime.dll",
                                        "pkg/lib/onnxruntime.pdb", "pkg/top.txt"}));
    EXPECT_EQ(test::ReadFile(scratch / "out/pkg/lib/onnxruntime.dll"), "dll");
    EXPECT_EQ(test::ReadFile(scratch / "out/pkg/top.txt"), "inside after all");
}

TEST(ArchiveUtilsTest, ZipMembersThatLeadOutsideFailTheExtraction) {
    const char* names[] = {
        "../evil.txt",
        "..\\evil.txt",
        "/tmp/qen-abs-evil.txt",
        "\\abs-evil.txt",
        "C:\\evil.txt",
        "c:evil.txt",
        "\\\\server\\share\\evil.txt",
        "//server/share/evil.txt",
        "pkg/../../evil.txt",
        "../out2/evil.txt",  // shares the destination's name as a prefix: not inside it
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        test::ScratchFolder scratch;
        fs::create_directories(scratch / "out");
        fs::create_directories(scratch / "out2");
        const std::string archive = scratch / "a.zip";
        test::WriteZip(archive, {{Kind::File, "fine.txt", "ok"}, {Kind::File, name, "evil"}});
        // The snapshot is taken after the archive is written, so a.zip and the empty out2 folder
        // are part of it and must be unchanged afterwards.
        const auto before = ListTree(scratch.Path());
        EXPECT_THROW(ArchiveUtils::Extract(archive, scratch / "out", ArchiveKind::Zip),
                     IOException);
        auto after = ListTree(scratch.Path());
        // The test leaves open whether fine.txt was written before the bad member was met: it is
        // removed from the listing if present, and any other new entry fails the comparison.
        std::erase(after, "out/fine.txt");
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists("/tmp/qen-abs-evil.txt"));
    }
}

TEST(ArchiveUtilsTest, ExtractsTarGzAndReportsTarErrors) {
    if (!test::HasPython())
        GTEST_SKIP() << "needs /usr/bin/python3 to build the archives";
    test::ScratchFolder scratch;
    const std::string archive = scratch / "a.tgz";
    test::WriteTarGz(archive,
                     {{Kind::Folder, "pkg", ""},
                      {Kind::File, "pkg/lib/libonnxruntime.so.1.23.2", "so"},
                      {Kind::Link, "pkg/lib/libonnxruntime.so", "libonnxruntime.so.1.23.2"}});
    fs::create_directories(scratch / "out");
    ArchiveUtils::Extract(archive, scratch / "out", ArchiveKind::TarGz);
    EXPECT_EQ(ListTree(scratch / "out"),
              (std::vector<std::string>{"pkg/", "pkg/lib/",
                                        "pkg/lib/libonnxruntime.so -> libonnxruntime.so.1.23.2",
                                        "pkg/lib/libonnxruntime.so.1.23.2"}));

    // A file that is not gzip data must fail with an IOException whose text mentions tar.
    test::WriteFile(scratch / "broken.tgz", "this is not an archive");
    try {
        ArchiveUtils::Extract(scratch / "broken.tgz", scratch / "out", ArchiveKind::TarGz);
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_NE(std::string(e.what()).find("tar"), std::string::npos) << e.what();
    }
}

TEST(ArchiveUtilsTest, HostileTarMembersWriteNothingOutside) {
    if (!test::HasPython())
        GTEST_SKIP() << "needs /usr/bin/python3 to build the archives";
    test::ScratchFolder scratch;
    fs::create_directories(scratch / "out");
    fs::create_directories(scratch / "outside");
    const std::string archive = scratch / "a.tgz";
    // Seen from out/pkg, "../../outside" leads to scratch/outside, so a file written after a
    // followed link would land outside. The absolute link tests the same through a full path.
    test::WriteTarGz(archive, {{Kind::File, "../escape.txt", "evil"},
                               {Kind::Link, "pkg/up", "../../outside"},
                               {Kind::File, "pkg/up/through-link.txt", "evil"},
                               {Kind::Link, "pkg/abs", scratch / "outside"},
                               {Kind::File, "pkg/abs/through-absolute-link.txt", "evil"}});
    EXPECT_THROW(ArchiveUtils::Extract(archive, scratch / "out", ArchiveKind::TarGz), IOException);
    EXPECT_FALSE(fs::exists(scratch / "escape.txt"));
    EXPECT_TRUE(ListTree(scratch / "outside").empty());
}

}  // namespace
}  // namespace qen

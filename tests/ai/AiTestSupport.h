#pragma once
// Shared pieces of the AI installer tests: a private AI folder and
// temporary folder through the installer's test hook, and archives built
// on the spot (gzip-compressed tar through Python's tarfile, zip through
// libzip).

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ai/AiInstallerConfig.h"
#include "core/platform/ChildProcess.h"
#include "support/ScratchFolder.h"

namespace qen::test {

// One archive member: a file with content, a symbolic or hard link to the
// name in Content, a folder, a character device (1, 3) or a named pipe.
// Zip archives take only files and folders.
struct ArchiveMember {
    enum class Kind { File, Link, Folder, HardLink, Device, Fifo } Type = Kind::File;
    std::string Name;
    std::string Content;  // file content, or the link's target
};

inline bool HasPython() {
    return std::filesystem::exists("/usr/bin/python3");
}

// Writes a .tgz holding exactly the members, in order, as they are given
// (names are not cleaned, so hostile names reach the archive).
inline void WriteTarGz(const std::string& path, const std::vector<ArchiveMember>& members) {
    static const char* kScript = R"PY(
import io, sys, tarfile
out, args = sys.argv[1], sys.argv[2:]
with tarfile.open(out, 'w:gz') as t:
    for i in range(0, len(args), 3):
        kind, name, data = args[i], args[i + 1], args[i + 2]
        ti = tarfile.TarInfo(name)
        ti.mtime = 1700000000
        if kind == 'f':
            raw = data.encode('utf-8', 'surrogateescape')
            ti.size = len(raw); ti.mode = 0o644
            t.addfile(ti, io.BytesIO(raw))
        elif kind == 'l':
            ti.type = tarfile.SYMTYPE; ti.linkname = data
            t.addfile(ti)
        elif kind == 'h':
            ti.type = tarfile.LNKTYPE; ti.linkname = data
            t.addfile(ti)
        elif kind == 'c':
            ti.type = tarfile.CHRTYPE; ti.devmajor = 1; ti.devminor = 3; ti.mode = 0o666
            t.addfile(ti)
        elif kind == 'p':
            ti.type = tarfile.FIFOTYPE; ti.mode = 0o644
            t.addfile(ti)
        else:
            ti.type = tarfile.DIRTYPE; ti.mode = 0o755
            t.addfile(ti)
)PY";
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/python3";
    info.Arguments = {"-c", kScript, path};
    for (const auto& m : members) {
        using Kind = ArchiveMember::Kind;
        info.Arguments.push_back(m.Type == Kind::File       ? "f"
                                 : m.Type == Kind::Link     ? "l"
                                 : m.Type == Kind::HardLink ? "h"
                                 : m.Type == Kind::Device   ? "c"
                                 : m.Type == Kind::Fifo     ? "p"
                                                            : "d");
        info.Arguments.push_back(m.Name);
        info.Arguments.push_back(m.Content);
    }
    info.RedirectStdout = false;
    info.RedirectStderr = true;
    auto child = ChildProcess::Start(info);
    std::string errors;
    child.SetStderrLineHandler([&](std::string_view line) { errors += std::string(line) + "\n"; });
    ASSERT_TRUE(child.WaitForExit(std::chrono::seconds(60)));
    ASSERT_EQ(child.ExitCode(), 0) << errors;
}

inline void WriteZip(const std::string& path, const std::vector<ArchiveMember>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& m : members) {
        if (m.Type == ArchiveMember::Kind::Folder) {
            ASSERT_GE(zip_dir_add(archive, m.Name.c_str(), ZIP_FL_ENC_UTF_8), 0) << m.Name;
            continue;
        }
        // The content is copied by libzip when the archive is written.
        zip_source_t* source = zip_source_buffer(archive, m.Content.data(), m.Content.size(), 0);
        ASSERT_NE(source, nullptr);
        ASSERT_GE(
            zip_file_add(archive, m.Name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0)
            << m.Name;
    }
    ASSERT_EQ(zip_close(archive), 0);
}

// Every path below root, relative, with a trailing "/" for folders and
// " -> target" for links; sorted.
inline std::vector<std::string> ListTree(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> items;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return items;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            rel += " -> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            rel += "/";
        items.push_back(rel);
    }
    std::sort(items.begin(), items.end());
    return items;
}

// A fixture with its own AI folder ("ai", not yet made) and temporary
// folder ("tmp") through the installer's test hook.
class AiFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(Scratch / "tmp");
        Overrides.AiFolder = Scratch / "ai";
        Overrides.TemporaryFolder = Scratch / "tmp";
        detail::SetAiInstallerOverrides(Overrides);
    }
    void TearDown() override { detail::SetAiInstallerOverrides(std::nullopt); }

    void ApplyOverrides() { detail::SetAiInstallerOverrides(Overrides); }
    std::string Ai(const std::string& name = "") const {
        return name.empty() ? Scratch / "ai" : Scratch / ("ai/" + name);
    }

    ScratchFolder Scratch;
    detail::AiInstallerOverrides Overrides;
};

}  // namespace qen::test

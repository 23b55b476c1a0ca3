#include "core/platform/DescriptorWriteBuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/platform/FileDescriptor.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

// Small writes, a write exactly the buffer's size and one far above it
// arrive in order and are counted.
TEST(DescriptorWriteBufferTest, EveryByteArrivesInOrderWhateverTheWriteSizes) {
    test::ScratchFolder folder;
    const std::string path = folder / "out.bin";
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.Get(), 0);
    std::string expected;
    {
        DescriptorWriteBuffer buffer(fd.Get(), 16, [](int) { FAIL() << "no write may fail"; });
        std::ostream out(&buffer);
        const std::string pieces[] = {
            "a", "bcdefg", std::string(16, 'x'), "h", std::string(100, 'y'), "tail"};
        for (const std::string& piece : pieces) {
            out << piece;
            expected += piece;
        }
        out.put('!');
        expected += '!';
        buffer.Flush();
        EXPECT_EQ(buffer.Written(), expected.size());
    }
    EXPECT_EQ(test::ReadWholeFile(path), expected);
}

// A full device: the owner's handler learns the error and its exception is
// the one the writer sees.
TEST(DescriptorWriteBufferTest, AFailedWriteThrowsTheOwnersError) {
    FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full.Get() < 0)
        GTEST_SKIP() << "/dev/full is not available";
    int seen = 0;
    DescriptorWriteBuffer buffer(full.Get(), 8, [&seen](int error) {
        seen = error;
        throw std::runtime_error("owner's error");
    });
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit);
    EXPECT_THROW(out << std::string(64, 'z'), std::runtime_error);
    EXPECT_EQ(seen, ENOSPC);
    EXPECT_EQ(buffer.Written(), 0u);
}

}  // namespace
}  // namespace qen

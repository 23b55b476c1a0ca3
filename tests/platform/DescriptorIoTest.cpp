/*
 * Checks ReadFull, WriteFull, their offset forms and RetryOnInterrupt on pipes, scratch files and
 * /dev/full. InterruptingSignal aims an SA_RESTART-free SIGUSR1 at a thread blocked in one of
 * these calls, so the kernel hands back EINTR or a short count, and the helpers must carry on
 * until the whole buffer is read or written. Other tests cover end of input, bad descriptors, a
 * device that accepts nothing, and positional I/O that leaves the file offset where it was.
 */
#include "core/platform/DescriptorIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/platform/FileDescriptor.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

std::atomic<int> gSignalsTaken{0};

void CountSignal(int) {
    gSignalsTaken.fetch_add(1, std::memory_order_relaxed);
}

// SIGUSR1 handled without SA_RESTART while it lives, so that a blocked
// read or write of another thread fails with EINTR or returns short.
class InterruptingSignal {
public:
    // With sa_flags 0 there is no SA_RESTART, so a blocking call cut by the signal returns to its
    // caller instead of being restarted; the old disposition is kept in Previous for the
    // destructor.
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = &CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &Previous);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &Previous, nullptr); }

    // Signals the thread until it has taken `count` more signals; no
    // expectation on how long that takes.
    static void Interrupt(pthread_t thread, int count) {
        // The target counts from now: with 5 signals already taken and count 3 the loop runs until
        // 8, re-sending every 2 ms because a standard signal sent while one is still pending is
        // merged with it.
        const int target = gSignalsTaken.load() + count;
        while (gSignalsTaken.load() < target) {
            ::pthread_kill(thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    struct sigaction Previous {};
};

struct PipeEnds {
    FileDescriptor Read;
    FileDescriptor Write;
    PipeEnds() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        Read.Reset(fds[0]);
        Write.Reset(fds[1]);
    }
};

TEST(DescriptorIoTest, ReadFullWaitsThroughSignalsUntilTheBufferIsFull) {
    InterruptingSignal signal;
    PipeEnds pipe;
    char buffer[8] = {};
    // -2 stays only if the reader never stores a result, which tells it apart from the -1 of a
    // failure.
    ssize_t got = -2;
    int error = 0;
    std::thread reader([&] {
        got = ReadFull(pipe.Read.Get(), buffer, sizeof buffer);
        error = errno;
    });
    // The first part arrives, then signals while the reader waits for the rest.
    ASSERT_TRUE(WriteFull(pipe.Write.Get(), std::string_view("abc")));
    InterruptingSignal::Interrupt(reader.native_handle(), 3);
    ASSERT_TRUE(WriteFull(pipe.Write.Get(), std::string_view("defgh")));
    reader.join();
    // 8 shows the interrupted waits were resumed instead of ending in a short count or -1.
    EXPECT_EQ(got, 8) << std::strerror(error);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefgh");
}

TEST(DescriptorIoTest, WriteFullContinuesShortAndInterruptedWrites) {
    InterruptingSignal signal;
    PipeEnds pipe;
    // Far more than a pipe holds: the write blocks, and each signal cuts it
    // short or interrupts it.
    std::string data(4 << 20, '\0');
    // Byte i is i*131 mod 251 (byte 2 is 262 mod 251, so 11), a pattern that repeats only every
    // 251 bytes, so a lost or repeated stretch of another length breaks the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 % 251);
    bool written = false;
    std::thread writer([&] {
        written = WriteFull(pipe.Write.Get(), data);
        pipe.Write.Reset();
    });
    // One byte larger than what is sent: the second read asks for data.size() - 999 bytes and must
    // return data.size() - 1000, stopping at the end of input the writer gives by closing its end.
    std::string received(data.size() + 1, '\0');
    ssize_t first = ReadFull(pipe.Read.Get(), received.data(), 1000);
    ASSERT_EQ(first, 1000);
    InterruptingSignal::Interrupt(writer.native_handle(), 3);
    const ssize_t rest = ReadFull(pipe.Read.Get(), received.data() + 1000, received.size() - 1000);
    writer.join();
    EXPECT_TRUE(written);
    ASSERT_EQ(rest, static_cast<ssize_t>(data.size() - 1000));
    received.resize(data.size());
    EXPECT_TRUE(received == data);
}

TEST(DescriptorIoTest, EndOfInputAndFailures) {
    PipeEnds pipe;
    ASSERT_TRUE(WriteFull(pipe.Write.Get(), std::string_view("12345")));
    pipe.Write.Reset();
    char buffer[10];
    // 5 of the 10 asked bytes at end of input, then 0 on the next call, and 0 for a request of no
    // bytes.
    EXPECT_EQ(ReadFull(pipe.Read.Get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(ReadFull(pipe.Read.Get(), buffer, sizeof buffer), 0);
    EXPECT_EQ(ReadFull(pipe.Read.Get(), buffer, 0), 0);

    test::ScratchFolder folder;
    FileDescriptor readOnly(::open(folder.Write("file", "x").c_str(), O_RDONLY | O_CLOEXEC));
    errno = 0;
    EXPECT_FALSE(WriteFull(readOnly.Get(), std::string_view("y")));
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(ReadFull(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    // A device that takes nothing fails instead of being tried for ever.
    FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full.IsValid()) {
        EXPECT_FALSE(WriteFull(full.Get(), std::string_view("z")));
        EXPECT_EQ(errno, ENOSPC);
    }
}

TEST(DescriptorIoTest, AtOffsetsLeaveTheFilePosition) {
    test::ScratchFolder folder;
    FileDescriptor fd(::open((folder / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.IsValid());
    ASSERT_TRUE(WriteFull(fd.Get(), std::string_view("0123456789")));
    // The file now reads 0123456789 with the offset at 10; moving it to 2 lets the end check see
    // whether the positional calls moved it.
    ASSERT_EQ(::lseek(fd.Get(), 2, SEEK_SET), 2);
    // Bytes 6 to 8 become abc, so the file reads 012345abc9, and from offset 4 only 6 of the 8
    // asked bytes exist.
    ASSERT_TRUE(WriteFullAt(fd.Get(), std::string_view("abc"), 6));
    char buffer[8] = {};
    EXPECT_EQ(ReadFullAt(fd.Get(), buffer, sizeof buffer, 4), 6);  // ends with the file
    EXPECT_EQ(std::string(buffer, 6), "45abc9");
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 2);
}

TEST(DescriptorIoTest, RetryOnInterruptRepeatsOnlyInterruptedCalls) {
    int calls = 0;
    // Fails with EINTR on calls 1 and 2 and returns 7 on call 3, so exactly 3 calls show each
    // interruption was retried.
    const auto interruptedTwice = [&] {
        ++calls;
        errno = calls < 3 ? EINTR : 0;
        return calls < 3 ? -1 : 7;
    };
    EXPECT_EQ(RetryOnInterrupt(interruptedTwice), 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    const auto failing = [&] {
        ++calls;
        errno = EBADF;
        return -1L;
    };
    EXPECT_EQ(RetryOnInterrupt(failing), -1L);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qen

#pragma once
// An owned POSIX file descriptor: closed when its owner goes, so every early
// return frees it. -1 means "none".

#include <unistd.h>

#include <utility>

namespace qen {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : Value(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : Value(std::exchange(other.Value, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other)
            Reset(std::exchange(other.Value, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Reset(); }

    int Get() const { return Value; }
    bool IsValid() const { return Value >= 0; }
    // Gives up ownership without closing.
    int Release() { return std::exchange(Value, -1); }
    void Reset(int fd = -1) {
        if (Value >= 0)
            ::close(Value);
        Value = fd;
    }

private:
    int Value;
};

}  // namespace qen

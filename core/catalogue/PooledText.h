#pragma once
// An optional text in one pointer, for the many small texts of probed media
// information (codec names, stream types, pixel formats, channel layouts),
// which repeat across the entries of a catalogue.
//
// A short text is kept once in a process-wide pool and every copy refers
// to that one; the pool never frees a text, so such a copy costs neither an
// allocation nor a reference count. A longer text, or any text once the
// pool is full, has a block of its own that its copies share through an
// atomic reference count. The pool is bounded (count and bytes), so a
// catalogue of endless different texts cannot grow it without limit.
//
// Reads like std::optional<std::string>: has_value(), operator bool, *, ->,
// value(), value_or(), comparison with texts and std::nullopt, assignment
// from a text or std::nullopt. Absent and empty are different values.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qen {

namespace detail {

struct PooledTextBlock {
    std::string Text;
    // Copies of a block outside the pool; unused for pooled blocks.
    std::atomic<std::uint32_t> References{1};
};

}  // namespace detail

class PooledText {
public:
    // Texts up to this many bytes go into the pool while it has room.
    static constexpr std::size_t kMaxPooledLength = 64;
    static constexpr std::size_t kMaxPooledTexts = 16 * 1024;

    PooledText() noexcept = default;
    PooledText(std::nullopt_t) noexcept {}
    PooledText(std::string_view text) : Bits(Make(text)) {}
    PooledText(const std::string& text) : PooledText(std::string_view(text)) {}
    PooledText(const char* text) : PooledText(std::string_view(text)) {}
    PooledText(const std::optional<std::string>& text) : Bits(text ? Make(*text) : 0) {}

    PooledText(const PooledText& other) noexcept : Bits(other.Bits) { Retain(); }
    PooledText(PooledText&& other) noexcept : Bits(std::exchange(other.Bits, 0)) {}
    PooledText& operator=(const PooledText& other) noexcept {
        PooledText copy(other);
        std::swap(Bits, copy.Bits);
        return *this;
    }
    PooledText& operator=(PooledText&& other) noexcept {
        PooledText taken(std::move(other));
        std::swap(Bits, taken.Bits);
        return *this;
    }
    PooledText& operator=(std::nullopt_t) noexcept {
        reset();
        return *this;
    }
    ~PooledText() { Release(); }

    bool has_value() const noexcept { return Bits != 0; }
    explicit operator bool() const noexcept { return Bits != 0; }
    // Like std::optional, * and -> require a value.
    const std::string& operator*() const noexcept { return Block()->Text; }
    const std::string* operator->() const noexcept { return &Block()->Text; }
    const std::string& value() const;
    template <typename U>
    std::string value_or(U&& fallback) const {
        return Bits != 0 ? Block()->Text : std::string(std::forward<U>(fallback));
    }
    void reset() noexcept {
        Release();
        Bits = 0;
    }

    std::optional<std::string> ToOptional() const {
        return Bits != 0 ? std::optional<std::string>(Block()->Text) : std::nullopt;
    }
    operator std::optional<std::string>() const { return ToOptional(); }

    // True when the text lives in the pool (for the tests of its bounds).
    bool IsPooled() const noexcept { return (Bits & kPooledBit) != 0; }

    friend bool operator==(const PooledText& a, const PooledText& b) noexcept {
        if (a.Bits == b.Bits)
            return true;
        // Two pooled texts are equal only as one block.
        if (a.Bits == 0 || b.Bits == 0 || (a.IsPooled() && b.IsPooled()))
            return false;
        return *a == *b;
    }
    friend bool operator==(const PooledText& a, std::nullopt_t) noexcept { return !a; }
    friend bool operator==(const PooledText& a, std::string_view b) noexcept {
        return a && std::string_view(*a) == b;
    }
    friend bool operator==(const PooledText& a, const std::string& b) noexcept {
        return a == std::string_view(b);
    }
    friend bool operator==(const PooledText& a, const char* b) noexcept {
        return a == std::string_view(b);
    }
    friend bool operator==(const PooledText& a, const std::optional<std::string>& b) noexcept {
        return b ? a == std::string_view(*b) : !a;
    }

private:
    static constexpr std::uintptr_t kPooledBit = 1;

    // The block's address, its low bit set for a pooled block; 0 when absent.
    static std::uintptr_t Make(std::string_view text);
    detail::PooledTextBlock* Block() const noexcept {
        return reinterpret_cast<detail::PooledTextBlock*>(Bits & ~kPooledBit);
    }
    void Retain() const noexcept {
        if (Bits != 0 && !IsPooled())
            Block()->References.fetch_add(1, std::memory_order_relaxed);
    }
    void Release() noexcept {
        if (Bits != 0 && !IsPooled() &&
            Block()->References.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete Block();
    }

    std::uintptr_t Bits = 0;
};

std::ostream& operator<<(std::ostream& out, const PooledText& text);

}  // namespace qen

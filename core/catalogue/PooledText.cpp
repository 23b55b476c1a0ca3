#include "core/catalogue/PooledText.h"

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

namespace qen {
namespace {

using detail::PooledTextBlock;

constexpr std::size_t kMaxPooledBytes = 1024 * 1024;

// The process-wide pool. Its blocks are never freed: copies anywhere may
// refer to them until the process ends, also while static objects are
// destroyed, so the pool itself is never destroyed either.
class TextPool {
public:
    static TextPool& Instance() {
        static TextPool* const pool = new TextPool();
        return *pool;
    }

    // The pooled block of the text, or nothing when the pool is full.
    PooledTextBlock* Find(std::string_view text, std::size_t hash) {
        std::lock_guard lock(Mutex);
        if (const auto it = Blocks.find(Key{text, hash}); it != Blocks.end())
            return it->second;
        if (Blocks.size() >= PooledText::kMaxPooledTexts || Bytes + text.size() > kMaxPooledBytes)
            return nullptr;
        auto* block = new PooledTextBlock{std::string(text)};
        Blocks.emplace(Key{block->Text, hash}, block);
        Bytes += text.size();
        return block;
    }

private:
    // The view refers to the block's own text, which never moves.
    struct Key {
        std::string_view Text;
        std::size_t Hash;
        bool operator==(const Key& other) const { return Text == other.Text; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return key.Hash; }
    };

    std::mutex Mutex;
    std::unordered_map<Key, PooledTextBlock*, KeyHash> Blocks;  // guarded by Mutex
    std::size_t Bytes = 0;                                      // guarded by Mutex
};

// Each thread remembers the pooled blocks it met last, so that reading a
// catalogue, where the same few texts come again and again, rarely takes
// the pool's lock. Pooled blocks live for ever, so the cache owns nothing.
struct CacheSlot {
    std::size_t Hash = 0;
    const PooledTextBlock* Block = nullptr;
};
constexpr std::size_t kCacheSlots = 256;
thread_local std::array<CacheSlot, kCacheSlots> tCache{};

}  // namespace

std::uintptr_t PooledText::Make(std::string_view text) {
    if (text.size() <= kMaxPooledLength) {
        const std::size_t hash = std::hash<std::string_view>{}(text);
        CacheSlot& slot = tCache[hash % kCacheSlots];
        if (slot.Block && slot.Hash == hash && slot.Block->Text == text)
            return reinterpret_cast<std::uintptr_t>(slot.Block) | kPooledBit;
        if (PooledTextBlock* block = TextPool::Instance().Find(text, hash)) {
            slot = CacheSlot{hash, block};
            return reinterpret_cast<std::uintptr_t>(block) | kPooledBit;
        }
    }
    return reinterpret_cast<std::uintptr_t>(new PooledTextBlock{std::string(text)});
}

const std::string& PooledText::value() const {
    if (Bits == 0)
        throw std::bad_optional_access();
    return Block()->Text;
}

std::ostream& operator<<(std::ostream& out, const PooledText& text) {
    if (!text)
        return out << "(absent)";
    return out << '"' << *text << '"';
}

}  // namespace qen

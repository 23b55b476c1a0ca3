// The dense keyframe cache: a file that loads must save and load again with
// the same records.
#include <cstdlib>
#include <span>

#include "core/ai/DenseEmbeddingStore.h"
#include "core/runtime/Logger.h"
#include "fuzz/EmbeddingCacheForm.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Length of the record starting at `at`: 24 head bytes, whose int32 at offset 20 counts the items,
// then for each item 385 bytes if its first byte is 1, else 1 byte. Example: count 2 with first
// bytes 1 then 0 gives 24 + 385 + 1 = 410.
std::size_t RecordLength(const std::string& bytes, std::size_t at) {
    const auto count = qen::fuzz::ValueAt<std::int32_t>(bytes, at + 20);
    if (count < 0)
        std::abort();
    std::size_t length = 24;
    for (std::int32_t i = 0; i < count; ++i)
        length += qen::fuzz::ValueAt<std::uint8_t>(bytes, at + length) == 1 ? 385 : 1;
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qen::Logger quiet([] { return std::string("/dev/null"); });
    static const std::string path = qen::fuzz::ScratchFolder() + "/DenseEmbeddings.db";
    qen::fuzz::WriteFile(path, std::span<const std::uint8_t>(data, size));
    // The header length passed is the magic's size, and RecordLength is what steps over each
    // record; the lambda does nothing to the store.
    qen::fuzz::CheckStoreRoundTrip<qen::DenseEmbeddingStore>(
        path, quiet, qen::DenseEmbeddingStore::kMagic.size(), RecordLength,
        [](qen::DenseEmbeddingStore&) {});
    return 0;
}

// The union embedding cache: a file that loads must save and load again
// with the same records. Loading marks nothing changed, so one record of
// the harness's own is put first (the same one each time) for the save to
// write.
#include <cstdlib>
#include <span>

#include "core/ai/UnionEmbeddingStore.h"
#include "core/runtime/Logger.h"
#include "fuzz/EmbeddingCacheForm.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::size_t RecordLength(const std::string& bytes, std::size_t at) {
    const auto count = qen::fuzz::ValueAt<std::int32_t>(bytes, at + 16);
    if (count < 0)
        std::abort();
    return 20 + static_cast<std::size_t>(count) * (8 + 384);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qen::Logger quiet([] { return std::string("/dev/null"); });
    static const std::string path = qen::fuzz::ScratchFolder() + "/UnionEmbeddings.db";
    qen::fuzz::WriteFile(path, std::span<const std::uint8_t>(data, size));
    qen::fuzz::CheckStoreRoundTrip<qen::UnionEmbeddingStore>(
        path, quiet, qen::UnionEmbeddingStore::kMagic.size(), RecordLength,
        [](qen::UnionEmbeddingStore& store) {
            store.Put("/fuzz/harness.mp4", 1, 2, 0.5, qen::QuantizedEmbedding(384, 7));
        });
    return 0;
}

// The union embedding cache: load, save what was loaded, load that again.
#include <span>

#include "core/ai/UnionEmbeddingStore.h"
#include "core/catalogue/Logger.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qen::Logger quiet([] { return std::string("/dev/null"); });
    static const std::string path = qen::fuzz::ScratchFolder() + "/UnionEmbeddings.db";
    qen::fuzz::WriteFile(path, std::span<const std::uint8_t>(data, size));
    try {
        const auto store = qen::UnionEmbeddingStore::Load(path, &quiet);
        store->Save();
        (void)qen::UnionEmbeddingStore::Load(path, &quiet);
    } catch (const std::exception&) {
    }
    return 0;
}

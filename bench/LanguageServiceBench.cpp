// Localized lookups as the engine's workers make them, against a bare hash
// table lookup of the same key.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "core/runtime/LanguageService.h"

namespace {

void BM_GetCurrentLanguage(benchmark::State& state) {
    auto& service = qen::LanguageService::Instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(service.Get("de", "Scan.Stage.SamplingFrames"));
}
BENCHMARK(BM_GetCurrentLanguage)->Threads(1)->Threads(8);

// A language without a table falls back to English; the fallback is cached,
// so this costs what a lookup in a present language costs.
void BM_GetMissingLanguage(benchmark::State& state) {
    auto& service = qen::LanguageService::Instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(service.Get("it", "Scan.Stage.SamplingFrames"));
}
BENCHMARK(BM_GetMissingLanguage)->Threads(1)->Threads(8);

// Workers in two languages at once switch the current table on every call.
void BM_GetAlternatingLanguages(benchmark::State& state) {
    auto& service = qen::LanguageService::Instance();
    const char* code = state.thread_index() % 2 == 0 ? "fr" : "ko";
    for (auto _ : state)
        benchmark::DoNotOptimize(service.Get(code, "Scan.Stage.SamplingFrames"));
}
BENCHMARK(BM_GetAlternatingLanguages)->Threads(2)->Threads(8);

void BM_GetWithPlaceholders(benchmark::State& state) {
    auto& service = qen::LanguageService::Instance();
    const std::string path = "/media/videos/folder 12/clip 345.mp4";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            service.Get("en", "Log.ExcludedFile", {path, "it is too small", 12345}));
    }
}
BENCHMARK(BM_GetWithPlaceholders);

void BM_BaselineHashLookup(benchmark::State& state) {
    const std::unordered_map<std::string, std::string> table = {
        {"Scan.Stage.SamplingFrames", "sampling frames"}, {"Log.ScanDone", "Scan done."}};
    const std::string key = "Scan.Stage.SamplingFrames";
    for (auto _ : state)
        benchmark::DoNotOptimize(std::string(table.find(key)->second));
}
BENCHMARK(BM_BaselineHashLookup);

}  // namespace

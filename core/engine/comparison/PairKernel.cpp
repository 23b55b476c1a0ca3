/*
 * Chooses the pair-test routines once per process. Baseline wraps the SSE2 build of
 * PairKernelImpl.h, which is included into its own namespace. Get returns the AVX2 set when the
 * processor reports both AVX2 and POPCNT, and the baseline otherwise. Both are function-local
 * statics, so the check runs once and the returned references stay valid.
 */
#include "core/engine/comparison/PairKernel.h"

#include <emmintrin.h>
#include <immintrin.h>

namespace qen {
namespace detail::kernel_sse2 {
#include "core/engine/comparison/PairKernelImpl.h"
}  // namespace detail::kernel_sse2

namespace detail::kernel_avx2 {
// Defined in PairKernelAvx2.cpp.
void Gray(const PairKernelParams&, const PairKernelSide&, const std::uint32_t*, std::size_t, float*,
          std::uint8_t*);
void PHash(const PairKernelParams&, const PairKernelSide&, const std::uint32_t*, std::size_t,
           float*, std::uint8_t*);
std::size_t Filter(const PairKernelFilter&, const std::uint8_t*, std::size_t, std::size_t,
                   std::uint32_t*);
}  // namespace detail::kernel_avx2

const PairKernel& PairKernel::Baseline() {
    static const PairKernel kernel{detail::kernel_sse2::Gray, detail::kernel_sse2::PHash,
                                   detail::kernel_sse2::Filter, "sse2"};
    return kernel;
}

const PairKernel& PairKernel::Get() {
    static const PairKernel kernel = [] {
        __builtin_cpu_init();
        // Both features must be reported; otherwise Get falls back to a copy of the SSE2 set.
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
            return PairKernel{detail::kernel_avx2::Gray, detail::kernel_avx2::PHash,
                              detail::kernel_avx2::Filter, "avx2"};
        return Baseline();
    }();
    return kernel;
}

}  // namespace qen

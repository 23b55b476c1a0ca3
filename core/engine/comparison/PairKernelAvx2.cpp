// The kernel for processors with 32-byte integer vectors and a population
// count instruction; chosen at run time by PairKernel::Get.

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>
#include <immintrin.h>

#include "core/engine/comparison/PairKernel.h"

// clang takes the instruction set from its command line (CMakeLists.txt).
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif

// A target pragma does not define the instruction-set macros: say it here.
#define QEN_KERNEL_AVX2 1
namespace qen::detail::kernel_avx2 {
#include "core/engine/comparison/PairKernelImpl.h"
}  // namespace qen::detail::kernel_avx2

#if !defined(__clang__)
#pragma GCC pop_options
#endif

// The kernel for processors with 32-byte integer vectors and a population
// count instruction; chosen at run time by PairKernel::Get.

#include <cstddef>
#include <cstdint>

#include <emmintrin.h>
#include <immintrin.h>

#include "core/engine/PairKernel.h"

#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

// A target pragma does not define the instruction-set macros: say it here.
#define QEN_KERNEL_AVX2 1
namespace qen::detail::kernel_avx2 {
#include "core/engine/PairKernelImpl.h"
}  // namespace qen::detail::kernel_avx2

#pragma GCC pop_options

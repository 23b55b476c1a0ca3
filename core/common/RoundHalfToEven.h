#pragma once
// Round to nearest, ties to even, whatever the floating-point environment's
// rounding mode: floor and the subtraction are exact in the value's own
// precision. NaN and infinities come back as they are.

#include <cmath>
#include <concepts>

namespace qen {

template <std::floating_point T>
T RoundHalfToEven(T value) {
    const T lower = std::floor(value);
    const T fraction = value - lower;
    if (fraction > T(0.5))
        return lower + T(1);
    if (fraction < T(0.5))
        return lower;
    return std::fmod(lower, T(2)) == T(0) ? lower : lower + T(1);
}

}  // namespace qen

/*
 * Computes an in-place forward discrete Fourier transform of a complex signal held as separate
 * real and imaginary arrays. It first reorders the elements by bit reversal, then runs butterfly
 * passes of doubling length; the result is not scaled.
 */
#include "core/media/FftService.h"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace qen {

void FftService::Forward(std::span<double> re, std::span<double> im) {
    const std::size_t n = re.size();
    // Zero length passes this check, since 0 & (0 - 1) is 0; lengths 0 and 1 then return
    // unchanged.
    if (im.size() != n || (n & (n - 1)) != 0) {
        throw std::invalid_argument("FFT length must be a power of two in both arrays.");
    }
    if (n < 2)
        return;
    double* const xr = re.data();
    double* const xi = im.data();

    // Bit-reversal permutation with a running reversed index.
    std::size_t r = 0;
    // r is i's bit-reversed index, advanced by a carry from the top bit down: for n = 8 it runs 4,
    // 2, 6, 1, 5, 3, 7. Swapping only when i < r exchanges each pair once.
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t c = n >> 1;
        while ((r & c) != 0) {
            r &= ~c;
            c >>= 1;
        }
        r |= c;
        if (i < r) {
            std::swap(xr[i], xr[r]);
            std::swap(xi[i], xi[r]);
        }
    }

    for (std::size_t len = 2; len <= n; len <<= 1) {
        // The negative angle makes this the forward transform; for len = 4 the step is (0, -1),
        // that is -i.
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const double stepRe = std::cos(angle);
        const double stepIm = std::sin(angle);
        const std::size_t half = len >> 1;
        for (std::size_t s = 0; s < n; s += len) {
            double wr = 1.0;
            double wi = 0.0;
            for (std::size_t k = 0; k < half; ++k) {
                const std::size_t a = s + k;
                const std::size_t b = a + half;
                const double vr = xr[b] * wr - xi[b] * wi;
                const double vi = xr[b] * wi + xi[b] * wr;
                const double ur = xr[a];
                const double ui = xi[a];
                xr[a] = ur + vr;
                xi[a] = ui + vi;
                xr[b] = ur - vr;
                xi[b] = ui - vi;
                // The twiddle advances by multiplying with the step instead of calling cos and sin
                // for each k.
                const double nextWr = wr * stepRe - wi * stepIm;
                wi = wr * stepIm + wi * stepRe;
                wr = nextWr;
            }
        }
    }
}

}  // namespace qen

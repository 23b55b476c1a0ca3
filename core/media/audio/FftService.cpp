#include "core/media/audio/FftService.h"

#include <cmath>
#include <cstddef>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qen {

void FftService::Forward(std::span<double> re, std::span<double> im) {
    const std::size_t n = re.size();
    if (im.size() != n || (n & (n - 1)) != 0) {
        throw std::invalid_argument("FFT length must be a power of two in both arrays.");
    }
    if (n < 2)
        return;
    double* const xr = re.data();
    double* const xi = im.data();

    // Bit-reversal permutation with a running reversed index.
    std::size_t r = 0;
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

    // The twiddles of a stage are the same for every block: 1, step, step^2,
    // ... each made from the one before by one complex multiplication. They
    // are made once per stage, in that order, so every butterfly sees exactly
    // the values the running product would give it.
    thread_local std::vector<double> twiddleRe;
    thread_local std::vector<double> twiddleIm;
    if (twiddleRe.size() < n / 2) {
        twiddleRe.resize(n / 2);
        twiddleIm.resize(n / 2);
    }
    double* const tr = twiddleRe.data();
    double* const ti = twiddleIm.data();

    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const double stepRe = std::cos(angle);
        const double stepIm = std::sin(angle);
        const std::size_t half = len >> 1;
        double wr = 1.0;
        double wi = 0.0;
        for (std::size_t k = 0; k < half; ++k) {
            tr[k] = wr;
            ti[k] = wi;
            const double nextWr = wr * stepRe - wi * stepIm;
            wi = wr * stepIm + wi * stepRe;
            wr = nextWr;
        }
        for (std::size_t s = 0; s < n; s += len) {
            double* const ar = xr + s;
            double* const ai = xi + s;
            double* const br = xr + s + half;
            double* const bi = xi + s + half;
            for (std::size_t k = 0; k < half; ++k) {
                const double vr = br[k] * tr[k] - bi[k] * ti[k];
                const double vi = br[k] * ti[k] + bi[k] * tr[k];
                const double ur = ar[k];
                const double ui = ai[k];
                ar[k] = ur + vr;
                ai[k] = ui + vi;
                br[k] = ur - vr;
                bi[k] = ui - vi;
            }
        }
    }
}

}  // namespace qen

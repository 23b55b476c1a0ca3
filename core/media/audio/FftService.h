#pragma once
// The discrete Fourier transform of the audio fingerprint.
//
// Fingerprints are compared only with fingerprints made by this same code,
// so the transform must give the same bits on every build: a plain radix-2
// transform whose twiddle factors are advanced by complex multiplication
// (never recomputed with sin/cos per butterfly), compiled without fused
// multiply-add contraction.

#include <span>

namespace qen {

class FftService {
public:
    // In-place forward transform (exponent -2*pi*i*k*t/n), unscaled. Both
    // spans must have the same power-of-two length.
    static void Forward(std::span<double> re, std::span<double> im);
};

}  // namespace qen

#include "core/media/frames/PerceptualHash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qen {

namespace {

constexpr float kScale = 0.25f;

// Four single-precision lanes (SSE2 on x86-64, NEON on ARM). Every lane
// operation is one IEEE multiply or add, exactly as the scalar definition
// does it; only independent outputs share a vector, so no sum is reordered.
typedef float Float4 __attribute__((vector_size(16)));

// The cosine table by column: ByColumn[x][0] holds frequencies 1..4 of
// column x, ByColumn[x][1] frequencies 5..8.
struct Tables {
    Float4 ByColumn[32][2];
};

Tables BuildTables() {
    Tables t{};
    const auto cos = PerceptualHash::BuildCos();
    for (int x = 0; x < 32; ++x)
        for (int u = 0; u < 4; ++u) {
            t.ByColumn[x][0][u] = cos[u][x];
            t.ByColumn[x][1][u] = cos[u + 4][x];
        }
    return t;
}

inline Float4 Broadcast(float value) {
    return Float4{value, value, value, value};
}

// Built at start-up, read-only afterwards.
const Tables kTables = BuildTables();

}  // namespace

PerceptualHash::CosTable PerceptualHash::BuildCos() {
    CosTable table{};
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 32; ++x) {
            const double angle =
                static_cast<double>((u + 1) * (2 * x + 1)) * 3.141592653589793 * 0.015625;
            table[u][x] = static_cast<float>(std::cos(angle));
        }
    return table;
}

float PerceptualHash::Median64(std::span<const float, 64> coefficients) {
    std::array<float, 64> copy;
    std::copy(coefficients.begin(), coefficients.end(), copy.begin());
    // The two middle order statistics, as a full sort would place them.
    std::nth_element(copy.begin(), copy.begin() + 32, copy.end());
    const float upper = copy[32];
    const float lower = *std::max_element(copy.begin(), copy.begin() + 32);
    return (lower + upper) * 0.5f;
}

namespace {

// Row pass: rows[y] = 0.25 * sum over x of gray[y][x] * C[u][x], for the
// eight u at once, x in order. Four rows run side by side so that the
// eight independent sums hide the adder's latency.
// (Named accumulators: the compiler keeps them in registers, where an
// indexed array would go through memory on every add.)
void RowPass(const std::uint8_t* gray, Float4 (&rows)[32][2]) {
    const auto& c = kTables.ByColumn;
    const Float4 scale = {kScale, kScale, kScale, kScale};
    for (int y0 = 0; y0 < 32; y0 += 4) {
        const std::uint8_t* l0 = gray + y0 * 32;
        const std::uint8_t* l1 = l0 + 32;
        const std::uint8_t* l2 = l0 + 64;
        const std::uint8_t* l3 = l0 + 96;
        Float4 a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        for (int x = 0; x < 32; ++x) {
            const Float4 lo = c[x][0], hi = c[x][1];
            const Float4 v0 = Broadcast(static_cast<float>(l0[x]));
            const Float4 v1 = Broadcast(static_cast<float>(l1[x]));
            const Float4 v2 = Broadcast(static_cast<float>(l2[x]));
            const Float4 v3 = Broadcast(static_cast<float>(l3[x]));
            a0 = a0 + v0 * lo;
            b0 = b0 + v0 * hi;
            a1 = a1 + v1 * lo;
            b1 = b1 + v1 * hi;
            a2 = a2 + v2 * lo;
            b2 = b2 + v2 * hi;
            a3 = a3 + v3 * lo;
            b3 = b3 + v3 * hi;
        }
        rows[y0][0] = scale * a0;
        rows[y0][1] = scale * b0;
        rows[y0 + 1][0] = scale * a1;
        rows[y0 + 1][1] = scale * b1;
        rows[y0 + 2][0] = scale * a2;
        rows[y0 + 2][1] = scale * b2;
        rows[y0 + 3][0] = scale * a3;
        rows[y0 + 3][1] = scale * b3;
    }
}

// Column pass: d[8v + u] = 0.25 * sum over y of rows[y][u] * C[v][y], y
// in order; four v side by side.
void ColumnPass(const Float4 (&rows)[32][2], float (&d)[64]) {
    const auto& c = kTables.ByColumn;
    const Float4 scale = {kScale, kScale, kScale, kScale};
    for (int v0 = 0; v0 < 8; v0 += 4) {
        Float4 a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        for (int y = 0; y < 32; ++y) {
            const Float4 weights = c[y][v0 / 4];
            const Float4 lo = rows[y][0], hi = rows[y][1];
            const Float4 w0 = Broadcast(weights[0]);
            const Float4 w1 = Broadcast(weights[1]);
            const Float4 w2 = Broadcast(weights[2]);
            const Float4 w3 = Broadcast(weights[3]);
            a0 = a0 + lo * w0;
            b0 = b0 + hi * w0;
            a1 = a1 + lo * w1;
            b1 = b1 + hi * w1;
            a2 = a2 + lo * w2;
            b2 = b2 + hi * w2;
            a3 = a3 + lo * w3;
            b3 = b3 + hi * w3;
        }
        const Float4 out[4][2] = {{scale * a0, scale * b0},
                                  {scale * a1, scale * b1},
                                  {scale * a2, scale * b2},
                                  {scale * a3, scale * b3}};
        for (int r = 0; r < 4; ++r)
            for (int u = 0; u < 4; ++u) {
                d[8 * (v0 + r) + u] = out[r][0][u];
                d[8 * (v0 + r) + 4 + u] = out[r][1][u];
            }
    }
}

}  // namespace

std::uint64_t PerceptualHash::ComputePHashFromGray32x32(std::span<const std::uint8_t> gray) {
    if (gray.size() != kFrameBytes)
        throw std::invalid_argument("expected 32x32=1024 bytes");
    Float4 rows[32][2];
    RowPass(gray.data(), rows);
    alignas(16) float d[64];
    ColumnPass(rows, d);

    const float median = Median64(std::span<const float, 64>(d, 64));
    std::uint64_t hash = 0;
    for (int k = 0; k < 64; ++k)
        if (d[k] > median)
            hash |= std::uint64_t{1} << k;
    return hash;
}

bool PHashCompare::IsDuplicateByPercent(std::uint64_t a, std::uint64_t b, float& similarity,
                                        double percent) {
    if (!(percent >= 0.0 && percent <= 1.0))
        throw std::out_of_range(
            "Specified argument was out of the range of valid values. (Parameter 'percent')");
    const int distance = std::popcount(a ^ b);
    similarity = HashSimilarity(distance);
    return distance <= AllowedBits(percent);
}

void GrayBytesUtils::ThrowIfLengthMismatch(std::span<const std::uint8_t> a,
                                           std::span<const std::uint8_t> b) {
    if (a.size() == b.size())
        return;
    throw std::invalid_argument(
        "Gray frame length mismatch: " + std::to_string(a.size()) + " vs " +
        std::to_string(b.size()) +
        " bytes. Wrong-sized cached scan data should have been resampled or "
        "excluded before comparing.");
}

bool GrayBytesUtils::VerifyRgbFrameValues(std::span<const std::uint8_t> rgb, double limit) {
    const std::size_t pixels = rgb.size() / 3;
    if (pixels == 0)
        return false;
    std::size_t dark = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (rgb[i] <= 32 && rgb[i + 1] <= 32 && rgb[i + 2] <= 32)
            ++dark;
    return limit > (100.0 / static_cast<double>(pixels)) * static_cast<double>(dark);
}

}  // namespace qen

// The 24-bit weights of the recurrent layers: each weight rounds to its nearest 16-significant-bit
// float, and both sets of kernels give the product of exactly those weights.
#include "application/dsp/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace tsn {
namespace {

namespace k = dsp::kernels;

// The float that 16 significant bits keep of `v`, by the rounding the packing promises.
float nearest16(float v) {
    const double a = std::abs(static_cast<double>(v));
    if (a == 0.0) return v;
    int e = 0;
    std::frexp(a, &e);
    // Subnormals keep the bits above the cut too: their step is that of the smallest normal's.
    const double step = std::ldexp(1.0, std::max(e, std::numeric_limits<float>::min_exponent) - 16);
    const double q = std::floor(a / step + 0.5) * step;  // ties away from zero
    return static_cast<float>(std::copysign(q, static_cast<double>(v)));
}

TEST(DeepFilterKernels, TwentyFourBitWeightsRoundToNearestAndBothKernelsMultiplyByThem) {
    // One column of 64 rows: the weights in the first rows, one in each row alone (x is 1 in column 0).
    const std::vector<float> cases = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.1f, -0.3333333f,
        std::bit_cast<float>(0x3F7FFFFFu),   // all-ones significand: rounds up into the next power of two
        std::bit_cast<float>(0x3F800080u),   // a tie: away from zero
        std::bit_cast<float>(0x3F80007Fu),   // just under a tie: down
        std::bit_cast<float>(0xBF8000C0u),   // negative, above a tie
        std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(), 1e-40f, -2.5e-38f,
        1e30f, -65504.0f, 3.0e-5f};
    std::vector<k::Isa> isas{k::Isa::Generic};
    if (k::best_isa() != k::Isa::Generic) isas.push_back(k::best_isa());
    k::Arena arena(1 << 18);
    const int cols = 3;
    const k::PackedMatrix24 a = k::pack24(arena, 64, cols, [&](int r, int c) {
        return c == 0 && r < static_cast<int>(cases.size()) ? cases[static_cast<std::size_t>(r)] : 0.0f;
    });
    const float x[cols] = {1.0f, 0.0f, 0.0f};
    for (const k::Isa isa : isas) {
        SCOPED_TRACE(k::isa_name(isa));
        std::vector<float> y(64, -7.0f);
        k::kernels(isa).matvec24(a, x, y.data());
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(nearest16(cases[i]) + 0.0f))
                << "weight " << cases[i];
        for (std::size_t i = cases.size(); i < y.size(); ++i) EXPECT_EQ(y[i], 0.0f);
    }

    // A GRU-sized product against the rounded weights in double: within float rounding of the sums.
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0.0f, 0.2f);
    const int rows = 768, width = 256;
    std::vector<float> w(static_cast<std::size_t>(rows) * width), v(width);
    for (float& e : w) e = n(rng);
    for (float& e : v) e = n(rng);
    const k::PackedMatrix24 big = k::pack24(arena, rows, width, [&](int r, int c) { return w[static_cast<std::size_t>(r) * width + c]; });
    for (const k::Isa isa : isas) {
        SCOPED_TRACE(k::isa_name(isa));
        std::vector<float> y(rows);
        k::kernels(isa).matvec24(big, v.data(), y.data());
        for (int r = 0; r < rows; ++r) {
            double s = 0.0, mag = 0.0;
            for (int c = 0; c < width; ++c) {
                const double p = static_cast<double>(nearest16(w[static_cast<std::size_t>(r) * width + c])) * v[static_cast<std::size_t>(c)];
                s += p;
                mag += std::abs(p);
            }
            ASSERT_NEAR(y[static_cast<std::size_t>(r)], s, 1e-6 * mag) << "row " << r;
        }
    }
    EXPECT_THROW(k::pack24(arena, 48, 4, [](int, int) { return 1.0f; }), std::invalid_argument);
}

}  // namespace
}  // namespace tsn

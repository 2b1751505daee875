// The end-to-end cases of the int8 launchers, independent of where the
// kernel runs: the GPU test launches them on a device, the host executor
// (tests/executor/gemm) runs the same kernels' code on the CPU. A case is a
// problem (small-integer data, power-of-two scales, the library's weight
// preparation for the generation) and the epilogue; a runner computes C.
// Plain, bias and ReLU results are exact (compared for equality), GELU and
// SiLU get a tolerance; split-k must equal unsplit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cutlass/numeric_types.h"

#include "cutlass_kernels/cutlass_preprocessors.h"

namespace gemm_cases {

using cutlass::half_t;

enum Epilogue { NoBias, Bias, Relu, Gelu, Silu };

struct Problem {
    int                 m, n, k;
    std::vector<int8_t> q;          // k x n quantized, row-major
    std::vector<half_t> scales;     // n, powers of two
    std::vector<half_t> A;          // m x k
    std::vector<half_t> bias;       // m x n (bias_stride n) or n (stride 0)
    std::vector<int8_t> processed;  // the kernel layout of q for the generation
};

// Inputs in {-1, 0, 1}, weights in [-4, 4], scales 2^-1 to 2^-3, integer
// biases: every sum is a multiple of 2^-3 well below 256 (k <= 512), so
// exact in fp32 and in fp16, partial split-k sums included.
inline Problem make_problem(int m, int n, int k, int sm, uint32_t seed)
{
    std::mt19937 rng(seed);
    Problem      p{m, n, k};
    p.q.resize(size_t(k) * n);
    for (auto& v : p.q) v = int8_t(int(rng() % 9) - 4);
    p.scales.resize(n);
    for (int j = 0; j < n; ++j) p.scales[j] = half_t(std::ldexp(1.0f, -1 - int(rng() % 3)));
    p.A.resize(size_t(m) * k);
    for (auto& v : p.A) v = half_t(float(int(rng() % 3) - 1));
    p.bias.resize(size_t(m) * n);
    for (auto& v : p.bias) v = half_t(float(int(rng() % 9) - 4));
    p.processed.resize(p.q.size());
    morwen::preprocess_weights(p.processed.data(), p.q.data(), size_t(k), size_t(n), false, sm);
    return p;
}

inline double activation(Epilogue e, double x)
{
    switch (e) {
        case Relu: return x > 0 ? x : 0;
        case Gelu: return 0.5 * x * (1 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
        case Silu: return x / (1 + std::exp(-x));
        default: return x;
    }
}

inline std::vector<double> reference(const Problem& p, Epilogue e, int bias_stride)
{
    std::vector<double> out(size_t(p.m) * p.n);
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            double acc = 0;
            for (int l = 0; l < p.k; ++l) {
                acc += double(float(p.A[size_t(i) * p.k + l])) *
                       (double(p.q[size_t(l) * p.n + j]) * double(float(p.scales[j])));
            }
            if (e != NoBias) acc += double(float(p.bias[size_t(i) * bias_stride + j]));
            out[size_t(i) * p.n + j] = activation(e, acc);
        }
    }
    return out;
}

/// C of one launch: (problem, with bias, bias_stride, k_slices) -> m x n.
using Run = std::function<std::vector<half_t>(const Problem&, bool, int, int)>;

struct Config {
    std::string      name;
    std::vector<Run> by_epilogue;  // indexed by Epilogue
};

/// n = 192 and 1088 end in half a column tile (weight preparation takes
/// multiples of 64); m = 33, 200 and 5 end in partial row tiles.
struct Shape {
    int m, n, k;
};
inline std::vector<Shape> shapes()
{
    return {{128, 256, 256}, {33, 192, 192}, {200, 1088, 512}, {5, 320, 64}};
}

inline void check_all(const std::vector<Config>& configs, int sm, const std::vector<Shape>& table = shapes())
{
    for (const Shape& shape : table) {
        const Problem p = make_problem(shape.m, shape.n, shape.k, sm, shape.m * 7 + shape.n);
        for (const Config& c : configs) {
            for (int e = NoBias; e <= Silu; ++e) {
                for (int bias_stride : {0, p.n}) {
                    if (e == NoBias && bias_stride != 0) continue;
                    SCOPED_TRACE(c.name + " epilogue " + std::to_string(e) + " bias_stride " +
                                 std::to_string(bias_stride) + " m " + std::to_string(p.m) + " n " +
                                 std::to_string(p.n) + " k " + std::to_string(p.k));
                    const auto ref = reference(p, Epilogue(e), bias_stride);
                    const auto out = c.by_epilogue[e](p, e != NoBias, bias_stride, 1);
                    size_t     bad = 0;
                    for (size_t i = 0; i < out.size(); ++i) {
                        const double got   = float(out[i]);
                        const double want  = ref[i];
                        const bool   exact = e == NoBias || e == Bias || e == Relu;
                        const double tol   = exact ? 0 : 2e-3 * std::fabs(want) + 2e-3;
                        bad += !(std::fabs(got - want) <= tol);
                    }
                    EXPECT_EQ(bad, 0u);
                    // Serial split-k: the same result, the bias added once and
                    // the activation applied to the total.
                    if (p.k % 128 == 0) {
                        const auto split  = c.by_epilogue[e](p, e != NoBias, bias_stride, 2);
                        size_t     differ = 0;
                        for (size_t i = 0; i < out.size(); ++i) {
                            const double tol = (e == Gelu || e == Silu) ? 2e-3 * std::fabs(ref[i]) + 2e-3 : 0;
                            differ += !(std::fabs(double(float(split[i])) - double(float(out[i]))) <= tol);
                        }
                        EXPECT_EQ(differ, 0u) << "split-k";
                    }
                }
            }
        }
    }
}

/// Serial split-k with ReLU, k = 256 in two slices of 128, all columns
/// alike (A all ones, scale 1, bias -1): the first slice sums -16 over its
/// 128 rows, so -2048 - 1 = -2049, which reaches the output rounded to
/// fp16 (-2048, the tie to even); the second slice adds 16 x 127 + 18 =
/// 2050 and applies the ReLU to the total, 2. Each way of getting the split
/// wrong gives another value: one slice 1 (-2049 + 2050, no partial
/// rounding), the ReLU on the first slice too 2050, the bias in both slices
/// 1. `run` is the BiasReLU launch of one configuration.
inline void check_relu_of_the_split_total(const Run& run, int sm)
{
    const int m = 32, n = 128, k = 256;
    Problem   p = make_problem(m, n, k, sm, 1);
    for (int l = 0; l < k; ++l) {
        for (int j = 0; j < n; ++j) p.q[size_t(l) * n + j] = int8_t(l < k / 2 ? -16 : l == k - 1 ? 18 : 16);
    }
    for (auto& v : p.A) v = half_t(1.0f);
    for (auto& s : p.scales) s = half_t(1.0f);
    for (auto& b : p.bias) b = half_t(-1.0f);
    morwen::preprocess_weights(p.processed.data(), p.q.data(), size_t(k), size_t(n), false, sm);
    const float first_slice = float(half_t(-2048.0f - 1.0f));
    const float split_total = first_slice + 2050.0f;
    ASSERT_EQ(first_slice, -2048.0f);
    ASSERT_NE(split_total, -2048.0f - 1.0f + 2050.0f) << "an unsplit run must give another value";
    const auto out = run(p, true, 0, 2);
    size_t     bad = 0;
    for (const half_t v : out) bad += float(v) != split_total;
    EXPECT_EQ(bad, 0u) << "of " << out.size() << " outputs, 2 expected; the first is " << float(out.at(0));
}

/// The int4 residual GEMM's exact case, for the GPU test and the executor
/// alike: m 32, n 192 (a partial column tile), k 128. Rows 0 to 111 of
/// column j cycle through the 16 codes from code ((j mod 16) - 8), so each
/// column holds -8, 7 and 0 (stored nibbles 0, 15 and 8); rows 112 to 127
/// hold j / 16 - 8, so no two columns are alike. Scales 2^-(j mod 5): a
/// scale taken from a column 1 to 4 or a power of two away is another
/// value. A in {-2, ..., 2} ((i + l) mod 5 - 2), bias (j mod 7) - 3,
/// residual ((i + 2 j) mod 9 - 4) / 2. Every product and partial sum is a
/// multiple of 2^-4 below 2^12, so exact in fp32 in any order, and so is the
/// output operation before its one rounding to fp16.
struct ResidualCase {
    int                 m = 32, n = 192, k = 128;
    std::vector<int>    q;         // k x n codes in [-8, 7], row-major
    std::vector<half_t> scales;    // n
    std::vector<half_t> A;         // m x k
    std::vector<half_t> bias;      // n
    std::vector<half_t> residual;  // m x n
};

inline ResidualCase int4_residual_exact_case()
{
    ResidualCase c;
    c.q.resize(size_t(c.k) * c.n);
    for (int l = 0; l < c.k; ++l)
        for (int j = 0; j < c.n; ++j) c.q[size_t(l) * c.n + j] = l < 112 ? (l + j) % 16 - 8 : j / 16 - 8;
    for (int j = 0; j < c.n; ++j) c.scales.push_back(half_t(std::ldexp(1.0f, -(j % 5))));
    for (int i = 0; i < c.m; ++i)
        for (int l = 0; l < c.k; ++l) c.A.push_back(half_t(float((i + l) % 5 - 2)));
    for (int j = 0; j < c.n; ++j) c.bias.push_back(half_t(float(j % 7 - 3)));
    for (int i = 0; i < c.m; ++i)
        for (int j = 0; j < c.n; ++j) c.residual.push_back(half_t(float((i + 2 * j) % 9 - 4) * 0.5f));
    return c;
}

/// acc = A x (q s) per column, exact.
inline std::vector<float> int4_residual_products(const ResidualCase& c)
{
    std::vector<float> acc(size_t(c.m) * c.n, 0.0f);
    for (int i = 0; i < c.m; ++i)
        for (int j = 0; j < c.n; ++j)
            for (int l = 0; l < c.k; ++l)
                acc[size_t(i) * c.n + j] += float(c.A[size_t(i) * c.k + l]) * float(c.q[size_t(l) * c.n + j]) *
                                            float(c.scales[j]);
    return acc;
}

/// True when no two columns of A x (q s) are equal, so that a weight
/// column read for another one changes the output.
inline bool int4_residual_columns_differ(const ResidualCase& c)
{
    const std::vector<float> acc = int4_residual_products(c);
    for (int a = 0; a < c.n; ++a) {
        for (int b = a + 1; b < c.n; ++b) {
            bool same = true;
            for (int i = 0; i < c.m && same; ++i) same = acc[size_t(i) * c.n + a] == acc[size_t(i) * c.n + b];
            if (same) return false;
        }
    }
    return true;
}

/// D of the output operation with the identity activation: (acc + bias)
/// plus or times the residual, then the identity or ReLU, rounded once.
inline std::vector<half_t> int4_residual_exact_output(const ResidualCase& c, bool multiply, bool relu)
{
    const std::vector<float> acc = int4_residual_products(c);
    std::vector<half_t>      out(acc.size());
    for (int i = 0; i < c.m; ++i) {
        for (int j = 0; j < c.n; ++j) {
            const float x = acc[size_t(i) * c.n + j] + float(c.bias[j]);
            const float r = float(c.residual[size_t(i) * c.n + j]);
            const float z = multiply ? x * r : x + r;
            out[size_t(i) * c.n + j] = half_t(relu && z < 0.0f ? 0.0f : z);
        }
    }
    return out;
}

}  // namespace gemm_cases

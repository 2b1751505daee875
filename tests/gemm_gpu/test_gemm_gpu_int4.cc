// The int4 launchers on a real GPU: all fifteen Turing or forty-five Ampere
// instances of the device's generation (every configuration of the table
// with every epilogue), with weights from symmetric_quantize (the function
// behind quant_weights) in packed int4, against a host reference that
// multiplies A by fp16(q x s), the weight the kernels feed the tensor cores.
// Every column's largest weight in magnitude gives a code of 0 or 15, so
// both nibble extremes are in every run; m and n tails, split-k against
// unsplit, bias_stride 0 and n.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gpu_device.h"
#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "tests/common/int4_gemm_configs.h"

namespace {

using cutlass::half_t;
using Q = cutlass::uint4b_t;

template <typename T>
struct Buffer {
    T*     ptr   = nullptr;
    size_t count = 0;
    explicit Buffer(size_t n): count(n) { EXPECT_EQ(cudaMalloc(&ptr, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess); }
    Buffer(const std::vector<T>& host): Buffer(host.size())
    {
        cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
    }
    ~Buffer() { cudaFree(ptr); }
    std::vector<T> download() const
    {
        std::vector<T> host(count);
        cudaMemcpy(host.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost);
        return host;
    }
};

enum Epilogue { NoBias, Bias, Relu, Gelu, Silu };

struct Problem {
    int                 m, n, k;
    std::vector<int>    q;          // k x n codes in [-8, 7], row-major
    std::vector<half_t> scales;     // n
    std::vector<half_t> A;          // m x k
    std::vector<half_t> bias;       // m x n (bias_stride n) or its first row (stride 0)
    std::vector<int8_t> processed;  // the kernel layout of q for the device
};

// Weights in [-1, 1] per column times a column factor, quantized to packed
// int4 by symmetric_quantize for the current device.
Problem make_problem(int m, int n, int k, uint32_t seed)
{
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    Problem                               p{m, n, k};
    std::vector<__half>                   w(size_t(k) * n);
    for (int j = 0; j < n; ++j) {
        const float factor = 0.25f + 0.05f * float(j % 16);
        for (int l = 0; l < k; ++l) w[size_t(l) * n + j] = __float2half(factor * unit(rng));
    }
    std::vector<__half> scales(n);
    std::vector<int8_t> packed(size_t(k) * n / 2);
    p.processed.resize(packed.size());
    morwen::symmetric_quantize<__half, __half>(p.processed.data(), packed.data(), scales.data(), w.data(),
                                               {size_t(k), size_t(n)}, morwen::QuantType::PACKED_INT4);
    p.q.resize(size_t(k) * n);
    for (size_t e = 0; e < p.q.size(); ++e) {
        const int nibble = (uint8_t(packed[e / 2]) >> (4 * (e % 2))) & 15;
        p.q[e]           = nibble >= 8 ? nibble - 16 : nibble;
    }
    p.scales.resize(n);
    for (int j = 0; j < n; ++j) p.scales[j] = half_t(__half2float(scales[j]));
    p.A.resize(size_t(m) * k);
    for (auto& v : p.A) v = half_t(0.5f * unit(rng));
    p.bias.resize(size_t(m) * n);
    for (auto& v : p.bias) v = half_t(unit(rng));
    return p;
}

double activation(Epilogue e, double x)
{
    switch (e) {
        case Relu: return x > 0 ? x : 0;
        case Gelu: return 0.5 * x * (1 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
        case Silu: return x / (1 + std::exp(-x));
        default: return x;
    }
}

// A x fp16(q x s): the kernels scale the converted weights in fp16 before
// the multiply.
std::vector<double> reference(const Problem& p, Epilogue e, int bias_stride)
{
    std::vector<double> out(size_t(p.m) * p.n);
    std::vector<double> w(size_t(p.k) * p.n);
    for (int l = 0; l < p.k; ++l)
        for (int j = 0; j < p.n; ++j) w[size_t(l) * p.n + j] = double(float(half_t(float(p.q[size_t(l) * p.n + j]) * float(p.scales[j]))));
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            double acc = 0;
            for (int l = 0; l < p.k; ++l) acc += double(float(p.A[size_t(i) * p.k + l])) * w[size_t(l) * p.n + j];
            if (e != NoBias) acc += double(float(p.bias[size_t(i) * bias_stride + j]));
            out[size_t(i) * p.n + j] = activation(e, acc);
        }
    }
    return out;
}

using LaunchFn = void (*)(const half_t*, const Q*, const half_t*, const half_t*, half_t*, int, int, int, int,
                          morwen::CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

struct Config {
    std::string           name;
    std::vector<LaunchFn> by_epilogue;
};

template <typename R, typename Tag>
LaunchFn launcher()
{
    return &morwen::generic_mixed_gemm_kernelLauncher<half_t, Q, typename R::Arch, Tag, typename R::ThreadblockShape,
                                                      typename R::WarpShape, R::kStages>;
}

// Every row of the table of one generation, with the five epilogues.
std::vector<Config> configs_of(mwint4::Gen gen)
{
    std::vector<Config> out;
    mwint4::for_each_row([&](auto row) {
        using R = decltype(row);
        if (R::config.gen != gen) return;
        out.push_back({"TM " + std::to_string(R::config.tm) + " stages " + std::to_string(R::config.stages),
                       {launcher<R, morwen::EpilogueOpNoBias>(), launcher<R, morwen::EpilogueOpBias>(),
                        launcher<R, morwen::EpilogueOpBiasReLU>(), launcher<R, morwen::EpilogueOpBiasMwGelu>(),
                        launcher<R, morwen::EpilogueOpBiasSilu>()}});
    });
    return out;
}

std::vector<half_t> run(LaunchFn f, const Problem& p, bool with_bias, int bias_stride, int k_slices)
{
    Buffer<half_t> A(p.A), scales(p.scales), bias(p.bias), C(size_t(p.m) * p.n);
    Buffer<int8_t> B(p.processed);
    Buffer<char>   ws(1 << 20);
    cudaMemset(C.ptr, 0xff, C.count * sizeof(half_t));
    morwen::CutlassGemmConfig config{};
    config.k_slices = k_slices;
    f(A.ptr, reinterpret_cast<const Q*>(B.ptr), scales.ptr, with_bias ? bias.ptr : nullptr, C.ptr, p.m, p.n, p.k,
      bias_stride, config, ws.ptr, ws.count, nullptr, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return C.download();
}

// fp32 accumulation and one fp16 rounding of the output (and, split, of
// each partial sum).
size_t mismatches(const std::vector<half_t>& out, const std::vector<double>& want, double rel, double abs)
{
    size_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        bad += !(std::fabs(double(float(out[i])) - want[i]) <= rel * std::fabs(want[i]) + abs);
    }
    return bad;
}

void check_all(const std::vector<Config>& configs)
{
    // n 192, 320 and 1088 end in a partial 128-column tile; m 33 and 100 in
    // partial row tiles of every TM.
    const int shapes[][3] = {{128, 256, 256}, {33, 192, 192}, {100, 320, 512}, {200, 1088, 128}, {5, 64, 64}};
    for (const auto& shape : shapes) {
        const Problem p = make_problem(shape[0], shape[1], shape[2], uint32_t(shape[0] * 7 + shape[1]));
        for (const Config& c : configs) {
            for (int e = NoBias; e <= Silu; ++e) {
                for (int bias_stride : {0, p.n}) {
                    if (e == NoBias && bias_stride != 0) continue;
                    SCOPED_TRACE(c.name + " epilogue " + std::to_string(e) + " bias_stride " + std::to_string(bias_stride)
                                 + " m " + std::to_string(p.m) + " n " + std::to_string(p.n) + " k "
                                 + std::to_string(p.k));
                    const auto ref = reference(p, Epilogue(e), bias_stride);
                    const auto out = run(c.by_epilogue[e], p, e != NoBias, bias_stride, 1);
                    EXPECT_EQ(mismatches(out, ref, 2e-3, 2e-3), 0u);
                    // Serial split-k: the unsplit result up to the fp16
                    // rounding of the partial sum; bias once, activation of
                    // the total.
                    if (p.k % 128 == 0) {
                        const auto          split = run(c.by_epilogue[e], p, e != NoBias, bias_stride, 2);
                        std::vector<double> unsplit(out.size());
                        for (size_t i = 0; i < out.size(); ++i) unsplit[i] = double(float(out[i]));
                        EXPECT_EQ(mismatches(split, unsplit, 4e-3, 4e-3), 0u) << "split-k against unsplit";
                        EXPECT_EQ(mismatches(split, ref, 4e-3, 4e-3), 0u) << "split-k against the reference";
                    }
                }
            }
        }
    }
}

TEST(GemmGpuInt4, AmpereEveryConfigurationAndEpilogue)
{
    REQUIRE_GENERATION(80, 89);
    const auto configs = configs_of(mwint4::Gen::Sm80);
    ASSERT_EQ(configs.size(), 9u);
    check_all(configs);
}

TEST(GemmGpuInt4, TuringEveryConfigurationAndEpilogue)
{
    REQUIRE_GENERATION(75, 79);
    const auto configs = configs_of(mwint4::Gen::Sm75);
    ASSERT_EQ(configs.size(), 3u);
    check_all(configs);
}

TEST(GemmGpuInt4, NibbleExtremesExactly)
{
    // Codes 0 and 15 (weights -8 and 7) and 8 (weight 0) in every column,
    // scale 1, A all ones: column sums of small integers, exact in fp16.
    REQUIRE_GENERATION(75, 89);
    const int sm = device_sm();
    const int m = 32, n = 128, k = 128;
    Problem   p{m, n, k};
    p.q.resize(size_t(k) * n);
    for (int l = 0; l < k; ++l)
        for (int j = 0; j < n; ++j) p.q[size_t(l) * n + j] = (l % 3 == 0) ? -8 : (l % 3 == 1) ? 7 : 0;
    p.scales.assign(n, half_t(1.0f));
    p.A.assign(size_t(m) * k, half_t(1.0f));
    p.bias.assign(size_t(m) * n, half_t(0.0f));
    std::vector<int8_t> packed(size_t(k) * n / 2, 0);
    for (size_t e = 0; e < p.q.size(); ++e) {
        reinterpret_cast<uint8_t&>(packed[e / 2]) |= uint8_t((p.q[e] & 15) << (4 * (e % 2)));
    }
    p.processed.resize(packed.size());
    morwen::preprocess_weights(p.processed.data(), packed.data(), size_t(k), size_t(n), true, sm);
    for (const Config& c : configs_of(sm >= 80 ? mwint4::Gen::Sm80 : mwint4::Gen::Sm75)) {
        SCOPED_TRACE(c.name);
        const auto out = run(c.by_epilogue[NoBias], p, false, 0, 1);
        // 43 rows of -8, 43 of 7, 42 of 0
        for (const half_t v : out) ASSERT_EQ(float(v), 43.0f * -8 + 43.0f * 7);
    }
}

}  // namespace

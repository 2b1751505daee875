// The int8 launchers on a real GPU: each configuration of the device's
// generation with each epilogue, against a host reference from the
// dequantized weights. Small-integer data with power-of-two scales make the
// plain, bias and ReLU results exact (compared for equality); GELU and SiLU
// get a tolerance. Split-k against unsplit, bias_stride 0 and n, partial
// tiles in m and n.
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"

namespace {

using cutlass::half_t;
using cutlass::gemm::GemmShape;

int device_sm()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
        cudaGetLastError();
        return 0;
    }
    int major = 0, minor = 0;
    cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0);
    cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0);
    return major * 10 + minor;
}

#define REQUIRE_GENERATION(lo, hi)                                                                                   \
    do {                                                                                                             \
        const int sm_ = device_sm();                                                                                 \
        if (sm_ == 0) {                                                                                              \
            GTEST_SKIP() << "no CUDA GPU on this machine: kernels compile and link here but cannot run";             \
        }                                                                                                            \
        if (sm_ < (lo) || sm_ > (hi)) {                                                                              \
            GTEST_SKIP() << "these kernels serve SM " << (lo) << " to " << (hi) << ", the GPU is SM " << sm_;        \
        }                                                                                                            \
    } while (0)

template <typename T>
struct Buffer {
    T*     ptr = nullptr;
    size_t count = 0;
    explicit Buffer(size_t n) : count(n) { EXPECT_EQ(cudaMalloc(&ptr, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess); }
    Buffer(const std::vector<T>& host) : Buffer(host.size()) { upload(host); }
    ~Buffer() { cudaFree(ptr); }
    void upload(const std::vector<T>& host) { cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice); }
    std::vector<T> download() const
    {
        std::vector<T> host(count);
        cudaMemcpy(host.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost);
        return host;
    }
};

enum Epilogue { NoBias, Bias, Relu, Gelu, Silu };

struct Problem {
    int m, n, k;
    std::vector<int8_t> q;          // k x n quantized, row-major
    std::vector<half_t> scales;     // n, powers of two
    std::vector<half_t> A;          // m x k
    std::vector<half_t> bias;       // m x n (bias_stride n) or n (stride 0)
    std::vector<int8_t> processed;  // the kernel layout of q for the device
};

// Inputs in {-1, 0, 1}, weights in [-4, 4], scales 2^-1 to 2^-3, integer
// biases: every sum is a multiple of 2^-3 well below 256 (k <= 512), so
// exact in fp32 and in fp16, partial split-k sums included.
Problem make_problem(int m, int n, int k, int sm, uint32_t seed)
{
    std::mt19937 rng(seed);
    Problem p{m, n, k};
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

double activation(Epilogue e, double x)
{
    switch (e) {
        case Relu: return x > 0 ? x : 0;
        case Gelu: return 0.5 * x * (1 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
        case Silu: return x / (1 + std::exp(-x));
        default: return x;
    }
}

std::vector<double> reference(const Problem& p, Epilogue e, int bias_stride)
{
    std::vector<double> out(size_t(p.m) * p.n);
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            double acc = 0;
            for (int l = 0; l < p.k; ++l) {
                acc += double(float(p.A[size_t(i) * p.k + l])) * (double(p.q[size_t(l) * p.n + j]) * double(float(p.scales[j])));
            }
            if (e != NoBias) acc += double(float(p.bias[size_t(i) * bias_stride + j]));
            out[size_t(i) * p.n + j] = activation(e, acc);
        }
    }
    return out;
}

using LaunchFn = void (*)(const half_t*, const uint8_t*, const half_t*, const half_t*, half_t*, int, int, int, int,
                          morwen::CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

template <typename Arch, typename Tag, int TM, int Stages>
LaunchFn launcher()
{
    return &morwen::generic_mixed_gemm_kernelLauncher<half_t, uint8_t, Arch, Tag, GemmShape<TM, 128, 64>,
                                                      GemmShape<TM, 32, 64>, Stages>;
}

template <typename Arch, int TM, int Stages>
std::vector<LaunchFn> epilogues()
{
    return {launcher<Arch, morwen::EpilogueOpNoBias, TM, Stages>(), launcher<Arch, morwen::EpilogueOpBias, TM, Stages>(),
            launcher<Arch, morwen::EpilogueOpBiasReLU, TM, Stages>(),
            launcher<Arch, morwen::EpilogueOpBiasMwGelu, TM, Stages>(),
            launcher<Arch, morwen::EpilogueOpBiasSilu, TM, Stages>()};
}

struct Config {
    const char*           name;
    std::vector<LaunchFn> by_epilogue;
};

std::vector<half_t> run(LaunchFn f, const Problem& p, bool with_bias, int bias_stride, int k_slices)
{
    Buffer<half_t>  A(p.A), scales(p.scales), bias(p.bias), C(size_t(p.m) * p.n);
    Buffer<uint8_t> B(std::vector<uint8_t>(p.processed.begin(), p.processed.end()));
    Buffer<char>    ws(1 << 20);
    cudaMemset(C.ptr, 0xff, C.count * sizeof(half_t));
    morwen::CutlassGemmConfig config{};
    config.k_slices = k_slices;
    f(A.ptr, B.ptr, scales.ptr, with_bias ? bias.ptr : nullptr, C.ptr, p.m, p.n, p.k, bias_stride, config, ws.ptr,
      ws.count, nullptr, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return C.download();
}

void check_all(const std::vector<Config>& configs, int sm)
{
    const int shapes[][3] = {{128, 256, 256}, {33, 136, 192}, {200, 1032, 512}, {5, 8, 64}};
    for (const auto& shape : shapes) {
        const Problem p = make_problem(shape[0], shape[1], shape[2], sm, shape[0] * 7 + shape[1]);
        for (const Config& c : configs) {
            for (int e = NoBias; e <= Silu; ++e) {
                for (int bias_stride : {0, p.n}) {
                    if (e == NoBias && bias_stride != 0) continue;
                    SCOPED_TRACE(std::string(c.name) + " epilogue " + std::to_string(e) + " bias_stride "
                                 + std::to_string(bias_stride) + " m " + std::to_string(p.m) + " n "
                                 + std::to_string(p.n) + " k " + std::to_string(p.k));
                    const auto ref = reference(p, Epilogue(e), bias_stride);
                    const auto out = run(c.by_epilogue[e], p, e != NoBias, bias_stride, 1);
                    size_t bad = 0;
                    for (size_t i = 0; i < out.size(); ++i) {
                        const double got = float(out[i]);
                        const double want = ref[i];
                        const bool exact = e == NoBias || e == Bias || e == Relu;
                        const double tol = exact ? 0 : 2e-3 * std::fabs(want) + 2e-3;
                        bad += !(std::fabs(got - want) <= tol);
                    }
                    EXPECT_EQ(bad, 0u);
                    // Serial split-k: the same result, the bias added once and
                    // the activation applied to the total.
                    if (p.k % 128 == 0) {
                        const auto split = run(c.by_epilogue[e], p, e != NoBias, bias_stride, 2);
                        size_t differ = 0;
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

TEST(GemmGpu, AmpereEveryConfigurationAndEpilogue)
{
    REQUIRE_GENERATION(80, 89);
    using cutlass::arch::Sm80;
    check_all({{"Sm80/32/2", epilogues<Sm80, 32, 2>()},  {"Sm80/32/3", epilogues<Sm80, 32, 3>()},
               {"Sm80/32/4", epilogues<Sm80, 32, 4>()},  {"Sm80/64/2", epilogues<Sm80, 64, 2>()},
               {"Sm80/64/3", epilogues<Sm80, 64, 3>()},  {"Sm80/64/4", epilogues<Sm80, 64, 4>()},
               {"Sm80/128/2", epilogues<Sm80, 128, 2>()}, {"Sm80/128/3", epilogues<Sm80, 128, 3>()},
               {"Sm80/128/4", epilogues<Sm80, 128, 4>()}},
              device_sm());
}

TEST(GemmGpu, TuringEveryConfigurationAndEpilogue)
{
    REQUIRE_GENERATION(75, 79);
    using cutlass::arch::Sm75;
    check_all({{"Sm75/32/2", epilogues<Sm75, 32, 2>()},
               {"Sm75/64/2", epilogues<Sm75, 64, 2>()},
               {"Sm75/128/2", epilogues<Sm75, 128, 2>()}},
              device_sm());
}

TEST(GemmGpu, ReluOfTheSplitTotal)
{
    // Column sums negative over the first half of k, positive in total: the
    // ReLU sees only the total.
    REQUIRE_GENERATION(75, 89);
    const int sm = device_sm();
    const int m = 32, n = 128, k = 256;
    Problem p = make_problem(m, n, k, sm, 1);
    for (int l = 0; l < k; ++l) {
        for (int j = 0; j < n; ++j) p.q[size_t(l) * n + j] = int8_t(l < k / 2 ? -1 : 2);
    }
    for (auto& v : p.A) v = half_t(1.0f);
    for (auto& s : p.scales) s = half_t(1.0f);
    for (auto& b : p.bias) b = half_t(0.0f);
    morwen::preprocess_weights(p.processed.data(), p.q.data(), size_t(k), size_t(n), false, sm);
    const LaunchFn f = sm >= 80 ? launcher<cutlass::arch::Sm80, morwen::EpilogueOpBiasReLU, 32, 2>()
                                : launcher<cutlass::arch::Sm75, morwen::EpilogueOpBiasReLU, 32, 2>();
    const auto out = run(f, p, true, 0, 2);
    for (const half_t v : out) {
        ASSERT_EQ(float(v), 128.0f);
    }
}

}  // namespace

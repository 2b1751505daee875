// The int4 residual launchers on a real GPU: every configuration of the
// device's generation (Turing or Ampere) with each of the eight launched
// output operations, with weights from symmetric_quantize (the function
// behind quant_weights) in packed int4, against a host reference that
// multiplies A by fp16(q x s) and applies bias, activation, residual and
// the unary operation in double. Every column's largest weight in magnitude
// gives a stored nibble of 0 or 15, so both extremes are in every run. Also:
// m and n tails (n a multiple of 64, as weight preparation takes it), the
// stage counts agree, an exact case with the nibble extremes and distinct
// columns and scales, and the words after the output stay untouched. (A
// CUDA unit for the residual functors' numeric conversions; it holds no
// device code.)
#include <gtest/gtest.h>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gemm_cases.h"
#include "gpu_device.h"
#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "tests/common/int4_gemm_configs.h"

namespace {

using cutlass::half_t;
using cutlass::epilogue::thread::Identity;
using cutlass::epilogue::thread::ReLu;
using cutlass::epilogue::thread::SiLu;
using Q = cutlass::integer_subbyte<4, false>;

using LaunchFn = void (*)(const half_t*, const Q*, const half_t*, const half_t*, const half_t*, half_t*, int, int, int,
                          char*, size_t, cudaStream_t);

struct Form {
    bool silu, multiply, relu;
};
const Form kForms[8] = {{false, false, false}, {false, false, true}, {false, true, false}, {false, true, true},
                        {true, false, false},  {true, false, true},  {true, true, false},  {true, true, true}};
const char* const kFormNames[8] = {"Identity,plus,Identity", "Identity,plus,ReLu",  "Identity,multiplies,Identity",
                                   "Identity,multiplies,ReLu", "SiLu,plus,Identity", "SiLu,plus,ReLu",
                                   "SiLu,multiplies,Identity", "SiLu,multiplies,ReLu"};

template <typename R, template <typename> class Act, template <typename> class Bin, template <typename> class Un>
LaunchFn fn()
{
    return &morwen::dispatch_gemm_residual<half_t, Q, typename R::Arch, typename R::ThreadblockShape,
                                           typename R::WarpShape, morwen::ResidualEpilogueOp<Act, Bin, Un>,
                                           R::kStages>;
}

struct Config {
    std::string name;
    int         tm, stages;
    LaunchFn    by_form[8];
};

// Every row of the int4 table of one generation, with the eight operations.
std::vector<Config> configs_of(mwint4::Gen gen)
{
    std::vector<Config> out;
    mwint4::for_each_row([&](auto row) {
        using R = decltype(row);
        if (R::config.gen != gen) return;
        using cutlass::multiplies;
        using cutlass::plus;
        out.push_back({"TM " + std::to_string(R::config.tm) + " stages " + std::to_string(R::config.stages),
                       R::config.tm,
                       R::config.stages,
                       {fn<R, Identity, plus, Identity>(), fn<R, Identity, plus, ReLu>(),
                        fn<R, Identity, multiplies, Identity>(), fn<R, Identity, multiplies, ReLu>(),
                        fn<R, SiLu, plus, Identity>(), fn<R, SiLu, plus, ReLu>(), fn<R, SiLu, multiplies, Identity>(),
                        fn<R, SiLu, multiplies, ReLu>()}});
    });
    return out;
}

template <typename T>
struct Buffer {
    T*     ptr   = nullptr;
    size_t count = 0;
    explicit Buffer(size_t n): count(n)
    {
        EXPECT_EQ(cudaMalloc(&ptr, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess);
    }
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

struct Problem {
    int                 m, n, k;
    std::vector<int>    q;          // k x n codes in [-8, 7], row-major
    std::vector<half_t> scales;     // n
    std::vector<half_t> A;          // m x k
    std::vector<half_t> bias;       // n
    std::vector<half_t> residual;   // m x n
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
    if (k > 0) {
        morwen::symmetric_quantize<__half, __half>(p.processed.data(), packed.data(), scales.data(), w.data(),
                                                   {size_t(k), size_t(n)}, morwen::QuantType::PACKED_INT4);
    }
    p.q.resize(size_t(k) * n);
    for (size_t e = 0; e < p.q.size(); ++e) {
        const int nibble = (uint8_t(packed[e / 2]) >> (4 * (e % 2))) & 15;
        p.q[e]           = nibble >= 8 ? nibble - 16 : nibble;
    }
    p.scales.resize(n);
    for (int j = 0; j < n; ++j) p.scales[j] = k > 0 ? half_t(__half2float(scales[j])) : half_t(1.0f);
    p.A.resize(size_t(m) * k);
    for (auto& v : p.A) v = half_t(0.5f * unit(rng));
    p.bias.resize(n);
    for (auto& v : p.bias) v = half_t(unit(rng));
    p.residual.resize(size_t(m) * n);
    for (auto& v : p.residual) v = half_t(2.0f * unit(rng));
    return p;
}

// A x fp16(q x s) (the kernels scale the converted weights in fp16), then
// UnaryOp(BinaryOp(ActivationOp(acc + bias), residual)).
std::vector<double> reference(const Problem& p, const Form& f)
{
    std::vector<double> w(size_t(p.k) * p.n);
    for (int l = 0; l < p.k; ++l)
        for (int j = 0; j < p.n; ++j)
            w[size_t(l) * p.n + j] = double(float(half_t(float(p.q[size_t(l) * p.n + j]) * float(p.scales[j]))));
    std::vector<double> out(size_t(p.m) * p.n);
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            double acc = 0;
            for (int l = 0; l < p.k; ++l) acc += double(float(p.A[size_t(i) * p.k + l])) * w[size_t(l) * p.n + j];
            double x = acc + double(float(p.bias[j]));
            if (f.silu) x = x / (1 + std::exp(-x));
            const double r = double(float(p.residual[size_t(i) * p.n + j]));
            double       z = f.multiply ? x * r : x + r;
            if (f.relu) z = z > 0 ? z : 0.0;
            out[size_t(i) * p.n + j] = z;
        }
    }
    return out;
}

constexpr size_t   kCanary     = 64;  // fp16 words after D
constexpr uint16_t kCanaryBits = 0x7e5a;

std::vector<half_t> run(LaunchFn f, const Problem& p)
{
    Buffer<half_t> A(p.A), scales(p.scales), bias(p.bias), residual(p.residual), D(size_t(p.m) * p.n + kCanary);
    Buffer<int8_t> B(p.processed);
    std::vector<uint16_t> fill(D.count, kCanaryBits);
    cudaMemcpy(D.ptr, fill.data(), fill.size() * sizeof(uint16_t), cudaMemcpyHostToDevice);
    f(A.ptr, reinterpret_cast<const Q*>(B.ptr), scales.ptr, bias.ptr, residual.ptr, D.ptr, p.m, p.n, p.k, nullptr, 0,
      nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<half_t> out = D.download();
    for (size_t i = p.m * size_t(p.n); i < out.size(); ++i) {
        EXPECT_EQ(out[i].raw(), kCanaryBits) << "word " << i - p.m * size_t(p.n) << " after the output";
    }
    out.resize(size_t(p.m) * p.n);
    return out;
}

// fp32 accumulation of fp16 products and one fp16 rounding of the output.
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
    // n 192, 320 and 1088 end in a partial 128-column tile; m 1, 33 and 100
    // in partial row tiles of every TM; k 0 leaves bias and residual alone.
    const int shapes[][3] = {{128, 256, 256}, {33, 192, 192}, {100, 320, 512}, {200, 1088, 128}, {1, 64, 64},
                             {5, 128, 0}};
    for (const auto& shape : shapes) {
        const Problem p = make_problem(shape[0], shape[1], shape[2], uint32_t(shape[0] * 7 + shape[1]));
        for (const Config& c : configs) {
            for (int f = 0; f < 8; ++f) {
                SCOPED_TRACE(c.name + " " + kFormNames[f] + " m " + std::to_string(p.m) + " n " + std::to_string(p.n)
                             + " k " + std::to_string(p.k));
                EXPECT_EQ(mismatches(run(c.by_form[f], p), reference(p, kForms[f]), 2e-3, 2e-3), 0u);
            }
        }
    }
}

TEST(ResidualGpuInt4, AmpereEveryConfigurationAndOutputOperation)
{
    REQUIRE_GENERATION(80, 89);
    const auto configs = configs_of(mwint4::Gen::Sm80);
    ASSERT_EQ(configs.size(), 9u);
    check_all(configs);
}

TEST(ResidualGpuInt4, TuringEveryConfigurationAndOutputOperation)
{
    REQUIRE_GENERATION(75, 79);
    const auto configs = configs_of(mwint4::Gen::Sm75);
    ASSERT_EQ(configs.size(), 3u);
    check_all(configs);
}

TEST(ResidualGpuInt4, StageCountsGiveIdenticalResults)
{
    // Fewer k tiles than stages (k 64, 128) and more (k 512).
    REQUIRE_GENERATION(80, 89);
    const auto configs = configs_of(mwint4::Gen::Sm80);
    for (int k : {64, 128, 512}) {
        const Problem p = make_problem(96, 320, k, uint32_t(k));
        for (const Config& two : configs) {
            if (two.stages != 2) continue;
            for (const Config& deeper : configs) {
                if (deeper.tm != two.tm || deeper.stages == 2) continue;
                for (int f : {0, 7}) {
                    SCOPED_TRACE(deeper.name + " k " + std::to_string(k) + " " + kFormNames[f]);
                    const auto a = run(two.by_form[f], p);
                    const auto b = run(deeper.by_form[f], p);
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(half_t)), 0);
                }
            }
        }
    }
}

TEST(ResidualGpuInt4, NibbleExtremesAndDistinctColumnsExactly)
{
    // The shared exact case (tests/gemm_gpu/gemm_cases.h; the executor runs
    // it too): stored nibbles 0, 15 and 8 in every column, no two columns
    // alike, scales 2^0 to 2^-4, so a column read in another order or a
    // scale of another column shows; small integers and half-integers
    // elsewhere, exact through plus and multiplies, with and without ReLU.
    REQUIRE_GENERATION(75, 89);
    const int                      sm = device_sm();
    const gemm_cases::ResidualCase rc = gemm_cases::int4_residual_exact_case();
    ASSERT_TRUE(gemm_cases::int4_residual_columns_differ(rc));
    Problem p{rc.m, rc.n, rc.k};
    p.q = rc.q, p.scales = rc.scales, p.A = rc.A, p.bias = rc.bias, p.residual = rc.residual;
    std::vector<int8_t> packed(size_t(p.k) * p.n / 2, 0);
    for (size_t e = 0; e < p.q.size(); ++e) {
        reinterpret_cast<uint8_t&>(packed[e / 2]) |= uint8_t((p.q[e] & 15) << (4 * (e % 2)));
    }
    p.processed.resize(packed.size());
    morwen::preprocess_weights(p.processed.data(), packed.data(), size_t(p.k), size_t(p.n), true, sm);
    for (const Config& c : configs_of(sm >= 80 ? mwint4::Gen::Sm80 : mwint4::Gen::Sm75)) {
        for (int f = 0; f < 4; ++f) {  // the identity activation's four operations
            SCOPED_TRACE(c.name + " " + kFormNames[f]);
            const auto want = gemm_cases::int4_residual_exact_output(rc, kForms[f].multiply, kForms[f].relu);
            const auto got  = run(c.by_form[f], p);
            size_t     bad  = 0;
            for (size_t i = 0; i < want.size(); ++i) bad += float(got[i]) != float(want[i]);
            EXPECT_EQ(bad, 0u);
        }
    }
}

}  // namespace

// The int8 residual launchers on a real GPU: each configuration of the
// device's generation with each of the eight output operations, against a
// host reference from the dequantized weights. Small-integer data with
// power-of-two scales keep every fp32 step exact, so the forms without SiLU
// must match the reference rounded once to fp16 bit for bit; SiLU gets a
// tolerance. Also: a null bias or residual reads as zeros, m and n tails,
// the stage counts agree, and the words after the output stay untouched.
// (A CUDA unit for the residual functors' numeric conversions; it holds no
// device code.)
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu_device.h"
#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

namespace {

using cutlass::half_t;
using cutlass::gemm::GemmShape;
using cutlass::epilogue::thread::Identity;
using cutlass::epilogue::thread::ReLu;
using cutlass::epilogue::thread::SiLu;

using LaunchFn = void (*)(const half_t*, const uint8_t*, const half_t*, const half_t*, const half_t*, half_t*, int, int,
                          int, char*, size_t, cudaStream_t);

struct Form {
    bool silu, multiply, relu;
};
const Form kForms[8] = {{false, false, false}, {false, false, true}, {false, true, false}, {false, true, true},
                        {true, false, false},  {true, false, true},  {true, true, false},  {true, true, true}};
const char* const kFormNames[8] = {"Identity,plus,Identity", "Identity,plus,ReLu",  "Identity,multiplies,Identity",
                                   "Identity,multiplies,ReLu", "SiLu,plus,Identity", "SiLu,plus,ReLu",
                                   "SiLu,multiplies,Identity", "SiLu,multiplies,ReLu"};

template <typename Arch, int TM, int S, template <typename> class Act, template <typename> class Bin,
          template <typename> class Un>
LaunchFn fn()
{
    return &morwen::dispatch_gemm_residual<half_t, uint8_t, Arch, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                           morwen::ResidualEpilogueOp<Act, Bin, Un>, S>;
}

struct Config {
    std::string name;
    LaunchFn    by_form[8];
};

template <typename Arch, int TM, int S>
Config config(const char* name)
{
    using cutlass::multiplies;
    using cutlass::plus;
    return {name,
            {fn<Arch, TM, S, Identity, plus, Identity>(), fn<Arch, TM, S, Identity, plus, ReLu>(),
             fn<Arch, TM, S, Identity, multiplies, Identity>(), fn<Arch, TM, S, Identity, multiplies, ReLu>(),
             fn<Arch, TM, S, SiLu, plus, Identity>(), fn<Arch, TM, S, SiLu, plus, ReLu>(),
             fn<Arch, TM, S, SiLu, multiplies, Identity>(), fn<Arch, TM, S, SiLu, multiplies, ReLu>()}};
}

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

struct Problem {
    int m, n, k;
    std::vector<int8_t> q;          // k x n quantized, row-major
    std::vector<half_t> scales;     // n, powers of two
    std::vector<half_t> A;          // m x k
    std::vector<half_t> bias;       // n
    std::vector<half_t> residual;   // m x n
    std::vector<int8_t> processed;  // the kernel layout of q for the device
};

// Inputs in {-1, 0, 1}, weights in [-4, 4], scales 2^-1 to 2^-3, integer
// bias and residual in [-4, 4]: every sum and product is a multiple of 2^-3
// far below 2^21, exact in fp32.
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
    p.bias.resize(n);
    for (auto& v : p.bias) v = half_t(float(int(rng() % 9) - 4));
    p.residual.resize(size_t(m) * n);
    for (auto& v : p.residual) v = half_t(float(int(rng() % 9) - 4));
    p.processed.resize(p.q.size());
    if (k > 0) {
        morwen::preprocess_weights(p.processed.data(), p.q.data(), size_t(k), size_t(n), false, sm);
    }
    return p;
}

std::vector<double> reference(const Problem& p, const Form& f, bool with_bias, bool with_residual)
{
    std::vector<double> out(size_t(p.m) * p.n);
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            double acc = 0;
            for (int l = 0; l < p.k; ++l) {
                acc += double(float(p.A[size_t(i) * p.k + l])) * double(p.q[size_t(l) * p.n + j])
                       * double(float(p.scales[j]));
            }
            double x = acc + (with_bias ? double(float(p.bias[j])) : 0.0);
            if (f.silu) x = x / (1 + std::exp(-x));
            const double r = with_residual ? double(float(p.residual[size_t(i) * p.n + j])) : 0.0;
            double z = f.multiply ? x * r : x + r;
            if (f.relu) z = z > 0 ? z : 0.0;
            out[size_t(i) * p.n + j] = z;
        }
    }
    return out;
}

constexpr size_t kCanary = 64;  // fp16 words after D
constexpr uint16_t kCanaryBits = 0x7e5a;

std::vector<half_t> run(LaunchFn f, const Problem& p, bool with_bias, bool with_residual)
{
    Buffer<half_t>  A(p.A), scales(p.scales), bias(p.bias), residual(p.residual), D(size_t(p.m) * p.n + kCanary);
    Buffer<uint8_t> B(std::vector<uint8_t>(p.processed.begin(), p.processed.end()));
    std::vector<uint16_t> fill(D.count, kCanaryBits);
    cudaMemcpy(D.ptr, fill.data(), fill.size() * sizeof(uint16_t), cudaMemcpyHostToDevice);
    f(A.ptr, B.ptr, scales.ptr, with_bias ? bias.ptr : nullptr, with_residual ? residual.ptr : nullptr, D.ptr, p.m,
      p.n, p.k, nullptr, 0, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<half_t> out = D.download();
    for (size_t i = p.m * size_t(p.n); i < out.size(); ++i) {
        EXPECT_EQ(out[i].raw(), kCanaryBits) << "word " << i - p.m * size_t(p.n) << " after the output";
    }
    out.resize(size_t(p.m) * p.n);
    return out;
}

size_t mismatches(const std::vector<half_t>& out, const std::vector<double>& ref, bool silu)
{
    size_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (silu) {
            bad += !(std::fabs(double(float(out[i])) - ref[i]) <= 2e-3 * std::fabs(ref[i]) + 2e-3);
        }
        else {
            bad += out[i].raw() != half_t(float(ref[i])).raw();
        }
    }
    return bad;
}

void check_all(const std::vector<Config>& configs)
{
    const int sm = device_sm();
    // n multiples of 64 (what weight preparation takes): 192, 320 and 1088
    // end in a partial 128-column tile; m = 1 and 33 in a partial row tile;
    // k = 0 leaves the epilogue of a zero accumulator.
    const int shapes[][3] = {{128, 256, 256}, {33, 192, 192}, {200, 1088, 512}, {1, 320, 64}, {5, 128, 0}};
    for (const auto& shape : shapes) {
        const Problem p = make_problem(shape[0], shape[1], shape[2], sm, shape[0] * 7 + shape[1]);
        for (const Config& c : configs) {
            for (int f = 0; f < 8; ++f) {
                SCOPED_TRACE(c.name + " " + kFormNames[f] + " m " + std::to_string(p.m) + " n " + std::to_string(p.n)
                             + " k " + std::to_string(p.k));
                EXPECT_EQ(mismatches(run(c.by_form[f], p, true, true), reference(p, kForms[f], true, true),
                                     kForms[f].silu),
                          0u);
            }
            // A null bias or residual reads as zeros.
            for (int f : {1, 6}) {
                SCOPED_TRACE(c.name + " " + kFormNames[f] + " null operands");
                EXPECT_EQ(mismatches(run(c.by_form[f], p, false, true), reference(p, kForms[f], false, true),
                                     kForms[f].silu),
                          0u);
                EXPECT_EQ(mismatches(run(c.by_form[f], p, true, false), reference(p, kForms[f], true, false),
                                     kForms[f].silu),
                          0u);
            }
        }
    }
}

TEST(ResidualGpu, AmpereEveryConfigurationAndOutputOperation)
{
    REQUIRE_GENERATION(80, 89);
    using cutlass::arch::Sm80;
    check_all({config<Sm80, 32, 2>("Sm80/32/2"), config<Sm80, 32, 3>("Sm80/32/3"), config<Sm80, 32, 4>("Sm80/32/4"),
               config<Sm80, 64, 2>("Sm80/64/2"), config<Sm80, 64, 3>("Sm80/64/3"), config<Sm80, 64, 4>("Sm80/64/4"),
               config<Sm80, 128, 2>("Sm80/128/2"), config<Sm80, 128, 3>("Sm80/128/3"),
               config<Sm80, 128, 4>("Sm80/128/4")});
}

TEST(ResidualGpu, TuringEveryConfigurationAndOutputOperation)
{
    REQUIRE_GENERATION(75, 79);
    using cutlass::arch::Sm75;
    check_all({config<Sm75, 32, 2>("Sm75/32/2"), config<Sm75, 64, 2>("Sm75/64/2"), config<Sm75, 128, 2>("Sm75/128/2")});
}

TEST(ResidualGpu, StageCountsGiveIdenticalResults)
{
    // Fewer k tiles than stages (k 64, 128) and more (k 512).
    REQUIRE_GENERATION(80, 89);
    using cutlass::arch::Sm80;
    const Config by_stages[3][3] = {
        {config<Sm80, 32, 2>("32/2"), config<Sm80, 32, 3>("32/3"), config<Sm80, 32, 4>("32/4")},
        {config<Sm80, 64, 2>("64/2"), config<Sm80, 64, 3>("64/3"), config<Sm80, 64, 4>("64/4")},
        {config<Sm80, 128, 2>("128/2"), config<Sm80, 128, 3>("128/3"), config<Sm80, 128, 4>("128/4")}};
    for (int k : {64, 128, 512}) {
        const Problem p = make_problem(96, 320, k, device_sm(), k);
        for (const auto& tile : by_stages) {
            for (int f : {0, 7}) {
                SCOPED_TRACE(tile[0].name + " k " + std::to_string(k) + " " + kFormNames[f]);
                const auto two = run(tile[0].by_form[f], p, true, true);
                for (int s = 1; s < 3; ++s) {
                    const auto deeper = run(tile[s].by_form[f], p, true, true);
                    ASSERT_EQ(std::memcmp(two.data(), deeper.data(), two.size() * sizeof(half_t)), 0) << tile[s].name;
                }
            }
        }
    }
}

TEST(ResidualGpu, ExtremeWeightBytes)
{
    // Stored bytes 0 and 255 stand for -128 and +127: one row of A of ones
    // over k = 64 gives 64 x (-128) and 64 x 127 per column, plus bias 0 and
    // residual 0, exact in fp16 (-8192 and 8128).
    REQUIRE_GENERATION(75, 89);
    const int sm = device_sm();
    Problem p = make_problem(1, 128, 64, sm, 3);
    for (int l = 0; l < p.k; ++l) {
        for (int j = 0; j < p.n; ++j) p.q[size_t(l) * p.n + j] = int8_t(j % 2 ? 127 : -128);
    }
    for (auto& v : p.A) v = half_t(1.0f);
    for (auto& s : p.scales) s = half_t(1.0f);
    for (auto& b : p.bias) b = half_t(0.0f);
    for (auto& r : p.residual) r = half_t(0.0f);
    morwen::preprocess_weights(p.processed.data(), p.q.data(), size_t(p.k), size_t(p.n), false, sm);
    const LaunchFn f = sm >= 80 ? fn<cutlass::arch::Sm80, 32, 2, Identity, cutlass::plus, Identity>()
                                : fn<cutlass::arch::Sm75, 32, 2, Identity, cutlass::plus, Identity>();
    const auto out = run(f, p, true, true);
    for (int j = 0; j < p.n; ++j) {
        ASSERT_EQ(float(out[j]), j % 2 ? 8128.0f : -8192.0f) << j;
    }
}

}  // namespace

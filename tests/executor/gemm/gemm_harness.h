// The GEMM kernels of the library run on the host executor: the kernel type
// of a launcher instance (the launcher's own type alias), its arguments and
// parameter block built by the launcher's and the adaptor's own host code,
// every buffer registered with the runtime (D followed by canary words), and
// the grid launched with one fiber per GPU thread, the kernel's operator()
// running on its CTA's shared-memory arena. The weights come from the
// library's weight preparation; the reference is a plain sequential
// computation from the dequantized weights.
//
// Generic over the kernel: the rows of the instance table arrive through
// tests/executor/gemm/instance_rows.py as soon as a family's launcher is a
// real kernel. The problem, the weight preparation (int8 or packed int4) and
// the reference depend on the weight type only through Instance::kInt4; a
// new family (the residual kernel) adds its row alias in gemm_unit_test.cc,
// its launch types and argument builder, and its epilogue in the
// reference; the launch, the buffers and the checks stay.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass/numeric_types.h"

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_arguments.h"
#include "cutlass_extensions/epilogue_helpers.h"

#include "host_runtime.h"
#include "hostexec/shadow/instructions.h"
#include "mw_standin.h"

namespace hostexec {
namespace gemm {

using cutlass::half_t;

// ---------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------

enum class Epilogue { NoBias, Bias, Relu, Gelu, Silu };

template <typename Tag>
struct EpilogueOf;
template <>
struct EpilogueOf<morwen::EpilogueOpNoBias> {
    static constexpr Epilogue value = Epilogue::NoBias;
};
template <>
struct EpilogueOf<morwen::EpilogueOpBias> {
    static constexpr Epilogue value = Epilogue::Bias;
};
template <>
struct EpilogueOf<morwen::EpilogueOpBiasReLU> {
    static constexpr Epilogue value = Epilogue::Relu;
};
template <>
struct EpilogueOf<morwen::EpilogueOpBiasMwGelu> {
    static constexpr Epilogue value = Epilogue::Gelu;
};
template <>
struct EpilogueOf<morwen::EpilogueOpBiasSilu> {
    static constexpr Epilogue value = Epilogue::Silu;
};

inline char const* name_of(Epilogue e)
{
    switch (e) {
        case Epilogue::NoBias: return "NoBias";
        case Epilogue::Bias: return "Bias";
        case Epilogue::Relu: return "BiasReLU";
        case Epilogue::Gelu: return "BiasGelu";
        case Epilogue::Silu: return "BiasSilu";
    }
    return "?";
}

inline char const* name_of(Order o)
{
    switch (o) {
        case Order::Forward: return "forward";
        case Order::Reverse: return "reverse";
        case Order::Shuffled: return "shuffled";
        case Order::WarpAhead: return "warp-ahead";
        case Order::LastWarpAhead: return "last-warp-ahead";
    }
    return "?";
}

inline bool exact(Epilogue e)
{
    return e == Epilogue::NoBias || e == Epilogue::Bias || e == Epilogue::Relu;
}

/// One row of the instance table: a main-path launcher instance.
template <typename WeightType_, typename ArchTag_, typename EpilogueTag_, typename ThreadblockShape_,
          typename WarpShape_, int Stages_>
struct MixedGemmInstance {
    using WeightType       = WeightType_;
    using ArchTag          = ArchTag_;
    using EpilogueTag      = EpilogueTag_;
    using ThreadblockShape = ThreadblockShape_;
    using WarpShape        = WarpShape_;
    static constexpr int kStages = Stages_;

    // The launcher's own types.
    using Types =
        morwen::MixedGemmLaunchTypes<ArchTag, EpilogueTag, ThreadblockShape, WarpShape, Stages_, WeightType>;
    using GemmKernel = typename Types::GemmKernel;
    using Gemm       = typename Types::Gemm;
    using OutputOp   = typename Types::OutputOp;

    static constexpr Epilogue kEpilogue = EpilogueOf<EpilogueTag>::value;
    static constexpr int      kSm       = ArchTag::kMinComputeCapability;
    static constexpr bool     kInt4     = cutlass::sizeof_bits<WeightType>::value == 4;

    static std::string name()
    {
        std::ostringstream s;
        s << "Sm" << kSm << "/" << ThreadblockShape::kM << "/" << kStages << "/" << name_of(kEpilogue);
        return s.str();
    }
};

// ---------------------------------------------------------------------------
// Problems and the reference
// ---------------------------------------------------------------------------

struct Problem {
    int                 m = 0, n = 0, k = 0;
    int                 bias_stride = 0;  // 0: one bias row for every output row; n: a bias per output
    std::vector<half_t> A;                // m x k, row-major
    std::vector<int8_t> q;                // k x n quantized weights, row-major
    std::vector<half_t> scales;           // n, powers of two
    std::vector<half_t> bias;             // (bias_stride ? m : 1) x n
};

/// Activations in [-2, 2], weights over the whole range of their type
/// (int8, or int4 with `bits` 4), scales 2^-1 to 2^-4, integer biases: every
/// product is a multiple of 2^-4 below 2^8, so fp32 sums over k <= 2^11 are
/// exact in any order. The output's fp16 rounding is the only rounding, and
/// the reference makes the same one.
inline Problem make_problem(int m, int n, int k, int bias_stride, uint32_t seed, int bits = 8)
{
    std::mt19937 rng(seed);
    Problem      p;
    p.m = m, p.n = n, p.k = k, p.bias_stride = bias_stride;
    p.A.resize(std::size_t(m) * k);
    for (auto& v : p.A) v = half_t(float(int(rng() % 5) - 2));
    p.q.resize(std::size_t(k) * n);
    for (auto& v : p.q) v = int8_t(int(rng() % (1u << bits)) - (1 << (bits - 1)));
    p.scales.resize(n);
    for (auto& s : p.scales) s = half_t(std::ldexp(1.0f, -1 - int(rng() % 4)));
    p.bias.resize(std::size_t(bias_stride ? m : 1) * n);
    for (auto& v : p.bias) v = half_t(float(int(rng() % 17) - 8));
    return p;
}

/// The weight bytes in the layout the kernels of `sm` read, from the
/// library's weight preparation; int4 values are packed two to a byte first
/// (the even element in the low nibble), as the preparation takes them.
inline std::vector<uint8_t> processed_weights(Problem const& p, int sm, bool int4 = false)
{
    std::vector<int8_t> rows(int4 ? p.q.size() / 2 : p.q.size());
    if (int4) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = int8_t((p.q[2 * i] & 0x0f) | ((p.q[2 * i + 1] & 0x0f) << 4));
    }
    else {
        rows = p.q;
    }
    std::vector<int8_t> out(rows.size());
    morwen::preprocess_weights(out.data(), rows.data(), std::size_t(p.k), std::size_t(p.n), int4, sm);
    return std::vector<uint8_t>(out.begin(), out.end());
}

/// Normal fp16 weights quantized by the library (symmetric_quantize, what
/// quant_weights runs; INT8 or PACKED_INT4) for a stand-in device of `sm`,
/// normal activations and per-row biases: not exact in any order, so the
/// kernel must follow the reference's summation convention and take w =
/// fp16(q s) with the scales symmetric_quantize chose. `weights` gets the
/// processed bytes; the quantized values are unpacked into p.q. The draws
/// (weights, then A, then biases) do not depend on the weight type.
inline Problem quantized_random_problem(int m, int n, int k, int sm, bool int4, uint32_t seed,
                                        std::vector<uint8_t>& weights)
{
    mwsi_reset();
    mwsi_set_device_sm(0, sm);
    std::mt19937                    rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<__half>             w(std::size_t(k) * n), scales(n);
    for (auto& v : w) v = __float2half(normal(rng));
    Problem p;
    p.m = m, p.n = n, p.k = k, p.bias_stride = n;
    std::vector<int8_t> rows(int4 ? w.size() / 2 : w.size()), processed(rows.size());
    morwen::symmetric_quantize<__half, __half>(processed.data(), rows.data(), scales.data(), w.data(),
                                               {std::size_t(k), std::size_t(n)},
                                               int4 ? morwen::QuantType::PACKED_INT4 : morwen::QuantType::INT8);
    mwsi_reset();
    p.q.resize(w.size());
    for (std::size_t e = 0; e < p.q.size(); ++e) {
        if (int4) {
            int const nibble = (uint8_t(rows[e / 2]) >> (4 * (e % 2))) & 15;  // even element low
            p.q[e]           = int8_t(nibble >= 8 ? nibble - 16 : nibble);
        }
        else {
            p.q[e] = rows[e];
        }
    }
    for (int j = 0; j < n; ++j) p.scales.push_back(half_t(__half2float(scales[j])));
    for (int i = 0; i < m * k; ++i) p.A.push_back(half_t(normal(rng)));
    for (int i = 0; i < m * n; ++i) p.bias.push_back(half_t(normal(rng)));
    weights.assign(processed.begin(), processed.end());
    return p;
}

inline double activation(Epilogue e, double x)
{
    switch (e) {
        case Epilogue::Relu: return x > 0 ? x : 0;
        case Epilogue::Gelu: return 0.5 * x * (1 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
        case Epilogue::Silu: return x / (1 + std::exp(-x));
        default: return x;
    }
}

/// D from the dequantized weights w = fp16(q s): per k slice of
/// `slice_k` (the launch's slice depth; k for no split) an fp32 sum in k
/// order from 0 (the tensor-core convention of the executor), plus the bias
/// for the first slice and the previous slice's fp16 output for the others,
/// the activation on the last slice only, rounded to fp16 per slice. For
/// GELU and SiLU the activation is taken in double (compare with a
/// tolerance).
inline std::vector<half_t> reference(Problem const& p, Epilogue e, int slice_k)
{
    std::vector<float> w(std::size_t(p.k) * p.n);
    for (int l = 0; l < p.k; ++l)
        for (int j = 0; j < p.n; ++j)
            w[std::size_t(l) * p.n + j] = float(half_t(float(p.q[std::size_t(l) * p.n + j]) * float(p.scales[j])));
    std::vector<half_t> D(std::size_t(p.m) * p.n);
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            half_t out{};
            for (int k0 = 0; k0 < p.k; k0 += slice_k) {
                int const k1  = std::min(p.k, k0 + slice_k);
                float     acc = 0.0f;
                for (int l = k0; l < k1; ++l) {
                    float const prod = float(p.A[std::size_t(i) * p.k + l]) * w[std::size_t(l) * p.n + j];
                    acc              = acc + prod;
                }
                float x = acc;
                if (k0 == 0) {
                    if (e != Epilogue::NoBias) x = acc + float(p.bias[std::size_t(i) * p.bias_stride + j]);
                }
                else {
                    x = acc + float(out);
                }
                if (k1 == p.k) x = float(activation(e, x));
                out = half_t(x);
            }
            D[std::size_t(i) * p.n + j] = out;
        }
    }
    return D;
}

/// Count of outputs that differ (exact epilogues: by value, ±0 alike; GELU
/// and SiLU: beyond 2^-9 relative plus 2^-9 absolute, the fp16 rounding and
/// the host's tanhf/expf against double), with the first few listed.
inline std::size_t count_mismatches(std::vector<half_t> const& got, std::vector<half_t> const& want, Epilogue e,
                                    int n, std::string* first)
{
    std::size_t bad = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        float const g  = float(got[i]);
        float const w  = float(want[i]);
        bool const  ok = exact(e) ? g == w : std::fabs(g - w) <= 0x1p-9f * std::fabs(w) + 0x1p-9f;
        if (!ok) {
            if (bad < 4 && first) {
                *first += " (" + std::to_string(i / n) + ", " + std::to_string(i % n) + "): " + std::to_string(g) +
                          " vs " + std::to_string(w) + ";";
            }
            ++bad;
        }
    }
    return bad;
}

// ---------------------------------------------------------------------------
// Launch
// ---------------------------------------------------------------------------

/// Host memory standing in for one device allocation: registered with the
/// runtime for exactly `count` elements, followed by canary words that must
/// stay untouched (writes past the end that bypass the checked
/// instructions).
template <typename T>
struct DeviceBuffer {
    static constexpr std::size_t kCanaryBytes = 256;
    static constexpr uint8_t     kCanary      = 0xA5;

    std::vector<uint8_t> bytes;
    std::size_t          count = 0;

    DeviceBuffer(std::size_t n, std::string const& name, uint8_t fill = 0) : count(n)
    {
        // 128-byte aligned start, as cudaMalloc's 256 (the vectors' own
        // alignment is only 16).
        bytes.assign(n * sizeof(T) + kCanaryBytes + 128, kCanary);
        std::memset(data(), fill, n * sizeof(T));
        register_global(data(), n * sizeof(T), name);
    }
    DeviceBuffer(std::vector<T> const& host, std::string const& name) : DeviceBuffer(host.size(), name)
    {
        std::memcpy(data(), host.data(), host.size() * sizeof(T));
    }
    ~DeviceBuffer() { unregister_global(data()); }
    DeviceBuffer(DeviceBuffer const&)            = delete;
    DeviceBuffer& operator=(DeviceBuffer const&) = delete;

    T* data()
    {
        uintptr_t const p = reinterpret_cast<uintptr_t>(bytes.data());
        return reinterpret_cast<T*>((p + 127) / 128 * 128);
    }
    std::vector<T> download()
    {
        std::vector<T> out(count);
        std::memcpy(out.data(), data(), count * sizeof(T));
        return out;
    }
    bool canary_intact()
    {
        uint8_t const* end = reinterpret_cast<uint8_t const*>(data() + count);
        for (std::size_t i = 0; i < kCanaryBytes; ++i)
            if (end[i] != kCanary) return false;
        return true;
    }
};

/// Runs `Operator` (the kernel type, or a test's variant of it with the same
/// Params and SharedStorage) over `grid` on the executor.
template <typename Operator, typename Params>
LaunchResult launch_kernel(Params const& params, Dim3 grid, LaunchOptions const& options)
{
    using SharedStorage = typename Operator::SharedStorage;
    return launch(grid, Dim3{unsigned(Operator::kThreadCount), 1, 1}, sizeof(SharedStorage),
                  [&params] {
                      Operator op;
                      op(params, *reinterpret_cast<SharedStorage*>(shared_base()));
                  },
                  options);
}

struct RunOutput {
    LaunchResult        launch;
    std::vector<half_t> D;
    int                 slice_k = 0;  // the k depth of one slice (the adaptor's)
    Dim3                grid;
    bool                canary_intact = true;
};

/// The grid and slice depth that a launch of m x n x k in `k_slices` must
/// have, worked out here rather than read from the launch: ceil(m / TM) x
/// ceil(n / 128) tiles; a slice of ceil(k / k_slices) rounded up to one
/// 128-bit weight access (16 int8 or 32 int4 weights), and as many slices as
/// cover k with it (k_slices when the depth is 0). The residual kernel runs
/// with one slice.
struct Split {
    Dim3 grid;
    int  slice_k = 0;
};
inline Split expected_split(int m, int n, int k, int tm, int k_slices, bool int4)
{
    int const unit  = int4 ? 32 : 16;
    int const slice = ((k + k_slices - 1) / k_slices + unit - 1) / unit * unit;
    int const grid_k = slice == 0 ? k_slices : (k + slice - 1) / slice;
    return {Dim3{unsigned((m + tm - 1) / tm), unsigned((n + 127) / 128), unsigned(grid_k)}, slice};
}

/// "" when a launch has the expected grid and slice depth, else what differs.
inline std::string split_mismatch(Dim3 grid, int slice_k, Split const& want)
{
    if (grid.x == want.grid.x && grid.y == want.grid.y && grid.z == want.grid.z && slice_k == want.slice_k) return "";
    std::ostringstream s;
    s << "grid " << grid.x << " x " << grid.y << " x " << grid.z << " with slices of " << slice_k
      << ", the configuration asks for " << want.grid.x << " x " << want.grid.y << " x " << want.grid.z
      << " with slices of " << want.slice_k;
    return s.str();
}

/// The launcher's host code up to the launch (arguments, checks, parameter
/// block, grid), then the kernel on the executor instead of the device; no
/// run (launch.ok false) when the grid or the slice depth is not the one
/// that `k_slices` asks for. D is prefilled with NaN (0xFF bytes) so that an
/// output left unwritten shows.
template <typename Instance, typename Operator = typename Instance::GemmKernel>
RunOutput run_mixed_gemm(Problem const& p, std::vector<uint8_t> const& weights, int k_slices,
                         LaunchOptions const& options = {})
{
    using Gemm = typename Instance::Gemm;
    RunOutput              out;
    // B is registered at the size the caller hands over: one that does not
    // fit the weight type (int8 bytes for an int4 kernel) is refused here
    // rather than read as a shorter or longer matrix.
    std::size_t const b_bytes = std::size_t(p.k) * p.n * cutlass::sizeof_bits<typename Instance::WeightType>::value / 8;
    if (weights.size() != b_bytes) {
        out.launch.ok      = false;
        out.launch.message = "B holds " + std::to_string(weights.size()) + " bytes, the problem's weights " +
                             std::to_string(b_bytes);
        return out;
    }
    bool const             with_bias = Instance::kEpilogue != Epilogue::NoBias;
    DeviceBuffer<half_t>   A(p.A, "A"), scales(p.scales, "scales"), bias(p.bias, "bias");
    DeviceBuffer<uint8_t>  B(weights, "B");
    DeviceBuffer<half_t>   D(std::size_t(p.m) * p.n, "D", 0xFF);
    std::size_t const      workspace_bytes = 1 << 16;
    DeviceBuffer<uint8_t>  workspace(workspace_bytes, "workspace");

    morwen::CutlassGemmConfig config{};
    config.k_slices = k_slices;
    // B as the launcher receives it: int8 bytes, or packed int4 pairs.
    auto const* weights_ptr = reinterpret_cast<typename Instance::WeightType const*>(B.data());
    typename Instance::GemmKernel::Arguments const args = morwen::mixed_gemm_arguments<Gemm, typename Instance::OutputOp>(
        A.data(), weights_ptr, scales.data(), with_bias ? bias.data() : nullptr, D.data(), p.m, p.n, p.k,
        p.bias_stride, config, workspace_bytes);
    // What initialize() does on the device stream: clear the semaphores.
    std::memset(workspace.data(), 0, Gemm::get_workspace_size(args));
    auto const params = Gemm::make_params(args, workspace.data());
    dim3 const grid   = Gemm::grid_shape(params);
    out.grid          = Dim3{grid.x, grid.y, grid.z};
    out.slice_k       = params.gemm_k_size;
    // The split the configuration asks for, or no run: a launch that drops
    // or changes the split would otherwise be checked against a reference
    // built with its own slicing. The workspace above holds the semaphores
    // of every problem run here, so the launcher's fallback to one slice
    // never applies.
    Split const want = expected_split(p.m, p.n, p.k, Instance::ThreadblockShape::kM, k_slices, Instance::kInt4);
    if (std::size_t(4) * want.grid.x * want.grid.y > workspace_bytes && want.grid.z > 1) {
        out.launch.ok      = false;
        out.launch.message = "the harness's workspace cannot hold this problem's split-k semaphores";
        return out;
    }
    std::string const wrong_split = split_mismatch(out.grid, out.slice_k, want);
    if (!wrong_split.empty()) {
        out.launch.ok      = false;
        out.launch.message = wrong_split;
        return out;
    }

    out.launch        = launch_kernel<Operator>(params, out.grid, options);
    out.D             = D.download();
    out.canary_intact = D.canary_intact() && workspace.canary_intact();
    return out;
}

/// A kernel run equal to the reference, as a gtest assertion.
template <typename Instance>
::testing::AssertionResult matches_reference(Problem const& p, std::vector<uint8_t> const& weights, int k_slices,
                                             LaunchOptions const& options)
{
    RunOutput const r = run_mixed_gemm<Instance>(p, weights, k_slices, options);
    std::ostringstream where;
    where << Instance::name() << " m " << p.m << " n " << p.n << " k " << p.k << " slices " << k_slices
          << " bias_stride " << p.bias_stride << " order " << name_of(options.order);
    if (!r.launch.ok) return ::testing::AssertionFailure() << where.str() << ": " << r.launch.message;
    if (!r.canary_intact) return ::testing::AssertionFailure() << where.str() << ": a write past D or the workspace";
    std::string       first;
    // The reference slices k as the configuration asks (run_mixed_gemm has
    // checked that the launch does the same).
    int const         slice_k = expected_split(p.m, p.n, p.k, Instance::ThreadblockShape::kM, k_slices,
                                               Instance::kInt4).slice_k;
    std::size_t const bad     = count_mismatches(r.D, reference(p, Instance::kEpilogue, slice_k ? slice_k : p.k),
                                                 Instance::kEpilogue, p.n, &first);
    if (bad != 0) {
        return ::testing::AssertionFailure() << where.str() << ": " << bad << " of " << r.D.size()
                                             << " outputs differ from the reference:" << first;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace gemm
}  // namespace hostexec

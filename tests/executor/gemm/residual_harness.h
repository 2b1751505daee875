// The fused bias-activation-residual GEMM on the host executor: the kernel
// type of a residual launcher instance (the launcher's own type alias), its
// arguments built and checked by the launcher's own host code, the parameter
// block and grid from the adaptor, and the grid launched with the runtime,
// the buffers and the weight preparation of gemm_harness.h. The reference:
// D = Un(Bin(Act(acc + bias), residual)) in fp32, acc summed in k order
// from 0 (the executor's tensor-core convention), one rounding to fp16.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher_arguments.h"

#include "gemm_harness.h"

namespace hostexec {
namespace gemm {

// ---------------------------------------------------------------------------
// Instances
// ---------------------------------------------------------------------------

enum class Activation { Identity, Silu };
enum class Binary { Plus, Multiplies };
enum class Unary { Identity, Relu };

/// The three functors of a residual output operation, as values.
struct ResidualOp {
    Activation act;
    Binary     bin;
    Unary      un;

    constexpr bool operator==(ResidualOp const& o) const { return act == o.act && bin == o.bin && un == o.un; }
    constexpr bool exact() const { return act == Activation::Identity; }
};

template <template <typename> class F>
struct ActivationOf;
template <>
struct ActivationOf<cutlass::epilogue::thread::Identity> {
    static constexpr Activation value = Activation::Identity;
};
template <>
struct ActivationOf<cutlass::epilogue::thread::SiLu> {
    static constexpr Activation value = Activation::Silu;
};

template <template <typename> class F>
struct BinaryOf;
template <>
struct BinaryOf<cutlass::plus> {
    static constexpr Binary value = Binary::Plus;
};
template <>
struct BinaryOf<cutlass::multiplies> {
    static constexpr Binary value = Binary::Multiplies;
};

template <template <typename> class F>
struct UnaryOf;
template <>
struct UnaryOf<cutlass::epilogue::thread::Identity> {
    static constexpr Unary value = Unary::Identity;
};
template <>
struct UnaryOf<cutlass::epilogue::thread::ReLu> {
    static constexpr Unary value = Unary::Relu;
};

/// The functors of morwen::ResidualEpilogueOp<Act, Bin, Un>; any other
/// output operation does not match.
template <typename OutputOp>
struct ResidualOpOf;
template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
struct ResidualOpOf<cutlass::epilogue::thread::LinearCombinationResidualBlock<
    half_t, float, float, half_t, 8, Act, Bin, Un, cutlass::epilogue::thread::detail::NoOp, false, half_t>> {
    static constexpr ResidualOp value{ActivationOf<Act>::value, BinaryOf<Bin>::value, UnaryOf<Un>::value};
};

inline std::string name_of(ResidualOp op)
{
    std::string s = op.act == Activation::Silu ? "SiLu" : "Identity";
    s += op.bin == Binary::Plus ? "/plus/" : "/multiplies/";
    s += op.un == Unary::Relu ? "ReLu" : "Identity";
    return s;
}

/// One row of the instance table: a residual launcher instance.
template <typename WeightType_, typename ArchTag_, typename OutputOp_, typename ThreadblockShape_,
          typename WarpShape_, int Stages_>
struct ResidualInstance {
    using WeightType       = WeightType_;
    using ArchTag          = ArchTag_;
    using OutputOp         = OutputOp_;
    using ThreadblockShape = ThreadblockShape_;
    using WarpShape        = WarpShape_;
    static constexpr int kStages = Stages_;

    // The launcher's own types.
    using Types      = morwen::ResidualLaunchTypes<WeightType, ArchTag, ThreadblockShape, WarpShape, OutputOp, Stages_>;
    using GemmKernel = typename Types::GemmKernel;
    using Gemm       = typename Types::Gemm;

    static constexpr ResidualOp kOp   = ResidualOpOf<OutputOp>::value;
    static constexpr int        kSm   = ArchTag::kMinComputeCapability;
    static constexpr bool       kInt4 = cutlass::sizeof_bits<WeightType>::value == 4;

    static std::string name()
    {
        std::ostringstream s;
        s << "residual " << (kInt4 ? "int4" : "int8") << " Sm" << kSm << "/" << ThreadblockShape::kM << "/"
          << kStages << "/" << name_of(kOp);
        return s.str();
    }
};

// ---------------------------------------------------------------------------
// Problems and the reference
// ---------------------------------------------------------------------------

/// A main-path problem (one bias row) and a residual matrix; a null bias or
/// residual is passed as a null pointer and reads as zeros.
struct ResidualProblem {
    Problem             gemm;
    std::vector<half_t> residual;  // m x n, row-major
    bool                null_bias     = false;
    bool                null_residual = false;
};

/// make_problem's data (exact fp32 sums of acc in any order) and a residual
/// of multiples of 1/2 in [-3, 3], zero among them, so that ReLu sees both
/// signs after either binary operation.
inline ResidualProblem make_residual_problem(int m, int n, int k, uint32_t seed, int bits = 8,
                                             bool null_bias = false, bool null_residual = false)
{
    ResidualProblem p;
    p.gemm = make_problem(m, n, k, 0, seed, bits);
    std::mt19937 rng(seed ^ 0x5eed5u);
    p.residual.resize(std::size_t(m) * n);
    for (auto& v : p.residual) v = half_t(float(int(rng() % 13) - 6) * 0.5f);
    p.null_bias     = null_bias;
    p.null_residual = null_residual;
    if (null_bias) p.gemm.bias.assign(p.gemm.bias.size(), half_t(0.0f));
    if (null_residual) p.residual.assign(p.residual.size(), half_t(0.0f));
    return p;
}

/// D[i][j] = fp16(Un(Bin(Act(fl32(acc + bias[j])), residual[i][j]))), acc
/// the fp32 sum over k ascending of A times fp16(q s), each operation in
/// fp32 as the output operation makes it (alpha and beta 1 are exact). SiLU
/// is taken in double (compare with a tolerance).
inline std::vector<half_t> residual_reference(ResidualProblem const& rp, ResidualOp op)
{
    Problem const&     p = rp.gemm;
    std::vector<float> w(std::size_t(p.k) * p.n);
    for (int l = 0; l < p.k; ++l)
        for (int j = 0; j < p.n; ++j)
            w[std::size_t(l) * p.n + j] = float(half_t(float(p.q[std::size_t(l) * p.n + j]) * float(p.scales[j])));
    std::vector<half_t> D(std::size_t(p.m) * p.n);
    for (int i = 0; i < p.m; ++i) {
        for (int j = 0; j < p.n; ++j) {
            float acc = 0.0f;
            for (int l = 0; l < p.k; ++l) acc = acc + float(p.A[std::size_t(i) * p.k + l]) * w[std::size_t(l) * p.n + j];
            float const b = acc + float(p.bias[j]);
            float const c = op.act == Activation::Silu ? float(double(b) / (1.0 + std::exp(-double(b)))) : b;
            float const r = float(rp.residual[std::size_t(i) * p.n + j]);
            float const z = op.bin == Binary::Plus ? c + r : c * r;
            float const d = op.un == Unary::Relu ? (z > 0.0f ? z : 0.0f) : z;
            D[std::size_t(i) * p.n + j] = half_t(d);
        }
    }
    return D;
}

// ---------------------------------------------------------------------------
// Launch
// ---------------------------------------------------------------------------

struct ResidualRunOutput {
    LaunchResult        launch;
    std::vector<half_t> D;
    Dim3                grid;
    int                 slice_k       = 0;
    bool                canary_intact = true;
};

/// The residual launcher's host code up to the launch (arguments, checks,
/// parameter block, grid; no workspace), then the kernel on the executor;
/// no run when the grid or the slice depth is not the one-slice split.
/// D is prefilled with NaN (0xFF bytes) so that an output left unwritten
/// shows.
template <typename Instance, typename Operator = typename Instance::GemmKernel>
ResidualRunOutput run_residual_gemm(ResidualProblem const& rp, std::vector<uint8_t> const& weights,
                                    LaunchOptions const& options = {})
{
    using Gemm          = typename Instance::Gemm;
    using WeightType    = typename Instance::WeightType;
    Problem const& p    = rp.gemm;
    ResidualRunOutput   out;
    // B as registered must be the problem's weights in the instance's type
    // (int8 bytes handed to an int4 kernel would be read as another matrix).
    std::size_t const b_bytes = std::size_t(p.k) * p.n * cutlass::sizeof_bits<WeightType>::value / 8;
    if (weights.size() != b_bytes) {
        out.launch.ok      = false;
        out.launch.message = "B holds " + std::to_string(weights.size()) + " bytes, the problem's weights " +
                             std::to_string(b_bytes);
        return out;
    }
    DeviceBuffer<half_t> A(p.A, "A"), scales(p.scales, "scales"), bias(p.bias, "bias"),
        residual(rp.residual, "residual");
    DeviceBuffer<uint8_t> B(weights, "B");
    DeviceBuffer<half_t>  D(std::size_t(p.m) * p.n, "D", 0xFF);

    typename Instance::GemmKernel::Arguments const args = morwen::residual_gemm_arguments<Gemm>(
        A.data(), reinterpret_cast<WeightType const*>(B.data()), scales.data(),
        rp.null_bias ? nullptr : bias.data(), rp.null_residual ? nullptr : residual.data(), D.data(), p.m, p.n,
        p.k);
    // One k slice: the kernel keeps no workspace.
    auto const params = Gemm::make_params(args, nullptr);
    dim3 const grid   = Gemm::grid_shape(params);
    out.grid          = Dim3{grid.x, grid.y, grid.z};
    out.slice_k       = params.gemm_k_size;
    // One slice over the whole k, whatever the launch derives.
    std::string const wrong_split =
        split_mismatch(out.grid, out.slice_k,
                       expected_split(p.m, p.n, p.k, Instance::ThreadblockShape::kM, 1, Instance::kInt4));
    if (!wrong_split.empty()) {
        out.launch.ok      = false;
        out.launch.message = wrong_split;
        return out;
    }

    out.launch        = launch_kernel<Operator>(params, out.grid, options);
    out.D             = D.download();
    out.canary_intact = D.canary_intact() && bias.canary_intact() && residual.canary_intact();
    return out;
}

/// A kernel run equal to the reference (Identity activations bit for bit,
/// ±0 alike; SiLU within count_mismatches' tolerance), as a gtest assertion.
template <typename Instance>
::testing::AssertionResult matches_residual_reference(ResidualProblem const& p, std::vector<uint8_t> const& weights,
                                                      LaunchOptions const& options = {})
{
    ResidualRunOutput const r = run_residual_gemm<Instance>(p, weights, options);
    std::ostringstream      where;
    where << Instance::name() << " m " << p.gemm.m << " n " << p.gemm.n << " k " << p.gemm.k
          << (p.null_bias ? " null bias" : "") << (p.null_residual ? " null residual" : "") << " order "
          << name_of(options.order);
    if (!r.launch.ok) return ::testing::AssertionFailure() << where.str() << ": " << r.launch.message;
    if (!r.canary_intact) return ::testing::AssertionFailure() << where.str() << ": a write past D";
    std::string       first;
    Epilogue const    tolerance = Instance::kOp.exact() ? Epilogue::Bias : Epilogue::Silu;
    std::size_t const bad = count_mismatches(r.D, residual_reference(p, Instance::kOp), tolerance, p.gemm.n, &first);
    if (bad != 0) {
        return ::testing::AssertionFailure() << where.str() << ": " << bad << " of " << r.D.size()
                                             << " outputs differ from the reference:" << first;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace gemm
}  // namespace hostexec

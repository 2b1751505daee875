// The GPU tests' end-to-end cases (tests/gemm_gpu/gemm_cases.h) with the
// kernels executed on the CPU: the launcher's own arguments, parameter block
// and grid, launched on the host executor instead of the device. Each
// configuration of a generation that MW_EXECUTOR_E2E_GENERATION names (75 or
// 80) with every epilogue, bias strides 0 and n, split-k against unsplit, over
// the GPU tests' shapes; the widest of them (200 x 1088 x 512, nine tenths of
// the work) with the 128-row configuration of the generation only, to stay
// within CI's time.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gemm_cases.h"
#include "gemm_harness.h"
#include "mw_standin.h"

namespace {

using cutlass::gemm::GemmShape;

template <typename Instance>
gemm_cases::Run on_the_executor()
{
    return [](const gemm_cases::Problem& p, bool, int bias_stride, int k_slices) {
        hostexec::gemm::Problem hp;
        hp.m = p.m, hp.n = p.n, hp.k = p.k, hp.bias_stride = bias_stride;
        hp.A = p.A, hp.q = p.q, hp.scales = p.scales, hp.bias = p.bias;
        std::vector<uint8_t> const      weights(p.processed.begin(), p.processed.end());
        hostexec::gemm::RunOutput const r = hostexec::gemm::run_mixed_gemm<Instance>(hp, weights, k_slices);
        EXPECT_TRUE(r.launch.ok) << Instance::name() << ": " << r.launch.message;
        EXPECT_TRUE(r.canary_intact) << Instance::name() << ": a write past D or the workspace";
        // A run refused by the harness has no D: m x n NaNs keep the cases'
        // comparisons in bounds and failing.
        if (!r.launch.ok) return std::vector<cutlass::half_t>(std::size_t(p.m) * p.n, cutlass::half_t::bitcast(0x7fff));
        return r.D;
    };
}

template <typename Arch, typename Tag, int TM, int Stages>
using Instance = hostexec::gemm::MixedGemmInstance<uint8_t, Arch, Tag, GemmShape<TM, 128, 64>, GemmShape<TM, 32, 64>,
                                                   Stages>;

template <typename Arch, int TM, int Stages>
gemm_cases::Config config()
{
    using Name = Instance<Arch, morwen::EpilogueOpNoBias, TM, Stages>;
    std::string name = Name::name();
    name.resize(name.rfind('/'));
    return {name,
            {on_the_executor<Instance<Arch, morwen::EpilogueOpNoBias, TM, Stages>>(),
             on_the_executor<Instance<Arch, morwen::EpilogueOpBias, TM, Stages>>(),
             on_the_executor<Instance<Arch, morwen::EpilogueOpBiasReLU, TM, Stages>>(),
             on_the_executor<Instance<Arch, morwen::EpilogueOpBiasMwGelu, TM, Stages>>(),
             on_the_executor<Instance<Arch, morwen::EpilogueOpBiasSilu, TM, Stages>>()}};
}

/// The GPU tests' shapes but the widest, and the widest alone.
std::vector<gemm_cases::Shape> narrow_shapes()
{
    std::vector<gemm_cases::Shape> out;
    for (auto const& s : gemm_cases::shapes())
        if (s.n * s.k < 1088 * 512) out.push_back(s);
    return out;
}
std::vector<gemm_cases::Shape> widest_shape()
{
    std::vector<gemm_cases::Shape> out;
    for (auto const& s : gemm_cases::shapes())
        if (s.n * s.k >= 1088 * 512) out.push_back(s);
    return out;
}

/// Random fp16 weights quantized by the library for the stand-in device of
/// the generation, random fp16 activations: not exact in any order, but the
/// kernel on the executor must equal, bit for bit, the reference that
/// follows the executor's summation convention (k ascending from 0, one
/// rounding per addition).
template <typename Instance>
void expect_quantized_random_weights_bit_equal()
{
    std::vector<uint8_t>          weights;
    hostexec::gemm::Problem const p =
        hostexec::gemm::quantized_random_problem(70, 192, 256, Instance::kSm, Instance::kInt4, 11, weights);
    for (int slices : {1, 2}) {
        EXPECT_TRUE(hostexec::gemm::matches_reference<Instance>(p, weights, slices, {}));
    }
}

#if MW_EXECUTOR_E2E_GENERATION == 80
using cutlass::arch::Sm80;

TEST(ExecutorEndToEnd, AmpereQuantizedRandomWeightsBitEqualUnderTheSummationConvention)
{
    expect_quantized_random_weights_bit_equal<Instance<Sm80, morwen::EpilogueOpBias, 64, 3>>();
}

TEST(ExecutorEndToEnd, AmpereEveryConfigurationAndEpilogue)
{
    gemm_cases::check_all({config<Sm80, 32, 2>(), config<Sm80, 32, 3>(), config<Sm80, 32, 4>(),
                           config<Sm80, 64, 2>(), config<Sm80, 64, 3>(), config<Sm80, 64, 4>(),
                           config<Sm80, 128, 2>(), config<Sm80, 128, 3>(), config<Sm80, 128, 4>()},
                          80, narrow_shapes());
}

TEST(ExecutorEndToEnd, AmpereWidestShape)
{
    gemm_cases::check_all({config<Sm80, 128, 4>()}, 80, widest_shape());
}

TEST(ExecutorEndToEnd, AmpereReluOfTheSplitTotal)
{
    gemm_cases::check_relu_of_the_split_total(
        on_the_executor<Instance<Sm80, morwen::EpilogueOpBiasReLU, 32, 2>>(), 80);
}
#elif MW_EXECUTOR_E2E_GENERATION == 75
using cutlass::arch::Sm75;

TEST(ExecutorEndToEnd, TuringQuantizedRandomWeightsBitEqualUnderTheSummationConvention)
{
    expect_quantized_random_weights_bit_equal<Instance<Sm75, morwen::EpilogueOpBias, 64, 2>>();
}

TEST(ExecutorEndToEnd, TuringEveryConfigurationAndEpilogue)
{
    gemm_cases::check_all({config<Sm75, 32, 2>(), config<Sm75, 64, 2>(), config<Sm75, 128, 2>()}, 75,
                          narrow_shapes());
}

TEST(ExecutorEndToEnd, TuringWidestShape)
{
    gemm_cases::check_all({config<Sm75, 128, 2>()}, 75, widest_shape());
}

TEST(ExecutorEndToEnd, TuringReluOfTheSplitTotal)
{
    gemm_cases::check_relu_of_the_split_total(
        on_the_executor<Instance<Sm75, morwen::EpilogueOpBiasReLU, 32, 2>>(), 75);
}
#else
#error "MW_EXECUTOR_E2E_GENERATION: 75 or 80"
#endif

}  // namespace

/*
 * Turns run-time choices into template arguments, one per level, until a single precompiled
 * launcher is named. The runner method probes the candidate configurations, picks one, and fixes
 * the generation and the activation; the selector below it fixes the binary operation,
 * dispatch_unary the unary one, dispatch_residual_stages the stage count and dispatch_tile the
 * shapes. Pointers, sizes, workspace and stream pass through these levels unchanged. An operation
 * name that no level knows ends in std::runtime_error before the residual kernel is launched.
 */
#pragma once

// The fused bias-activation-residual GEMM: the main path's candidates and
// occupancy probes choose a tile and a stage count, then the generation and
// the three operation names select one residual launcher. CUDA units only
// (the residual functors need CUTLASS's numeric conversions).

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

namespace morwen {

namespace residual_detail {

// Last level of the selection: the run-time tile becomes a pair of shape types, the stage count
// being a template argument already. The three shape pairs each hold four warps, for example (64 /
// 64) x (128 / 32) x (64 / 64) = 4, so the choice changes the rows per thread block and not its
// warp count.
template <typename T,
          typename WeightType,
          typename arch,
          typename EpilogueOp,
          int Stages>
void dispatch_tile(CutlassGemmConfig  gemm_config,
                   const T*           A,
                   const WeightType*  B,
                   const T*           weight_scales,
                   const T*           bias,
                   const T*           residual,
                   T*                 C,
                   int                m,
                   int                n,
                   int                k,
                   char*              workspace,
                   size_t             workspace_bytes,
                   cudaStream_t       stream)
{
    // Tiles without residual kernels of their own run the 128-row shapes.
    switch (gemm_config.tile) {
        case CutlassTileConfig::Tile32x128x64_Warp32x32x64:
            // The fourth template argument is a type here, which selects the launcher; the
            // selector of the same name further down takes a class template in that position.
            dispatch_gemm_residual<T, WeightType, arch, cutlass::gemm::GemmShape<32, 128, 64>,
                                   cutlass::gemm::GemmShape<32, 32, 64>, EpilogueOp, Stages>(
                A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
            break;
        case CutlassTileConfig::Tile64x128x64_Warp64x32x64:
            dispatch_gemm_residual<T, WeightType, arch, cutlass::gemm::GemmShape<64, 128, 64>,
                                   cutlass::gemm::GemmShape<64, 32, 64>, EpilogueOp, Stages>(
                A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
            break;
        // A tile value without a case above is accepted silently and runs with 128 rows, so a new
        // residual shape needs its own case here as well as its launcher instances.
        default:
            dispatch_gemm_residual<T, WeightType, arch, cutlass::gemm::GemmShape<128, 128, 64>,
                                   cutlass::gemm::GemmShape<128, 32, 64>, EpilogueOp, Stages>(
                A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
            break;
    }
}

// Volta and Turing have the two-stage main loop only; stage_count is not read.
template <typename T, typename WeightType, typename arch, typename EpilogueOp>
struct dispatch_residual_stages {
    // A static function in a struct, because Ampere needs a version for one arch with the other
    // parameters left open, and C++ has no partial specialisation of function templates.
    static void dispatch(CutlassGemmConfig gemm_config,
                         const T*          A,
                         const WeightType* B,
                         const T*          weight_scales,
                         const T*          bias,
                         const T*          residual,
                         T*                C,
                         int               m,
                         int               n,
                         int               k,
                         char*             workspace,
                         size_t            workspace_bytes,
                         cudaStream_t      stream)
    {
        // The literal 2 also limits what gets instantiated: these generations name three kernels
        // per epilogue, one for each shape pair in dispatch_tile, and need no launcher instances
        // for other stage counts.
        dispatch_tile<T, WeightType, arch, EpilogueOp, 2>(
            gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
    }
};

// Ampere: 3 and 4 stages as asked, anything else two.
template <typename T, typename WeightType, typename EpilogueOp>
struct dispatch_residual_stages<T, WeightType, cutlass::arch::Sm80, EpilogueOp> {
    static void dispatch(CutlassGemmConfig gemm_config,
                         const T*          A,
                         const WeightType* B,
                         const T*          weight_scales,
                         const T*          bias,
                         const T*          residual,
                         T*                C,
                         int               m,
                         int               n,
                         int               k,
                         char*             workspace,
                         size_t            workspace_bytes,
                         cudaStream_t      stream)
    {
        using arch = cutlass::arch::Sm80;
        // Stages has to be a compile-time constant, so each supported count is spelled out as its
        // own call. Three counts times three shape pairs make nine kernels per epilogue on Ampere.
        // A stage_count of 3 with the 64x128x64 tile, for example, ends in the launcher with
        // GemmShape<64, 128, 64> and Stages 3.
        switch (gemm_config.stage_count) {
            case 3:
                dispatch_tile<T, WeightType, arch, EpilogueOp, 3>(
                    gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
                break;
            case 4:
                dispatch_tile<T, WeightType, arch, EpilogueOp, 4>(
                    gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
                break;
            default:
                dispatch_tile<T, WeightType, arch, EpilogueOp, 2>(
                    gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
                break;
        }
    }
};

// Checks what is left to check by name or for null, then completes the epilogue type with the
// unary functor. The order decides which error a caller sees: an unknown unary name is reported
// ahead of a null bias, and a null bias ahead of a null residual.
template <typename T,
          typename WeightType,
          typename arch,
          template <typename> class ActivationOp,
          template <typename> class BinaryOp>
void dispatch_unary(CutlassGemmConfig  gemm_config,
                    const T*           A,
                    const WeightType*  B,
                    const T*           weight_scales,
                    const T*           bias,
                    const T*           residual,
                    T*                 C,
                    int                m,
                    int                n,
                    int                k,
                    const std::string& unary_op,
                    char*              workspace,
                    size_t             workspace_bytes,
                    cudaStream_t       stream)
{
    const bool relu = unary_op == "relu";
    // Refusing other names here is what lets the else branch below stand for identity without
    // comparing again.
    if (!relu && unary_op != "identity") {
        throw std::runtime_error("[MW Error][Unsupported unary op after residual block] " + unary_op);
    }
    // The kernel reads n bias values and m x n residual values.
    if (bias == nullptr) {
        throw std::runtime_error("[MW Error][Residual block] bias must not be null");
    }
    // The test does not look at the sizes or the operations, so a null residual is refused even
    // when m or n is 0.
    if (residual == nullptr) {
        throw std::runtime_error("[MW Error][Residual block] residual must not be null");
    }
    // The unary operation is applied last, to the combined value. With identity activation and
    // plus, A x B + bias = -3 and a residual of 1 give -2, which relu turns into 0 and identity
    // leaves as it is.
    if (relu) {
        dispatch_residual_stages<T, WeightType, arch,
                                 ResidualEpilogueOp<ActivationOp, BinaryOp, cutlass::epilogue::thread::ReLu>>::
            dispatch(gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
    }
    else {
        dispatch_residual_stages<T, WeightType, arch,
                                 ResidualEpilogueOp<ActivationOp, BinaryOp, cutlass::epilogue::thread::Identity>>::
            dispatch(gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, workspace, workspace_bytes, stream);
    }
}

}  // namespace residual_detail

// Selector: binary operation, unary operation, stages, then the shapes.
template <typename T, typename WeightType, typename arch, template <typename> class ActivationOp>
void dispatch_gemm_residual(CutlassGemmConfig  gemm_config,
                            const T*           A,
                            const WeightType*  B,
                            const T*           weight_scales,
                            const T*           bias,
                            const T*           residual,
                            T*                 C,
                            int                m,
                            int                n,
                            int                k,
                            const std::string& binary_op,
                            const std::string& unary_op,
                            char*              workspace,
                            size_t             workspace_bytes,
                            cudaStream_t       stream)
{
    // Names are compared exactly, including case. Two activations, two binary and two unary
    // operations make 8 epilogues per generation; with 3 kernels each on Volta and on Turing and 9
    // on Ampere, that is 24 + 24 + 72 = 120 launchers per weight type. The launcher template is
    // only declared for this code, so an operation added to the selection also needs its instances
    // defined elsewhere, or the link fails.
    if (binary_op == "plus") {
        residual_detail::dispatch_unary<T, WeightType, arch, ActivationOp, cutlass::plus>(
            gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, unary_op, workspace, workspace_bytes,
            stream);
    }
    else if (binary_op == "multiply") {
        residual_detail::dispatch_unary<T, WeightType, arch, ActivationOp, cutlass::multiplies>(
            gemm_config, A, B, weight_scales, bias, residual, C, m, n, k, unary_op, workspace, workspace_bytes,
            stream);
    }
    else {
        throw std::runtime_error("[MW Error][Unsupported binary op for residual block] " + binary_op);
    }
}

// Runs in two phases: the candidates are probed on the main path, then the chosen configuration
// goes down the residual selection. The activation, binary and unary names are looked at only in
// the second phase, so a misspelt one is reported after the probing.
template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act_residual(const T*           A,
                                                                     const WeightType*  B,
                                                                     const T*           weight_scales,
                                                                     const T*           bias,
                                                                     const T*           residual,
                                                                     T*                 C,
                                                                     int                m,
                                                                     int                n,
                                                                     int                k,
                                                                     const std::string& activation,
                                                                     const std::string& binary_op,
                                                                     const std::string& unary_op,
                                                                     char*              workspace,
                                                                     size_t             workspace_bytes,
                                                                     cudaStream_t       stream)
{
    // The residual kernel uses as much shared memory as the main path's
    // no-bias kernel of the same arch, shapes and stages, so that kernel's
    // occupancy stands in for it.
    const std::vector<CutlassGemmConfig> candidates = get_candidate_configs(sm_version_, true, false);
    // Sized in full before the loop, so the addresses handed out below stay valid, and index i
    // here belongs to candidates[i] when the estimate pairs the two vectors.
    std::vector<int>                     occupancies(candidates.size(), 0);
    for (size_t i = 0; i < candidates.size(); ++i) {
        // The non-null last argument makes the main-path launcher store a count and return without
        // launching, so C is not written here. The bias stride of 0 has no effect on a probe.
        dispatch_to_arch<EpilogueOpNoBias>(A, B, weight_scales, bias, C, m, n, k, 0, candidates[i], workspace,
                                           workspace_bytes, stream, &occupancies[i]);
    }
    // Only tile and stage_count are used: the residual kernel runs k in one slice.
    const CutlassGemmConfig best = estimate_best_config_from_occupancies(
        candidates, occupancies, m, n, k, 7, workspace_bytes, sm_count_, 1);

    // The tag carries the generation as a type and its value is unused. It is taken by value so
    // that decltype gives the plain arch type; with a const reference parameter, decltype would
    // give a reference type that misses the Sm80 specialisation of dispatch_residual_stages.
    const auto by_activation = [&](auto arch_tag) {
        using arch = decltype(arch_tag);
        if (activation == "identity") {
            dispatch_gemm_residual<T, WeightType, arch, cutlass::epilogue::thread::Identity>(
                best, A, B, weight_scales, bias, residual, C, m, n, k, binary_op, unary_op, workspace,
                workspace_bytes, stream);
        }
        else if (activation == "silu") {
            dispatch_gemm_residual<T, WeightType, arch, cutlass::epilogue::thread::SiLu>(
                best, A, B, weight_scales, bias, residual, C, m, n, k, binary_op, unary_op, workspace,
                workspace_bytes, stream);
        }
        else {
            // The activation set differs from the unary one: "relu" is accepted as a unary
            // operation but throws here, and "silu" the other way round.
            throw std::runtime_error("[MW Error][Unsupported activation for residual block] " + activation);
        }
    };
    // Versions 80 to 89 run the Sm80 kernels, 75 to 79 the Sm75 kernels, and 70 alone the Sm70
    // kernels. So 86 maps to Sm80, while 72 and 90 match no branch and throw.
    if (sm_version_ >= 80 && sm_version_ < 90) {
        by_activation(cutlass::arch::Sm80{});
    }
    else if (sm_version_ >= 75 && sm_version_ < 80) {
        by_activation(cutlass::arch::Sm75{});
    }
    else if (sm_version_ == 70) {
        by_activation(cutlass::arch::Sm70{});
    }
    else {
        throw std::runtime_error("[MW Error][Unsupported SM] " + std::to_string(sm_version_));
    }
}

// Free-function entry for fp16 operands, with the weight type deduced from B. The three operation
// names come before m, n and k here but after them in the runner's method; as the names and the
// sizes are each of one type among themselves, a swap within either group still compiles.
template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A,
                                     const WeightType*      B,
                                     const cutlass::half_t* weight_scales,
                                     const cutlass::half_t* bias,
                                     const cutlass::half_t* residual,
                                     cutlass::half_t*       C,
                                     const std::string&     activation,
                                     const std::string&     binary_op,
                                     const std::string&     unary_op,
                                     int                    m,
                                     int                    n,
                                     int                    k,
                                     char*                  workspace,
                                     size_t                 workspace_bytes,
                                     cudaStream_t           stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    // The launch is asynchronous: a normal return means the kernel was enqueued on stream, not
    // that C is filled. The operand buffers must stay allocated until the stream has run past it.
    runner.gemm_bias_act_residual(A, B, weight_scales, bias, residual, C, m, n, k, activation, binary_op, unary_op,
                                  workspace, workspace_bytes, stream);
}

}  // namespace morwen

/*
 * Turns facts known at run time (SM version, tile, stage count, activation) into template
 * arguments, so that a mixed-type matrix product with weight scales and an optional bias reaches a
 * kernel compiled for that combination. The free function builds a runner, the runner picks an
 * epilogue tag, and run_gemm then walks the dispatch chain once per candidate configuration to
 * gather occupancies and once more for the configuration the heuristic picks. The SM version and
 * SM count stored by the runner's constructor steer those walks, so they must be set first. A
 * refusal at any level leaves as an exception that nothing here catches. Because these are
 * templates, code that instantiates them must see the definitions, not just the class declaration.
 */
#pragma once

// The runner and the dispatch levels of the mixed-input GEMM: arch tag from
// the SM version, shapes from the tile, pipeline depth from the stage count,
// down to exactly one declared launcher. Every level logs its signature first
// and ends in its own refusal.

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm_configs.h"
#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "utils/activation.h"
#include "utils/cuda_utils.h"
#include "utils/logger.h"

namespace morwen {

// Refuses the pairs of arch tag and stage count without a launcher: the
// two-stage pipelined main loop is all that Volta and Turing have.
template <typename T,
          typename WeightType,
          typename arch,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages,
          typename Enable = void>
struct dispatch_stages {
    // This body must compile for every arch and stage count although it never calls a launcher:
    // dispatch_gemm_config names stages 2, 3 and 4 for each arch, so Sm70 with 3 stages is
    // instantiated here. The mismatch thus becomes a run-time exception instead of a reference to
    // a kernel that does not exist.
    static void dispatch(const T*          A,
                         const WeightType* B,
                         const T*          weight_scales,
                         const T*          biases,
                         T*                C,
                         int               m,
                         int               n,
                         int               k,
                         int               bias_stride,
                         CutlassGemmConfig gemm_config,
                         char*             workspace,
                         size_t            workspace_bytes,
                         cudaStream_t      stream,
                         int*              occupancy)
    {
        MW_LOG_TRACE_SIGNATURE();
        // kMinComputeCapability is the number of the arch tag, not of the device. A Turing tag
        // with three stages reports arch 75 and stages 3.
        throw std::runtime_error(std::string("[MW Error][dispatch_stages::dispatch] ")
                                 + "Cutlass fpA_intB gemm. Not instantiates for arch "
                                 + std::to_string(arch::kMinComputeCapability) + " with stages set to "
                                 + std::to_string(Stages));
    }
};

// Matches any arch with exactly two stages, Sm80 included. The stage count is a literal in the
// argument list, so this one is preferred over the primary template whenever the count is 2, and
// the arch tag is handed on unchanged.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape, typename WarpShape>
struct dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, void> {
    static void dispatch(const T*          A,
                         const WeightType* B,
                         const T*          weight_scales,
                         const T*          biases,
                         T*                C,
                         int               m,
                         int               n,
                         int               k,
                         int               bias_stride,
                         CutlassGemmConfig gemm_config,
                         char*             workspace,
                         size_t            workspace_bytes,
                         cudaStream_t      stream,
                         int*              occupancy)
    {
        MW_LOG_TRACE_SIGNATURE();
        generic_mixed_gemm_kernelLauncher<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2>(
            A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
            occupancy);
    }
};

// Three and four stages need Ampere's asynchronous copies.
template <typename T,
          typename WeightType,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages>
struct dispatch_stages<T,
                       WeightType,
                       cutlass::arch::Sm80,
                       EpilogueTag,
                       ThreadblockShape,
                       WarpShape,
                       Stages,
                       typename std::enable_if<(Stages > 2)>::type> {
    // The enable_if keeps this specialization from competing with the two-stage one. For Sm80 with
    // 2 stages both patterns would otherwise fit, neither being more specialized, and the compiler
    // would report an ambiguity. With the condition, 2 drops out by substitution failure while 3
    // and 4 land here.
    static void dispatch(const T*          A,
                         const WeightType* B,
                         const T*          weight_scales,
                         const T*          biases,
                         T*                C,
                         int               m,
                         int               n,
                         int               k,
                         int               bias_stride,
                         CutlassGemmConfig gemm_config,
                         char*             workspace,
                         size_t            workspace_bytes,
                         cudaStream_t      stream,
                         int*              occupancy)
    {
        MW_LOG_TRACE_SIGNATURE();
        // Arch is fixed by the specialization, so Sm80 is spelled out and only the stage count
        // stays a parameter. One body therefore serves both deeper pipelines, and each count names
        // its own launcher instantiation.
        generic_mixed_gemm_kernelLauncher<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, WarpShape,
                                          Stages>(A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config,
                                                  workspace, workspace_bytes, stream, occupancy);
    }
};

// Lifts the stage count from a run-time field to a template argument. Every case is compiled
// whatever the device, so each call to this template with a new arch, tile and tag instantiates
// three dispatch_stages types: on Sm80 all three reach a launcher, on Sm70 and Sm75 only the
// two-stage one does.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape, typename WarpShape>
void dispatch_gemm_config(const T*          A,
                          const WeightType* B,
                          const T*          weight_scales,
                          const T*          biases,
                          T*                C,
                          int               m,
                          int               n,
                          int               k,
                          int               bias_stride,
                          CutlassGemmConfig gemm_config,
                          char*             workspace,
                          size_t            workspace_bytes,
                          cudaStream_t      stream,
                          int*              occupancy)
{
    MW_LOG_TRACE_SIGNATURE();
    // The tile inside gemm_config has already been turned into ThreadblockShape and WarpShape by
    // the caller, so only stage_count is examined here. The whole config still travels on to the
    // launcher, and its fields must agree with the template arguments chosen along the way.
    switch (gemm_config.stage_count) {
        case 2:
            dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2>::dispatch(
                A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
                occupancy);
            break;
        case 3:
            dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 3>::dispatch(
                A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
                occupancy);
            break;
        case 4:
            dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 4>::dispatch(
                A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
                occupancy);
            break;
        // Catches counts that no case names, such as 1 or 5, for every arch. A count of 3 or 4 on
        // an older arch passes this switch and is refused one level further down.
        default:
            throw std::runtime_error(std::string("[MW Error][dispatch_gemm_config] ")
                                     + "dispatch_gemm_config does not support stages "
                                     + std::to_string(gemm_config.stage_count));
    }
}

// The configuration follows the workspace here, unlike the levels above and below.
template <typename T, typename WeightType, typename arch, typename EpilogueTag>
void dispatch_gemm_to_cutlass(const T*          A,
                              const WeightType* B,
                              const T*          weight_scales,
                              const T*          biases,
                              T*                C,
                              int               m,
                              int               n,
                              int               k,
                              int               bias_stride,
                              char*             workspace,
                              size_t            workspace_bytes,
                              CutlassGemmConfig gemm_config,
                              cudaStream_t      stream,
                              int*              occupancy)
{
    // Three arch tags, three tiles and three stage counts give 27 combinations per epilogue tag
    // and weight type. Of these 15 need a launcher: three each for Sm70 and Sm75, nine for Sm80. A
    // further tile adds five more per tag, one for each older arch and three for Sm80.
    MW_LOG_TRACE_SIGNATURE();
    // Four warps side by side along n: warp tile = CTA rows x 32 x 64. The
    // CTA rows and columns match get_cta_shape_for_config, which the
    // heuristic counts tiles with.
    switch (gemm_config.tile) {
        // The enumerator and the two shapes have to be kept in step by hand; nothing ties them
        // together at compile time. The 128 columns of the block divided by 32 columns per warp
        // give the four warps, and the same division holds in the cases below.
        case CutlassTileConfig::Tile32x128x64_Warp32x32x64:
            dispatch_gemm_config<T, WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<32, 128, 64>,
                                 cutlass::gemm::GemmShape<32, 32, 64>>(A, B, weight_scales, biases, C, m, n, k,
                                                                       bias_stride, gemm_config, workspace,
                                                                       workspace_bytes, stream, occupancy);
            break;
        // Tile height decides how many blocks cover the output. For m = 1000 and n = 4096 this
        // tile needs 16 rows of blocks by 32 columns, 512 in all; the 32-row tile needs 1024 and
        // the 128-row tile 256.
        case CutlassTileConfig::Tile64x128x64_Warp64x32x64:
            dispatch_gemm_config<T, WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<64, 128, 64>,
                                 cutlass::gemm::GemmShape<64, 32, 64>>(A, B, weight_scales, biases, C, m, n, k,
                                                                       bias_stride, gemm_config, workspace,
                                                                       workspace_bytes, stream, occupancy);
            break;
        // The warp grows with the block here, to 128 rows, so the block still holds four warps.
        // Keeping a smaller warp shape would change the warp count and with it the thread count of
        // the block.
        case CutlassTileConfig::Tile128x128x64_Warp128x32x64:
            dispatch_gemm_config<T, WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<128, 128, 64>,
                                 cutlass::gemm::GemmShape<128, 32, 64>>(A, B, weight_scales, biases, C, m, n, k,
                                                                        bias_stride, gemm_config, workspace,
                                                                        workspace_bytes, stream, occupancy);
            break;
        // A config must name a concrete tile by the time it gets here, since a placeholder has no
        // shape to pass as a template argument. The two placeholders get separate messages, so the
        // log tells a config that was never filled in from one whose heuristic choice was never
        // resolved.
        case CutlassTileConfig::TileUndefined:
            throw std::runtime_error("[MW Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config undefined.");
        case CutlassTileConfig::TileByHeuristic:
            throw std::runtime_error(
                "[MW Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config should have already been set by "
                "heuristic.");
        // Takes every other enumerator of the tile type. A tile added to the enum or to the
        // candidate list is refused here until it gets a case of its own.
        default:
            throw std::runtime_error(
                "[MW Error][fpA_intB][dispatch_gemm_to_cutlass] Config is invalid for mixed type GEMM.");
    }
}

// Records the device properties that later calls rely on. They are read once and describe the
// device current at construction, so a runner should be used while that same device is current;
// switching devices afterwards leaves the stored SM count describing the earlier one.
template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::CutlassFpAIntBGemmRunner()
{
    MW_LOG_TRACE_SIGNATURE();
    // The -1 is only a placeholder until cudaGetDevice fills it in, which is why that query has to
    // come before the attribute query that takes the index.
    int device = -1;
    MW_CHECK_CUDA(cudaGetDevice(&device));
    sm_version_ = current_sm_version();
    MW_CHECK_CUDA(cudaDeviceGetAttribute(&sm_count_, cudaDevAttrMultiProcessorCount, device));
}

template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::~CutlassFpAIntBGemmRunner()
{
    MW_LOG_TRACE_SIGNATURE();
}

// Maps the SM version to the newest arch tag that does not exceed it, using half-open ranges that
// leave no gap from 70 to 89. Version 72 runs as Sm70 and 86 as Sm80, while anything below 70, or
// 90 and above, is refused. The epilogue tag is a template parameter of the method itself, so one
// runner type serves every epilogue.
template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::dispatch_to_arch(const T*          A,
                                                               const WeightType* B,
                                                               const T*          weight_scales,
                                                               const T*          biases,
                                                               T*                C,
                                                               int               m,
                                                               int               n,
                                                               int               k,
                                                               int               bias_stride,
                                                               CutlassGemmConfig gemm_config,
                                                               char*             workspace,
                                                               size_t            workspace_bytes,
                                                               cudaStream_t      stream,
                                                               int*              occupancy)
{
    MW_LOG_TRACE_SIGNATURE();
    // The stored version is tested, not the device current at the time of the call. All three
    // branches are compiled regardless, so each tag needs its launchers for every arch even in a
    // program that only meets one GPU.
    if (sm_version_ >= 70 && sm_version_ < 75) {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm70, EpilogueTag>(A, B, weight_scales, biases, C, m,
                                                                                   n, k, bias_stride, workspace,
                                                                                   workspace_bytes, gemm_config,
                                                                                   stream, occupancy);
    }
    else if (sm_version_ >= 75 && sm_version_ < 80) {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm75, EpilogueTag>(A, B, weight_scales, biases, C, m,
                                                                                   n, k, bias_stride, workspace,
                                                                                   workspace_bytes, gemm_config,
                                                                                   stream, occupancy);
    }
    else if (sm_version_ >= 80 && sm_version_ < 90) {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm80, EpilogueTag>(A, B, weight_scales, biases, C, m,
                                                                                   n, k, bias_stride, workspace,
                                                                                   workspace_bytes, gemm_config,
                                                                                   stream, occupancy);
    }
    else {
        throw std::runtime_error(
            "[MW Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM");
    }
}

// Selects a configuration and runs it, afresh on every call: nothing about the choice is kept in
// the runner. With N candidates the dispatch chain is walked N + 1 times, so three candidates mean
// four walks and four sets of trace lines.
template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::run_gemm(const T*          A,
                                                       const WeightType* B,
                                                       const T*          weight_scales,
                                                       const T*          biases,
                                                       T*                C,
                                                       int               m,
                                                       int               n,
                                                       int               k,
                                                       int               bias_stride,
                                                       char*             workspace,
                                                       size_t            workspace_bytes,
                                                       cudaStream_t      stream)
{
    MW_LOG_TRACE_SIGNATURE();
    const std::vector<CutlassGemmConfig> candidates = get_candidate_configs(sm_version_, true, false);
    // Slot i belongs to candidate i, and the heuristic reads the two vectors side by side, so
    // their sizes and order must match. The vector gets its full size before any address is taken;
    // growing it inside the loop could move the slots and leave earlier pointers dangling.
    std::vector<int>                     occupancies(candidates.size(), 0);
    // Each candidate passes through the same checks as a real run, and an exception from one ends
    // the whole call. The candidate list must therefore hold only tiles and stage counts that this
    // arch can dispatch: a single three-stage entry on Turing would stop the run before any choice
    // is made.
    for (size_t i = 0; i < candidates.size(); ++i) {
        dispatch_to_arch<EpilogueTag>(A, B, weight_scales, biases, C, m, n, k, bias_stride, candidates[i], workspace,
                                      workspace_bytes, stream, &occupancies[i]);
    }
    // The launcher computes on 32-bit sizes; the heuristic counts tiles in 64 bits.
    const CutlassGemmConfig best = estimate_best_config_from_occupancies(
        candidates, occupancies, m, n, k, 7, workspace_bytes, sm_count_, 1);
    // The null occupancy pointer marks the walk for the chosen configuration; the walks above
    // passed the address of a slot instead. Passing a slot here as well would make this call
    // indistinguishable from those of the selection loop.
    dispatch_to_arch<EpilogueTag>(A, B, weight_scales, biases, C, m, n, k, bias_stride, best, workspace,
                                  workspace_bytes, stream, nullptr);
}

// The variant without bias or activation. It has no biases parameter, so callers cannot pass one
// by mistake, and the tag chosen below fixes the matching epilogue at compile time.
template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm(const T*          A,
                                                   const WeightType* B,
                                                   const T*          weight_scales,
                                                   T*                C,
                                                   int               m,
                                                   int               n,
                                                   int               k,
                                                   char*             workspace,
                                                   size_t            workspace_bytes,
                                                   cudaStream_t      stream)
{
    MW_LOG_TRACE_SIGNATURE();
    // The null pointer and zero stride only fill the common signature of run_gemm. They belong
    // with the no-bias tag; pairing them with a bias tag would bypass the null check made in
    // gemm_bias_act.
    run_gemm<EpilogueOpNoBias>(A, B, weight_scales, nullptr, C, m, n, k, 0, workspace, workspace_bytes, stream);
}

// Translates the activation value into an epilogue tag. Each supported value instantiates
// run_gemm, and with it the whole dispatch tree, so a new activation costs another 15 launchers
// per weight type. A bias is required for each supported activation, Identity included.
template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act(const T*          A,
                                                            const WeightType* B,
                                                            const T*          weight_scales,
                                                            const T*          biases,
                                                            T*                C,
                                                            int               m,
                                                            int               n,
                                                            int               k,
                                                            int               bias_stride,
                                                            ActivationType    activation,
                                                            char*             workspace,
                                                            size_t            workspace_bytes,
                                                            cudaStream_t      stream)
{
    MW_LOG_TRACE_SIGNATURE();
    // Every bias epilogue reads the bias row(s) for each output element.
    const char* const null_bias = "Bias epilogue for fpA_intB needs a non-null biases pointer.";
    // The null check sits inside the supported cases instead of ahead of the switch, so an
    // unsupported activation reports its own error even when biases is null as well. A new case
    // has to carry the check itself.
    switch (activation) {
        case ActivationType::Gelu:
            MW_CHECK(biases != nullptr, null_bias);
            run_gemm<EpilogueOpBiasMwGelu>(
                A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace, workspace_bytes, stream);
            break;
        case ActivationType::Relu:
            MW_CHECK(biases != nullptr, null_bias);
            run_gemm<EpilogueOpBiasReLU>(
                A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace, workspace_bytes, stream);
            break;
        case ActivationType::Silu:
            MW_CHECK(biases != nullptr, null_bias);
            run_gemm<EpilogueOpBiasSilu>(
                A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace, workspace_bytes, stream);
            break;
        // Identity still adds the bias; it only leaves out the nonlinearity. A product with
        // neither goes through gemm.
        case ActivationType::Identity:
            MW_CHECK(biases != nullptr, null_bias);
            run_gemm<EpilogueOpBias>(
                A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace, workspace_bytes, stream);
            break;
        // These labels have no break and rely on throwRuntimeError not returning. If it did
        // return, a gated value would run on into the messages for the invalid and default cases.
        case ActivationType::Gated3:
        case ActivationType::Gated4:
        case ActivationType::Gated5: throwRuntimeError(__FILE__, __LINE__, "Fused gated activations not supported");
        case ActivationType::Invalid:
            throwRuntimeError(__FILE__, __LINE__, "Activation type for fpA_intB must be valid.");
        default: throwRuntimeError(__FILE__, __LINE__, "Invalid activation type.");
    }
}

// Half-precision entry point that turns optional arguments into the right runner call. The runner
// lives for one call, so the device properties are queried again each time and follow whichever
// device is current then.
template <typename WeightType>
void gemm_fp16_int_bias_act(const cutlass::half_t*     A,
                            const WeightType*          B,
                            const cutlass::half_t*     weight_scales,
                            const cutlass::half_t*     biases,
                            cutlass::half_t*           C,
                            std::optional<std::string> activation,
                            int                        m,
                            int                        n,
                            int                        k,
                            int                        bias_stride,
                            char*                      workspace,
                            size_t                     workspace_bytes,
                            cudaStream_t               stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    // A given activation takes precedence over the state of biases. Naming an activation while
    // biases is null therefore leads to the null check in gemm_bias_act and not to the no-bias
    // path, even when the name stands for Identity.
    if (activation.has_value()) {
        runner.gemm_bias_act(A, B, weight_scales, biases, C, m, n, k, bias_stride, get_activation(*activation),
                             workspace, workspace_bytes, stream);
    }
    else if (biases == nullptr) {
        // Reached only when both activation and biases are absent. The caller's bias_stride is
        // dropped here, so its value does not matter in this case.
        runner.gemm(A, B, weight_scales, C, m, n, k, workspace, workspace_bytes, stream);
    }
    else {
        // A bias without an activation is expressed as Identity, which keeps a single path for all
        // bias epilogues. Here biases is known to be non-null, so the check in gemm_bias_act
        // passes.
        runner.gemm_bias_act(A, B, weight_scales, biases, C, m, n, k, bias_stride, ActivationType::Identity,
                             workspace, workspace_bytes, stream);
    }
}

}  // namespace morwen

#pragma once

// The host side of the main-path launcher (int8 and packed int4 weights) up to the device calls: the
// kernel and adaptor types of an instance, and the kernel's argument record
// from the operator's pointers and sizes, checked and adjusted the way the
// launch needs it. No CUDA runtime call and no kernel launch syntax, so that
// host-compiled runs of the kernel (the test executor) build their launch
// from the same code.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adaptor.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm_configs.h"
#include "utils/logger.h"

namespace morwen {

namespace launcher_detail {

[[noreturn]] inline void throw_status(const char* phrase, cutlass::Status status)
{
    throw std::runtime_error(std::string("[MW Error][fpA_intB Runner] ") + phrase + cutlassGetStatusString(status));
}

// Output-operator parameters: alpha 1 and beta 0 for every epilogue (the
// ReLU threshold defaults to 0); the bias operators add their source
// unscaled, so beta 0 removes nothing.
template <typename OutputOp>
typename OutputOp::Params output_op_params()
{
    return typename OutputOp::Params(1.0f, 0.0f);
}

}  // namespace launcher_detail

// The kernel type that the launcher of these template arguments runs; tests
// and tools name an instance's kernel through it.
template <typename T,
          typename WeightType,
          typename arch,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages>
using MixedGemmTraits =
    cutlass::gemm::kernel::DefaultGemmFpAIntB<arch, EpilogueTag, ThreadblockShape, WarpShape, Stages, WeightType>;

template <typename T,
          typename WeightType,
          typename arch,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages>
using MixedGemmKernel =
    typename MixedGemmTraits<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, Stages>::GemmKernel;

// The types behind one launcher instance.
template <typename arch,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages,
          typename WeightType = uint8_t>
struct MixedGemmLaunchTypes {
    using Traits =
        MixedGemmTraits<cutlass::half_t, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, Stages>;
    using GemmKernel = typename Traits::GemmKernel;
    using Gemm       = cutlass::gemm::device::GemmFpAIntBAdaptor<GemmKernel>;
    using OutputOp   = typename Traits::OutputOp;
};

// Arguments of the kernel behind adaptor `Gemm` for C = op(A x B, biases),
// after the launcher's checks: k_slices at least 1, whole k tiles per slice
// on Turing and Ampere, split-k dropped when the workspace cannot hold the
// semaphores, and the kernel's admission. Throws what the launcher throws.
template <typename Gemm, typename OutputOp, typename T, typename WeightType>
typename Gemm::GemmKernel::Arguments mixed_gemm_arguments(const T*          A,
                                                          const WeightType* B,
                                                          const T*          weight_scales,
                                                          const T*          biases,
                                                          T*                C,
                                                          int               m,
                                                          int               n,
                                                          int               k,
                                                          int               bias_stride,
                                                          CutlassGemmConfig gemm_config,
                                                          size_t            workspace_bytes)
{
    using GemmKernel       = typename Gemm::GemmKernel;
    using ThreadblockShape = typename GemmKernel::ThreadblockShape;
    using WeightView       = typename GemmKernel::WeightView;

    // B's leading dimension in the generation's view: kInterleave x k on
    // Turing and Ampere, n on Volta, formed in 64 bits. A k whose view rows
    // pass the int range is refused by can_implement below.
    typename GemmKernel::Arguments args(
        {m, n, k},
        {reinterpret_cast<cutlass::half_t*>(const_cast<T*>(A)), k},
        {reinterpret_cast<typename GemmKernel::ElementB*>(const_cast<WeightType*>(B)),
         WeightView::leading_dimension(n, k)},
        {reinterpret_cast<cutlass::half_t*>(const_cast<T*>(weight_scales)), 0},
        {reinterpret_cast<cutlass::half_t*>(const_cast<T*>(biases)), bias_stride},
        {reinterpret_cast<cutlass::half_t*>(C), n},
        gemm_config.k_slices,
        launcher_detail::output_op_params<OutputOp>());

    // A split factor below 1 or a negative size has no meaning: refused
    // before the k check divides by the factor and before the workspace
    // sizing counts tiles of negative extent, so nothing is logged or
    // enqueued for them.
    if (gemm_config.k_slices < 1 || m < 0 || n < 0 || k < 0) {
        launcher_detail::throw_status("fpA_intB cutlass kernel will fail for params. Error: ",
                                      cutlass::Status::kErrorInvalidProblem);
    }

    // Turing and Ampere main loops read whole 64-deep k tiles of the
    // interleaved layout, so every slice must start on one: k and k /
    // k_slices multiples of 64, and no remainder (from 65 slices on, a
    // remainder of 64 passes the quotient test, and the slice, rounded up to
    // 16 or 32, then starts inside a tile).
    if (WeightView::kWholeKTiles) {
        if (k % ThreadblockShape::kK != 0 || (k / gemm_config.k_slices) % ThreadblockShape::kK != 0
            || k % gemm_config.k_slices != 0) {
            throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
        }
    }

    // Too little workspace for the semaphores: run unsplit rather than fail.
    if (Gemm::get_workspace_size(args) > workspace_bytes) {
        MW_LOG_WARNING("Requested split-k but workspace size insufficient. Falling back to non-split-k implementation.");
        args.batch_count = 1;
    }

    cutlass::Status status = Gemm::can_implement(args);
    if (status != cutlass::Status::kSuccess) {
        launcher_detail::throw_status("fpA_intB cutlass kernel will fail for params. Error: ", status);
    }
    return args;
}

}  // namespace morwen

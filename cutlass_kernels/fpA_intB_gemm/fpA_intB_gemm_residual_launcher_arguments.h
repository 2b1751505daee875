#pragma once

// The host side of the residual launcher up to the device calls: the kernel
// and adaptor types of an instance, and the kernel's argument record from the
// operator's pointers and sizes, checked the way the launch needs it. No CUDA
// runtime call and no kernel launch syntax, so that host-compiled runs of the
// kernel (the test executor) build their launch from the same code.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"

#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adaptor.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_arguments.h"

namespace morwen {

namespace residual_detail {

using launcher_detail::throw_status;

// The kernel arguments of one call: alpha and beta 1, the residual as the
// epilogue's source, the bias as its broadcast row, one k slice.
template <typename GemmKernel, typename T, typename WeightType>
typename GemmKernel::Arguments residual_arguments(const T*          A,
                                                  const WeightType* B,
                                                  const T*          weight_scales,
                                                  const T*          bias,
                                                  const T*          residual,
                                                  T*                C,
                                                  int               m,
                                                  int               n,
                                                  int               k)
{
    using OutputOpParams = typename GemmKernel::EpilogueOutputOp::Params;
    typename GemmKernel::Arguments args;
    args.mode             = 0;
    args.problem_size     = cutlass::gemm::GemmCoord(m, n, k);
    args.batch_count      = 1;
    args.epilogue         = OutputOpParams(1.0f, 1.0f);
    args.ptr_A            = A;
    args.ptr_B            = B;
    args.ptr_scale        = weight_scales;
    args.ptr_C            = residual;
    args.ptr_D            = C;
    args.ptr_Vector       = bias;
    args.ptr_Tensor       = nullptr;
    args.lda              = k;
    // The weight view's leading dimension (2k or 4k on Turing and Ampere, n
    // on Volta) in the record's 32 bits: k of 2^30 (int8) or 2^29 (int4) and
    // more wraps here and is refused by can_implement.
    args.ldb              = static_cast<int>(GemmKernel::WeightView::leading_dimension(n, k));
    args.ldc              = n;
    args.ldd              = n;
    args.ldr              = 0;
    args.ldt              = 0;
    args.second_output_op = OutputOpParams(1.0f, 1.0f);
    return args;
}

}  // namespace residual_detail

// The types behind one residual launcher instance; tests and tools name an
// instance's kernel through them.
template <typename WeightType,
          typename arch,
          typename ThreadblockShape,
          typename WarpShape,
          typename EpilogueOp,
          int Stages>
struct ResidualLaunchTypes {
    using GemmKernel = typename cutlass::gemm::kernel::
        DefaultGemmFpAIntBWithBroadcast<WeightType, arch, ThreadblockShape, WarpShape, EpilogueOp, Stages>::GemmKernel;
    using Gemm = cutlass::gemm::device::GemmFpAIntBAdaptor<GemmKernel>;
};

// Arguments of the residual kernel behind adaptor `Gemm` after the
// launcher's checks: whole k tiles on Turing and Ampere, then the adaptor's
// admission. Throws what the launcher throws.
template <typename Gemm, typename T, typename WeightType>
typename Gemm::GemmKernel::Arguments residual_gemm_arguments(const T*          A,
                                                             const WeightType* B,
                                                             const T*          weight_scales,
                                                             const T*          bias,
                                                             const T*          residual,
                                                             T*                C,
                                                             int               m,
                                                             int               n,
                                                             int               k)
{
    using GemmKernel = typename Gemm::GemmKernel;
    const typename GemmKernel::Arguments args =
        residual_detail::residual_arguments<GemmKernel>(A, B, weight_scales, bias, residual, C, m, n, k);

    // Turing and Ampere main loops read whole 64-deep k tiles of the
    // interleaved layout.
    if (GemmKernel::WeightView::kWholeKTiles && k % GemmKernel::ThreadblockShape::kK != 0) {
        throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
    }

    cutlass::Status status = Gemm::can_implement(args);
    if (status != cutlass::Status::kSuccess) {
        residual_detail::throw_status("fpA_intB cutlass kernel will fail for params. Error: ", status);
    }
    return args;
}

}  // namespace morwen

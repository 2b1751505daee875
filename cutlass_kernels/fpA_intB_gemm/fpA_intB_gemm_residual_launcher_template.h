#pragma once

// Definition of the fused bias-activation-residual launcher, one template for
// both weight types. Included only by the generated instance units: each unit
// instantiates the launchers of one generation, CTA height and stage count,
// so a kernel is compiled once and never in the dispatch unit.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"
#include "cutlass/gemm/gemm.h"

#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adaptor.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

namespace morwen {

namespace residual_detail {

[[noreturn]] inline void throw_status(const char* phrase, cutlass::Status status)
{
    throw std::runtime_error(std::string("[MW Error][fpA_intB Runner] ") + phrase + cutlassGetStatusString(status));
}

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
    // Turing and Ampere read the interleaved weights as 2k rows (4k for int4)
    // of n / 2 columns, Volta as k rows of n. In 32 bits: k of 2^30 and more
    // wraps here and is refused by can_implement.
    args.ldb              = GemmKernel::kInterleave == 2
                                ? static_cast<int>(static_cast<uint32_t>(k) * 2u * (8 / cutlass::sizeof_bits<WeightType>::value))
                                : n;
    args.ldc              = n;
    args.ldd              = n;
    args.ldr              = 0;
    args.ldt              = 0;
    args.second_output_op = OutputOpParams(1.0f, 1.0f);
    return args;
}

}  // namespace residual_detail

template <typename T,
          typename WeightType,
          typename arch,
          typename ThreadblockShape,
          typename WarpShape,
          typename EpilogueOp,
          int Stages>
void dispatch_gemm_residual(const T*          A,
                            const WeightType* B,
                            const T*          weight_scales,
                            const T*          bias,
                            const T*          residual,
                            T*                C,
                            int               m,
                            int               n,
                            int               k,
                            char*             workspace,
                            size_t            /*workspace_bytes: one k slice needs none*/,
                            cudaStream_t      stream)
{
    static_assert(std::is_same<T, cutlass::half_t>::value, "activations, scales, bias, residual and output are fp16");

    using GemmKernel = typename cutlass::gemm::kernel::
        DefaultGemmFpAIntBWithBroadcast<WeightType, arch, ThreadblockShape, WarpShape, EpilogueOp, Stages>::GemmKernel;
    using Gemm = cutlass::gemm::device::GemmFpAIntBAdaptor<GemmKernel>;

    const typename GemmKernel::Arguments args =
        residual_detail::residual_arguments<GemmKernel>(A, B, weight_scales, bias, residual, C, m, n, k);

    // Turing and Ampere main loops read whole 64-deep k tiles of the
    // interleaved layout.
    if (GemmKernel::kInterleave == 2 && k % ThreadblockShape::kK != 0) {
        throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
    }

    cutlass::Status status = Gemm::can_implement(args);
    if (status != cutlass::Status::kSuccess) {
        residual_detail::throw_status("fpA_intB cutlass kernel will fail for params. Error: ", status);
    }

    Gemm gemm;
    status = gemm.initialize(args, workspace, stream);
    if (status != cutlass::Status::kSuccess) {
        residual_detail::throw_status("Failed to initialize cutlass fpA_intB gemm. Error: ", status);
    }

    cutlass::Kernel<GemmKernel><<<gemm.grid_shape(), GemmKernel::kThreadCount, Gemm::kSharedStorageSize, stream>>>(
        gemm.params());
    if (cudaGetLastError() != cudaSuccess) {
        residual_detail::throw_status("Failed to run cutlass fpA_intB gemm. Error: ", cutlass::Status::kErrorInternal);
    }
}

}  // namespace morwen

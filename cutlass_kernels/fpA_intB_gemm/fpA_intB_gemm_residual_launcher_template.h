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

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_kernel_launch.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher_arguments.h"

namespace morwen {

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

    using Types      = ResidualLaunchTypes<WeightType, arch, ThreadblockShape, WarpShape, EpilogueOp, Stages>;
    using GemmKernel = typename Types::GemmKernel;
    using Gemm       = typename Types::Gemm;

    const typename GemmKernel::Arguments args =
        residual_gemm_arguments<Gemm>(A, B, weight_scales, bias, residual, C, m, n, k);

    Gemm            gemm;
    cutlass::Status status = gemm.initialize(args, workspace, stream);
    if (status != cutlass::Status::kSuccess) {
        residual_detail::throw_status("Failed to initialize cutlass fpA_intB gemm. Error: ", status);
    }

    launcher_detail::launch_gemm_kernel(gemm, stream);
}

}  // namespace morwen

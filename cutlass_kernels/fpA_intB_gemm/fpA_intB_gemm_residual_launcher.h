#pragma once

// The fused bias-activation-residual launchers, declared only (see
// fpA_intB_gemm_launcher.h). EpilogueOp is CUTLASS's
// LinearCombinationResidualBlock, whose functors need CUTLASS's numeric
// conversions: this header is for CUDA units only.

#include <cuda_runtime_api.h>

#include <cstddef>

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

namespace morwen {

// C = UnaryOp(BinaryOp(ActivationOp(A x B + bias), residual)), one k slice;
// the workspace is never touched.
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
                            size_t            workspace_bytes,
                            cudaStream_t      stream);

// The residual block's output operation for the three functors.
template <template <typename> class ActivationOp, template <typename> class BinaryOp, template <typename> class UnaryOp>
using ResidualEpilogueOp = cutlass::epilogue::thread::
    LinearCombinationResidualBlock<cutlass::half_t, float, float, cutlass::half_t, 8, ActivationOp, BinaryOp, UnaryOp>;

}  // namespace morwen

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher_instances.h"

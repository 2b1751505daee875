#pragma once

// The residual kernel type of one instance key, for the units that define
// kernels alone: those with a ReLu or GELU activation, which no launcher
// reaches but which are built and registered like every other kernel. The
// type is the one the launcher template names for the same key.

#include "cutlass/cutlass.h"
#include "cutlass/device_kernel.h"

#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

namespace morwen {

template <typename WeightType,
          typename arch,
          typename ThreadblockShape,
          typename WarpShape,
          typename EpilogueOp,
          int Stages>
using ResidualGemmKernel = typename cutlass::gemm::kernel::
    DefaultGemmFpAIntBWithBroadcast<WeightType, arch, ThreadblockShape, WarpShape, EpilogueOp, Stages>::GemmKernel;

}  // namespace morwen

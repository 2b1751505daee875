#pragma once

// The kernel launchers the dispatch reaches, declared only. Each instance is
// defined in its own unit under instances/; the dispatch unit sees the
// extern declarations below and never instantiates a kernel.

#include <cuda_runtime_api.h>

#include <cstddef>

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm_configs.h"

namespace morwen {

// Main path. occupancy non-null: store how many CTAs of the instance's kernel
// fit on one multiprocessor and launch nothing. Null: launch on stream.
// Of gemm_config only k_slices is read.
template <typename T,
          typename WeightType,
          typename arch,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages>
void generic_mixed_gemm_kernelLauncher(const T*          A,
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
                                       int*              occupancy);

}  // namespace morwen

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_instances.h"

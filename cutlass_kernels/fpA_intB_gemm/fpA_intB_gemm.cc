// The plain int8 GEMM entry point. The runner's instantiations are generated
// (fpA_intB_gemm_runner_instances.cc); the launchers are only declared here
// (extern templates) and compiled in their own units.
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

namespace morwen {

void gemm_fp16_int(const cutlass::half_t* A,
                   const unsigned char*   B,
                   const cutlass::half_t* weight_scales,
                   cutlass::half_t*       C,
                   int                    m,
                   int                    n,
                   int                    k,
                   char*                  workspace,
                   size_t                 workspace_bytes,
                   cudaStream_t           stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, unsigned char> runner;
    runner.gemm(A, B, weight_scales, C, m, n, k, workspace, workspace_bytes, stream);
}

}  // namespace morwen

// Must not compile for the host executor: a Volta kernel (mma.m8n8k4 has no
// host model; its generation gate has no kOpen here).
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_arguments.h"

using Types = morwen::MixedGemmLaunchTypes<cutlass::arch::Sm70, morwen::EpilogueOpBias, cutlass::gemm::GemmShape<32, 128, 64>,
                                           cutlass::gemm::GemmShape<32, 32, 64>, 2>;

void run(Types::GemmKernel::Params const& params, Types::GemmKernel::SharedStorage& storage)
{
    Types::GemmKernel kernel;
    kernel(params, storage);
}

// The fused bias-activation-residual member and entry point. A CUDA unit
// only because CUTLASS's residual functors need its numeric conversions; it
// holds no device code and declares its launchers extern.
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

namespace morwen {

template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A,
                                     const WeightType*      B,
                                     const cutlass::half_t* weight_scales,
                                     const cutlass::half_t* bias,
                                     const cutlass::half_t* residual,
                                     cutlass::half_t*       C,
                                     const std::string&     activation,
                                     const std::string&     binary_op,
                                     const std::string&     unary_op,
                                     int                    m,
                                     int                    n,
                                     int                    k,
                                     char*                  workspace,
                                     size_t                 workspace_bytes,
                                     cudaStream_t           stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    runner.gemm_bias_act_residual(A, B, weight_scales, bias, residual, C, m, n, k, activation, binary_op, unary_op,
                                  workspace, workspace_bytes, stream);
}

#define MW_RESIDUAL_INSTANCES(WeightType)                                                                              \
    template void CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::gemm_bias_act_residual(                       \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*,                     \
        const cutlass::half_t*, cutlass::half_t*, int, int, int, const std::string&, const std::string&,               \
        const std::string&, char*, size_t, cudaStream_t);                                                              \
    template void gemm_fp16_int_bias_act_residual<WeightType>(                                                         \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*,                     \
        const cutlass::half_t*, cutlass::half_t*, const std::string&, const std::string&, const std::string&, int,     \
        int, int, char*, size_t, cudaStream_t);

MW_RESIDUAL_INSTANCES(unsigned char)
MW_RESIDUAL_INSTANCES(cutlass::uint4b_t)

#undef MW_RESIDUAL_INSTANCES

}  // namespace morwen

// The runners and the GEMM entry points. The launchers are only declared
// here (extern templates); their instances are compiled in their own units.
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

namespace morwen {

template class CutlassFpAIntBGemmRunner<cutlass::half_t, unsigned char>;
template class CutlassFpAIntBGemmRunner<cutlass::half_t, cutlass::integer_subbyte<4, false>>;

#define MW_RUNNER_MEMBERS(WeightType, EpilogueTag)                                                                     \
    template void CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::run_gemm<EpilogueTag>(                        \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*,   \
        int, int, int, int, char*, size_t, cudaStream_t);                                                              \
    template void CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::dispatch_to_arch<EpilogueTag>(                \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*,   \
        int, int, int, int, CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

#define MW_RUNNER_ALL_MEMBERS(WeightType)                                                                              \
    MW_RUNNER_MEMBERS(WeightType, EpilogueOpNoBias)                                                                    \
    MW_RUNNER_MEMBERS(WeightType, EpilogueOpBias)                                                                      \
    MW_RUNNER_MEMBERS(WeightType, EpilogueOpBiasReLU)                                                                  \
    MW_RUNNER_MEMBERS(WeightType, EpilogueOpBiasMwGelu)                                                                \
    MW_RUNNER_MEMBERS(WeightType, EpilogueOpBiasSilu)

MW_RUNNER_ALL_MEMBERS(unsigned char)
MW_RUNNER_ALL_MEMBERS(cutlass::uint4b_t)

#undef MW_RUNNER_ALL_MEMBERS
#undef MW_RUNNER_MEMBERS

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

template <typename WeightType>
void gemm_fp16_int_bias_act(const cutlass::half_t*     A,
                            const WeightType*          B,
                            const cutlass::half_t*     weight_scales,
                            const cutlass::half_t*     biases,
                            cutlass::half_t*           C,
                            std::optional<std::string> activation,
                            int                        m,
                            int                        n,
                            int                        k,
                            int                        bias_stride,
                            char*                      workspace,
                            size_t                     workspace_bytes,
                            cudaStream_t               stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    if (activation.has_value()) {
        runner.gemm_bias_act(A, B, weight_scales, biases, C, m, n, k, bias_stride, get_activation(*activation),
                             workspace, workspace_bytes, stream);
    }
    else if (biases == nullptr) {
        runner.gemm(A, B, weight_scales, C, m, n, k, workspace, workspace_bytes, stream);
    }
    else {
        runner.gemm_bias_act(A, B, weight_scales, biases, C, m, n, k, bias_stride, ActivationType::Identity,
                             workspace, workspace_bytes, stream);
    }
}

template void gemm_fp16_int_bias_act<unsigned char>(const cutlass::half_t*,
                                                    const unsigned char*,
                                                    const cutlass::half_t*,
                                                    const cutlass::half_t*,
                                                    cutlass::half_t*,
                                                    std::optional<std::string>,
                                                    int,
                                                    int,
                                                    int,
                                                    int,
                                                    char*,
                                                    size_t,
                                                    cudaStream_t);
template void gemm_fp16_int_bias_act<cutlass::integer_subbyte<4, false>>(const cutlass::half_t*,
                                                                         const cutlass::integer_subbyte<4, false>*,
                                                                         const cutlass::half_t*,
                                                                         const cutlass::half_t*,
                                                                         cutlass::half_t*,
                                                                         std::optional<std::string>,
                                                                         int,
                                                                         int,
                                                                         int,
                                                                         int,
                                                                         char*,
                                                                         size_t,
                                                                         cudaStream_t);

}  // namespace morwen

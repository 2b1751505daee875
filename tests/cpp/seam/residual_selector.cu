// Direct calls of the residual selector, for configurations the heuristic
// never returns (the tile and stage fallbacks).
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"
#include "seam/seam_recorder.h"

namespace mwseam {

namespace {

template <typename W, typename arch>
void by_activation(const ResidualSelectorCall& c)
{
    using T        = cutlass::half_t;
    const auto* A  = static_cast<const T*>(c.A);
    const auto* B  = static_cast<const W*>(c.B);
    const auto* s  = static_cast<const T*>(c.weight_scales);
    const auto* b  = static_cast<const T*>(c.bias);
    const auto* r  = static_cast<const T*>(c.residual);
    auto*       C  = static_cast<T*>(c.C);
    if (c.silu) {
        morwen::dispatch_gemm_residual<T, W, arch, cutlass::epilogue::thread::SiLu>(
            c.gemm_config, A, B, s, b, r, C, c.m, c.n, c.k, c.binary_op, c.unary_op, c.workspace, c.workspace_bytes,
            c.stream);
    }
    else {
        morwen::dispatch_gemm_residual<T, W, arch, cutlass::epilogue::thread::Identity>(
            c.gemm_config, A, B, s, b, r, C, c.m, c.n, c.k, c.binary_op, c.unary_op, c.workspace, c.workspace_bytes,
            c.stream);
    }
}

template <typename W>
void by_arch(const ResidualSelectorCall& c)
{
    switch (c.arch) {
        case 70: by_activation<W, cutlass::arch::Sm70>(c); break;
        case 75: by_activation<W, cutlass::arch::Sm75>(c); break;
        default: by_activation<W, cutlass::arch::Sm80>(c); break;
    }
}

}  // namespace

void call_residual_selector(const ResidualSelectorCall& c)
{
    if (c.weight == "int4") {
        by_arch<cutlass::integer_subbyte<4, false>>(c);
    }
    else {
        by_arch<unsigned char>(c);
    }
}

}  // namespace mwseam

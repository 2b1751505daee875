// Recording definitions of the two launcher templates (see seam_recorder.h).
// Like the real main-path launchers they log their signature at DEBUG in
// both modes; like the real residual launchers those log nothing.
#pragma once

#include <string>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "seam/seam_recorder.h"
#include "utils/logger.h"

namespace mwseam {
namespace names {

// Only declared, never defined, so a launcher instantiated with a weight type that has no
// specialization below fails to compile instead of being recorded under a wrong label.
template <typename W>
struct weight;
template <>
struct weight<unsigned char> {
    static std::string get() { return "int8"; }
};
// The false argument selects CUTLASS's unsigned 4-bit type, so the label names the weight format,
// not the signedness of the C++ type; integer_subbyte<4, true> would not match here.
template <>
struct weight<cutlass::integer_subbyte<4, false>> {
    static std::string get() { return "int4"; }
};

template <typename Tag>
struct epilogue;
// Tag is pasted after morwen::, so pass it unqualified. Expand the macro inside namespace names,
// where epilogue may be specialized; a tag without an entry has no get() and stops the build.
#define MWSEAM_TAG_NAME(Tag, text)                                                                                     \
    template <>                                                                                                        \
    struct epilogue<morwen::Tag> {                                                                                     \
        static std::string get() { return text; }                                                                      \
    };
MWSEAM_TAG_NAME(EpilogueOpNoBias, "NoBias")
MWSEAM_TAG_NAME(EpilogueOpBias, "Bias")
MWSEAM_TAG_NAME(EpilogueOpBiasReLU, "BiasReLU")
MWSEAM_TAG_NAME(EpilogueOpBiasMwGelu, "BiasMwGelu")
MWSEAM_TAG_NAME(EpilogueOpBiasSilu, "BiasSilu")
#undef MWSEAM_TAG_NAME

template <template <typename> class F>
struct functor;
// The key is the functor template itself, not an instantiation such as Identity<float>, so one
// entry serves whatever element type the launcher uses.
template <>
struct functor<cutlass::epilogue::thread::Identity> {
    static std::string get() { return "Identity"; }
};
template <>
struct functor<cutlass::epilogue::thread::SiLu> {
    static std::string get() { return "SiLu"; }
};
template <>
struct functor<cutlass::epilogue::thread::ReLu> {
    static std::string get() { return "ReLu"; }
};
template <>
struct functor<cutlass::plus> {
    static std::string get() { return "plus"; }
};
template <>
struct functor<cutlass::multiplies> {
    static std::string get() { return "multiplies"; }
};

template <typename Op>
struct residual_op;
// Partial specialization that takes the three functor templates back out of the op type and joins
// their names in parameter order: ResidualEpilogueOp<ReLu, plus, Identity> gives
// "ReLu,plus,Identity".
template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
struct residual_op<morwen::ResidualEpilogueOp<Act, Bin, Un>> {
    static std::string get() { return functor<Act>::get() + "," + functor<Bin>::get() + "," + functor<Un>::get(); }
};

}  // namespace names

// Copies compile-time choices into run-time fields that a test can compare. Nothing here can be
// deduced from c, so callers spell out the arguments; swapping the two shapes would still compile,
// since kM, kN and kK are read from both, and would record them the wrong way round.
template <typename arch, typename ThreadblockShape, typename WarpShape, int Stages>
void fill_shapes(Call& c)
{
    c.arch   = arch::kMinComputeCapability;
    c.cta_m  = ThreadblockShape::kM;
    c.cta_n  = ThreadblockShape::kN;
    c.cta_k  = ThreadblockShape::kK;
    c.warp_m = WarpShape::kM;
    c.warp_n = WarpShape::kN;
    c.warp_k = WarpShape::kK;
    c.stages = Stages;
}

}  // namespace mwseam

namespace morwen {

// Keep the template and function parameter lists in step with the declaration in the launcher
// header: a differing list makes a separate overload and leaves the declared one undefined.
// Pointers are stored as given, without reading the buffers; the only write made directly here is
// through occupancy.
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
                                       int*              occupancy)
{
    // Placed ahead of record(), so the signature is logged before an installed action runs.
    MW_LOG_TRACE_SIGNATURE();
    mwseam::Call c;
    c.family   = mwseam::Family::MixedGemm;
    c.weight   = mwseam::names::weight<WeightType>::get();
    c.epilogue = mwseam::names::epilogue<EpilogueTag>::get();
    mwseam::fill_shapes<arch, ThreadblockShape, WarpShape, Stages>(c);
    c.A               = A;
    c.B               = B;
    c.weight_scales   = weight_scales;
    c.biases          = biases;
    c.C               = C;
    c.m               = m;
    c.n               = n;
    c.k               = k;
    c.bias_stride     = bias_stride;
    c.gemm_config     = gemm_config;
    c.workspace       = workspace;
    c.workspace_bytes = workspace_bytes;
    c.stream          = stream;
    c.occupancy       = occupancy;
    // Called before the null test, so both modes are recorded and run the installed callbacks;
    // when occupancy is null the answer is simply dropped.
    const int answer  = mwseam::record(c);
    // A non-null occupancy marks a query: the caller gets the answer from record(), which is 1 if
    // the test installed none.
    if (occupancy != nullptr) {
        *occupancy = answer;
    }
}

// The epilogue op comes after the two shapes here, whereas the other launcher takes its tag before
// them. There is no bias_stride, gemm_config or occupancy parameter, so those fields of the Call
// are left unassigned.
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
                            cudaStream_t      stream)
{
    mwseam::Call c;
    c.family   = mwseam::Family::Residual;
    c.weight   = mwseam::names::weight<WeightType>::get();
    c.epilogue = mwseam::names::residual_op<EpilogueOp>::get();
    mwseam::fill_shapes<arch, ThreadblockShape, WarpShape, Stages>(c);
    c.A               = A;
    c.B               = B;
    c.weight_scales   = weight_scales;
    // Stored in the same field as the other launcher's biases, so a test reads the bias pointer
    // alike for both families.
    c.biases          = bias;
    c.residual        = residual;
    c.C               = C;
    c.m               = m;
    c.n               = n;
    c.k               = k;
    c.workspace       = workspace;
    c.workspace_bytes = workspace_bytes;
    c.stream          = stream;
    // The result is ignored because this launcher has no occupancy to fill, yet an installed
    // answer function is still invoked for residual calls.
    mwseam::record(c);
}

}  // namespace morwen

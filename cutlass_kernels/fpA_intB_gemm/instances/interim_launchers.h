#pragma once

// Interim launcher bodies: the GEMM kernels are not built yet. Every
// instance refuses the call, in probe and launch mode alike, so the library
// links and loads with the full dispatch in place.

#include <stdexcept>
#include <string>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"

namespace morwen {
namespace interim {

template <typename WeightType>
struct weight_name;
template <>
struct weight_name<unsigned char> {
    static constexpr const char* value = "int8";
};
template <>
struct weight_name<cutlass::integer_subbyte<4, false>> {
    static constexpr const char* value = "int4";
};

}  // namespace interim

template <typename T,
          typename WeightType,
          typename arch,
          typename EpilogueTag,
          typename ThreadblockShape,
          typename WarpShape,
          int Stages>
void generic_mixed_gemm_kernelLauncher(const T*,
                                       const WeightType*,
                                       const T*,
                                       const T*,
                                       T*,
                                       int,
                                       int,
                                       int,
                                       int,
                                       CutlassGemmConfig,
                                       char*,
                                       size_t,
                                       cudaStream_t,
                                       int*)
{
    throw std::runtime_error(std::string("[MW Error][fpA_intB Runner] fp16 x ")
                             + interim::weight_name<WeightType>::value + " GEMM kernels are not built yet");
}

}  // namespace morwen

/*
 * Each instance of the residual dispatch throws a std::runtime_error whose text names the weight
 * type, looked up at compile time through weight_name; no argument is read.
 */
#pragma once

// Interim residual launcher bodies: the residual kernels are not built yet,
// so every instance refuses the call.

#include <stdexcept>
#include <string>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

namespace morwen {
namespace interim {

// The primary template has no definition, so a dispatch instantiated for a weight type without a
// specialization below fails to compile instead of reporting a wrong name.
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
          typename ThreadblockShape,
          typename WarpShape,
          typename EpilogueOp,
          int Stages>
void dispatch_gemm_residual(const T*,
                            const WeightType*,
                            const T*,
                            const T*,
                            const T*,
                            T*,
                            int,
                            int,
                            int,
                            char*,
                            size_t,
                            cudaStream_t)
{
    // The leading std::string turns each + into a string concatenation; for unsigned char the text
    // after the prefix reads "fp16 x int8 residual GEMM kernels are not built yet".
    throw std::runtime_error(std::string("[MW Error][fpA_intB Runner] fp16 x ")
                             + interim::weight_name<WeightType>::value
                             + " residual GEMM kernels are not built yet");
}

}  // namespace morwen

#pragma once

// Interim residual launcher bodies: the residual kernels are not built yet,
// so every instance refuses the call.

#include <stdexcept>
#include <string>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/instances/interim_launchers.h"

namespace morwen {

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
    throw std::runtime_error(std::string("[MW Error][fpA_intB Runner] fp16 x ")
                             + interim::weight_name<WeightType>::value
                             + " residual GEMM kernels are not built yet");
}

}  // namespace morwen

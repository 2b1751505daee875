#pragma once

#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

// The operators in registration order: define, then implement, each in turn.
// An operator is listed here once its body is part of the library.
#define MW_REGISTER_OPERATORS(m)                                                                                       \
    do {                                                                                                               \
        (m).def("w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor");                                   \
        (m).impl("w8_a16_gemm", c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda);                                    \
        (m).def("w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor! output,"                              \
                "int m, int n, int k) -> Tensor");                                                                     \
        (m).impl("w8_a16_gemm_", c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda_);                                  \
        (m).def("preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor");                                   \
        (m).impl("preprocess_weights", c10::DispatchKey::CPU, &preprocess_weights_cuda);                                         \
        (m).def("quant_weights(Tensor origin_weight, ScalarType quant_type,"                                           \
                "bool return_unprocessed_quantized_tensor) -> Tensor[]");                                              \
        (m).impl("quant_weights", c10::DispatchKey::CPU, &symmetric_quantize_last_axis_of_tensor);                               \
    } while (0)

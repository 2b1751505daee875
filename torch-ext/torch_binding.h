#pragma once

#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

// The operators in registration order: define, then implement, each in turn.
// An operator is listed here once its body is part of the library.
#define MW_REGISTER_OPERATORS(m)                                                                                       \
    do {                                                                                                               \
        (m).def("preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor");                                   \
        (m).impl("preprocess_weights", c10::DispatchKey::CPU, &preprocess_weights_cuda);                                         \
        (m).def("quant_weights(Tensor origin_weight, ScalarType quant_type,"                                           \
                "bool return_unprocessed_quantized_tensor) -> Tensor[]");                                              \
        (m).impl("quant_weights", c10::DispatchKey::CPU, &symmetric_quantize_last_axis_of_tensor);                               \
    } while (0)

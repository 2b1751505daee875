// The operator functions, free functions at global scope. The registration
// (torch-ext/torch_binding.h) binds them by these signatures.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <vector>

// --- weight preparation (CPU) ---------------------------------------------------

// Operator "preprocess_weights": rearranges an int8 [R, B] or [E, R, B] tensor
// of row-major quantized weights (B = C bytes for int8, C / 2 for packed int4)
// into the processed layout of the current device.
at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4);

// Operator "quant_weights": [processed, scales], with the unprocessed tensor
// first when return_unprocessed_quantized_tensor is set.
std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(const at::Tensor& weight, c10::ScalarType quant_type,
                                                               bool return_unprocessed_quantized_tensor);

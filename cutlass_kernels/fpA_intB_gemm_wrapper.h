// The operator functions, free functions at global scope. The registration
// (torch-ext/torch_binding.h) binds them by these signatures.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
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

// --- GEMM (CUDA) ----------------------------------------------------------------

// Operator "w8_a16_gemm": input [..., k] fp16 times the processed int8 weight
// [k, n] with n fp16 scales; returns [..., n]. More than four rows run the
// mixed-input GEMM, one to four rows the batched GEMV.
at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale);

// Operator "w8_a16_gemm_": the GEMM into `output` with the caller's m, n and
// k (always the GEMM path); returns `output`.
at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input,
                                     const at::Tensor& weight,
                                     const at::Tensor& scale,
                                     at::Tensor&       output,
                                     int64_t           m,
                                     int64_t           n,
                                     int64_t           k);

// Split-k workspace in bytes that serves every candidate configuration of an
// m x n GEMM: 28 bytes per 32 x 128 output tile.
int getWorkspaceSize(int m, int n, int k);

namespace morwen {

// The operators' argument checks, apart from the launch so that they run on
// any device (CPU and meta tensors included). Each refusal is a c10::Error
// naming the argument.
struct W8A16GemmShape {
    int                  m;
    int                  n;
    int                  k;
    std::vector<int64_t> output_sizes;
};

// w8_a16_gemm: dtypes, contiguity, devices, the weight's k rows and the n
// scales; m is the product of all input dimensions but the last. For one to
// four rows n must be a whole number of the GEMV's column groups.
W8A16GemmShape check_w8_a16_gemm(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale);

// w8_a16_gemm_: m, n and k within [0, 2^31 - 1] and every tensor large enough
// for the extents the kernel will touch with them.
void check_w8_a16_gemm_(const at::Tensor& input,
                        const at::Tensor& weight,
                        const at::Tensor& scale,
                        const at::Tensor& output,
                        int64_t           m,
                        int64_t           n,
                        int64_t           k);

// Output columns one GEMV launch covers for `rows` (1 to 4) int8 rows.
int gemv_column_coverage(int rows);

}  // namespace morwen

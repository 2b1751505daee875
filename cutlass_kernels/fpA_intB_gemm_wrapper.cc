#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <cuda_fp16.h>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "utils/cuda_utils.h"
#include "utils/torch_utils.h"

// --- weight preparation (CPU) ---------------------------------------------------

at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4)
{
    TORCH_CHECK(!origin_weight.is_cuda(), "origin_weight must be a CPU tensor");
    // The bytes are read as they lie: only a dense int8 matrix or stack of
    // matrices is safe to read rows x bytes-per-row from.
    TORCH_CHECK(origin_weight.is_contiguous(), "origin_weight must be contiguous");
    TORCH_CHECK(origin_weight.dim() == 2 || origin_weight.dim() == 3,
                "Invalid dim. The dim of origin_weight should be 2 or 3");
    TORCH_CHECK(origin_weight.scalar_type() == at::ScalarType::Char, "origin_weight must be an int8 tensor");

    at::Tensor output = at::empty_like(origin_weight, at::MemoryFormat::Contiguous).requires_grad_(false);

    const size_t num_experts = origin_weight.dim() == 3 ? static_cast<size_t>(origin_weight.size(0)) : 1;
    const size_t rows        = static_cast<size_t>(origin_weight.size(-2));
    const size_t row_bytes   = static_cast<size_t>(origin_weight.size(-1));
    const size_t cols        = is_int4 ? row_bytes * 2 : row_bytes;
    const int    arch        = current_sm_version();

    const int8_t* src = static_cast<const int8_t*>(origin_weight.const_data_ptr());
    int8_t*       dst = static_cast<int8_t*>(output.data_ptr());
    for (size_t e = 0; e < num_experts; ++e) {
        morwen::preprocess_weights(dst + e * rows * row_bytes, src + e * rows * row_bytes, rows, cols, is_int4, arch);
    }
    return output;
}

std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(const at::Tensor& weight, c10::ScalarType quant_type,
                                                               bool return_unprocessed_quantized_tensor)
{
    TORCH_CHECK(!weight.is_cuda(), "weight must be a CPU tensor");
    TORCH_CHECK(weight.is_contiguous(), "weight must be contiguous");
    TORCH_CHECK(weight.numel() != 0, "weight should not be empty tensor");
    TORCH_CHECK(weight.dim() == 2 || weight.dim() == 3, "Invalid dim. The dim of weight should be 2 or 3");
    const at::ScalarType weight_type = weight.scalar_type();
    TORCH_CHECK(weight_type == at::ScalarType::Half || weight_type == at::ScalarType::Float,
                "Invalid datatype. Weight must be FP16 or FP32");
    TORCH_CHECK(quant_type == at::ScalarType::Char || quant_type == at::ScalarType::QUInt4x2,
                "Must be int4 or int8 quantization");

    const morwen::QuantType kind = morwen::get_mw_quant_type(quant_type);

    const bool    is_3d       = weight.dim() == 3;
    const int64_t num_experts = is_3d ? weight.size(0) : 1;
    const int64_t num_rows    = weight.size(-2);
    const int64_t num_cols    = weight.size(-1);
    const int64_t bits        = morwen::get_bits_in_quant_type(kind);
    const int64_t row_bytes   = static_cast<int64_t>(static_cast<uint64_t>(bits * num_cols) / 8);

    const auto byte_options = at::TensorOptions().dtype(at::ScalarType::Char).device(at::kCPU).requires_grad(false);
    at::Tensor unprocessed  = is_3d ? at::empty({num_experts, num_rows, row_bytes}, byte_options)
                                    : at::empty({num_rows, row_bytes}, byte_options);
    at::Tensor processed    = at::empty_like(unprocessed);
    const auto scale_options = at::TensorOptions().dtype(weight_type).device(at::kCPU).requires_grad(false);
    at::Tensor scales        = is_3d ? at::empty({num_experts, num_cols}, scale_options)
                                     : at::empty({num_cols}, scale_options);

    std::vector<size_t> shape;
    for (int64_t d : weight.sizes()) {
        shape.push_back(static_cast<size_t>(d));
    }
    int8_t* processed_ptr   = static_cast<int8_t*>(processed.data_ptr());
    int8_t* unprocessed_ptr = static_cast<int8_t*>(unprocessed.data_ptr());
    if (weight_type == at::ScalarType::Float) {
        morwen::symmetric_quantize<float, float>(processed_ptr, unprocessed_ptr, scales.data_ptr<float>(),
                                                 weight.const_data_ptr<float>(), shape, kind);
    }
    else {
        morwen::symmetric_quantize<__half, __half>(processed_ptr, unprocessed_ptr,
                                                   static_cast<__half*>(scales.data_ptr()),
                                                   static_cast<const __half*>(weight.const_data_ptr()), shape, kind);
    }

    if (return_unprocessed_quantized_tensor) {
        return {unprocessed, processed, scales};
    }
    return {processed, scales};
}

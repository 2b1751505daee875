/*
 * Quantizes and rearranges weights on the CPU, and multiplies fp16 inputs by int8 weights on a
 * CUDA device. Each operator checks its tensors first, then hands raw pointers and plain extents
 * to the launchers, which no longer see shapes, dtypes or devices; the checks are therefore the
 * last place to refuse a bad tensor. The two GEMM operators differ in where the extents come from:
 * one derives them from the tensors and picks GEMM or GEMV by row count, the other takes them from
 * the caller and checks only that the buffers are large enough. Both launch on the current stream
 * of the input's device.
 */
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

#include <ATen/ATen.h>
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/util/Exception.h>
#include <cuda_fp16.h>

#include <cstdint>
#include <limits>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "weight_only_gemv/kernelLauncher.h"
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

    // The processed layout takes as many bytes as the source, so the output copies its shape and
    // dtype, for packed int4 as well.
    at::Tensor output = at::empty_like(origin_weight, at::MemoryFormat::Contiguous).requires_grad_(false);

    // A 2-D weight is handled as a stack of one matrix, so the loop below serves both ranks.
    const size_t num_experts = origin_weight.dim() == 3 ? static_cast<size_t>(origin_weight.size(0)) : 1;
    const size_t rows        = static_cast<size_t>(origin_weight.size(-2));
    const size_t row_bytes   = static_cast<size_t>(origin_weight.size(-1));
    // The last dimension counts bytes, while the preprocessing wants columns: 64 bytes per row are
    // 128 int4 columns or 64 int8 columns.
    const size_t cols        = is_int4 ? row_bytes * 2 : row_bytes;
    // The layout depends on the device generation even though the work runs on the CPU, so the
    // device that is current here decides which layout comes out.
    const int    arch        = current_sm_version();

    const int8_t* src = static_cast<const int8_t*>(origin_weight.const_data_ptr());
    int8_t*       dst = static_cast<int8_t*>(output.data_ptr());
    // Each matrix is rearranged on its own. For a [2, 64, 128] tensor the second one starts at
    // byte 1 x 64 x 128 = 8192 in both buffers.
    for (size_t e = 0; e < num_experts; ++e) {
        morwen::preprocess_weights(dst + e * rows * row_bytes, src + e * rows * row_bytes, rows, cols, is_int4, arch);
    }
    return output;
}

// Allocates the result tensors, then lets morwen::symmetric_quantize fill them through raw
// pointers. The element type of the weight selects the template instance and is also the type of
// the scales; the quantized bytes are held in int8 tensors for both quantization types.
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
    // QUInt4x2 serves only as the request for packed int4; the returned tensors never carry that
    // dtype.
    TORCH_CHECK(quant_type == at::ScalarType::Char || quant_type == at::ScalarType::QUInt4x2,
                "Must be int4 or int8 quantization");

    const morwen::QuantType kind = morwen::get_mw_quant_type(quant_type);

    const bool    is_3d       = weight.dim() == 3;
    const int64_t num_experts = is_3d ? weight.size(0) : 1;
    const int64_t num_rows    = weight.size(-2);
    const int64_t num_cols    = weight.size(-1);
    const int64_t bits        = morwen::get_bits_in_quant_type(kind);
    // Columns are converted to packed bytes: at 4 bits per value 128 columns take 64 bytes, at 8
    // bits they take 128.
    const int64_t row_bytes   = static_cast<int64_t>(static_cast<uint64_t>(bits * num_cols) / 8);

    const auto byte_options = at::TensorOptions().dtype(at::ScalarType::Char).device(at::kCPU).requires_grad(false);
    // Both byte tensors are allocated whatever the caller asked for, because the quantization is
    // given a pointer to each; the flag only decides whether this one is returned.
    at::Tensor unprocessed  = is_3d ? at::empty({num_experts, num_rows, row_bytes}, byte_options)
                                    : at::empty({num_rows, row_bytes}, byte_options);
    at::Tensor processed    = at::empty_like(unprocessed);
    const auto scale_options = at::TensorOptions().dtype(weight_type).device(at::kCPU).requires_grad(false);
    // There is one scale per column, and per expert for a stack: a [2, 64, 128] weight gets [2,
    // 128] scales.
    at::Tensor scales        = is_3d ? at::empty({num_experts, num_cols}, scale_options)
                                     : at::empty({num_cols}, scale_options);

    std::vector<size_t> shape;
    for (int64_t d : weight.sizes()) {
        shape.push_back(static_cast<size_t>(d));
    }
    int8_t* processed_ptr   = static_cast<int8_t*>(processed.data_ptr());
    int8_t* unprocessed_ptr = static_cast<int8_t*>(unprocessed.data_ptr());
    // The dtype check above leaves FP32 and FP16 only, so the else branch can assume half
    // precision.
    if (weight_type == at::ScalarType::Float) {
        morwen::symmetric_quantize<float, float>(processed_ptr, unprocessed_ptr, scales.data_ptr<float>(),
                                                 weight.const_data_ptr<float>(), shape, kind);
    }
    else {
        // ATen's half type and CUDA's __half are different C++ types for the same 16 bits, hence
        // the casts from untyped pointers.
        morwen::symmetric_quantize<__half, __half>(processed_ptr, unprocessed_ptr,
                                                   static_cast<__half*>(scales.data_ptr()),
                                                   static_cast<const __half*>(weight.const_data_ptr()), shape, kind);
    }

    // The position of a tensor in the list depends on the flag: the processed weight is at index 1
    // when the unprocessed one is returned too, at index 0 otherwise.
    if (return_unprocessed_quantized_tensor) {
        return {unprocessed, processed, scales};
    }
    return {processed, scales};
}

// --- GEMM (CUDA) ----------------------------------------------------------------

namespace morwen {

namespace {

// The launchers take their extents as int, so larger values have to be refused before they are
// narrowed.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Tests what a raw pointer can no longer tell the launcher. Contiguity matters because the data is
// read linearly from its first element, and the device comparison includes the index, so two
// different GPUs do not match.
void check_operand(const at::Tensor& t, const char* name, at::ScalarType dtype, const char* dtype_name,
                   const at::Device& device)
{
    TORCH_CHECK(t.scalar_type() == dtype, name, " must be an ", dtype_name, " tensor, got ", t.scalar_type());
    TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
    TORCH_CHECK(t.device() == device, name, " must be on the input's device ", device, ", got ", t.device());
}

}  // namespace

// The row count is a template argument of GemvConfig, so the switch maps the runtime value to one
// of the four instances. The result is tiles per block times columns per tile: 2 tiles of 2
// columns would cover 4. Other row counts give 1, which divides every n and so adds no constraint.
int gemv_column_coverage(int rows)
{
    using namespace varnel::kernels;
    constexpr int interleave = WeightKindTraits<Int8b>::kColumnInterleave;
    switch (rows) {
        case 1: return GemvConfig<Int8b, false, 1>::kColumnTilesPerBlock * interleave;
        case 2: return GemvConfig<Int8b, false, 2>::kColumnTilesPerBlock * interleave;
        case 3: return GemvConfig<Int8b, false, 3>::kColumnTilesPerBlock * interleave;
        case 4: return GemvConfig<Int8b, false, 4>::kColumnTilesPerBlock * interleave;
        default: return 1;
    }
}

W8A16GemmShape check_w8_a16_gemm(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale)
{
    const at::Device device = input.device();
    check_operand(input, "input", at::ScalarType::Half, "fp16", device);
    check_operand(weight, "weight", at::ScalarType::Char, "int8", device);
    check_operand(scale, "scale", at::ScalarType::Half, "fp16", device);
    TORCH_CHECK(input.dim() >= 2, "input must have at least 2 dimensions, got ", input.dim());
    TORCH_CHECK(weight.dim() == 2, "weight must be a 2-dimensional [k, n] tensor, got ", weight.dim(), " dimensions");

    const int64_t k64 = input.size(-1);
    const int64_t n64 = weight.size(-1);
    // The leading dimensions are flattened into rows: an input of [2, 3, 64] gives m = 6 and k =
    // 64. The product is kept in 64 bits so that the limit check below sees the real value.
    int64_t       m64 = 1;
    for (int64_t d = 0; d + 1 < input.dim(); ++d) {
        m64 *= input.size(d);
    }
    TORCH_CHECK(weight.size(0) == k64, "weight must have k = ", k64, " rows (the input's last dimension), got ",
                weight.size(0));
    // Only the number of scales is compared, so [n] and [1, n] are both accepted.
    TORCH_CHECK(scale.numel() == n64, "scale must hold n = ", n64, " values (the weight's last dimension), got ",
                scale.numel());
    TORCH_CHECK(m64 <= kInt32Max, "input must have at most 2^31 - 1 rows, got m = ", m64);
    TORCH_CHECK(k64 <= kInt32Max, "input's last dimension k must be at most 2^31 - 1, got ", k64);
    TORCH_CHECK(n64 <= kInt32Max, "weight's last dimension n must be at most 2^31 - 1, got ", n64);

    W8A16GemmShape shape;
    // The casts lose nothing, because the three limits were checked just above.
    shape.m = static_cast<int>(m64);
    shape.n = static_cast<int>(n64);
    shape.k = static_cast<int>(k64);
    // These row counts take the GEMV path in w8_a16_gemm_forward_cuda, whose blocks each cover a
    // fixed group of columns. The bounds must stay in step with the m > 4 test there.
    if (shape.m >= 1 && shape.m <= 4) {
        const int coverage = gemv_column_coverage(shape.m);
        TORCH_CHECK(shape.n % coverage == 0, "weight's last dimension n must be a multiple of ", coverage,
                    " for inputs of 1 to 4 rows, got n = ", shape.n);
    }
    // The output keeps the input's leading dimensions and replaces the last one by n: [2, 3, 64]
    // times [64, 128] gives [2, 3, 128].
    shape.output_sizes.assign(input.sizes().begin(), input.sizes().end() - 1);
    shape.output_sizes.push_back(n64);
    return shape;
}

void check_w8_a16_gemm_(const at::Tensor& input,
                        const at::Tensor& weight,
                        const at::Tensor& scale,
                        const at::Tensor& output,
                        int64_t           m,
                        int64_t           n,
                        int64_t           k)
{
    // The ranges come first because the products in the capacity checks below rely on them:
    // unbounded extents could overflow even 64 bits.
    TORCH_CHECK(m >= 0 && m <= kInt32Max, "m must lie in [0, 2^31 - 1], got ", m);
    TORCH_CHECK(n >= 0 && n <= kInt32Max, "n must lie in [0, 2^31 - 1], got ", n);
    TORCH_CHECK(k >= 0 && k <= kInt32Max, "k must lie in [0, 2^31 - 1], got ", k);
    const at::Device device = input.device();
    check_operand(input, "input", at::ScalarType::Half, "fp16", device);
    // Read as k x n bytes from its first byte: only a dense tensor holds them.
    check_operand(weight, "weight", at::ScalarType::Char, "int8", device);
    check_operand(scale, "scale", at::ScalarType::Half, "fp16", device);
    check_operand(output, "output", at::ScalarType::Half, "fp16", device);
    // Products of two values below 2^31 fit in 63 bits.
    TORCH_CHECK(input.numel() >= m * k, "input must hold at least m x k = ", m * k, " values, got ", input.numel());
    // The comparison is on element counts, not shapes: a larger or differently shaped buffer
    // passes, and the kernel uses its leading part.
    TORCH_CHECK(weight.numel() >= k * n, "weight must hold at least k x n = ", k * n, " bytes, got ", weight.numel());
    TORCH_CHECK(scale.numel() >= n, "scale must hold at least n = ", n, " values, got ", scale.numel());
    TORCH_CHECK(output.numel() >= m * n, "output must hold at least m x n = ", m * n, " values, got ",
                output.numel());
}

}  // namespace morwen

at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale)
{
    // The guard has to come before the stream is fetched, since getCurrentCUDAStream answers for
    // the current device. It restores the previous device on return.
    const c10::cuda::CUDAGuard device_guard(input.device());
    const morwen::W8A16GemmShape shape = morwen::check_w8_a16_gemm(input, weight, scale);

    // Taking the input's options gives the output the same fp16 dtype and device.
    at::Tensor output = at::empty(shape.output_sizes, input.options().requires_grad(false));

    const cudaStream_t stream = at::cuda::getCurrentCUDAStream().stream();
    if (shape.m > 4) {
        morwen::gemm_fp16_int(static_cast<const cutlass::half_t*>(input.const_data_ptr()),
                              static_cast<const unsigned char*>(weight.const_data_ptr()),
                              static_cast<const cutlass::half_t*>(scale.const_data_ptr()),
                              static_cast<cutlass::half_t*>(output.data_ptr()), shape.m, shape.n, shape.k, nullptr, 0,
                              stream);
    }
    else {
        // Plain int8 weights with one scale per column: the value-initialized struct is given null
        // for the optional zero points, activation scales and bias, and group size 0 to go with
        // the PerChannel mode.
        varnel::kernels::WeightOnlyParams params{};
        params.weight            = static_cast<const uint8_t*>(weight.const_data_ptr());
        params.scales            = static_cast<const __half*>(scale.const_data_ptr());
        params.zero_points       = nullptr;
        params.input             = static_cast<const __half*>(input.const_data_ptr());
        params.activation_scales = nullptr;
        params.bias              = nullptr;
        params.output            = static_cast<__half*>(output.data_ptr());
        params.m                 = shape.m;
        params.n                 = shape.n;
        params.k                 = shape.k;
        params.group_size        = 0;
        params.weight_quant_type = varnel::kernels::WeightOnlyQuantType::Int8b;
        params.scale_mode        = varnel::kernels::WeightOnlyScaleMode::PerChannel;
        params.activation        = varnel::kernels::WeightOnlyActivationKind::Identity;
        params.activation_dtype  = varnel::kernels::WeightOnlyActivationDtype::Fp16;
        varnel::kernels::weight_only_batched_gemv_launcher(params, stream);
    }
    return output;
}

at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input,
                                     const at::Tensor& weight,
                                     const at::Tensor& scale,
                                     at::Tensor&       output,
                                     int64_t           m,
                                     int64_t           n,
                                     int64_t           k)
{
    const c10::cuda::CUDAGuard device_guard(input.device());
    // This must run before the launch: it bounds m, n and k so that the casts to int below keep
    // their values.
    morwen::check_w8_a16_gemm_(input, weight, scale, output, m, n, k);

    const cudaStream_t stream = at::cuda::getCurrentCUDAStream().stream();
    // There is no branch on the row count here, so inputs of 1 to 4 rows also run the GEMM and
    // need no column multiple.
    morwen::gemm_fp16_int(static_cast<const cutlass::half_t*>(input.const_data_ptr()),
                          static_cast<const unsigned char*>(weight.const_data_ptr()),
                          static_cast<const cutlass::half_t*>(scale.const_data_ptr()),
                          static_cast<cutlass::half_t*>(output.data_ptr()), static_cast<int>(m), static_cast<int>(n),
                          static_cast<int>(k), nullptr, 0, stream);
    // The returned tensor is another handle to the caller's output, not a copy.
    return output;
}

// Partial tiles are rounded up in both directions: m = 33 and n = 128 give 2 x 1 tiles and 56
// bytes, and a zero extent gives 0.
int getWorkspaceSize(int m, int n, int k)
{
    (void)k;
    // 28 bytes per 32 x 128 output tile: more than the 4 bytes of semaphore
    // per tile that any candidate needs (none is smaller than 32 x 128).
    // Taken in 64 bits, since m + 31 and the product overflow 32 bits for
    // large m and n; a size past the int range is capped.
    const int64_t tiles = ((static_cast<int64_t>(m) + 31) / 32) * ((static_cast<int64_t>(n) + 127) / 128);
    // The cap sets in above 76695844 tiles, which take 2147483632 bytes; one more tile would pass
    // the int range.
    const int64_t bytes = tiles * 28;
    return bytes > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(bytes);
}

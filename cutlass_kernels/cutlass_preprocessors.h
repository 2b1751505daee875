// Weight preparation on the host: symmetric per-column quantization and the
// rearrangement of quantized [k][n] matrices into the byte layout that the
// mixed-input GEMM and the weight-only GEMV kernels read.
//
// Processed layout, SM 75 to 89 (R rows along k, C columns along n, both
// multiples of 64; I = 2 for int8, 4 for packed int4):
//   int8: byte(k, n) = 2R(n/2) + 128(k/64) + 64(n%2) + 16((k%64)/16) + 4((k%8)/2) + 2(k%2) + (k%16)/8
//   int4: byte(k, n) = 2R(n/4) + 128(k/64) + 32(n%4) + 16((k%64)/32) + 4((k%8)/2) + 2(k%2) + (k%32)/16,
//         low nibble when k/8 is even.
// Values are stored biased (int8 + 128, int4 + 8). SM 70 to 74 keep the
// row-major order and only bias and reorder inside each 32-bit word.
#pragma once

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/quant_type.h"

namespace morwen {

// 8, 4, or -1 for a value outside the enumeration.
int get_bits_in_quant_type(QuantType quant_type);

struct LayoutDetails {
    enum class MatrixLayout : int32_t {
        ROW_MAJOR    = 1,
        COLUMN_MAJOR = 2,
    };

    MatrixLayout layout;
    int32_t      tile_rows;     // rows of k per interleaved column tile
    int32_t      interleave;    // columns interleaved tile by tile (1 = none)
    bool         permute_rows;  // whether the row permutation runs
};

LayoutDetails getLayoutDetailsForTransform(QuantType quant_type, int arch);

// The layout steps. Steps 1 to 3 read src and write dst (no overlap); every
// step takes the quantized matrix's shape {rows, cols}, cols in elements.
void permute_B_rows_for_mixed_gemm(int8_t* permuted_quantized_tensor, const int8_t* quantized_tensor,
                                   const std::vector<size_t>& shape, QuantType quant_type, int64_t arch_version);

template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                            const std::vector<size_t>& shape);

void subbyte_transpose(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                       const std::vector<size_t>& shape, QuantType quant_type);

void interleave_column_major_tensor(int8_t* interleaved_quantized_tensor, const int8_t* quantized_tensor,
                                    const std::vector<size_t>& shape, QuantType quant_type,
                                    LayoutDetails details);

// Step 4, in place; num_elements counts weight elements (twice the bytes for int4).
void add_bias_and_interleave_int8s_inplace(int8_t* int8_tensor, size_t num_elements);
void add_bias_and_interleave_int4s_inplace(int8_t* packed_int4_tensor, size_t num_elements);
void add_bias_and_interleave_quantized_tensor_inplace(int8_t* tensor, size_t num_elements, QuantType quant_type);

// The whole rearrangement of one matrix; dst may equal src. dst is written
// only once every step has succeeded.
void preprocess_weights_for_mixed_gemm(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight,
                                       const std::vector<size_t>& shape, QuantType quant_type, int arch);

// rows x cols matrix, cols in weight elements (two per byte when is_int4).
void preprocess_weights(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight, size_t rows,
                        size_t cols, bool is_int4, int arch);

// Symmetric per-column quantization of a [R][C] matrix or an [E][R][C] stack
// of experts: scales[e * C + c] = max |w| / 2^(bits - 1); quantized values in
// row-major form (unprocessed, may be null) and in the processed layout of
// the current device. Instances: <__half, __half>, <float, float>, <__half, float>.
template <typename ScaleT, typename WeightT>
void symmetric_quantize(int8_t* processed_quantized_weight, int8_t* unprocessed_quantized_weight,
                        ScaleT* scale_ptr, const WeightT* input_weight_ptr, const std::vector<size_t>& shape,
                        QuantType quant_type);

template <typename ScaleT, typename WeightT>
void symmetric_quantize(int8_t* processed_quantized_weight, ScaleT* scale_ptr, const WeightT* input_weight_ptr,
                        const std::vector<size_t>& shape, QuantType quant_type);

}  // namespace morwen

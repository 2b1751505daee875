#include "cutlass_kernels/cutlass_preprocessors.h"

#include <ATen/Parallel.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "utils/cuda_utils.h"
#include "utils/string_utils.h"

namespace morwen {

namespace {

// Work below this many bytes per task is not worth a thread hand-off.
constexpr int64_t kGrainBytes = 64 * 1024;

int64_t grain_for(size_t bytes_per_item)
{
    return std::max<int64_t>(1, kGrainBytes / static_cast<int64_t>(std::max<size_t>(1, bytes_per_item)));
}

template <typename F>
void parallel_range(size_t n, size_t bytes_per_item, const F& f)
{
    at::parallel_for(0, static_cast<int64_t>(n), grain_for(bytes_per_item),
                     [&](int64_t b, int64_t e) { f(static_cast<size_t>(b), static_cast<size_t>(e)); });
}

inline uint32_t load_word(const int8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

inline void store_word(int8_t* p, uint32_t w)
{
    std::memcpy(p, &w, sizeof(w));
}

bool is_valid(QuantType quant_type)
{
    return quant_type == QuantType::INT8 || quant_type == QuantType::PACKED_INT4;
}

// Zero-filled host scratch. Large buffers are fresh anonymous mappings (zero
// already) on transparent huge pages where the system allows: a 4 KiB page
// fault costs microseconds under virtualisation, which for tens of MiB per
// call would cost more than the rearrangement itself.
struct ScratchBuffer {
    static constexpr size_t kHugePage = size_t{2} << 20;

    explicit ScratchBuffer(size_t bytes)
    {
        if (bytes >= kHugePage) {
            mapped_ = bytes + kHugePage;
            void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                throw std::bad_alloc();
            }
            base_ = p;
            data  = reinterpret_cast<int8_t*>((reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1));
#if defined(MADV_HUGEPAGE)
            madvise(data, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
        }
        else {
            base_ = std::calloc(std::max<size_t>(bytes, 1), 1);
            if (base_ == nullptr) {
                throw std::bad_alloc();
            }
            data = static_cast<int8_t*>(base_);
        }
    }
    ~ScratchBuffer()
    {
        if (mapped_ != 0) {
            munmap(base_, mapped_);
        }
        else {
            std::free(base_);
        }
    }
    ScratchBuffer(const ScratchBuffer&)            = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    int8_t* data = nullptr;

private:
    void*  base_   = nullptr;
    size_t mapped_ = 0;
};

void copy_bytes(int8_t* dst, const int8_t* src, size_t bytes)
{
    if (bytes == 0 || dst == src) {
        return;
    }
    constexpr size_t kPiece = 1 << 20;
    parallel_range((bytes + kPiece - 1) / kPiece, kPiece, [&](size_t b, size_t e) {
        const size_t lo = b * kPiece;
        const size_t hi = std::min(bytes, e * kPiece);
        std::memcpy(dst + lo, src + lo, hi - lo);
    });
}

// ---------------------------------------------------------------------------
// Byte transposition in 16 x 16 blocks: four rounds of pairing register i with
// i + 8 through the byte unpacks rotate the 8-bit (row, column) index by one
// bit each, so after four the row and column nibbles have swapped.
inline void transpose_16x16(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride)
{
#if defined(__SSE2__)
    __m128i a[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
    }
    for (int round = 0; round < 4; ++round) {
        __m128i b[16];
        for (int i = 0; i < 8; ++i) {
            b[2 * i]     = _mm_unpacklo_epi8(a[i], a[i + 8]);
            b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
        }
        for (int i = 0; i < 16; ++i) {
            a[i] = b[i];
        }
    }
    for (int i = 0; i < 16; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dst_stride), a[i]);
    }
#else
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            dst[j * dst_stride + i] = src[i * src_stride + j];
        }
    }
#endif
}

// A whole 64 x 64 byte tile: src rows of stride src_stride to dst rows (the
// columns) of stride dst_stride, through the two local buffers.
inline void transpose_tile_64(const uint8_t* src, size_t src_stride, uint8_t* in, uint8_t* out, uint8_t* dst,
                              size_t dst_stride)
{
    for (int r = 0; r < 64; ++r) {
        std::memcpy(in + 64 * r, src + r * src_stride, 64);
    }
    for (int i = 0; i < 64; i += 16) {
        for (int j = 0; j < 64; j += 16) {
            transpose_16x16(in + 64 * i + j, 64, out + 64 * j + i, 64);
        }
    }
    for (int c = 0; c < 64; ++c) {
        std::memcpy(dst + c * dst_stride, out + 64 * c, 64);
    }
}

// 32 bytes of packed nibbles -> 64 bytes, one element each, in element order.
inline void unpack_nibbles_32(const uint8_t* src, uint8_t* dst)
{
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi8(0x0F);
    for (int i = 0; i < 2; ++i) {
        const __m128i v  = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        const __m128i lo = _mm_and_si128(v, mask);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * i), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * i + 16), _mm_unpackhi_epi8(lo, hi));
    }
#else
    for (int j = 0; j < 32; ++j) {
        dst[2 * j]     = src[j] & 0x0F;
        dst[2 * j + 1] = (src[j] >> 4) & 0x0F;
    }
#endif
}

// 64 bytes holding one nibble value each -> 32 packed bytes, even element low.
inline void pack_nibbles_64(const uint8_t* src, uint8_t* dst)
{
#if defined(__SSE2__)
    const __m128i low_byte = _mm_set1_epi16(0x00FF);
    __m128i       packed[4];
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        packed[i]       = _mm_or_si128(_mm_and_si128(v, low_byte), _mm_slli_epi16(_mm_srli_epi16(v, 8), 4));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(packed[0], packed[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_packus_epi16(packed[2], packed[3]));
#else
    for (int j = 0; j < 32; ++j) {
        dst[j] = static_cast<uint8_t>(src[2 * j] | (src[2 * j + 1] << 4));
    }
#endif
}

}  // namespace

// ---------------------------------------------------------------------------

int get_bits_in_quant_type(QuantType quant_type)
{
    switch (quant_type) {
        case QuantType::INT8:
            return 8;
        case QuantType::PACKED_INT4:
            return 4;
        default:
            return -1;
    }
}

LayoutDetails getLayoutDetailsForTransform(QuantType quant_type, int arch)
{
    if (arch >= 70 && arch < 90) {
        if (!is_valid(quant_type)) {
            throwRuntimeError(__FILE__, __LINE__, "Unsupported quantization type");
        }
        LayoutDetails details{};
        if (arch < 75) {
            // Volta reads the row-major matrix directly.
            details.layout       = LayoutDetails::MatrixLayout::ROW_MAJOR;
            details.tile_rows    = 1;
            details.interleave   = 1;
            details.permute_rows = false;
        }
        else {
            // Turing and Ampere load 64-row tiles of I columns in one 128-byte
            // access: 2 int8 columns or 4 int4 columns.
            details.layout       = LayoutDetails::MatrixLayout::COLUMN_MAJOR;
            details.tile_rows    = 64;
            details.interleave   = quant_type == QuantType::INT8 ? 2 : 4;
            details.permute_rows = true;
        }
        return details;
    }
    throwRuntimeError(__FILE__, __LINE__, "Unsupported Arch");
}

namespace {

// The checks of each step, shared with the one-pass rearrangement below so
// that both refuse a shape with the same message, in the same order.
void check_row_permutation(const std::vector<size_t>& shape, QuantType quant_type, int64_t arch_version)
{
    if (arch_version < 75) {
        throwRuntimeError(__FILE__, __LINE__,
                          "Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta.");
    }
    const int bits = get_bits_in_quant_type(quant_type);
    if (bits <= 0) {
        throwRuntimeError(__FILE__, __LINE__, "Unsupported quantization type");
    }
    if (shape.size() != 2) {
        throwRuntimeError(__FILE__, __LINE__, "Shape must be 2-D");
    }
    const int B = 8 * (16 / bits);  // 16 rows for int8, 32 for int4
    if (shape[0] % B != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("Invalid shape for quantized tensor. Number of rows of quantized matrix must "
                                        "be a multiple of %d",
                                        static_cast<int>(B)));
    }
    if (shape[1] % 8 != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("Invalid shape for quantized tensor. On turing/Ampere, the number of cols "
                                        "must be a multiple of %d.",
                                        static_cast<int>(8)));
    }
}

void check_transpose(const std::vector<size_t>& shape, int bits)
{
    if (shape.size() != 2) {
        throwRuntimeError(__FILE__, __LINE__, "Shape must be 2-D");
    }
    const size_t col_bytes = shape[0] * bits / 8;
    const size_t row_bytes = shape[1] * bits / 8;
    // 32-byte pieces on both sides keep every access a whole run of a row or column.
    if (col_bytes % 32 != 0 || row_bytes % 32 != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("Number of bytes for rows and cols must be a multiple of %d. However, "
                                        "num_rows_bytes = %ld and num_col_bytes = %d.",
                                        static_cast<int>(32), static_cast<long>(col_bytes),
                                        static_cast<int>(row_bytes)));
    }
}

void check_interleave(const std::vector<size_t>& shape, QuantType quant_type, const LayoutDetails& details)
{
    if (!is_valid(quant_type)) {
        throwRuntimeError(__FILE__, __LINE__, "");
    }
    if (shape.size() != 2) {
        throwRuntimeError(__FILE__, __LINE__, "Shape must be 2-D");
    }
    const size_t num_rows = shape[0];
    const size_t num_cols = shape[1];
    const int    E        = 32 / get_bits_in_quant_type(quant_type);
    if (num_rows % E != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("The number of rows must be a multiple of %d but the number of rows is %d.",
                                        static_cast<int>(E), static_cast<int>(num_rows)));
    }
    // A tile must be whole 32-bit words and hold whole groups of I columns,
    // or the word mapping leaves its column group.
    const int tile_rows  = details.tile_rows;
    const int interleave = details.interleave;
    if (tile_rows <= 0 || tile_rows % E != 0 || interleave <= 0 || tile_rows % interleave != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("Invalid layout for interleaving: tile_rows = %d and interleave = %d.",
                                        static_cast<int>(tile_rows), static_cast<int>(interleave)));
    }
    if (num_cols % tile_rows != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("The number of columns must be a multiple of %d but the number of columns "
                                        "is %ld",
                                        static_cast<int>(tile_rows), static_cast<long>(num_cols)));
    }
    // A partial last tile (an odd multiple of 32 rows of int8) would be spread
    // over the next column group and past the end of the buffer.
    if (num_rows % tile_rows != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("The number of rows must be a multiple of %d for interleaving but the number "
                                        "of rows is %ld.",
                                        static_cast<int>(tile_rows), static_cast<long>(num_rows)));
    }
}

void check_register_relayout(size_t num_elements, QuantType quant_type)
{
    if (quant_type == QuantType::INT8) {
        if (num_elements % 4 != 0) {
            throwRuntimeError(__FILE__, __LINE__,
                              "Dimensions of int8 tensor must be a multiple of 4 for register relayout");
        }
    }
    else if ((num_elements / 2) % 4 != 0) {
        throwRuntimeError(__FILE__, __LINE__, "Dimensions of int4 tensor must be a multiple of 8 for register relayout");
    }
}

}  // namespace

// Step 1. The tensor-core fragment of a thread holds rows 2i, 2i+1, 2i+8, 2i+9
// (and +16, +24 for int4) of a k block: put them next to each other.
void permute_B_rows_for_mixed_gemm(int8_t* permuted_quantized_tensor, const int8_t* quantized_tensor,
                                   const std::vector<size_t>& shape, QuantType quant_type, int64_t arch_version)
{
    check_row_permutation(shape, quant_type, arch_version);
    const int    bits      = get_bits_in_quant_type(quant_type);
    const size_t B         = 8 * (16 / bits);
    const size_t E         = 32 / bits;  // elements per 32-bit word
    const size_t num_rows  = shape[0];
    const size_t row_bytes = shape[1] / E * 4;
    parallel_range(num_rows, row_bytes, [&](size_t begin, size_t end) {
        for (size_t row = begin; row < end; ++row) {
            const size_t base    = row - row % B;
            const size_t i       = row % B;
            const size_t src_row = base + 8 * ((i % E) / 2) + (i % 2) + 2 * (i / E);
            std::memcpy(permuted_quantized_tensor + row * row_bytes, quantized_tensor + src_row * row_bytes,
                        row_bytes);
        }
    });
}

// Step 2: row-major [R][C] to column-major, element (r, c) to c * R + r.
template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                            const std::vector<size_t>& shape)
{
    constexpr int bits = quant_type == QuantType::INT8 ? 8 : 4;
    check_transpose(shape, bits);
    const size_t num_rows  = shape[0];
    const size_t num_cols  = shape[1];
    const size_t col_bytes = num_rows * bits / 8;
    const size_t row_bytes = num_cols * bits / 8;
    const auto* src = reinterpret_cast<const uint8_t*>(quantized_tensor);
    auto*       dst = reinterpret_cast<uint8_t*>(transposed_quantized_tensor);

    if constexpr (quant_type == QuantType::INT8) {
        // 64 x 64 tiles through two local buffers: the matrix is touched only
        // in whole 32- or 64-byte runs of a row or a column, so power-of-two
        // strides, which put every row of a tile in one cache set, cost no
        // re-reads.
        const size_t strips = (num_cols + 63) / 64;
        parallel_range(strips, 64 * num_rows, [&](size_t begin, size_t end) {
            alignas(64) uint8_t in[64 * 64];
            alignas(64) uint8_t out[64 * 64];
            for (size_t s = begin; s < end; ++s) {
                const size_t c0 = 64 * s;
                const size_t nc = std::min<size_t>(64, num_cols - c0);
                for (size_t r0 = 0; r0 < num_rows; r0 += 64) {
                    const size_t nr = std::min<size_t>(64, num_rows - r0);
                    // 64 rows far apart are 64 streams, more than the hardware
                    // prefetcher follows: ask for the next tile's lines now.
                    for (size_t r = r0 + 64; r < std::min(num_rows, r0 + 128); ++r) {
                        __builtin_prefetch(src + r * num_cols + c0);
                    }
                    if (nr == 64 && nc == 64) {
                        transpose_tile_64(src + r0 * num_cols + c0, num_cols, in, out, dst + c0 * num_rows + r0,
                                          num_rows);
                        continue;
                    }
                    for (size_t r = 0; r < nr; ++r) {
                        std::memcpy(in + 64 * r, src + (r0 + r) * num_cols + c0, nc);
                    }
                    for (size_t i = 0; i < nr; i += 16) {
                        for (size_t j = 0; j < nc; j += 16) {
                            transpose_16x16(in + 64 * i + j, 64, out + 64 * j + i, 64);
                        }
                    }
                    for (size_t c = 0; c < nc; ++c) {
                        std::memcpy(dst + (c0 + c) * num_rows + r0, out + 64 * c, nr);
                    }
                }
            }
        });
    }
    else {
        // Whole 64 x 64 tiles (R and C are multiples of 64 here; an odd count
        // is cut to the whole bytes of a row or column), unpacked to one byte
        // per element, transposed as bytes and packed again.
        const size_t elem_rows = col_bytes * 2;
        const size_t elem_cols = row_bytes * 2;
        const size_t strips    = elem_cols / 64;
        parallel_range(strips, 32 * num_rows, [&](size_t begin, size_t end) {
            alignas(64) uint8_t in[64 * 64];
            alignas(64) uint8_t out[64 * 64];
            for (size_t s = begin; s < end; ++s) {
                const size_t c0 = 64 * s;
                for (size_t r0 = 0; r0 < elem_rows; r0 += 64) {
                    for (int r = 0; r < 64; ++r) {
                        unpack_nibbles_32(src + (r0 + r) * row_bytes + c0 / 2, in + 64 * r);
                    }
                    for (int i = 0; i < 64; i += 16) {
                        for (int j = 0; j < 64; j += 16) {
                            transpose_16x16(in + 64 * i + j, 64, out + 64 * j + i, 64);
                        }
                    }
                    for (int c = 0; c < 64; ++c) {
                        pack_nibbles_64(out + 64 * c, dst + (c0 + c) * col_bytes + r0 / 2);
                    }
                }
            }
        });
    }
}

template void subbyte_transpose_impl<QuantType::INT8>(int8_t*, const int8_t*, const std::vector<size_t>&);
template void subbyte_transpose_impl<QuantType::PACKED_INT4>(int8_t*, const int8_t*, const std::vector<size_t>&);

void subbyte_transpose(int8_t* transposed_quantized_tensor, const int8_t* quantized_tensor,
                       const std::vector<size_t>& shape, QuantType quant_type)
{
    switch (quant_type) {
        case QuantType::INT8:
            subbyte_transpose_impl<QuantType::INT8>(transposed_quantized_tensor, quantized_tensor, shape);
            return;
        case QuantType::PACKED_INT4:
            subbyte_transpose_impl<QuantType::PACKED_INT4>(transposed_quantized_tensor, quantized_tensor, shape);
            return;
        default:
            throwRuntimeError(__FILE__, __LINE__, "Invalid quant_tye");
    }
}

// Step 3: in the column-major matrix, 64-row slices of I neighbouring columns
// alternate, so that one 128-byte load of the kernel covers I columns.
void interleave_column_major_tensor(int8_t* interleaved_quantized_tensor, const int8_t* quantized_tensor,
                                    const std::vector<size_t>& shape, QuantType quant_type,
                                    LayoutDetails details)
{
    check_interleave(shape, quant_type, details);
    const size_t num_rows   = shape[0];
    const size_t num_cols   = shape[1];
    const size_t E          = 32 / get_bits_in_quant_type(quant_type);
    const size_t tile_rows  = details.tile_rows;
    const size_t interleave = details.interleave;
    const size_t VR        = num_rows / E;   // words per column
    const size_t VT        = tile_rows / E;  // words per tile of one column
    const size_t I         = interleave;
    const size_t run_bytes = VT * 4;
    parallel_range(num_cols, VR * 4, [&](size_t begin, size_t end) {
        for (size_t c = begin; c < end; ++c) {
            const int8_t* src_col = quantized_tensor + c * VR * 4;
            int8_t*       dst_col = interleaved_quantized_tensor + ((c / I) * VR * I + (c % I) * VT) * 4;
            for (size_t t = 0; t < VR / VT; ++t) {
                std::memcpy(dst_col + t * VT * I * 4, src_col + t * VT * 4, run_bytes);
            }
        }
    });
}

// Step 4. The kernels convert to fp16 with the magic-number trick, which needs
// unsigned values, and take the pairs (0, 1), (2, 3) of a word from its two
// halves: store q + 128 (q + 8) and elements 0, 2, ... low, 1, 3, ... high.
void add_bias_and_interleave_int8s_inplace(int8_t* int8_tensor, size_t num_elements)
{
    const size_t words    = num_elements / 4;
    const bool   reorder  = num_elements % 4 == 0;
    const size_t tail_beg = reorder ? num_elements : words * 4;
    parallel_range(words, 4, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            uint32_t w = load_word(int8_tensor + 4 * i) ^ 0x80808080u;
            if (reorder) {
                w = (w & 0xFF0000FFu) | ((w >> 8) & 0x0000FF00u) | ((w << 8) & 0x00FF0000u);
            }
            store_word(int8_tensor + 4 * i, w);
        }
    });
    for (size_t i = tail_beg; i < num_elements; ++i) {
        int8_tensor[i] = static_cast<int8_t>(static_cast<uint8_t>(int8_tensor[i]) ^ 0x80u);
    }
    check_register_relayout(num_elements, QuantType::INT8);
}

void add_bias_and_interleave_int4s_inplace(int8_t* packed_int4_tensor, size_t num_elements)
{
    const size_t nbytes  = num_elements / 2;
    const size_t words   = nbytes / 4;
    const bool   reorder = nbytes % 4 == 0;
    parallel_range(words, 4, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            uint32_t w = load_word(packed_int4_tensor + 4 * i) ^ 0x88888888u;
            if (reorder) {
                // Nibble p takes the nibble at [0, 2, 4, 6, 1, 3, 5, 7][p].
                w = (w & 0x0000000Fu) | ((w >> 4) & 0x000000F0u) | ((w >> 8) & 0x00000F00u)
                    | ((w >> 12) & 0x0000F000u) | ((w << 12) & 0x000F0000u) | ((w << 8) & 0x00F00000u)
                    | ((w << 4) & 0x0F000000u) | (w & 0xF0000000u);
            }
            store_word(packed_int4_tensor + 4 * i, w);
        }
    });
    for (size_t i = words * 4; i < nbytes; ++i) {
        packed_int4_tensor[i] = static_cast<int8_t>(static_cast<uint8_t>(packed_int4_tensor[i]) ^ 0x88u);
    }
    check_register_relayout(num_elements, QuantType::PACKED_INT4);
}

void add_bias_and_interleave_quantized_tensor_inplace(int8_t* tensor, size_t num_elements, QuantType quant_type)
{
    switch (quant_type) {
        case QuantType::INT8:
            add_bias_and_interleave_int8s_inplace(tensor, num_elements);
            return;
        case QuantType::PACKED_INT4:
            add_bias_and_interleave_int4s_inplace(tensor, num_elements);
            return;
        default:
            throwRuntimeError(__FILE__, __LINE__, "Invalid quantization type for interleaving.");
    }
}

namespace {

// Row order inside a block of 16 (int8) or 32 (int4) rows as the kernels read
// a segment: the row permutation and the in-word order of steps 1 and 4
// composed. int8 byte p holds row [0, 8, 1, 9, ...][p]; for int4, unpacked
// slot 2p (low nibble of byte p) and slot 2p + 1 (high nibble) hold rows
// 16a + 2c + d and that + 8, where p = 4c + 2d + a.
constexpr int segment_row(bool int4, int slot)
{
    if (!int4) {
        return slot % 2 == 0 ? slot / 2 : 8 + slot / 2;
    }
    const int p = slot / 2;
    return 16 * (p % 2) + 8 * (slot % 2) + 2 * (p / 4) + (p / 2) % 2;
}

// The whole Turing/Ampere rearrangement in one pass, for shapes that passed
// every check of the four steps (R and C multiples of 64). Tiles of 64 rows x
// 64 columns are gathered with their rows already in segment order (unpacked
// to a byte per element for int4), transposed, biased and written as the 64-
// or 32-byte segments of their columns. A task takes a block of 64 rows and
// walks it along the columns: 64 source rows stay in the TLB and stream in
// order, where walking down a column strip would touch every page of the
// matrix once per strip.
template <QuantType quant_type>
void rearrange_turing_ampere(int8_t* dst_bytes, const int8_t* src_bytes, size_t num_rows, size_t num_cols)
{
    constexpr bool   int4      = quant_type == QuantType::PACKED_INT4;
    constexpr size_t I         = int4 ? 4 : 2;    // interleaved columns
    constexpr size_t seg_bytes = int4 ? 32 : 64;  // one column of a 64-row tile
    constexpr size_t W         = 4;               // 64-column tiles gathered per row run
    const size_t     row_bytes = int4 ? num_cols / 2 : num_cols;
    const auto*      src       = reinterpret_cast<const uint8_t*>(src_bytes);
    auto*            dst       = reinterpret_cast<uint8_t*>(dst_bytes);
    int              order[64];
    for (int slot = 0; slot < 64; ++slot) {
        const int block = int4 ? 32 : 16;
        order[slot]     = (slot / block) * block + segment_row(int4, slot % block);
    }
    const size_t tiles = num_cols / 64;
    parallel_range(num_rows / 64, 64 * row_bytes, [&](size_t begin, size_t end) {
        alignas(64) uint8_t in[64 * 64 * W];
        alignas(64) uint8_t out[64 * 64];
        for (size_t rb = begin; rb < end; ++rb) {
            const size_t r0 = 64 * rb;
            for (size_t t0 = 0; t0 < tiles; t0 += W) {
                const size_t nt = std::min(W, tiles - t0);
                const size_t c0 = 64 * t0;
                for (int slot = 0; slot < 64; ++slot) {
                    const uint8_t* row = src + (r0 + order[slot]) * row_bytes + (int4 ? c0 / 2 : c0);
                    if constexpr (int4) {
                        for (size_t t = 0; t < nt; ++t) {
                            unpack_nibbles_32(row + 32 * t, in + 64 * W * slot + 64 * t);
                        }
                    }
                    else {
                        std::memcpy(in + 64 * W * slot, row, 64 * nt);
                    }
                }
                for (size_t t = 0; t < nt; ++t) {
                    for (int i = 0; i < 64; i += 16) {
                        for (int j = 0; j < 64; j += 16) {
                            transpose_16x16(in + 64 * W * i + 64 * t + j, 64 * W, out + 64 * j + i, 64);
                        }
                    }
                    for (size_t c = 0; c < 64; ++c) {
                        const size_t n   = c0 + 64 * t + c;
                        uint8_t*     seg = dst + 2 * num_rows * (n / I) + 128 * rb + seg_bytes * (n % I);
                        if constexpr (int4) {
                            uint8_t packed[32];
                            pack_nibbles_64(out + 64 * c, packed);
                            for (int b = 0; b < 32; ++b) {
                                seg[b] = packed[b] ^ 0x88;
                            }
                        }
                        else {
                            for (int b = 0; b < 64; ++b) {
                                seg[b] = out[64 * c + b] ^ 0x80;
                            }
                        }
                    }
                }
            }
        }
    });
}

bool overlaps(const void* a, const void* b, size_t bytes)
{
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + bytes && y < x + bytes;
}

}  // namespace

// Every check of the steps comes first, in the steps' order, so that dst is
// written only once nothing can fail any more. A source that overlaps dst
// goes through a scratch copy.
void preprocess_weights_for_mixed_gemm(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight,
                                       const std::vector<size_t>& shape, QuantType quant_type, int arch)
{
    const LayoutDetails details = getLayoutDetailsForTransform(quant_type, arch);
    if (shape.size() != 2) {
        throwRuntimeError(__FILE__, __LINE__, "Shape must be 2-D");
    }
    // Rows of packed int4 are whole bytes: an odd column count would make the
    // matrix R * C / 2 bytes while its rows hold R * floor(C / 2).
    if (quant_type == QuantType::PACKED_INT4 && shape[1] % 2 != 0) {
        throwRuntimeError(__FILE__, __LINE__,
                          format_string("Invalid shape for quantized tensor. The number of cols of a packed int4 "
                                        "matrix must be even but the number of cols is %ld.",
                                        static_cast<long>(shape[1])));
    }
    const size_t num_rows     = shape[0];
    const size_t num_cols     = shape[1];
    const size_t num_elements = num_rows * num_cols;
    const size_t bytes        = num_elements * static_cast<size_t>(get_bits_in_quant_type(quant_type)) / 8;
    const bool   turing_ampere = details.layout == LayoutDetails::MatrixLayout::COLUMN_MAJOR;
    if (turing_ampere) {
        check_row_permutation(shape, quant_type, arch);
        check_transpose(shape, get_bits_in_quant_type(quant_type));
        check_interleave(shape, quant_type, details);
        // With R and C multiples of 64 the register relayout's size check holds.
    }
    else {
        check_register_relayout(num_elements, quant_type);
    }
    if (bytes == 0) {
        return;
    }

    std::unique_ptr<ScratchBuffer> scratch;
    const int8_t*                  src = row_major_quantized_weight;
    if (overlaps(preprocessed_quantized_weight, src, bytes) && (turing_ampere || preprocessed_quantized_weight != src)) {
        scratch = std::make_unique<ScratchBuffer>(bytes);
        copy_bytes(scratch->data, src, bytes);
        src = scratch->data;
    }
    if (!turing_ampere) {
        // Volta keeps the row-major order: bias and reorder inside each word.
        copy_bytes(preprocessed_quantized_weight, src, bytes);
        add_bias_and_interleave_quantized_tensor_inplace(preprocessed_quantized_weight, num_elements, quant_type);
    }
    else if (quant_type == QuantType::INT8) {
        rearrange_turing_ampere<QuantType::INT8>(preprocessed_quantized_weight, src, num_rows, num_cols);
    }
    else {
        rearrange_turing_ampere<QuantType::PACKED_INT4>(preprocessed_quantized_weight, src, num_rows, num_cols);
    }
}

void preprocess_weights(int8_t* preprocessed_quantized_weight, const int8_t* row_major_quantized_weight, size_t rows,
                        size_t cols, bool is_int4, int arch)
{
    const QuantType quant_type = is_int4 ? QuantType::PACKED_INT4 : QuantType::INT8;
    preprocess_weights_for_mixed_gemm(preprocessed_quantized_weight, row_major_quantized_weight, {rows, cols},
                                      quant_type, arch);
}

// ---------------------------------------------------------------------------
// Symmetric quantization.

namespace {

using half_bits_t = uint16_t __attribute__((may_alias));

// Exact fp16 -> fp32.
inline float half_bits_to_float(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t em   = h & 0x7FFFu;
    // Rebias the exponent by 127 - 15; infinities and NaNs take exponent 255.
    uint32_t bits = (em << 13) + 0x38000000u;
    bits += em >= 0x7C00u ? 0x38000000u : 0u;
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    // Zeros and subnormals are em * 2^-24, exact in fp32.
    f = em < 0x0400u ? static_cast<float>(em) * 5.9604644775390625e-8f : f;
    uint32_t out;
    std::memcpy(&out, &f, sizeof(out));
    out |= sign;
    std::memcpy(&f, &out, sizeof(f));
    return f;
}

// Whether a float converts to int32; x86's cvttss2si gives INT32_MIN for
// NaN and for everything outside [-2^31, 2^31).
inline bool fits_int32(float x)
{
    return x >= -2147483648.0f && x < 2147483648.0f;
}

// roundf of a value already clamped to [-128, 127]: halves away from zero.
inline float round_clamped(float y)
{
    const float t = static_cast<float>(static_cast<int32_t>(y));
    const float d = y - t;
    return t + (d >= 0.5f ? 1.0f : 0.0f) - (d <= -0.5f ? 1.0f : 0.0f);
}

// q = clamp(roundf(w / s), -128, 127), a NaN quotient giving 127. Clamping
// first is the same, since rounding is monotone and the bounds are integers.
inline int8_t quantize_int8(float w, float s)
{
    const float x = w / s;
    float       y = x < 127.0f ? x : 127.0f;
    y             = y > -128.0f ? y : -128.0f;
    return static_cast<int8_t>(static_cast<int32_t>(round_clamped(y)));
}

// t = roundf(w / s) converted to int32 the x86 way, then q = 7 if t >= 7,
// -8 if t < -7, else t. So NaN and quotients of 2^31 and above give -8.
// roundf moves no float across +-2^31 (the floats there are integers), so the
// quotient itself decides whether it converts; the rounding then works on the
// clamped quotient, which gives the same t inside [-8, 7].
inline int8_t quantize_int4(float w, float s)
{
    const float x = w / s;
    float       y = x < 7.0f ? x : 7.0f;
    y             = y > -8.0f ? y : -8.0f;
    const int32_t t = fits_int32(x) ? static_cast<int32_t>(round_clamped(y)) : std::numeric_limits<int32_t>::min();
    return static_cast<int8_t>(t >= 7 ? 7 : (t < -7 ? -8 : t));
}

// Column maxima of |w| over rows [r0, r1). A NaN never wins (the comparison
// is false), an infinity does. For fp16 the magnitude bits order like the
// values, NaNs (above 0x7C00) excepted, so the scan stays in 16-bit integers.
template <typename WeightT>
struct AbsMax;

template <>
struct AbsMax<float> {
    using acc_t = float;
    static acc_t zero() { return 0.0f; }
    static void  rows(const float* w, size_t r0, size_t r1, size_t C, acc_t* m)
    {
        for (size_t r = r0; r < r1; ++r) {
            const float* row = w + r * C;
            for (size_t c = 0; c < C; ++c) {
                const float a = std::fabs(row[c]);
                m[c]          = a > m[c] ? a : m[c];
            }
        }
    }
    static float to_float(acc_t a) { return a; }
};

template <>
struct AbsMax<__half> {
    using acc_t = int16_t;
    static acc_t zero() { return 0; }
    static void  rows(const __half* w, size_t r0, size_t r1, size_t C, acc_t* m)
    {
        const half_bits_t* bits = reinterpret_cast<const half_bits_t*>(w);
        for (size_t r = r0; r < r1; ++r) {
            const half_bits_t* row = bits + r * C;
            for (size_t c = 0; c < C; ++c) {
                int16_t a = static_cast<int16_t>(row[c] & 0x7FFF);
                a         = a > 0x7C00 ? int16_t{0} : a;
                m[c]      = a > m[c] ? a : m[c];
            }
        }
    }
    static float to_float(acc_t a) { return half_bits_to_float(static_cast<uint16_t>(a)); }
};

inline void store_scale(float s, float* out)
{
    *out = s;
}

inline void store_scale(float s, __half* out)
{
    *out = __float2half_rn(s);
}

// Row kernels. The scalar forms above define the results; the vector forms
// compute the same IEEE operations lane by lane (minps/maxps return their
// second operand for a NaN first one, as the comparisons above do), so both
// give the same bytes.
void half_row_to_float_scalar(const half_bits_t* h, size_t n, float* out)
{
    for (size_t i = 0; i < n; ++i) {
        out[i] = half_bits_to_float(h[i]);
    }
}

void quantize_row_int8_scalar(const float* w, const float* s, size_t C, int8_t* out)
{
    for (size_t c = 0; c < C; ++c) {
        out[c] = quantize_int8(w[c], s[c]);
    }
}

// Bytes j < C / 2: columns 2j (low nibble) and 2j + 1 (high nibble).
void quantize_row_int4_scalar(const float* w, const float* s, size_t C, int8_t* out)
{
    for (size_t j = 0; j < C / 2; ++j) {
        const int lo = quantize_int4(w[2 * j], s[2 * j]);
        const int hi = quantize_int4(w[2 * j + 1], s[2 * j + 1]);
        out[j]       = static_cast<int8_t>((lo & 0x0F) | ((hi & 0x0F) << 4));
    }
}

#if defined(__x86_64__)
#define MW_AVX2 __attribute__((target("avx2,f16c")))

MW_AVX2 inline __m256i round_clamped_avx2(__m256 y)
{
    const __m256i t  = _mm256_cvttps_epi32(y);
    const __m256  d  = _mm256_sub_ps(y, _mm256_cvtepi32_ps(t));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(d, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
    const __m256i dn = _mm256_castps_si256(_mm256_cmp_ps(d, _mm256_set1_ps(-0.5f), _CMP_LE_OQ));
    return _mm256_add_epi32(_mm256_sub_epi32(t, up), dn);  // masks are -1
}

MW_AVX2 inline __m256i quantize8_int8_avx2(const float* w, const float* s)
{
    const __m256 x = _mm256_div_ps(_mm256_loadu_ps(w), _mm256_loadu_ps(s));
    __m256       y = _mm256_min_ps(x, _mm256_set1_ps(127.0f));
    y              = _mm256_max_ps(y, _mm256_set1_ps(-128.0f));
    return round_clamped_avx2(y);
}

MW_AVX2 inline __m256i quantize8_int4_avx2(const float* w, const float* s)
{
    const __m256  x     = _mm256_div_ps(_mm256_loadu_ps(w), _mm256_loadu_ps(s));
    const __m256i valid = _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_set1_ps(2147483648.0f), _CMP_LT_OQ));
    __m256        y     = _mm256_min_ps(x, _mm256_set1_ps(7.0f));
    y                   = _mm256_max_ps(y, _mm256_set1_ps(-8.0f));
    const __m256i t     = round_clamped_avx2(y);
    return _mm256_or_si256(_mm256_and_si256(valid, t), _mm256_andnot_si256(valid, _mm256_set1_epi32(-8)));
}

// 4 x 8 int32 in [-128, 127] -> 32 int8 in order. The packs work per 128-bit
// lane, which leaves the dwords as a0 b0 c0 d0 a1 b1 c1 d1.
MW_AVX2 inline __m256i pack32_avx2(__m256i a, __m256i b, __m256i c, __m256i d)
{
    const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

MW_AVX2 void half_row_to_float_avx2(const half_bits_t* h, size_t n, float* out)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
    }
    half_row_to_float_scalar(h + i, n - i, out + i);
}

MW_AVX2 void quantize_row_int8_avx2(const float* w, const float* s, size_t C, int8_t* out)
{
    size_t c = 0;
    for (; c + 32 <= C; c += 32) {
        const __m256i q = pack32_avx2(quantize8_int8_avx2(w + c, s + c), quantize8_int8_avx2(w + c + 8, s + c + 8),
                                      quantize8_int8_avx2(w + c + 16, s + c + 16),
                                      quantize8_int8_avx2(w + c + 24, s + c + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), q);
    }
    quantize_row_int8_scalar(w + c, s + c, C - c, out + c);
}

MW_AVX2 void quantize_row_int4_avx2(const float* w, const float* s, size_t C, int8_t* out)
{
    size_t c = 0;
    for (; c + 32 <= C; c += 32) {
        const __m256i q = pack32_avx2(quantize8_int4_avx2(w + c, s + c), quantize8_int4_avx2(w + c + 8, s + c + 8),
                                      quantize8_int4_avx2(w + c + 16, s + c + 16),
                                      quantize8_int4_avx2(w + c + 24, s + c + 24));
        // Each 16-bit lane holds columns 2j (low byte) and 2j + 1 (high byte).
        const __m256i nib = _mm256_or_si256(_mm256_and_si256(q, _mm256_set1_epi16(0x000F)),
                                            _mm256_and_si256(_mm256_srli_epi16(q, 4), _mm256_set1_epi16(0x00F0)));
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(nib), _mm256_extracti128_si256(nib, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c / 2), bytes);
    }
    quantize_row_int4_scalar(w + c, s + c, C - c, out + c / 2);
}
#endif

struct RowKernels {
    void (*half_to_float)(const half_bits_t*, size_t, float*);
    void (*int8)(const float*, const float*, size_t, int8_t*);
    void (*int4)(const float*, const float*, size_t, int8_t*);
};

const RowKernels& row_kernels()
{
    static const RowKernels kernels = [] {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c")) {
            return RowKernels{half_row_to_float_avx2, quantize_row_int8_avx2, quantize_row_int4_avx2};
        }
#endif
        return RowKernels{half_row_to_float_scalar, quantize_row_int8_scalar, quantize_row_int4_scalar};
    }();
    return kernels;
}

inline const float* float_row(const float* w, size_t /*n*/, float* /*buffer*/)
{
    return w;
}

inline const float* float_row(const __half* w, size_t n, float* buffer)
{
    row_kernels().half_to_float(reinterpret_cast<const half_bits_t*>(w), n, buffer);
    return buffer;
}

// One expert: R x C weights to R x B bytes and C scales.
template <typename ScaleT, typename WeightT>
void quantize_matrix(int8_t* unprocessed, ScaleT* scales, const WeightT* weights, size_t R, size_t C, size_t B,
                     QuantType quant_type, float* s)
{
    using Max   = AbsMax<WeightT>;
    using acc_t = typename Max::acc_t;
    if (C == 0) {
        return;
    }

    // Column maxima: a fixed split into row chunks, merged in chunk order. The
    // maximum does not depend on the order anyway, and neither split depends
    // on the thread count.
    constexpr size_t kMaxChunks = 64;
    const size_t     row_bytes  = C * sizeof(WeightT);
    const size_t     chunk_rows = std::max<size_t>({1, (R + kMaxChunks - 1) / kMaxChunks,
                                                    static_cast<size_t>(kGrainBytes) / std::max<size_t>(1, row_bytes)});
    const size_t     chunks     = R == 0 ? 0 : (R + chunk_rows - 1) / chunk_rows;
    std::vector<acc_t> partial(chunks * C, Max::zero());
    at::parallel_for(0, static_cast<int64_t>(chunks), 1, [&](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            const size_t r0 = k * chunk_rows;
            const size_t r1 = std::min(R, r0 + chunk_rows);
            Max::rows(weights, r0, r1, C, partial.data() + k * C);
        }
    });
    const float f = quant_type == QuantType::INT8 ? 1.0f / 128.0f : 1.0f / 8.0f;
    parallel_range(C, 4 * std::max<size_t>(1, chunks), [&](size_t b, size_t e) {
        for (size_t c = b; c < e; ++c) {
            acc_t m = Max::zero();
            for (size_t k = 0; k < chunks; ++k) {
                const acc_t a = partial[k * C + c];
                m             = a > m ? a : m;
            }
            s[c] = Max::to_float(m) * f;
            store_scale(s[c], scales + c);
        }
    });

    // Quantize row by row; every output byte depends on one row only.
    parallel_range(R, row_bytes, [&](size_t b, size_t e) {
        const RowKernels&  k = row_kernels();
        std::vector<float> buffer(std::is_same<WeightT, float>::value ? 0 : C);
        for (size_t r = b; r < e; ++r) {
            const float* w = float_row(weights + r * C, C, buffer.data());
            if (quant_type == QuantType::INT8) {
                k.int8(w, s, C, unprocessed + r * B);
            }
            else {
                k.int4(w, s, C, unprocessed + r * B);
            }
        }
    });
}

}  // namespace

template <typename ScaleT, typename WeightT>
void symmetric_quantize(int8_t* processed_quantized_weight, int8_t* unprocessed_quantized_weight,
                        ScaleT* scale_ptr, const WeightT* input_weight_ptr, const std::vector<size_t>& shape,
                        QuantType quant_type)
{
    if (processed_quantized_weight == nullptr) {
        throwRuntimeError(__FILE__, __LINE__, "Processed quantized tensor is NULL");
    }
    if (scale_ptr == nullptr) {
        throwRuntimeError(__FILE__, __LINE__, "Scale output pointer is NULL");
    }
    if (input_weight_ptr == nullptr) {
        throwRuntimeError(__FILE__, __LINE__, "Input weight pointer is NULL");
    }
    if (shape.size() != 2 && shape.size() != 3) {
        throwRuntimeError(__FILE__, __LINE__, "Shape must be 2-D or 3-D");
    }
    // Before anything is written: with -1 bits the row size below would wrap.
    if (!is_valid(quant_type)) {
        throwRuntimeError(__FILE__, __LINE__, "Unsupported quantization type");
    }

    const bool   is_3d       = shape.size() == 3;
    const size_t num_experts = is_3d ? shape[0] : 1;
    const size_t num_rows    = is_3d ? shape[1] : shape[0];
    const size_t num_cols    = is_3d ? shape[2] : shape[1];
    const size_t bits        = static_cast<size_t>(get_bits_in_quant_type(quant_type));
    const size_t row_bytes   = num_cols * bits / 8;
    const size_t expert_size = num_rows * row_bytes;  // bytes per expert in both outputs

    std::unique_ptr<ScratchBuffer> own_unprocessed;
    int8_t*                        unprocessed = unprocessed_quantized_weight;
    if (unprocessed == nullptr) {
        own_unprocessed = std::make_unique<ScratchBuffer>(num_experts * expert_size);
        unprocessed     = own_unprocessed->data;
    }

    std::vector<float> s(num_cols);
    for (size_t e = 0; e < num_experts; ++e) {
        quantize_matrix(unprocessed + e * expert_size, scale_ptr + e * num_cols,
                        input_weight_ptr + e * num_rows * num_cols, num_rows, num_cols, row_bytes, quant_type,
                        s.data());
    }

    const int arch = current_sm_version();
    for (size_t e = 0; e < num_experts; ++e) {
        preprocess_weights_for_mixed_gemm(processed_quantized_weight + e * expert_size, unprocessed + e * expert_size,
                                          {num_rows, num_cols}, quant_type, arch);
    }
}

template <typename ScaleT, typename WeightT>
void symmetric_quantize(int8_t* processed_quantized_weight, ScaleT* scale_ptr, const WeightT* input_weight_ptr,
                        const std::vector<size_t>& shape, QuantType quant_type)
{
    symmetric_quantize<ScaleT, WeightT>(processed_quantized_weight, nullptr, scale_ptr, input_weight_ptr, shape,
                                        quant_type);
}

template void symmetric_quantize<__half, __half>(int8_t*, int8_t*, __half*, const __half*, const std::vector<size_t>&,
                                                 QuantType);
template void symmetric_quantize<float, float>(int8_t*, int8_t*, float*, const float*, const std::vector<size_t>&,
                                               QuantType);
template void symmetric_quantize<__half, float>(int8_t*, int8_t*, __half*, const float*, const std::vector<size_t>&,
                                                QuantType);
template void symmetric_quantize<__half, __half>(int8_t*, __half*, const __half*, const std::vector<size_t>&,
                                                 QuantType);
template void symmetric_quantize<float, float>(int8_t*, float*, const float*, const std::vector<size_t>&, QuantType);
template void symmetric_quantize<__half, float>(int8_t*, __half*, const float*, const std::vector<size_t>&,
                                                QuantType);

}  // namespace morwen

// Arithmetic of the batched GEMV shared by the kernel and its host emulation:
// the two weight decoders (PTX on the device, the same operations emulated
// bit for bit on the host), the row order of decoded values, and the fp32
// operations, which are always explicit so that nvcc never contracts a
// multiply and an add into an FMA behind the emulation's back.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>

#include "weight_only_gemv/common.h"

namespace varnel {
namespace kernels {

// ---- fp32 operations, each rounded to nearest once ------------------------------
__host__ __device__ inline float gemv_fma(float a, float b, float c)
{
#if defined(__CUDA_ARCH__)
    return __fmaf_rn(a, b, c);
#else
    return std::fma(a, b, c);
#endif
}

__host__ __device__ inline float gemv_add(float a, float b)
{
#if defined(__CUDA_ARCH__)
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}

__host__ __device__ inline float gemv_mul(float a, float b)
{
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

// ---- fp16 bit access (host and device) -----------------------------------------------
__host__ __device__ inline __half half_from_bits(uint16_t bits)
{
    __half_raw r;
    r.x = bits;
    return __half(r);
}

__host__ __device__ inline uint16_t half_bits(__half h)
{
    return static_cast<__half_raw>(h).x;
}

// ---- decoders ----------------------------------------------------------------------
// Constants of the decoders: the stored codes are biased (int8 by 128, int4
// by 8), so pasting a code into the mantissa of 1024.0 (0x6400) gives
// 1024 + code exactly and one fp16 subtraction (or, for a code in the high
// nibble, a multiply by 1/16 and an add) leaves the signed value. Every
// intermediate is an integer below 2048, exact in fp16.
struct GemvDecoderConstants {
    static constexpr uint32_t start_byte_for_fp16   = 0x64646464u;
    static constexpr uint32_t mask_for_elt_01       = 0x5250u;
    static constexpr uint32_t mask_for_elt_23       = 0x5351u;
    static constexpr uint32_t I8s_TO_F16s_MAGIC_NUM = 0x64806480u;  // 1152 in each half

    static constexpr uint32_t immLut                = (0xf0u & 0xccu) | 0xaau;  // (a & b) | c
    static constexpr uint32_t BOTTOM_MASK           = 0x000f000fu;
    static constexpr uint32_t TOP_MASK              = 0x00f000f0u;
    static constexpr uint32_t I4s_TO_F16s_MAGIC_NUM = 0x64006400u;
    static constexpr uint32_t FP16_TOP_MAGIC_NUM    = 0x64086408u;  // 1032
    static constexpr uint32_t ONE_SIXTEENTH         = 0x2c002c00u;  // 1/16
    static constexpr uint32_t NEG_72                = 0xd480d480u;  // -72
};

namespace detail {

// CUDA's byte permute: selector nibble s (lowest first) picks byte s of {b, a}.
inline uint32_t host_prmt(uint32_t a, uint32_t b, uint32_t selector)
{
    const uint64_t bytes  = (static_cast<uint64_t>(b) << 32) | a;
    uint32_t       result = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t s = (selector >> (4 * i)) & 0x7u;
        result |= static_cast<uint32_t>((bytes >> (8 * s)) & 0xffu) << (8 * i);
    }
    return result;
}

// A half pair as two fp16 values.
__host__ __device__ inline float pair_lo(uint32_t v)
{
    return __half2float(half_from_bits(static_cast<uint16_t>(v & 0xffffu)));
}

__host__ __device__ inline float pair_hi(uint32_t v)
{
    return __half2float(half_from_bits(static_cast<uint16_t>(v >> 16)));
}

__host__ __device__ inline uint32_t make_pair(float lo, float hi)
{
    return static_cast<uint32_t>(half_bits(__float2half_rn(lo))) |
           (static_cast<uint32_t>(half_bits(__float2half_rn(hi))) << 16);
}

// sub.f16x2 and fma.rn.f16x2 on the host. The operands are exact small
// integers (and 1/16), so the single fp32 operation is exact and its
// rounding to fp16 is the one the f16x2 instruction performs.
inline uint32_t host_sub_f16x2(uint32_t a, uint32_t b)
{
    return make_pair(pair_lo(a) - pair_lo(b), pair_hi(a) - pair_hi(b));
}

inline uint32_t host_fma_f16x2(uint32_t a, uint32_t b, uint32_t c)
{
    return make_pair(std::fma(pair_lo(a), pair_lo(b), pair_lo(c)), std::fma(pair_hi(a), pair_hi(b), pair_hi(c)));
}

}  // namespace detail

// Decoded pair i of one word of four stored int8 codes: i = 0 gives stored
// bytes 0 and 2, i = 1 bytes 1 and 3, as an fp16 pair (low half first).
__host__ __device__ inline uint32_t decode_int8_pair(uint32_t word, int i)
{
    using C = GemvDecoderConstants;
#if defined(__CUDA_ARCH__)
    uint32_t r;
    if (i == 0) {
        asm("prmt.b32 %0, %1, %2, %3;\n" : "=r"(r) : "r"(word), "n"(C::start_byte_for_fp16), "n"(C::mask_for_elt_01));
    }
    else {
        asm("prmt.b32 %0, %1, %2, %3;\n" : "=r"(r) : "r"(word), "n"(C::start_byte_for_fp16), "n"(C::mask_for_elt_23));
    }
    asm("sub.f16x2 %0, %0, %1;\n" : "+r"(r) : "r"(C::I8s_TO_F16s_MAGIC_NUM));
    return r;
#else
    const uint32_t biased =
        detail::host_prmt(word, C::start_byte_for_fp16, i == 0 ? C::mask_for_elt_01 : C::mask_for_elt_23);
    return detail::host_sub_f16x2(biased, C::I8s_TO_F16s_MAGIC_NUM);
#endif
}

// Decoded pair i of one word of eight stored int4 codes: stored nibbles
// (0, 4), (1, 5), (2, 6), (3, 7) for i = 0 .. 3. Even i take the low nibble
// of a byte (subtract 1032), odd i the high nibble (16x the value: times
// 1/16, plus -72); i >= 2 work on the word shifted right by 8 bits.
__host__ __device__ inline uint32_t decode_int4_pair(uint32_t word, int i)
{
    using C            = GemvDecoderConstants;
    const uint32_t src = i >= 2 ? word >> 8 : word;
#if defined(__CUDA_ARCH__)
    uint32_t r;
    if ((i & 1) == 0) {
        asm("lop3.b32 %0, %1, %2, %3, %4;\n"
            : "=r"(r)
            : "r"(src), "n"(C::BOTTOM_MASK), "n"(C::I4s_TO_F16s_MAGIC_NUM), "n"(C::immLut));
        asm("sub.f16x2 %0, %0, %1;\n" : "+r"(r) : "r"(C::FP16_TOP_MAGIC_NUM));
    }
    else {
        asm("lop3.b32 %0, %1, %2, %3, %4;\n"
            : "=r"(r)
            : "r"(src), "n"(C::TOP_MASK), "n"(C::I4s_TO_F16s_MAGIC_NUM), "n"(C::immLut));
        asm("fma.rn.f16x2 %0, %0, %1, %2;\n" : "+r"(r) : "r"(C::ONE_SIXTEENTH), "r"(C::NEG_72));
    }
    return r;
#else
    if ((i & 1) == 0) {
        return detail::host_sub_f16x2((src & C::BOTTOM_MASK) | C::I4s_TO_F16s_MAGIC_NUM, C::FP16_TOP_MAGIC_NUM);
    }
    return detail::host_fma_f16x2((src & C::TOP_MASK) | C::I4s_TO_F16s_MAGIC_NUM, C::ONE_SIXTEENTH, C::NEG_72);
#endif
}

// Whole words: int8 gives stored bytes 0, 2, 1, 3; int4 stored nibbles
// 0, 4, 1, 5, 2, 6, 3, 7 (value e in half e % 2 of pair e / 2).
__host__ __device__ inline void decode_int8_word(uint32_t word, uint32_t (&pairs)[2])
{
    pairs[0] = decode_int8_pair(word, 0);
    pairs[1] = decode_int8_pair(word, 1);
}

__host__ __device__ inline void decode_int4_word(uint32_t word, uint32_t (&pairs)[4])
{
    for (int i = 0; i < 4; ++i) {
        pairs[i] = decode_int4_pair(word, i);
    }
}

// Per weight kind: codes per word E and the row (within its row block of
// P = 4E rows) of decoded value e of word w: 2w + (e % 2) + 8 (e / 2), the
// order the decoder delivers. So pair i of word w holds rows 8i + 2w and
// 8i + 2w + 1: the same two rows as half pair w of the 16-byte vector i of
// the block's activations.
template <WeightOnlyQuantType QType>
struct GemvWordTraits;

template <>
struct GemvWordTraits<Int8b> {
    static constexpr int kCodesPerWord = 4;
    static constexpr int kPairs        = 2;
    __host__ __device__ static uint32_t decode_pair(uint32_t word, int i) { return decode_int8_pair(word, i); }
};

template <>
struct GemvWordTraits<Int4b> {
    static constexpr int kCodesPerWord = 8;
    static constexpr int kPairs        = 4;
    __host__ __device__ static uint32_t decode_pair(uint32_t word, int i) { return decode_int4_pair(word, i); }
};

__host__ __device__ constexpr int gemv_row_of_value(int word, int e)
{
    return 2 * word + (e & 1) + 8 * (e >> 1);
}

}  // namespace kernels
}  // namespace varnel

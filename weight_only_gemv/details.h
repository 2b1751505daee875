// Arithmetic of the batched GEMV shared by the kernel and its host emulation:
// the two weight decoders, the rows of decoded values, and the fp32
// operations, which are always explicit so that nvcc never contracts a
// multiply and an add into an FMA behind the emulation's back. The
// instructions are cutlass::arch's primitives (one text for the device and,
// through their host forms, the CPU).
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#include "cutlass_extensions/arch/inline_ptx.h"
#include "weight_only_gemv/common.h"

namespace varnel {
namespace kernels {

// ---- fp32 operations, each rounded to nearest once ------------------------------
__host__ __device__ inline float gemv_fma(float a, float b, float c)
{
    return cutlass::arch::fma_rn_f32(a, b, c);
}

__host__ __device__ inline float gemv_add(float a, float b)
{
    return cutlass::arch::add_rn_f32(a, b);
}

__host__ __device__ inline float gemv_mul(float a, float b)
{
    return cutlass::arch::mul_rn_f32(a, b);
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

// A half pair as two fp16 values.
__host__ __device__ inline float pair_lo(uint32_t v)
{
    return __half2float(half_from_bits(static_cast<uint16_t>(v & 0xffffu)));
}

__host__ __device__ inline float pair_hi(uint32_t v)
{
    return __half2float(half_from_bits(static_cast<uint16_t>(v >> 16)));
}

}  // namespace detail

// Decoded pair i of one word of four stored int8 codes: i = 0 gives stored
// bytes 0 and 2, i = 1 bytes 1 and 3, as an fp16 pair (low half first).
__host__ __device__ inline uint32_t decode_int8_pair(uint32_t word, int i)
{
    using C = GemvDecoderConstants;
    const uint32_t biased = i == 0 ? cutlass::arch::prmt_b32<C::start_byte_for_fp16, C::mask_for_elt_01>(word)
                                   : cutlass::arch::prmt_b32<C::start_byte_for_fp16, C::mask_for_elt_23>(word);
    return cutlass::arch::sub_f16x2(biased, C::I8s_TO_F16s_MAGIC_NUM);
}

// Decoded pair i of one word of eight stored int4 codes: stored nibbles
// (0, 4), (1, 5), (2, 6), (3, 7) for i = 0 .. 3. Even i take the low nibble
// of a byte (subtract 1032), odd i the high nibble (16x the value: times
// 1/16, plus -72); i >= 2 work on the word shifted right by 8 bits.
__host__ __device__ inline uint32_t decode_int4_pair(uint32_t word, int i)
{
    using C            = GemvDecoderConstants;
    const uint32_t src = i >= 2 ? word >> 8 : word;
    if ((i & 1) == 0) {
        return cutlass::arch::sub_f16x2(
            cutlass::arch::lop3_b32<C::BOTTOM_MASK, C::I4s_TO_F16s_MAGIC_NUM, C::immLut>(src), C::FP16_TOP_MAGIC_NUM);
    }
    return cutlass::arch::fma_rn_f16x2(cutlass::arch::lop3_b32<C::TOP_MASK, C::I4s_TO_F16s_MAGIC_NUM, C::immLut>(src),
                                       C::ONE_SIXTEENTH, C::NEG_72);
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
    __host__ __device__ static uint32_t decode_pair(uint32_t word, int i) { return decode_int8_pair(word, i); }
};

template <>
struct GemvWordTraits<Int4b> {
    static constexpr int kCodesPerWord = 8;
    __host__ __device__ static uint32_t decode_pair(uint32_t word, int i) { return decode_int4_pair(word, i); }
};

}  // namespace kernels
}  // namespace varnel

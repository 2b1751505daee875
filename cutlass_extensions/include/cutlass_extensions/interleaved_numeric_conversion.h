#pragma once

// Conversion of the processed weights (int8 bytes or packed 4-bit values)
// into fp16 integers, in registers.
//
// A processed int8 weight is stored as an unsigned byte b = q + 128, and the
// two middle bytes of every 32-bit word are exchanged: the word of the values
// q0, q1, q2, q3 holds the bytes [q0, q2, q1, q3] (+128 each). The byte
// exchange lets two byte permutes place bytes 0 and 2 (and 1 and 3) into the
// low mantissa bits of an fp16 pair with exponent 2^10, giving 1024 + b
// exactly; one packed subtraction of 1152 = 1024 + 128 then yields q in
// natural order. No integer-to-float conversion instruction is involved.
//
// The instructions are cutlass::arch's primitives (arch/inline_ptx.h): the
// same text runs on a GPU and, through their host forms, on the CPU.

#include <cstdint>
#include <cstring>

#include "cutlass/array.h"
#include "cutlass_extensions/arch/inline_ptx.h"
#include "cutlass/half.h"
#include "cutlass/numeric_types.h"

namespace cutlass {

/// Primary template: only the specialisations below exist.
template <typename T, typename S, int N>
struct FastInterleavedAndBiasedNumericArrayConverter;

namespace detail {

/// Wide forms: the 32-bit words are independent, word i gives elements
/// kWord * i to kWord * i + kWord - 1.
template <typename Element, int kWord, int N>
struct WordwiseInterleavedConverter {
  static constexpr int kWordElements = kWord;
  static_assert(N % kWordElements == 0, "N must be a whole number of 32-bit words of weights");

  using result_type = Array<half_t, N>;
  using source_type = Array<Element, N>;

  using WordConverter = FastInterleavedAndBiasedNumericArrayConverter<half_t, Element, kWordElements>;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const& source) {
    using WordResult = typename WordConverter::result_type;
    using WordSource = typename WordConverter::source_type;

    // Each word goes to the core as it lies in the source (the core reads it
    // by memcpy); the results come out by memcpy, since the host compiler
    // honours strict aliasing.
    result_type result;
    WordSource const* in = reinterpret_cast<WordSource const*>(&source);
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < N / kWordElements; ++i) {
      WordResult const r = WordConverter::convert(in[i]);
      std::memcpy(reinterpret_cast<uint8_t*>(&result) + sizeof(WordResult) * i, &r, sizeof(r));
    }
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const& s) const { return convert(s); }
};

}  // namespace detail

/// Core: one 32-bit word of four processed int8 weights.
template <>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 4> {
  using result_type = Array<half_t, 4>;
  using source_type = Array<uint8_t, 4>;

  /// High byte of the fp16 number 1024 (0x6400), four times: the pool's
  /// bytes 4 to 7.
  static constexpr uint32_t start_byte_for_fp16 = 0x64646464;
  /// Result bytes: source byte 0, 0x64, source byte 2, 0x64.
  static constexpr uint32_t mask_for_elt_01 = 0x5250;
  /// Result bytes: source byte 1, 0x64, source byte 3, 0x64.
  static constexpr uint32_t mask_for_elt_23 = 0x5351;
  /// Two fp16 values 1152 = 1024 (exponent offset) + 128 (storage bias).
  static constexpr uint32_t I8s_TO_F16s_MAGIC_NUM = 0x64806480;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const& source) {
    // memcpy, not a pointer cast: the host compiler honours strict aliasing.
    // The word is 32-bit aligned (register fragments, or the Sm70 main loop's
    // 8-byte global accesses); saying so keeps nvcc's read of a word in
    // memory at one 32-bit load.
    uint32_t i8s;
    std::memcpy(&i8s, __builtin_assume_aligned(&source, 4), sizeof(i8s));
    uint32_t h[2];
    h[0] = arch::prmt_b32<start_byte_for_fp16, mask_for_elt_01>(i8s);
    h[1] = arch::prmt_b32<start_byte_for_fp16, mask_for_elt_23>(i8s);
    // 1024 + b - 1152 = b - 128 = q: integers below 2048 in magnitude, exact.
    h[0] = arch::sub_f16x2(h[0], I8s_TO_F16s_MAGIC_NUM);
    h[1] = arch::sub_f16x2(h[1], I8s_TO_F16s_MAGIC_NUM);
    result_type result;
    std::memcpy(&result, h, sizeof(h));
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const& s) const { return convert(s); }
};

/// Wide form: word i gives elements 4i to 4i+3.
template <int N>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, N>
    : detail::WordwiseInterleavedConverter<uint8_t, 4, N> {};


/// Core: one 32-bit word of eight processed 4-bit weights.
///
/// A processed int4 weight is stored as the nibble u = q + 8, and within each
/// word the nibbles 0..7 hold the positions p0, p0+2, p0+4, p0+6, p0+1, p0+3,
/// p0+5, p0+7. So nibbles (0, 4), (1, 5), (2, 6), (3, 7) are the natural pairs
/// (q0, q1), (q2, q3), (q4, q5), (q6, q7), and nibbles i and i + 4 sit at the
/// same bit offset in the two 16-bit lanes: one AND-OR places a pair into the
/// low mantissa bits of an fp16 pair with exponent 2^10, no integer-to-float
/// conversion involved.
template <>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, integer_subbyte<4, false>, 8> {
  using result_type = Array<half_t, 8>;
  using source_type = Array<integer_subbyte<4, false>, 8>;

  /// (a AND b) OR c as the three-input logic code: (0xF0 & 0xCC) | 0xAA.
  static constexpr uint32_t immLut = (0xf0 & 0xcc) | 0xaa;
  /// Bits 0-3 of each lane: nibbles 0 and 4 (1024 + v after the OR).
  static constexpr uint32_t BOTTOM_MASK = 0x000f000f;
  /// Bits 4-7 of each lane: nibbles 1 and 5 (1024 + 16 v after the OR).
  static constexpr uint32_t TOP_MASK = 0x00f000f0;
  /// fp16 1024 in both lanes.
  static constexpr uint32_t I4s_TO_F16s_MAGIC_NUM = 0x64006400;
  /// fp16 1032 = 1024 + 8 (exponent offset plus storage bias).
  static constexpr uint32_t FP16_TOP_MAGIC_NUM = 0x64086408;
  /// fp16 1/16: undoes the 4-bit shift of the high nibble.
  static constexpr uint32_t ONE_SIXTEENTH = 0x2c002c00;
  /// fp16 -72 = -(1024 / 16 + 8).
  static constexpr uint32_t NEG_72 = 0xd480d480;

  CUTLASS_HOST_DEVICE
  static result_type convert(source_type const& source) {
    uint32_t i4s;  // read as in the int8 core
    std::memcpy(&i4s, __builtin_assume_aligned(&source, 4), sizeof(i4s));
    // Nibbles 2, 3, 6, 7 moved to the positions of 0, 1, 4, 5.
    uint32_t const top_i4s = i4s >> 8;
    uint32_t h[4];
    h[0] = arch::lop3_b32<BOTTOM_MASK, I4s_TO_F16s_MAGIC_NUM, immLut>(i4s);
    h[1] = arch::lop3_b32<TOP_MASK, I4s_TO_F16s_MAGIC_NUM, immLut>(i4s);
    h[2] = arch::lop3_b32<BOTTOM_MASK, I4s_TO_F16s_MAGIC_NUM, immLut>(top_i4s);
    h[3] = arch::lop3_b32<TOP_MASK, I4s_TO_F16s_MAGIC_NUM, immLut>(top_i4s);
    // Low nibbles: 1024 + v - 1032 = v - 8. High nibbles: (1024 + 16 v) / 16
    // - 72 = v - 8. All exact in fp16.
    h[0] = arch::sub_f16x2(h[0], FP16_TOP_MAGIC_NUM);
    h[1] = arch::fma_rn_f16x2(h[1], ONE_SIXTEENTH, NEG_72);
    h[2] = arch::sub_f16x2(h[2], FP16_TOP_MAGIC_NUM);
    h[3] = arch::fma_rn_f16x2(h[3], ONE_SIXTEENTH, NEG_72);
    result_type result;
    std::memcpy(&result, h, sizeof(h));
    return result;
  }

  CUTLASS_HOST_DEVICE
  result_type operator()(source_type const& s) const { return convert(s); }
};

/// Wide form: word i gives elements 8i to 8i+7.
template <int N>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, integer_subbyte<4, false>, N>
    : detail::WordwiseInterleavedConverter<integer_subbyte<4, false>, 8, N> {};

}  // namespace cutlass

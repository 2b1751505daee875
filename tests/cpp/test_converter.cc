// The int8 weight converter's host branch: the same byte permutes and packed
// fp16 subtraction as the device code, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace {

using cutlass::half_t;
using Core = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, 4>;

template <int N>
using Wide = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, N>;

cutlass::Array<uint8_t, 4> bytes_of(uint32_t word) {
  cutlass::Array<uint8_t, 4> a;
  std::memcpy(&a, &word, 4);
  return a;
}

uint16_t bits(half_t h) { return h.raw(); }

// Stored byte position -> element index: bytes [q0, q2, q1, q3] come out as q0..q3.
constexpr int kElementOfByte[4] = {0, 2, 1, 3};

TEST(Converter, EveryCodeInEveryBytePositionIsValueMinus128) {
  for (int pos = 0; pos < 4; ++pos) {
    for (int code = 0; code < 256; ++code) {
      // The other three bytes hold a fixed pattern that must not leak.
      uint32_t word = 0x80808080u;
      word &= ~(0xffu << (8 * pos));
      word |= uint32_t(code) << (8 * pos);
      auto out = Core::convert(bytes_of(word));
      for (int b = 0; b < 4; ++b) {
        int const expect = (b == pos ? code : 0x80) - 128;
        half_t const got = out[kElementOfByte[b]];
        EXPECT_EQ(bits(got), bits(half_t(float(expect)))) << "pos " << pos << " code " << code << " byte " << b;
      }
    }
  }
}

TEST(Converter, ZeroWeightIsPositiveZero) {
  auto out = Core::convert(bytes_of(0x80808080u));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(out[i]), 0x0000) << i;
}

TEST(Converter, DocumentedWords) {
  struct Case {
    uint32_t word;       // bytes 0..3, least significant first
    float expect[4];     // elements 0..3
  };
  const Case cases[] = {
      // stored bytes 0x00, 0x80, 0xFF, 0x7F
      {0x7FFF8000u, {-128.f, 127.f, 0.f, -1.f}},
      // q = -1, 2, -3, 4 stored as 0x7F, 0x7D, 0x82, 0x84 (middle bytes exchanged)
      {0x84827D7Fu, {-1.f, 2.f, -3.f, 4.f}},
  };
  for (auto const& c : cases) {
    auto out = Core::convert(bytes_of(c.word));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(out[i]), bits(half_t(c.expect[i]))) << std::hex << c.word << " " << i;
  }
}

TEST(Converter, PermutesBuildTheBiasedFp16Pairs) {
  // The two permutes of the example word: fp16 pairs (1151, 1154) and (1149, 1156).
  uint32_t const w = 0x84827D7Fu;
  EXPECT_EQ(cutlass::detail::host_prmt(w, Core::start_byte_for_fp16, Core::mask_for_elt_01), 0x6482647Fu);
  EXPECT_EQ(cutlass::detail::host_prmt(w, Core::start_byte_for_fp16, Core::mask_for_elt_23), 0x6484647Du);
}

template <int N>
void check_words_independent() {
  // Readable data: word i holds the codes 4i..4i+3 (mod 256) in stored order.
  cutlass::Array<uint8_t, N> src;
  for (int i = 0; i < N; ++i) src[i] = uint8_t((i * 37 + 11) & 0xff);
  auto const base = Wide<N>::convert(src);
  for (int i = 0; i < N / 4; ++i) {
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(bits(base[4 * i + kElementOfByte[b]]), bits(half_t(float(int(src[4 * i + b]) - 128))))
          << "N " << N << " word " << i << " byte " << b;
    }
  }
  // Changing one word changes only its own four results.
  for (int w = 0; w < N / 4; ++w) {
    auto changed = src;
    for (int b = 0; b < 4; ++b) changed[4 * w + b] = uint8_t(changed[4 * w + b] ^ 0x5a);
    auto const out = Wide<N>::convert(changed);
    for (int e = 0; e < N; ++e) {
      if (e / 4 == w) {
        EXPECT_NE(bits(out[e]), bits(base[e])) << "N " << N << " word " << w << " element " << e;
      } else {
        EXPECT_EQ(bits(out[e]), bits(base[e])) << "N " << N << " word " << w << " element " << e;
      }
    }
  }
}

TEST(Converter, WideFormsConvertWordsIndependently) {
  check_words_independent<16>();
  check_words_independent<64>();
}

}  // namespace

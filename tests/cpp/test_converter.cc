// The weight converters (int8 and packed int4) on the CPU: the device text,
// its instructions executed by their host forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cutlass_extensions/interleaved_numeric_conversion.h"
#include "weight_only_gemv/details.h"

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
  EXPECT_EQ((cutlass::arch::prmt_b32<Core::start_byte_for_fp16, Core::mask_for_elt_01>(w)), 0x6482647Fu);
  EXPECT_EQ((cutlass::arch::prmt_b32<Core::start_byte_for_fp16, Core::mask_for_elt_23>(w)), 0x6484647Du);
}

template <int N>
void check_words_independent() {
  // Distinct codes in every byte. (Bytes go in by memcpy: CUTLASS's element
  // proxies of small types read whole 32-bit words.)
  uint8_t bytes[N];
  for (int i = 0; i < N; ++i) bytes[i] = uint8_t((i * 37 + 11) & 0xff);
  cutlass::Array<uint8_t, N> src;
  std::memcpy(&src, bytes, N);
  auto const base = Wide<N>::convert(src);
  for (int i = 0; i < N / 4; ++i) {
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(bits(base[4 * i + kElementOfByte[b]]), bits(half_t(float(int(bytes[4 * i + b]) - 128))))
          << "N " << N << " word " << i << " byte " << b;
    }
  }
  // Changing one word changes only its own four results.
  for (int w = 0; w < N / 4; ++w) {
    uint8_t changed_bytes[N];
    std::memcpy(changed_bytes, bytes, N);
    for (int b = 0; b < 4; ++b) changed_bytes[4 * w + b] ^= 0x5a;
    cutlass::Array<uint8_t, N> changed;
    std::memcpy(&changed, changed_bytes, N);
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

// --- packed int4 -------------------------------------------------------------

using U4 = cutlass::integer_subbyte<4, false>;
using Core4 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, U4, 8>;

template <int N>
using Wide4 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, U4, N>;

Core4::source_type nibbles_of(uint32_t word) {
  Core4::source_type a;
  std::memcpy(&a, &word, 4);
  return a;
}

// Stored nibble -> element: nibbles 0..7 hold positions 0, 2, 4, 6, 1, 3, 5, 7.
constexpr int kElementOfNibble[8] = {0, 2, 4, 6, 1, 3, 5, 7};

TEST(ConverterInt4, EveryCodeInEveryNibblePositionIsValueMinus8) {
  for (int pos = 0; pos < 8; ++pos) {
    for (int code = 0; code < 16; ++code) {
      // The other nibbles hold 8 (weight 0), or 7 (weight -1) so that a
      // leaking neighbour shows as a sign as well as a value change.
      for (uint32_t fill : {0x88888888u, 0x77777777u}) {
        uint32_t word = fill & ~(0xfu << (4 * pos));
        word |= uint32_t(code) << (4 * pos);
        auto out = Core4::convert(nibbles_of(word));
        for (int n = 0; n < 8; ++n) {
          int const stored = n == pos ? code : int(fill & 0xf);
          half_t const got = out[kElementOfNibble[n]];
          EXPECT_EQ(bits(got), bits(half_t(float(stored - 8))))
              << "pos " << pos << " code " << code << " nibble " << n << std::hex << " word " << word;
        }
      }
    }
  }
}

TEST(ConverterInt4, DocumentedWords) {
  struct Case {
    uint32_t word;     // nibble 0 least significant
    float expect[8];   // elements 0..7
  };
  const Case cases[] = {
      // weights 0..7 stored as nibbles 8, 10, 12, 14, 9, 11, 13, 15
      {0xFDB9ECA8u, {0, 1, 2, 3, 4, 5, 6, 7}},
      // stored 0 is -8, 15 is +7, 8 is 0
      {0x00000000u, {-8, -8, -8, -8, -8, -8, -8, -8}},
      {0xFFFFFFFFu, {7, 7, 7, 7, 7, 7, 7, 7}},
      {0x88888888u, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto const& c : cases) {
    auto out = Core4::convert(nibbles_of(c.word));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(out[i]), bits(half_t(c.expect[i]))) << std::hex << c.word << " " << i;
  }
}

TEST(ConverterInt4, ZeroWeightIsPositiveZero) {
  auto out = Core4::convert(nibbles_of(0x88888888u));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(out[i]), 0x0000) << i;
}

TEST(ConverterInt4, LogicStepBuildsBiasedFp16Pairs) {
  // Word 0xFDB9ECA8: lanes of nibbles (0, 4) = (8, 9) -> 1024 + v; nibbles
  // (1, 5) = (10, 11) -> 1024 + 16 v.
  uint32_t const w = 0xFDB9ECA8u;
  EXPECT_EQ(Core4::immLut, 0xeau);
  EXPECT_EQ((cutlass::arch::lop3_b32<Core4::BOTTOM_MASK, Core4::I4s_TO_F16s_MAGIC_NUM, Core4::immLut>(w)), 0x64096408u);
  EXPECT_EQ((cutlass::arch::lop3_b32<Core4::TOP_MASK, Core4::I4s_TO_F16s_MAGIC_NUM, Core4::immLut>(w)), 0x64b064a0u);
}

template <int N>
void check_int4_words_independent() {
  uint32_t words[N / 8];
  for (int i = 0; i < N / 8; ++i) words[i] = 0x9e3779b9u * uint32_t(i + 1);
  typename Wide4<N>::source_type src;
  std::memcpy(&src, words, sizeof(words));
  auto const base = Wide4<N>::convert(src);
  for (int i = 0; i < N / 8; ++i) {
    for (int n = 0; n < 8; ++n) {
      int const stored = int((words[i] >> (4 * n)) & 0xf);
      EXPECT_EQ(bits(base[8 * i + kElementOfNibble[n]]), bits(half_t(float(stored - 8))))
          << "N " << N << " word " << i << " nibble " << n;
    }
  }
  for (int w = 0; w < N / 8; ++w) {
    uint32_t changed_words[N / 8];
    std::memcpy(changed_words, words, sizeof(words));
    changed_words[w] ^= 0xffffffffu;  // every nibble changes
    typename Wide4<N>::source_type changed;
    std::memcpy(&changed, changed_words, sizeof(changed_words));
    auto const out = Wide4<N>::convert(changed);
    for (int e = 0; e < N; ++e) {
      if (e / 8 == w) {
        EXPECT_NE(bits(out[e]), bits(base[e])) << "N " << N << " word " << w << " element " << e;
      } else {
        EXPECT_EQ(bits(out[e]), bits(base[e])) << "N " << N << " word " << w << " element " << e;
      }
    }
  }
}

TEST(ConverterInt4, WideFormsConvertWordsIndependently) {
  check_int4_words_independent<32>();
  check_int4_words_independent<64>();
}

// The GEMM converter and the GEMV decoder read the same stored words; they
// must agree bit for bit (pair i = elements 2i, 2i + 1). Every code in
// nibbles 0, 4 (and, with the shift, 2, 6) jointly, over varied other nibbles.
TEST(ConverterInt4, AgreesWithGemvDecoder) {
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t b = 0; b < 256; b += 17) {
      uint32_t const word = (a & 0xf) | ((a >> 4) << 16) | (b << 8) | ((b ^ 0xa5u) << 24) | ((a * 7u & 0xf) << 4) |
                            ((a * 11u & 0xf) << 20);
      uint32_t pairs[4];
      varnel::kernels::decode_int4_word(word, pairs);
      auto const out = Core4::convert(nibbles_of(word));
      uint32_t got[4];
      std::memcpy(got, &out, sizeof(got));
      for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], pairs[i]) << std::hex << "word " << word << " pair " << i;
    }
  }
}

}  // namespace

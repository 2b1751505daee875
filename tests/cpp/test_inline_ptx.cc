// The host forms of the library's inline-PTX instructions against the
// instructions' definitions (PTX ISA), each written here independently of the
// form under test: byte tables for prmt, the per-bit lookup for lop3, exact
// rational arithmetic for the fp16 forms and round-to-nearest float
// arithmetic for the fp32 ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cutlass_extensions/arch/inline_ptx.h"
#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace {

namespace arch = cutlass::arch;

// Corner words and a fixed random sample of 32-bit operands.
std::vector<uint32_t> sample_words(unsigned seed, int random_count) {
  std::vector<uint32_t> w = {0x00000000u, 0xffffffffu, 0x80000000u, 0x7fffffffu, 0x00000001u, 0xaaaaaaaau,
                             0x55555555u, 0x80808080u, 0x7f7f7f7fu, 0x0f0f0f0fu, 0xf0f0f0f0u, 0x01234567u,
                             0x89abcdefu, 0x64646464u, 0x00ff00ffu, 0xff00ff00u};
  std::mt19937 rng(seed);
  for (int i = 0; i < random_count; ++i) w.push_back(rng());
  return w;
}

// ---- prmt.b32 -------------------------------------------------------------------

// PTX ISA, prmt default mode: the bytes of {b, a} numbered 0 (a's lowest)
// to 7 (b's highest); per result byte a 4-bit value, its 3 low bits the
// source byte, its top bit "replicate the sign of that byte".
uint32_t prmt_reference(uint32_t a, uint32_t b, uint32_t c) {
  uint8_t bytes[8];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = uint8_t(a >> (8 * i));
    bytes[4 + i] = uint8_t(b >> (8 * i));
  }
  uint8_t d[4];
  for (int i = 0; i < 4; ++i) {
    int const sel = int(c >> (4 * i)) & 0xf;
    uint8_t const byte = bytes[sel % 8];
    d[i] = sel >= 8 ? (byte >= 0x80 ? 0xff : 0x00) : byte;
  }
  return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}

TEST(InlinePtxPrmt, EverySelectorNibbleInEveryPosition) {
  auto const words = sample_words(1, 48);
  for (int pos = 0; pos < 4; ++pos) {
    for (uint32_t nibble = 0; nibble < 16; ++nibble) {
      // The other nibbles vary with the operands; bits 16-31 carry noise the
      // instruction ignores.
      for (size_t i = 0; i + 2 < words.size(); ++i) {
        uint32_t const a = words[i], b = words[i + 1];
        uint32_t c = words[i + 2] & ~(0xfu << (4 * pos));
        c |= nibble << (4 * pos);
        ASSERT_EQ(arch::host_prmt_b32(a, b, c), prmt_reference(a, b, c))
            << std::hex << "a " << a << " b " << b << " c " << c;
      }
    }
  }
}

TEST(InlinePtxPrmt, SignReplication) {
  // a = 0x807f00ff: bytes 0xff, 0x00, 0x7f, 0x80 (sign 1, 0, 0, 1).
  struct Case {
    uint32_t selector, expect;
  };
  const Case cases[] = {
      {0x3210, 0x807f00ffu},  // identity
      {0xba98, 0xff0000ffu},  // signs of bytes 0..3
      {0x8888, 0xffffffffu},  // sign of byte 0 everywhere
      {0x0123, 0xff007f80u},  // bytes reversed
      {0xfedc, 0x00000000u},  // signs of b's bytes (b = 0x01020304)
      {0x7654, 0x01020304u},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(arch::host_prmt_b32(0x807f00ffu, 0x01020304u, c.selector), c.expect) << std::hex << c.selector;
  }
  // The instruction's function passes its immediates to the same form.
  EXPECT_EQ((arch::prmt_b32<0x01020304u, 0xba98u>(0x807f00ffu)), 0xff0000ffu);
}

// ---- lop3.b32 -------------------------------------------------------------------

TEST(InlinePtxLop3, AllLookupCodesBitByBit) {
  auto const words = sample_words(2, 24);
  for (uint32_t lut = 0; lut < 256; ++lut) {
    for (size_t i = 0; i + 2 < words.size(); ++i) {
      uint32_t const a = words[i], b = words[i + 1], c = words[i + 2];
      uint32_t const d = arch::host_lop3_b32(a, b, c, lut);
      for (int j = 0; j < 32; ++j) {
        int const index = 4 * ((a >> j) & 1) + 2 * ((b >> j) & 1) + ((c >> j) & 1);
        ASSERT_EQ((d >> j) & 1, (lut >> index) & 1) << std::hex << "lut " << lut << " bit " << j;
      }
    }
  }
}

TEST(InlinePtxLop3, NamedFunctions) {
  // The codes of the operands themselves: a = 0xf0, b = 0xcc, c = 0xaa.
  uint32_t const a = 0x12345678u, b = 0x9abcdef0u, c = 0x0f1e2d3cu;
  struct Case {
    uint32_t lut, expect;
  };
  const Case cases[] = {
      {0xf0, a}, {0xcc, b}, {0xaa, c}, {0x00, 0}, {0xff, 0xffffffffu}, {0xea, (a & b) | c},
      {0x96, a ^ b ^ c}, {0x80, a & b & c}, {0xfe, a | b | c}, {0x0f, ~a}, {0xca, (a & b) | (~a & c)},
  };
  for (auto const& k : cases) EXPECT_EQ(arch::host_lop3_b32(a, b, c, k.lut), k.expect) << std::hex << k.lut;
  EXPECT_EQ((arch::lop3_b32<0x9abcdef0u, 0x0f1e2d3cu, 0xea>(a)), (a & b) | c);
}

// ---- fp16 arithmetic ------------------------------------------------------------

// An fp16 number as a double, from its fields.
double f16_value(uint16_t h) {
  int const e = (h >> 10) & 0x1f, m = h & 0x3ff;
  double const v = e == 0 ? m * std::pow(2.0, -24) : (1024 + m) * std::pow(2.0, e - 25);
  return (h & 0x8000) ? -v : v;
}

bool f16_is_nan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }
bool f16_is_inf(uint16_t h) { return (h & 0x7fff) == 0x7c00; }

// The correctly rounded fp16 result of an exact value v (a finite double
// that is the exact result): the finite fp16 candidates nearest v, chosen by
// distance, ties to the even encoding; beyond 65520 in magnitude infinity.
// `negative_zero` gives the sign of an exact zero.
uint16_t f16_round_reference(double v, bool negative_zero) {
  if (v == 0) return negative_zero ? 0x8000 : 0x0000;
  uint16_t const sign = v < 0 ? 0x8000 : 0;
  double const a = std::fabs(v);
  if (a >= 65520.0) return sign | 0x7c00;
  // Binary search the largest magnitude encoding <= a (0x0000 .. 0x7bff are monotonic).
  int lo = 0, hi = 0x7bff;
  while (lo < hi) {
    int const mid = (lo + hi + 1) / 2;
    if (f16_value(uint16_t(mid)) <= a) lo = mid; else hi = mid - 1;
  }
  int best = lo;
  if (f16_value(uint16_t(lo)) != a) {
    double const below = f16_value(uint16_t(lo));
    double const above = lo + 1 <= 0x7bff ? f16_value(uint16_t(lo + 1)) : 65536.0;
    double const dl = a - below, du = above - a;  // exact: fp16 steps are far above double's
    if (du < dl || (du == dl && ((lo + 1) & 1) == 0)) best = lo + 1;  // 65536 only past 65520, excluded
  }
  return uint16_t(sign | best);
}

struct HalfPairOp {
  bool nan;            // the result is NaN
  uint16_t expect;     // otherwise
};

// Expected sub.f16x2 lane: IEEE 754 subtraction with one rounding.
HalfPairOp sub_reference(uint16_t x, uint16_t y) {
  if (f16_is_nan(x) || f16_is_nan(y)) return {true, 0};
  if (f16_is_inf(x) || f16_is_inf(y)) {
    if (f16_is_inf(x) && f16_is_inf(y)) {
      if ((x & 0x8000) == (y & 0x8000)) return {true, 0};
      return {false, x};
    }
    return {false, f16_is_inf(x) ? x : uint16_t(y ^ 0x8000)};
  }
  double const d = f16_value(x) - f16_value(y);  // exact
  // x - y is exactly zero: -0 only for (-0) - (+0).
  bool const neg_zero = x == 0x8000 && y == 0x0000;
  return {false, f16_round_reference(d, neg_zero)};
}

// Expected fma.rn.f16x2 lane: x y + z with one rounding. The product is
// exact in double; the sum is split into its double-rounded part and the
// exact error (two-sum), so that the reference sees the exact value.
HalfPairOp fma_reference(uint16_t x, uint16_t y, uint16_t z) {
  if (f16_is_nan(x) || f16_is_nan(y) || f16_is_nan(z)) return {true, 0};
  bool const xi = f16_is_inf(x), yi = f16_is_inf(y), zi = f16_is_inf(z);
  bool const x0 = (x & 0x7fff) == 0, y0 = (y & 0x7fff) == 0;
  if ((xi && y0) || (yi && x0)) return {true, 0};
  bool const psign = ((x ^ y) & 0x8000) != 0;
  if (xi || yi) {
    if (zi && ((z & 0x8000) != 0) != psign) return {true, 0};
    return {false, uint16_t(psign ? 0xfc00 : 0x7c00)};
  }
  if (zi) return {false, z};
  double const p = f16_value(x) * f16_value(y);  // exact
  double const zv = f16_value(z);
  double const s = p + zv;
  double const bv = s - p, err = (p - (s - bv)) + (zv - bv);  // s + err == p + zv exactly
  if (s == 0 && err == 0) {
    bool const pzero = p == 0;
    bool const zneg = (z & 0x8000) != 0;
    // Exact zero: -0 only when both addends are -0 (a zero product carries psign).
    bool const neg = pzero && (z & 0x7fff) == 0 ? (psign && zneg) : false;
    return {false, f16_round_reference(0, neg)};
  }
  // The rounding of s + err: err only matters when s sits exactly on a
  // rounding boundary, which the tiny err then pushes off it.
  uint16_t r = f16_round_reference(s, false);
  if (err != 0) {
    double const nudged = std::nextafter(s, err > 0 ? INFINITY : -INFINITY);
    r = f16_round_reference(nudged, false);
  }
  return {false, r};
}

void expect_lane(HalfPairOp const& ref, uint16_t got, char const* what, uint32_t a, uint32_t b, uint32_t c) {
  if (ref.nan) {
    ASSERT_EQ(got, arch::kCanonicalNanF16) << what << std::hex << " a " << a << " b " << b << " c " << c;
  } else {
    ASSERT_EQ(got, ref.expect) << what << std::hex << " a " << a << " b " << b << " c " << c;
  }
}

TEST(InlinePtxF16, RoundingAgainstTheCandidates) {
  // Exact values at and around every kind of boundary: ties to even in the
  // normal and subnormal ranges, the overflow threshold, the smallest
  // subnormal's half.
  const double values[] = {1.0,          1.0 + 1.0 / 2048,  1.0 + 3.0 / 2048,  1.0 + 1.0 / 4096,
                           2047.5,       2048.5 - 1e-9,     65504.0,           65519.99,
                           65520.0,      std::ldexp(1, -25), std::ldexp(1.0000001, -25),
                           std::ldexp(3, -26), std::ldexp(1, -14) - std::ldexp(1, -25),
                           std::ldexp(1, -14) - std::ldexp(1, -26), 1e-30,  123.456};
  for (double v : values) {
    for (double s : {1.0, -1.0}) {
      EXPECT_EQ(arch::host_round_to_f16(s * v), f16_round_reference(s * v, false)) << s * v;
    }
  }
  EXPECT_EQ(arch::host_round_to_f16(-0.0), 0x8000);
  EXPECT_EQ(arch::host_round_to_f16(INFINITY), 0x7c00);
  EXPECT_EQ(arch::host_round_to_f16(-INFINITY), 0xfc00);
  EXPECT_EQ(arch::host_round_to_f16(std::nan("")), 0x7fff);
  // Every fp16 number converts back to itself.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if (!f16_is_nan(uint16_t(h))) ASSERT_EQ(arch::host_round_to_f16(arch::host_f16_to_double(uint16_t(h))), h);
  }
}

// What the converters feed the packed instructions, per lane: 1024 + b for
// every byte b the int8 permutes place (0x6400 + b), which includes the int4
// AND-OR's 1024 + v and 1024 + 16 v for every nibble v in either position;
// each lane with the other lane holding every such value.
std::vector<uint16_t> converter_lanes() {
  std::vector<uint16_t> lanes;
  for (int b = 0; b < 256; ++b) lanes.push_back(uint16_t(0x6400 + b));
  return lanes;
}

TEST(InlinePtxF16, ConverterOperandsExhaustive) {
  using Core8 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<cutlass::half_t, uint8_t, 4>;
  using Core4 = cutlass::FastInterleavedAndBiasedNumericArrayConverter<cutlass::half_t, cutlass::integer_subbyte<4, false>, 8>;
  auto const lanes = converter_lanes();
  for (uint16_t lo : lanes) {
    for (uint16_t hi : lanes) {
      uint32_t const a = uint32_t(lo) | uint32_t(hi) << 16;
      for (uint32_t magic : {Core8::I8s_TO_F16s_MAGIC_NUM, Core4::FP16_TOP_MAGIC_NUM}) {
        uint32_t const d = arch::host_sub_f16x2(a, magic);
        expect_lane(sub_reference(lo, uint16_t(magic)), uint16_t(d), "sub lo", a, magic, 0);
        expect_lane(sub_reference(hi, uint16_t(magic >> 16)), uint16_t(d >> 16), "sub hi", a, magic, 0);
      }
      uint32_t const d = arch::host_fma_rn_f16x2(a, Core4::ONE_SIXTEENTH, Core4::NEG_72);
      expect_lane(fma_reference(lo, uint16_t(Core4::ONE_SIXTEENTH), uint16_t(Core4::NEG_72)), uint16_t(d), "fma lo",
                  a, Core4::ONE_SIXTEENTH, Core4::NEG_72);
      expect_lane(fma_reference(hi, uint16_t(Core4::ONE_SIXTEENTH >> 16), uint16_t(Core4::NEG_72 >> 16)),
                  uint16_t(d >> 16), "fma hi", a, Core4::ONE_SIXTEENTH, Core4::NEG_72);
    }
  }
}

// Random fp16 lanes, a third of them drawn from the special values
// (zeros, subnormals, the largest numbers, infinities, NaNs with payloads).
uint16_t random_half(std::mt19937& rng) {
  static const uint16_t specials[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03ff, 0x83ff, 0x0400, 0x8400, 0x7bff,
                                      0xfbff, 0x7c00, 0xfc00, 0x7e00, 0xfe00, 0x7c01, 0x7fff, 0xffff, 0x3c00,
                                      0xbc00, 0x3800, 0x0200, 0x6400};
  if (rng() % 3 == 0) return specials[rng() % (sizeof(specials) / sizeof(specials[0]))];
  return uint16_t(rng());
}

TEST(InlinePtxF16, RandomOperandsWithSpecials) {
  std::mt19937 rng(3);
  for (int i = 0; i < 400000; ++i) {
    uint16_t x[2], y[2], z[2];
    for (int l = 0; l < 2; ++l) {
      x[l] = random_half(rng);
      y[l] = random_half(rng);
      z[l] = random_half(rng);
    }
    uint32_t const a = x[0] | uint32_t(x[1]) << 16, b = y[0] | uint32_t(y[1]) << 16, c = z[0] | uint32_t(z[1]) << 16;
    uint32_t const ds = arch::host_sub_f16x2(a, b);
    uint32_t const df = arch::host_fma_rn_f16x2(a, b, c);
    for (int l = 0; l < 2; ++l) {
      expect_lane(sub_reference(x[l], y[l]), uint16_t(ds >> (16 * l)), "sub", a, b, 0);
      expect_lane(fma_reference(x[l], y[l], z[l]), uint16_t(df >> (16 * l)), "fma", a, b, c);
    }
  }
}

TEST(InlinePtxF16, NamedCases) {
  struct Case {
    char const* what;
    uint32_t d, expect;
  };
  const Case cases[] = {
      // 1152 - 1152 is +0; 1024 - 1152 = -128.
      {"int8 zero weight", arch::host_sub_f16x2(0x64806480u, 0x64806480u), 0x00000000u},
      {"int8 code 0", arch::host_sub_f16x2(0x64006400u, 0x64806480u), 0xd800d800u},
      // (1024 + 16 * 15) / 16 - 72 = 7; (1024 + 0) / 16 - 72 = -8.
      {"int4 high nibble 15 and 0", arch::host_fma_rn_f16x2(0x64f06400u, 0x2c002c00u, 0xd480d480u), 0x4700c800u},
      // The smallest subnormals: 2^-24 - 2^-24 = +0, -2^-24 - 2^-24 = -2^-23.
      {"subnormal difference", arch::host_sub_f16x2(0x80010001u, 0x00010001u), 0x80020000u},
      // 2^-24 * 0.5 + 0 ties to +0 (even); * 0.75 rounds up to 2^-24.
      {"subnormal fma ties", arch::host_fma_rn_f16x2(0x00010001u, 0x3a003800u, 0x00000000u), 0x00010000u},
      // 65504 + 16 overflows only through the tie to even: 65504 + 15.99 stays.
      {"overflow threshold", arch::host_fma_rn_f16x2(0x7bff7bffu, 0x3c003c00u, 0x4c004bffu), 0x7c007bffu},
      // NaN payloads are not kept: the canonical NaN; inf - inf too.
      {"nan and inf - inf", arch::host_sub_f16x2(0x7c007e01u, 0x7c003c00u), 0x7fff7fffu},
      {"0 * inf", arch::host_fma_rn_f16x2(0x00003c00u, 0x7c00fd00u, 0x00000000u), 0x7fff7fffu},
  };
  for (auto const& c : cases) EXPECT_EQ(c.d, c.expect) << c.what << std::hex << " got " << c.d;
}

// ---- fp32 -----------------------------------------------------------------------

uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

TEST(InlinePtxF32, RoundToNearestOperations) {
  std::mt19937 rng(4);
  const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x7f7fffffu, 0xff7fffffu,
                               0x7f800000u, 0xff800000u, 0x7fc00001u, 0x3f800000u, 0x33800000u, 0x4b800000u};
  for (int i = 0; i < 200000; ++i) {
    uint32_t u[3];
    for (auto& x : u) x = rng() % 4 == 0 ? specials[rng() % 12] : rng();
    float const a = float_of(u[0]), b = float_of(u[1]), c = float_of(u[2]);
    float const f = arch::fma_rn_f32(a, b, c), s = arch::add_rn_f32(a, b), m = arch::mul_rn_f32(a, b);
    float const rf = std::fma(a, b, c), rs = a + b, rm = a * b;
    for (auto [got, ref] : {std::pair{f, rf}, std::pair{s, rs}, std::pair{m, rm}}) {
      if (std::isnan(ref)) {
        ASSERT_EQ(bits_of(got), 0x7fffffffu) << std::hex << u[0] << " " << u[1] << " " << u[2];
      } else {
        ASSERT_EQ(bits_of(got), bits_of(ref)) << std::hex << u[0] << " " << u[1] << " " << u[2];
      }
    }
  }
  // One rounding: fma keeps what a separate multiply rounds away.
  float const e = std::ldexp(1.0f, -23);
  EXPECT_EQ(arch::fma_rn_f32(1.0f + e, 1.0f - e, -1.0f), -std::ldexp(1.0f, -46));
  EXPECT_EQ(arch::add_rn_f32(arch::mul_rn_f32(1.0f + e, 1.0f - e), -1.0f), 0.0f);
}

// ---- the 16-byte load -------------------------------------------------------------

TEST(InlinePtxLoad, SixteenBytesInOrder) {
  alignas(16) uint8_t bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(i);
  uint4 const v = arch::ld_global_nc_no_allocate_v4_u32(bytes + 16);
  EXPECT_EQ(v.x, 0x13121110u);
  EXPECT_EQ(v.y, 0x17161514u);
  EXPECT_EQ(v.z, 0x1b1a1918u);
  EXPECT_EQ(v.w, 0x1f1e1d1cu);
}

}  // namespace

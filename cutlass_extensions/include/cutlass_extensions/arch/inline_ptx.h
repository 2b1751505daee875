#pragma once

// The instructions the library writes itself, one function per instruction.
// The device form is the instruction's one asm statement (or the intrinsic
// that compiles to exactly that instruction); the host form computes what the
// instruction is defined to compute. The converters, the GEMV decoders and
// loads and the GELU are written once on these functions, so that a kernel
// run on the CPU executes the same text a GPU runs, operand for operand.
//
// Operands the instruction takes as immediates ("n": prmt's pool word and
// selector, lop3's b, c and lookup code) are template parameters, so that
// they stay immediates in the PTX.
//
// The host forms assume the host's default floating-point environment
// (round to nearest even) and no contraction of a multiply and an add into
// an FMA by the host compiler (x86-64 without FMA instructions, or
// -ffp-contract=off).

#include <cmath>
#include <cstdint>
#include <cstring>

#include <vector_types.h>

#include "cutlass/detail/helper_macros.hpp"

namespace cutlass {
namespace arch {

// ---- host forms -------------------------------------------------------------

/// prmt.b32 d, a, b, c in the default mode. The pool is bytes 0-3 of a and
/// bytes 4-7 of b; result byte i is chosen by nibble i of the selector
/// (bits 16-31 of the selector are ignored): its bits 0-2 pick the pool
/// byte, its bit 3 replaces that byte by its sign bit replicated (0x00 or
/// 0xff).
inline uint32_t host_prmt_b32(uint32_t a, uint32_t b, uint32_t selector) {
  uint64_t const pool = (uint64_t(b) << 32) | a;
  uint32_t d = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t const nibble = (selector >> (4 * i)) & 0xfu;
    uint32_t byte = uint32_t(pool >> (8 * (nibble & 0x7u))) & 0xffu;
    if (nibble & 0x8u) {
      byte = (byte & 0x80u) ? 0xffu : 0x00u;
    }
    d |= byte << (8 * i);
  }
  return d;
}

/// lop3.b32 d, a, b, c, lut: bit j of d is bit (4 a_j + 2 b_j + c_j) of the
/// lookup code, computed as the OR of the minterms whose code bit is set.
inline uint32_t host_lop3_b32(uint32_t a, uint32_t b, uint32_t c, uint32_t lut) {
  uint32_t d = 0;
  for (uint32_t k = 0; k < 8; ++k) {
    if ((lut >> k) & 1u) {
      d |= ((k & 4u) ? a : ~a) & ((k & 2u) ? b : ~b) & ((k & 1u) ? c : ~c);
    }
  }
  return d;
}

/// The fp16 number of `bits` as a double (exact: 11 significant bits).
inline double host_f16_to_double(uint16_t bits) {
  int const exponent = (bits >> 10) & 0x1f;
  int const mantissa = bits & 0x3ff;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(double(mantissa), -24);  // zero and subnormals
  } else if (exponent == 0x1f) {
    magnitude = mantissa ? NAN : INFINITY;
  } else {
    magnitude = std::ldexp(double(mantissa | 0x400), exponent - 25);
  }
  return (bits & 0x8000) ? -magnitude : magnitude;
}

/// The canonical fp16 NaN that NVIDIA GPUs return from fp16 arithmetic
/// whatever the operands' payloads (CUDART_NAN_FP16 in cuda_fp16.hpp).
constexpr uint16_t kCanonicalNanF16 = 0x7fff;

/// `v` rounded once to fp16, to nearest with ties to even, subnormals kept
/// (no flush to zero), overflow to infinity, NaN to the canonical NaN.
/// Directly from the double: rounding through float first would round twice.
inline uint16_t host_round_to_f16(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof(u));
  uint16_t const sign = uint16_t((u >> 48) & 0x8000u);
  uint64_t const magnitude = u & 0x7fffffffffffffffull;
  if (magnitude > 0x7ff0000000000000ull) {
    return kCanonicalNanF16;
  }
  // 65520 = 65504 + half its step: the tie goes to the even 65536, infinity.
  if (magnitude >= 0x40effe0000000000ull) {
    return uint16_t(sign | 0x7c00u);
  }
  int const exponent = int(magnitude >> 52) - 1023;
  // Below 2^-25, half the smallest subnormal: zero (2^-25 itself ties to 0).
  if (exponent < -25) {
    return sign;
  }
  uint64_t const significand = (magnitude & 0x000fffffffffffffull) | 0x0010000000000000ull;  // value * 2^(52 - exponent)
  // The step of the result: 2^(exponent - 10) for normal numbers, 2^-24 below 2^-14.
  int const step = exponent >= -14 ? exponent - 10 : -24;
  int const shift = step - (exponent - 52);  // 42 .. 53
  uint64_t kept = significand >> shift;
  uint64_t const rest = significand & ((uint64_t(1) << shift) - 1);
  uint64_t const half = uint64_t(1) << (shift - 1);
  if (rest > half || (rest == half && (kept & 1u))) {
    ++kept;
  }
  if (exponent < -14) {
    return uint16_t(sign | kept);  // subnormal; 1024 is 2^-14, the smallest normal
  }
  // kept is 1024 .. 2048; 2048 carries into the exponent.
  return uint16_t(sign | ((uint32_t(exponent + 15) << 10) + uint32_t(kept - 1024)));
}

/// Lane i (0 low, 1 high) of a packed fp16 pair.
inline uint16_t host_lane_f16(uint32_t pair, int i) { return uint16_t(pair >> (16 * i)); }

/// sub.f16x2 d, a, b: per lane a - b, exact in double (two fp16 numbers'
/// difference has at most 40 significant bits), then rounded once to fp16.
inline uint32_t host_sub_f16x2(uint32_t a, uint32_t b) {
  uint32_t d = 0;
  for (int i = 0; i < 2; ++i) {
    double const x = host_f16_to_double(host_lane_f16(a, i));
    double const y = host_f16_to_double(host_lane_f16(b, i));
    d |= uint32_t(host_round_to_f16(x - y)) << (16 * i);
  }
  return d;
}

/// fma.rn.f16x2 d, a, b, c: per lane a b + c with one rounding to fp16. The
/// product is exact in double (22 bits); the sum is exact too whenever the
/// result is finite in fp16, and otherwise its one rounding in double lies
/// far from any fp16 rounding boundary, so rounding the double to fp16 is
/// the correctly rounded result.
inline uint32_t host_fma_rn_f16x2(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t d = 0;
  for (int i = 0; i < 2; ++i) {
    double const x = host_f16_to_double(host_lane_f16(a, i));
    double const y = host_f16_to_double(host_lane_f16(b, i));
    double const z = host_f16_to_double(host_lane_f16(c, i));
    d |= uint32_t(host_round_to_f16(std::fma(x, y, z))) << (16 * i);
  }
  return d;
}

// ---- the instructions ---------------------------------------------------------

/// prmt.b32 (default mode) with an immediate pool word b and selector.
template <uint32_t kB, uint32_t kSelector>
CUTLASS_HOST_DEVICE uint32_t prmt_b32(uint32_t a) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("prmt.b32 %0, %1, %2, %3;\n" : "=r"(d) : "r"(a), "n"(kB), "n"(kSelector));
  return d;
#else
  return host_prmt_b32(a, kB, kSelector);
#endif
}

/// lop3.b32 with immediate b, c and lookup code.
template <uint32_t kB, uint32_t kC, uint32_t kLut>
CUTLASS_HOST_DEVICE uint32_t lop3_b32(uint32_t a) {
  static_assert(kLut < 256, "lop3's lookup code is 8 bits");
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("lop3.b32 %0, %1, %2, %3, %4;\n" : "=r"(d) : "r"(a), "n"(kB), "n"(kC), "n"(kLut));
  return d;
#else
  return host_lop3_b32(a, kB, kC, kLut);
#endif
}

/// sub.f16x2 on two packed fp16 pairs (round to nearest even).
CUTLASS_HOST_DEVICE uint32_t sub_f16x2(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("sub.f16x2 %0, %1, %2;\n" : "=r"(d) : "r"(a), "r"(b));
  return d;
#else
  return host_sub_f16x2(a, b);
#endif
}

/// fma.rn.f16x2 on three packed fp16 pairs.
CUTLASS_HOST_DEVICE uint32_t fma_rn_f16x2(uint32_t a, uint32_t b, uint32_t c) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("fma.rn.f16x2 %0, %1, %2, %3;\n" : "=r"(d) : "r"(a), "r"(b), "r"(c));
  return d;
#else
  return host_fma_rn_f16x2(a, b, c);
#endif
}

/// ld.global.nc.L1::no_allocate.v4.u32: 16 bytes through the read-only path
/// without an L1 allocation. Volatile: a load behind a bounds test must never
/// be hoisted above it.
CUTLASS_HOST_DEVICE uint4 ld_global_nc_no_allocate_v4_u32(void const* p) {
  uint4 v;
#if defined(__CUDA_ARCH__)
  asm volatile("ld.global.nc.L1::no_allocate.v4.u32 {%0, %1, %2, %3}, [%4];\n"
               : "=r"(v.x), "=r"(v.y), "=r"(v.z), "=r"(v.w)
               : "l"(p));
#else
  std::memcpy(&v, p, sizeof(v));
#endif
  return v;
}

// fp32 operations with one rounding to nearest each (fma.rn.f32, add.rn.f32,
// mul.rn.f32): explicit, so that nvcc never contracts a multiply and an add.
// NVIDIA GPUs return the canonical fp32 NaN 0x7fffffff (CUDART_NAN_F in
// math_constants.h); the host forms do the same.

inline float host_canonical_nan_f32(float r) {
  if (std::isnan(r)) {
    uint32_t const bits = 0x7fffffffu;
    std::memcpy(&r, &bits, sizeof(r));
  }
  return r;
}

CUTLASS_HOST_DEVICE float fma_rn_f32(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
  return __fmaf_rn(a, b, c);
#else
  return host_canonical_nan_f32(std::fma(a, b, c));
#endif
}

CUTLASS_HOST_DEVICE float add_rn_f32(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fadd_rn(a, b);
#else
  return host_canonical_nan_f32(a + b);
#endif
}

CUTLASS_HOST_DEVICE float mul_rn_f32(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return host_canonical_nan_f32(a * b);
#endif
}

}  // namespace arch
}  // namespace cutlass

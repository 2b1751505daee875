#pragma once

// The library's GELU for the bias-GELU epilogue: the tanh approximation
//   0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
// with one approximate tanh per element (a single MUFU operation from
// compute capability 7.5) and no exponential. CUTLASS's own GELU computes the
// erf form and is not used on this path.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/fast_math.h"
#include "cutlass_extensions/arch/inline_ptx.h"

namespace cutlass {
namespace epilogue {
namespace thread {

template <typename T>
struct GELU_taylor_fixed;

template <>
struct GELU_taylor_fixed<float> {
  static const bool kIsHeavy = true;

  /// fp32 0.044715 (bits 0x3d372713).
  static constexpr float kCubic = 0.044715f;
  /// sqrt(2 / pi) rounded to fp32 (bits 0x3f4c422a).
  static constexpr float kSqrt2OverPi = 0.7978845608f;

  CUTLASS_HOST_DEVICE
  float operator()(float const& x) const {
    float const u = kCubic * x;
    float const v = arch::fma_rn_f32(u, x, 1.0f);  // 1 + 0.044715 x^2, one rounding
    float const w = kSqrt2OverPi * x;
    // tanh.approx.f32 from compute capability 7.5; tanhf below that.
    float const t = cutlass::fast_tanh(w * v);
    float const h = 0.5f * x;
    return h * (t + 1.0f);
  }
};

template <typename T, int N>
struct GELU_taylor_fixed<Array<T, N>> {
  static const bool kIsHeavy = true;

  CUTLASS_HOST_DEVICE
  Array<T, N> operator()(Array<T, N> const& value) const {
    GELU_taylor_fixed<T> op;
    Array<T, N> y;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < N; ++i) {
      y[i] = op(value[i]);
    }
    return y;
  }
};

}  // namespace thread
}  // namespace epilogue
}  // namespace cutlass

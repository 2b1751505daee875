// The output operators of the five epilogue tags, run on the host (they are
// host-device code): per-element results, the split-k partition behaviour,
// fp16 rounding and overflow, and the library's GELU.

// CUTLASS's array converters view an Array<T, 8> as four Array<T, 2>; on the
// host g++ -O3 exploits strict aliasing there and mixes up source operands.
// The device compiler does not; this pragma keeps the host runs honest.
#pragma nv_diag_suppress 1675  // the front end does not know the host pragma and passes it on
#pragma GCC optimize("no-strict-aliasing")

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cutlass_extensions/epilogue/thread/fused_activations.h"
#include "cutlass_extensions/epilogue/thread/output_op_for_tag.h"
#include "cutlass_extensions/epilogue_helpers.h"

namespace {

using cutlass::half_t;
constexpr int kN = 8;
using Accum = cutlass::Array<float, kN>;
using Source = cutlass::Array<half_t, kN>;

template <typename Tag>
using OpOf = typename cutlass::epilogue::thread::OutputOpForTag<half_t, kN, float, Tag>::Op;

// alpha 1, beta 0: the only values the launchers pass.
template <typename Op>
Op make_op() {
  return Op(typename Op::Params(1.0f, 0.0f));
}

uint32_t fbits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

const float kAccum[kN] = {0.0f, 1.5f, -2.25f, 100.0f, -0.75f, 3.0e4f, -6.0e4f, 0.125f};
const float kBias[kN] = {0.5f, -1.5f, 2.25f, -99.0f, 0.25f, 1.0f, -1.0f, -0.125f};

Accum accum_of(const float* v) {
  Accum a;
  for (int i = 0; i < kN; ++i) a[i] = v[i];
  return a;
}
Source source_of(const float* v) {
  Source s;
  for (int i = 0; i < kN; ++i) s[i] = half_t(v[i]);
  return s;
}

double gelu_tanh_reference(double x) {
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
double silu_reference(double x) { return x / (1.0 + std::exp(-x)); }

template <typename Tag>
void expect_elementwise(double (*expect)(double a, double s), bool uses_source, double tol_ulps) {
  auto op = make_op<OpOf<Tag>>();
  EXPECT_EQ(op.is_source_needed(), uses_source);
  Source const src = source_of(kBias);
  Source const out = op(accum_of(kAccum), src);
  for (int i = 0; i < kN; ++i) {
    double const e = expect(kAccum[i], uses_source ? double(float(src[i])) : 0.0);
    half_t const eh = half_t(float(e));
    double const ulp = std::max(std::abs(double(float(eh))) * std::ldexp(1.0, -10), std::ldexp(1.0, -24));
    EXPECT_LE(std::abs(double(float(out[i])) - double(float(eh))), tol_ulps * ulp)
        << "element " << i << ": got " << float(out[i]) << " expected " << float(eh);
  }
}

TEST(OutputOps, EachTagOnSampleAccumulatorsAndBiases) {
  // Exact: one fp32 addition, then one rounding to fp16.
  expect_elementwise<morwen::EpilogueOpNoBias>([](double a, double) { return a; }, false, 0);
  expect_elementwise<morwen::EpilogueOpBias>([](double a, double s) { return double(float(a) + float(s)); }, true, 0);
  expect_elementwise<morwen::EpilogueOpBiasReLU>(
      [](double a, double s) { return std::max(double(float(a) + float(s)), 0.0); }, true, 0);
  // Activations: within one fp16 ulp of the double-precision function.
  expect_elementwise<morwen::EpilogueOpBiasMwGelu>(
      [](double a, double s) { return gelu_tanh_reference(float(a) + float(s)); }, true, 1);
  expect_elementwise<morwen::EpilogueOpBiasSilu>(
      [](double a, double s) { return silu_reference(float(a) + float(s)); }, true, 1);
}

TEST(OutputOps, NoBiasNeverNeedsTheSource) {
  // With beta 0 the epilogue does not read the source, so a null bias is harmless.
  auto op = make_op<OpOf<morwen::EpilogueOpNoBias>>();
  EXPECT_FALSE(op.is_source_needed());
  Source const out = op(accum_of(kAccum));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(half_t(out[i]).raw(), half_t(kAccum[i]).raw()) << i;
}

TEST(OutputOps, ReluOfZeroAndNegativeSumsIsZero) {
  auto op = make_op<OpOf<morwen::EpilogueOpBiasReLU>>();
  const float acc[kN] = {0.0f, -1.0f, 1.0f, -3.0f, 2.0f, -0.5f, -65504.f, 5.0f};
  const float bias[kN] = {0.0f, 1.0f, -1.0f, 2.0f, -3.0f, 0.25f, 1.0f, -1.0f};
  Source const out = op(accum_of(acc), source_of(bias));
  const float expect[kN] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 4.0f};
  for (int i = 0; i < kN; ++i) EXPECT_EQ(half_t(out[i]).raw(), half_t(expect[i]).raw()) << i;
}

// Serial split-k: slice 0 adds the bias, later slices add the partial sum
// read back from the output, and only the last applies the activation.
template <typename Tag>
Source run_slice(int slice, int slices, Accum const& acc, Source const& source) {
  auto op = make_op<OpOf<Tag>>();
  op.set_k_partition(slice, slices);
  return op(acc, source);
}

template <typename Tag>
Source run_split(int slices, Source const& bias, const float (*partials)[kN]) {
  Source d = bias;
  for (int z = 0; z < slices; ++z) {
    auto op = make_op<OpOf<Tag>>();
    op.set_k_partition(z, slices);
    Source const source = (z == 0) ? bias : d;
    d = op.is_source_needed() ? op(accum_of(partials[z]), source) : op(accum_of(partials[z]));
  }
  return d;
}

TEST(OutputOps, SplitKAddsTheBiasOnceAndActivatesOnlyTheLastSlice) {
  // Partial sums negative after the first slices, positive in total.
  const float partials[3][kN] = {{-4, -3, -2, -1, 1, 2, 3, 4},
                                 {-1, -1, -1, -1, -1, -1, -1, -1},
                                 {8, 6, 4, 2, -2, -4, -6, -8}};
  const float bias[kN] = {0.5f, 0.25f, -0.5f, 1.0f, 0.0f, -1.0f, 2.0f, 0.75f};
  Source const b = source_of(bias);
  auto total = [&](int i) { return double(partials[0][i] + partials[1][i] + partials[2][i] + bias[i]); };

  Source const relu = run_split<morwen::EpilogueOpBiasReLU>(3, b, partials);
  Source const plain = run_split<morwen::EpilogueOpBias>(3, b, partials);
  Source const nobias = run_split<morwen::EpilogueOpNoBias>(3, b, partials);
  Source const gelu = run_split<morwen::EpilogueOpBiasMwGelu>(3, b, partials);
  for (int i = 0; i < kN; ++i) {
    // Small integers and quarters: the fp16 partials are exact.
    EXPECT_EQ(float(plain[i]), float(total(i))) << i;
    EXPECT_EQ(float(relu[i]), float(std::max(total(i), 0.0))) << i;
    EXPECT_EQ(float(nobias[i]), float(total(i) - bias[i])) << i;
    EXPECT_NEAR(float(gelu[i]), gelu_tanh_reference(total(i)), 4e-3 * std::max(1.0, std::abs(total(i)))) << i;
  }

  // The intermediate slices store the plain partial sum: no ReLU on slice 0.
  Source const first = run_slice<morwen::EpilogueOpBiasReLU>(0, 3, accum_of(partials[0]), b);
  EXPECT_EQ(float(first[0]), -3.5f);
  // A single slice is the full operator.
  Source const single = run_slice<morwen::EpilogueOpBiasReLU>(0, 1, accum_of(partials[0]), b);
  EXPECT_EQ(float(single[0]), 0.0f);
}

TEST(OutputOps, Fp16RoundingAndOverflow) {
  struct Case {
    float value;
    uint16_t bits;
  };
  const Case cases[] = {
      {65504.0f, 0x7bff},   // largest fp16
      {65519.0f, 0x7bff},   // rounds down to the largest finite value
      {65520.0f, 0x7c00},   // the tie rounds to even: infinity
      {-65520.0f, 0xfc00},  // same sign
      {1.0f + 1.0f / 2048, 0x3c00},       // tie to even (down)
      {1.0f + 3.0f / 2048, 0x3c02},       // tie to even (up)
  };
  for (auto tag_result : {0, 1}) {
    for (auto const& c : cases) {
      Accum a;
      a.fill(c.value);
      Source zero;
      zero.fill(half_t(0.0f));
      Source out = tag_result == 0 ? make_op<OpOf<morwen::EpilogueOpNoBias>>()(a)
                                   : make_op<OpOf<morwen::EpilogueOpBias>>()(a, zero);
      EXPECT_EQ(half_t(out[0]).raw(), c.bits) << c.value << " tag " << tag_result;
    }
  }
}

TEST(GeluTaylorFixed, ConstantsAndReference) {
  using G = cutlass::epilogue::thread::GELU_taylor_fixed<float>;
  EXPECT_EQ(fbits(G::kCubic), 0x3d372713u);
  EXPECT_EQ(fbits(G::kSqrt2OverPi), 0x3f4c422au);
  G g;
  EXPECT_EQ(fbits(g(0.0f)), 0u);
  for (double x = -12.0; x <= 12.0; x += 0.0625) {
    double const ref = gelu_tanh_reference(x);
    // The host branch evaluates tanh with the C library: only fp32 rounding.
    EXPECT_NEAR(g(float(x)), ref, 1e-6 * std::max(1.0, std::abs(x))) << x;
  }
  // Tails: x for large positive x, 0 for large negative x.
  EXPECT_FLOAT_EQ(g(30.0f), 30.0f);
  EXPECT_NEAR(g(-30.0f), 0.0f, 1e-6);
  // The array form applies the scalar form to each element (within the C
  // library's tanh, which the compiler may also evaluate at compile time).
  cutlass::epilogue::thread::GELU_taylor_fixed<Accum> ga;
  Accum const out = ga(accum_of(kAccum));
  for (int i = 0; i < kN; ++i) EXPECT_FLOAT_EQ(out[i], g(kAccum[i])) << i;
}

TEST(OutputOps, SiluLimits) {
  auto op = make_op<OpOf<morwen::EpilogueOpBiasSilu>>();
  const float acc[kN] = {0.0f, -40.0f, 40.0f, -1000.0f, 1000.0f, -0.5f, 0.5f, 8.0f};
  Source zero;
  zero.fill(half_t(0.0f));
  Source const out = op(accum_of(acc), zero);
  EXPECT_EQ(float(out[0]), 0.0f);
  EXPECT_NEAR(float(out[1]), 0.0f, 1e-6);
  EXPECT_EQ(float(out[2]), 40.0f);
  EXPECT_NEAR(float(out[3]), 0.0f, 1e-6);
  EXPECT_EQ(float(out[4]), 1000.0f);
}

}  // namespace

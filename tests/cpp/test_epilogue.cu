// The output operators of the five epilogue tags and the residual block's
// eight, run on the host (they are host-device code): per-element results,
// the split-k partition behaviour, fp16 rounding and overflow, and the
// library's GELU.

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

#include "cutlass/epilogue/thread/linear_combination_residual_block.h"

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

// CUTLASS's fp16 array element proxies read a 32-bit word from a 16-bit
// value when they store it (array_subbyte.h): harmless on the device and in
// practice on the host, but AddressSanitizer reports it. The operators'
// host runs are therefore skipped in address-sanitized builds.
#if defined(__SANITIZE_ADDRESS__)
#define MW_SKIP_UNDER_ASAN() GTEST_SKIP() << "CUTLASS fp16 array proxies over-read under AddressSanitizer"
#else
#define MW_SKIP_UNDER_ASAN() (void)0
#endif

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
// Fragments of fp16 are filled by memcpy: CUTLASS's element proxies of
// 16-bit types read a whole 32-bit word from the value they are given.
Source source_of(const float* v) {
  half_t h[kN];
  for (int i = 0; i < kN; ++i) h[i] = half_t(v[i]);
  Source s;
  std::memcpy(&s, h, sizeof(s));
  return s;
}
Source zeros() {
  Source s;
  std::memset(&s, 0, sizeof(s));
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
  MW_SKIP_UNDER_ASAN();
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
  MW_SKIP_UNDER_ASAN();
  // With beta 0 the epilogue does not read the source, so a null bias is harmless.
  auto op = make_op<OpOf<morwen::EpilogueOpNoBias>>();
  EXPECT_FALSE(op.is_source_needed());
  Source const out = op(accum_of(kAccum));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(half_t(out[i]).raw(), half_t(kAccum[i]).raw()) << i;
}

TEST(OutputOps, ReluOfZeroAndNegativeSumsIsZero) {
  MW_SKIP_UNDER_ASAN();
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
  MW_SKIP_UNDER_ASAN();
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
  MW_SKIP_UNDER_ASAN();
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
      Source const zero = zeros();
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
  MW_SKIP_UNDER_ASAN();
  auto op = make_op<OpOf<morwen::EpilogueOpBiasSilu>>();
  const float acc[kN] = {0.0f, -40.0f, 40.0f, -1000.0f, 1000.0f, -0.5f, 0.5f, 8.0f};
  Source const out = op(accum_of(acc), zeros());
  EXPECT_EQ(float(out[0]), 0.0f);
  EXPECT_NEAR(float(out[1]), 0.0f, 1e-6);
  EXPECT_EQ(float(out[2]), 40.0f);
  EXPECT_NEAR(float(out[3]), 0.0f, 1e-6);
  EXPECT_EQ(float(out[4]), 1000.0f);
}


// --- the residual block: UnaryOp(BinaryOp(ActivationOp(alpha acc + bias), beta residual)) ---

namespace eth = cutlass::epilogue::thread;
template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
using ResidualOp = eth::LinearCombinationResidualBlock<half_t, float, float, half_t, kN, Act, Bin, Un>;

struct ResidualForm {
  const char* name;
  bool silu, multiply, relu;
};

template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
Source run_residual(Accum const& acc, Source const& residual, const float* bias) {
  using Op = ResidualOp<Act, Bin, Un>;
  Op op(typename Op::Params(1.0f, 1.0f));  // the launchers' alpha and beta
  EXPECT_TRUE(op.is_source_needed());
  typename Op::FragmentCompute b;
  for (int i = 0; i < kN; ++i) b[i] = bias[i];
  Source z, unused;
  op(z, unused, acc, residual, b);
  return z;
}

// The eight forms against a double reference of the same steps, rounded once
// to fp16: exact without SiLU (dyadic data, every fp32 step exact), within
// one fp16 unit with it.
TEST(ResidualBlock, EightFormsAgainstADoubleReference) {
  MW_SKIP_UNDER_ASAN();
  const float acc[kN] = {0.0f, 1.5f, -2.25f, 100.0f, -0.75f, 3.0e3f, -6.0e3f, 0.125f};
  const float bias[kN] = {0.5f, -1.5f, 2.25f, -99.0f, 0.25f, 1.0f, -1.0f, -0.125f};
  const float res[kN] = {-1.0f, 2.0f, 0.5f, -0.25f, 4.0f, -3.0f, 0.0f, 1.0f};
  using cutlass::multiplies;
  using cutlass::plus;
  using Run = Source (*)(Accum const&, Source const&, const float*);
  const struct {
    ResidualForm form;
    Run run;
  } forms[] = {
      {{"Identity,plus,Identity", false, false, false}, run_residual<eth::Identity, plus, eth::Identity>},
      {{"Identity,plus,ReLu", false, false, true}, run_residual<eth::Identity, plus, eth::ReLu>},
      {{"Identity,multiplies,Identity", false, true, false}, run_residual<eth::Identity, multiplies, eth::Identity>},
      {{"Identity,multiplies,ReLu", false, true, true}, run_residual<eth::Identity, multiplies, eth::ReLu>},
      {{"SiLu,plus,Identity", true, false, false}, run_residual<eth::SiLu, plus, eth::Identity>},
      {{"SiLu,plus,ReLu", true, false, true}, run_residual<eth::SiLu, plus, eth::ReLu>},
      {{"SiLu,multiplies,Identity", true, true, false}, run_residual<eth::SiLu, multiplies, eth::Identity>},
      {{"SiLu,multiplies,ReLu", true, true, true}, run_residual<eth::SiLu, multiplies, eth::ReLu>},
  };
  Source const r = source_of(res);
  for (auto const& f : forms) {
    Source const out = f.run(accum_of(acc), r, bias);
    for (int i = 0; i < kN; ++i) {
      double x = double(acc[i]) + double(bias[i]);
      if (f.form.silu) x = silu_reference(x);
      double z = f.form.multiply ? x * double(res[i]) : x + double(res[i]);
      if (f.form.relu) z = z > 0 ? z : 0.0;  // ReLU of -0 is +0
      half_t const want = half_t(float(z));
      if (f.form.silu) {
        double const ulp = std::max(std::abs(double(float(want))) * std::ldexp(1.0, -10), std::ldexp(1.0, -24));
        EXPECT_LE(std::abs(double(float(out[i])) - double(float(want))), ulp) << f.form.name << " element " << i;
      } else {
        EXPECT_EQ(half_t(out[i]).raw(), want.raw()) << f.form.name << " element " << i << ": " << float(out[i]);
      }
    }
  }
}

TEST(ResidualBlock, OneRoundingAndTheEdgeForms) {
  MW_SKIP_UNDER_ASAN();
  // 2048 + 1 + 0.5 in fp32 is 2049.5, which fp16 rounds once to 2050; two
  // fp16 roundings (2049 -> 2048, then + 0.5 -> 2048) would give 2048.
  Accum a;
  a.fill(2048.0f);
  float bias[kN], res[kN];
  for (int i = 0; i < kN; ++i) bias[i] = 1.0f, res[i] = 0.5f;
  Source once = run_residual<eth::Identity, cutlass::plus, eth::Identity>(a, source_of(res), bias);
  EXPECT_EQ(float(once[0]), 2050.0f);

  // A zero residual row under multiplication gives zeros; a negative SiLU
  // sum plus residual is cut by the ReLU; a zero accumulator leaves
  // Un(Bin(Act(bias), residual)).
  a.fill(3.0f);
  Source const zero_res = run_residual<eth::Identity, cutlass::multiplies, eth::Identity>(a, zeros(), bias);
  EXPECT_EQ(float(zero_res[0]), 0.0f);
  a.fill(-4.0f);
  for (int i = 0; i < kN; ++i) res[i] = -0.25f;
  Source const cut = run_residual<eth::SiLu, cutlass::plus, eth::ReLu>(a, source_of(res), bias);
  EXPECT_EQ(float(cut[0]), 0.0f) << "silu(-3) - 0.25 < 0";
  a.fill(0.0f);
  for (int i = 0; i < kN; ++i) bias[i] = 2.0f, res[i] = 3.0f;
  Source const from_bias = run_residual<eth::Identity, cutlass::plus, eth::ReLu>(a, source_of(res), bias);
  EXPECT_EQ(float(from_bias[0]), 5.0f);
}

}  // namespace

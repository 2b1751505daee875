// The sixteen output operations of the residual kernels, run on the host
// (they are host-device code): UnaryOp(BinaryOp(ActivationOp(acc + bias),
// residual)) for ActivationOp Identity, SiLu, ReLu or GELU (CUTLASS's erf
// form), BinaryOp plus or multiplies, UnaryOp Identity or ReLu, against a
// double reference of the same steps rounded once to fp16.

// CUTLASS's array converters view an Array<T, 8> as four Array<T, 2>; on the
// host g++ -O3 exploits strict aliasing there and mixes up source operands.
// The device compiler does not; this pragma keeps the host runs honest.
#pragma nv_diag_suppress 1675  // the front end does not know the host pragma and passes it on
#pragma GCC optimize("no-strict-aliasing")

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"

namespace {

using cutlass::half_t;
namespace eth = cutlass::epilogue::thread;
constexpr int kN = 8;
using Accum  = cutlass::Array<float, kN>;
using Source = cutlass::Array<half_t, kN>;

// CUTLASS's fp16 array element proxies read a 32-bit word from a 16-bit
// value when they store it: harmless on the device, reported by
// AddressSanitizer on the host.
#if defined(__SANITIZE_ADDRESS__)
#define MW_SKIP_UNDER_ASAN() GTEST_SKIP() << "CUTLASS fp16 array proxies over-read under AddressSanitizer"
#else
#define MW_SKIP_UNDER_ASAN() (void)0
#endif

template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
using ResidualOp = eth::LinearCombinationResidualBlock<half_t, float, float, half_t, kN, Act, Bin, Un>;

Source source_of(const float* v)
{
    half_t h[kN];
    for (int i = 0; i < kN; ++i) h[i] = half_t(v[i]);
    Source s;
    std::memcpy(&s, h, sizeof(s));
    return s;
}

// One call as the epilogue makes it: alpha and beta 1 (the launchers' values),
// 8 accumulators, 8 residual values, the 8 bias values of their columns.
template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
Source run(const float* acc, const float* residual, const float* bias)
{
    using Op = ResidualOp<Act, Bin, Un>;
    Op op(typename Op::Params(1.0f, 1.0f));
    EXPECT_TRUE(op.is_source_needed());
    Accum a;
    typename Op::FragmentCompute b;
    for (int i = 0; i < kN; ++i) a[i] = acc[i], b[i] = bias[i];
    Source z, unused;
    op(z, unused, a, source_of(residual), b);
    return z;
}

enum class Act { Identity, SiLu, ReLu, Gelu };

double activation(Act act, double x)
{
    switch (act) {
        case Act::Identity: return x;
        case Act::SiLu: return x / (1.0 + std::exp(-x));
        case Act::ReLu: return x > 0 ? x : 0.0;
        case Act::Gelu: return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    }
    return x;
}

struct Form {
    std::string name;
    Act         act;
    bool        multiply, relu;
    Source (*run)(const float*, const float*, const float*);
};

template <template <typename> class A, Act act>
void add_forms(std::vector<Form>& out, const std::string& name)
{
    using cutlass::multiplies;
    using cutlass::plus;
    out.push_back({name + ",plus,Identity", act, false, false, run<A, plus, eth::Identity>});
    out.push_back({name + ",plus,ReLu", act, false, true, run<A, plus, eth::ReLu>});
    out.push_back({name + ",multiplies,Identity", act, true, false, run<A, multiplies, eth::Identity>});
    out.push_back({name + ",multiplies,ReLu", act, true, true, run<A, multiplies, eth::ReLu>});
}

std::vector<Form> sixteen_forms()
{
    std::vector<Form> forms;
    add_forms<eth::Identity, Act::Identity>(forms, "Identity");
    add_forms<eth::SiLu, Act::SiLu>(forms, "SiLu");
    add_forms<eth::ReLu, Act::ReLu>(forms, "ReLu");
    add_forms<eth::GELU, Act::Gelu>(forms, "GELU");
    return forms;
}

// Dyadic data: without an exponential or erf every fp32 step is exact, so the
// result is the double reference rounded once, bit for bit; SiLu and GELU
// agree within one fp16 unit.
TEST(ResidualOutputOps, SixteenFormsAgainstADoubleReference)
{
    MW_SKIP_UNDER_ASAN();
    const float acc[2][kN]  = {{0.0f, 1.5f, -2.25f, 100.0f, -0.75f, 3.0e3f, -6.0e3f, 0.125f},
                               {-8.0f, 7.0f, 0.5f, -0.5f, 2.0f, -3.0f, 12.0f, -0.0625f}};
    const float bias[kN]    = {0.5f, -1.5f, 2.25f, -99.0f, 0.25f, 1.0f, -1.0f, -0.125f};
    const float res[2][kN]  = {{-1.0f, 2.0f, 0.5f, -0.25f, 4.0f, -3.0f, 0.0f, 1.0f},
                               {3.0f, -20.0f, -1.5f, 0.75f, 0.0f, 2.5f, -0.125f, -4.0f}};
    const std::vector<Form> forms = sixteen_forms();
    ASSERT_EQ(forms.size(), 16u);
    for (const Form& f : forms) {
        for (int row = 0; row < 2; ++row) {
            const Source out = f.run(acc[row], res[row], bias);
            for (int i = 0; i < kN; ++i) {
                const double u    = activation(f.act, double(acc[row][i]) + double(bias[i]));
                double       v    = f.multiply ? u * double(res[row][i]) : u + double(res[row][i]);
                v                 = f.relu ? (v > 0 ? v : 0.0) : v;  // ReLU of -0 is +0
                const half_t want = half_t(float(v));
                if (f.act == Act::SiLu || f.act == Act::Gelu) {
                    const double ulp =
                        std::max(std::abs(double(float(want))) * std::ldexp(1.0, -10), std::ldexp(1.0, -24));
                    EXPECT_LE(std::abs(double(float(out[i])) - double(float(want))), ulp)
                        << f.name << " row " << row << " element " << i;
                }
                else {
                    EXPECT_EQ(half_t(out[i]).raw(), want.raw())
                        << f.name << " row " << row << " element " << i << ": " << float(out[i]);
                }
            }
        }
    }
}

TEST(ResidualOutputOps, BiasBeforeTheActivationResidualAfterIt)
{
    MW_SKIP_UNDER_ASAN();
    float acc[kN], bias[kN], res[kN];
    // ReLu activation: acc + bias = -3 is cut to 0 before the residual 2 is
    // added; an activation after the residual would give 0 for -3 + 2 = -1.
    std::fill(acc, acc + kN, -4.0f), std::fill(bias, bias + kN, 1.0f), std::fill(res, res + kN, 2.0f);
    EXPECT_EQ(float(run<eth::ReLu, cutlass::plus, eth::Identity>(acc, res, bias)[0]), 2.0f);
    // GELU is the erf form: GELU(-3) = -0.0040497, where the tanh form gives
    // -0.0036374, about 200 fp16 units (2^-18 here) away.
    std::fill(acc, acc + kN, -3.0f), std::fill(bias, bias + kN, 0.0f), std::fill(res, res + kN, 0.0f);
    const double gelu  = float(run<eth::GELU, cutlass::plus, eth::Identity>(acc, res, bias)[0]);
    const double unit  = std::ldexp(1.0, -18);
    const double erf_f = -1.5 * (1.0 + std::erf(-3.0 / std::sqrt(2.0)));
    const double tanh_f =
        -1.5 * (1.0 + std::tanh(std::sqrt(2.0 / 3.14159265358979323846) * (-3.0 - 0.044715 * 27.0)));
    EXPECT_LE(std::abs(gelu - erf_f), unit) << gelu;
    EXPECT_GT(std::abs(gelu - tanh_f), 100 * unit) << gelu;
    // Multiplication by a zero residual gives 0 under every activation.
    std::fill(acc, acc + kN, 3.0f), std::fill(bias, bias + kN, 0.5f);
    EXPECT_EQ(float(run<eth::GELU, cutlass::multiplies, eth::Identity>(acc, res, bias)[0]), 0.0f);
    EXPECT_EQ(float(run<eth::SiLu, cutlass::multiplies, eth::ReLu>(acc, res, bias)[0]), 0.0f);
    // ReLu after the combination: a positive activation plus a larger negative
    // residual comes out 0.
    std::fill(res, res + kN, -8.0f);
    EXPECT_EQ(float(run<eth::ReLu, cutlass::plus, eth::ReLu>(acc, res, bias)[0]), 0.0f);
    EXPECT_EQ(float(run<eth::ReLu, cutlass::plus, eth::Identity>(acc, res, bias)[0]), -4.5f);
}

}  // namespace

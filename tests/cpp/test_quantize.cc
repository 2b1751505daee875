// Symmetric quantization: a literal scalar reference on data with zeros,
// NaNs, infinities and subnormals; the rounding and clamping edge cases;
// experts; failures and what each leaves written.
#include <ATen/Parallel.h>
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "mw_standin.h"
#include "preprocessor_reference.h"

namespace {

using morwen::QuantType;
using mwtest::is_assertion;
using mwtest::kPreprocessorsFile;
using mwtest::message_of;

// The two overloads let the templates below read float and fp16 weights through one name. Widening
// fp16 to float is exact, so no rounding enters here.
float to_float(float x)
{
    return x;
}
float to_float(__half x)
{
    return __half2float(x);
}
// Declared without a general definition: only the float and __half specializations exist. The
// target type appears only in the return type, so callers must name it, as in
// from_float<ScaleT>(x).
template <typename T>
T from_float(float x);
template <>
float from_float<float>(float x)
{
    return x;
}
template <>
__half from_float<__half>(float x)
{
    // Rounds to nearest. Magnitudes too small for fp16 become subnormal or zero, for example 2^-30
    // becomes 0.
    return __float2half_rn(x);
}
// Scales are compared as bit patterns, because == on floats would take -0 and +0 as equal and
// would never match a NaN with itself.
uint32_t bits_of(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}
uint32_t bits_of(__half x)
{
    uint16_t b;
    std::memcpy(&b, &x, 2);
    return b;
}

// cvttss2si: NaN and out-of-range values give INT32_MIN.
int32_t cvtt(float x)
{
    // The range is tested first because casting a NaN or an out-of-range float to int is undefined
    // in C++. The bounds are asymmetric since -2^31 fits in an int32_t and 2^31 does not.
    if (std::isnan(x) || x >= 2147483648.0f || x < -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(x);
}

// Expected results for all experts back to back: unprocessed holds E * R * B row-major bytes,
// before any re-layout, and scales holds E * C entries, one per column of each expert.
template <typename ScaleT>
struct Reference {
    std::vector<int8_t> unprocessed;
    std::vector<ScaleT> scales;
};

// The algorithm as written, one element at a time.
template <typename ScaleT, typename WeightT>
Reference<ScaleT> reference(const std::vector<WeightT>& w, size_t E, size_t R, size_t C, bool int4)
{
    // B is bytes per row. Int4 packs two columns into a byte, so C must be even here or the last
    // column would be dropped.
    const size_t      B = int4 ? C / 2 : C;
    // The column maximum lands on 128 steps for int8 and 8 steps for int4, one more than the
    // largest positive value, so a positive maximum is clamped while a negative one fits exactly.
    const float       f = int4 ? 1.0f / 8.0f : 1.0f / 128.0f;
    Reference<ScaleT> out{std::vector<int8_t>(E * R * B), std::vector<ScaleT>(E * C)};
    // The unrounded float scales are kept apart from out.scales, which may be fp16, because the
    // division further down must use the exact value.
    std::vector<float> s(C);
    for (size_t e = 0; e < E; ++e) {
        const WeightT* m = w.data() + e * R * C;
        // Starting from zero gives an all-zero column, or one holding nothing but zeros and NaNs,
        // the scale 0.
        std::vector<float> mx(C, 0.0f);
        for (size_t r = 0; r < R; ++r) {
            for (size_t c = 0; c < C; ++c) {
                const float a = std::fabs(to_float(m[r * C + c]));
                // The comparison is false for a NaN, so NaNs never become the maximum. An infinity
                // does, which makes the scale infinite.
                if (a > mx[c]) {
                    mx[c] = a;
                }
            }
        }
        for (size_t c = 0; c < C; ++c) {
            s[c]                  = mx[c] * f;
            out.scales[e * C + c] = from_float<ScaleT>(s[c]);
        }
        for (size_t r = 0; r < R; ++r) {
            for (size_t j = 0; j < B; ++j) {
                int8_t byte;
                if (!int4) {
                    // roundf takes halves away from zero: 1.5 steps give 2 and -0.5 gives -1. A
                    // rounding to even would differ on such inputs.
                    const float x = std::roundf(to_float(m[r * C + j]) / s[j]);
                    int         q = 127;
                    // The order of the tests decides the NaN result: x < 127 is false for a NaN,
                    // so q stays 127. Testing the lower bound first would give another value. A
                    // quotient of 128 also ends as 127, and -128 stays -128.
                    if (x < 127) {
                        q = -128;
                        if (x > -128) {
                            q = static_cast<int>(x);
                        }
                    }
                    byte = static_cast<int8_t>(q);
                }
                else {
                    int nib[2];
                    for (int h = 0; h < 2; ++h) {
                        const size_t  c = 2 * j + h;
                        // Int4 converts to an integer before clamping, unlike int8. A NaN quotient
                        // therefore becomes INT32_MIN and then -8, not the upper limit.
                        const int32_t t = cvtt(std::roundf(to_float(m[r * C + c]) / s[c]));
                        // Everything below -7 becomes -8, so the result stays within the 4-bit
                        // range -8 to 7.
                        nib[h]          = t >= 7 ? 7 : (t < -7 ? -8 : t);
                    }
                    // The even column goes into the low nibble and the odd one into the high
                    // nibble. The masks drop the sign extension: 7 and -8 give 0x7 | 0x80 = 0x87.
                    byte = static_cast<int8_t>((nib[0] & 0xF) | ((nib[1] & 0xF) << 4));
                }
                out.unprocessed[e * R * B + r * B + j] = byte;
            }
        }
    }
    return out;
}

// Per-column magnitudes from 2^-30 to 2^10, whole zero columns, NaNs,
// infinities, signed zeros and exact halves of the quantization step.
template <typename WeightT>
std::vector<WeightT> nasty_weights(size_t E, size_t R, size_t C, std::mt19937& rng)
{
    std::normal_distribution<float>      normal(0.0f, 1.0f);
    std::uniform_int_distribution<int>   exponent(-30, 10);
    std::uniform_int_distribution<int>   pick(0, 999);
    std::vector<WeightT>                 w(E * R * C);
    for (size_t e = 0; e < E; ++e) {
        for (size_t c = 0; c < C; ++c) {
            // The kind and the magnitude are drawn once per column, since a scale belongs to a
            // column; the special values are drawn per element.
            const int   kind  = pick(rng);
            const float scale = std::ldexp(1.0f, exponent(rng));
            for (size_t r = 0; r < R; ++r) {
                float v = normal(rng) * scale;
                // About 3% of the columns start as zeros. The picks below still apply to their
                // elements, so such a column can end up with a NaN, an infinity or a nonzero value
                // in it.
                if (kind < 30) {
                    v = 0.0f;  // all-zero column
                }
                const int p = pick(rng);
                if (p == 0) {
                    v = std::numeric_limits<float>::quiet_NaN();
                }
                else if (p == 1) {
                    // The sign follows the row's parity, so infinities of both signs occur.
                    v = (r % 2 ? -1 : 1) * std::numeric_limits<float>::infinity();
                }
                else if (p == 2) {
                    v = -0.0f;
                }
                else if (p < 20) {
                    // (k + 1/2) steps of 1/128 or 1/8 of a unit maximum
                    v = (static_cast<float>(p % 16) + 0.5f) / (p % 2 ? 128.0f : 8.0f);
                }
                // For fp16 this conversion turns the smallest columns into subnormals or zeros,
                // which adds more zero-scale cases.
                w[(e * R + r) * C + c] = from_float<WeightT>(v);
            }
        }
    }
    return w;
}

class Quantize: public ::testing::Test {
protected:
    void SetUp() override { mwsi_reset(); }
};

// Runs the quantizer once on random weights and compares all three outputs. Unprocessed bytes and
// scales are checked against the scalar reference; processed bytes are checked against the
// re-layout applied to the reference bytes, so an error in quantizing and one in rearranging show
// up separately.
template <typename ScaleT, typename WeightT>
void check_against_reference(size_t E, size_t R, size_t C, bool int4, int sm, std::mt19937& rng)
{
    // symmetric_quantize takes no SM version, so the layout it picks must come from the device set
    // here. The direct re-layout call below gets the same sm as an argument.
    mwsi_set_device_sm(0, sm);
    const auto          w   = nasty_weights<WeightT>(E, R, C, rng);
    const auto          ref = reference<ScaleT>(w, E, R, C, int4);
    const size_t        B   = int4 ? C / 2 : C;
    // The fill pattern makes a byte that was never written show up as a mismatch, unless the
    // expected byte happens to be 0x5A.
    std::vector<int8_t> processed(E * R * B, 0x5A), unprocessed(E * R * B, 0x5A);
    std::vector<ScaleT> scales(E * C);
    // A single expert is passed as a 2-D shape and several as 3-D, so both accepted ranks are
    // used.
    const std::vector<size_t> shape = E == 1 ? std::vector<size_t>{R, C} : std::vector<size_t>{E, R, C};
    const QuantType           type  = int4 ? QuantType::PACKED_INT4 : QuantType::INT8;
    morwen::symmetric_quantize<ScaleT, WeightT>(processed.data(), unprocessed.data(), scales.data(), w.data(), shape,
                                                type);
    const std::string what = "E=" + std::to_string(E) + " R=" + std::to_string(R) + " C=" + std::to_string(C)
                             + (int4 ? " int4" : " int8") + " sm " + std::to_string(sm);
    // A failing ASSERT leaves only this helper; the calling test goes on with its next shape.
    ASSERT_EQ(unprocessed, ref.unprocessed) << what;
    for (size_t i = 0; i < scales.size(); ++i) {
        ASSERT_EQ(bits_of(scales[i]), bits_of(ref.scales[i])) << what << " scale " << i;
    }
    for (size_t e = 0; e < E; ++e) {
        std::vector<int8_t> expected(R * B);
        // Each expert is rearranged as a matrix of its own. Its bytes start at e * R * B, and no
        // tile may span two experts.
        morwen::preprocess_weights_for_mixed_gemm(expected.data(), ref.unprocessed.data() + e * R * B, {R, C}, type,
                                                  sm);
        ASSERT_EQ(std::vector<int8_t>(processed.begin() + e * R * B, processed.begin() + (e + 1) * R * B), expected)
            << what << " expert " << e;
    }
    // The five-argument form: same processed bytes and scales.
    std::vector<int8_t> processed5(E * R * B);
    std::vector<ScaleT> scales5(E * C);
    // This form has no unprocessed output, so the quantized bytes must be held elsewhere on the
    // way to the re-layout, with the same outcome.
    morwen::symmetric_quantize<ScaleT, WeightT>(processed5.data(), scales5.data(), w.data(), shape, type);
    EXPECT_EQ(processed5, processed) << what;
    EXPECT_EQ(std::memcmp(scales5.data(), scales.data(), scales.size() * sizeof(ScaleT)), 0) << what;
}

TEST_F(Quantize, MatchesLiteralReference)
{
    // One fixed-seed generator runs through all calls, so each gets different but repeatable
    // weights. Adding or moving a call changes the data of those after it.
    std::mt19937 rng(2024);
    for (bool int4 : {false, true}) {
        check_against_reference<__half, __half>(1, 192, 256, int4, 80, rng);
        check_against_reference<float, float>(1, 128, 320, int4, 75, rng);
        check_against_reference<__half, float>(1, 64, 128, int4, 89, rng);
        check_against_reference<__half, __half>(3, 64, 128, int4, 80, rng);
        check_against_reference<float, float>(2, 128, 64, int4, 86, rng);
        // SM 70 takes any shape with whole words.
        check_against_reference<__half, __half>(2, 5, 8, int4, 70, rng);
        check_against_reference<float, float>(1, 3, 16, int4, 72, rng);
        // Widths that leave a remainder after whole vectors of 8 and 32.
        check_against_reference<__half, __half>(2, 2, 12, int4, 70, rng);
        // 40 columns leave 8 after one vector of 32, and the 12 above leave 4 after one vector of
        // 8. With int4, 2 x 12 is 12 bytes per expert, still three whole 4-byte words.
        check_against_reference<__half, float>(1, 4, 40, int4, 70, rng);
    }
}

// Column 0 holds the listed weights, the rest of the 64 x 64 matrix zeros.
template <typename WeightT>
std::vector<int8_t> quantize_column(const std::vector<float>& column, bool int4, float* scale0)
{
    // The device that mwsi_reset leaves current must accept this shape, or the re-layout throws
    // and no result comes back; 64 rows meet the interleaving's multiple of 64.
    const size_t         R = 64, C = 64;
    std::vector<WeightT> w(R * C, from_float<WeightT>(0.0f));
    // The column may hold at most 64 entries, since a longer one would write past w.
    for (size_t r = 0; r < column.size(); ++r) {
        w[r * C] = from_float<WeightT>(column[r]);
    }
    const size_t         B = int4 ? C / 2 : C;
    std::vector<int8_t>  processed(R * B), unprocessed(R * B);
    std::vector<WeightT> scales(C);
    // The processed bytes are required by the call but not looked at here; the values are read
    // from the unprocessed ones, where column 0 is easy to find.
    morwen::symmetric_quantize<WeightT, WeightT>(processed.data(), unprocessed.data(), scales.data(), w.data(), {R, C},
                                                 int4 ? QuantType::PACKED_INT4 : QuantType::INT8);
    *scale0 = to_float(scales[0]);
    std::vector<int8_t> q(column.size());
    for (size_t r = 0; r < column.size(); ++r) {
        // Column 0 is in the first byte of each row, for int4 in its low nibble.
        const int8_t b = unprocessed[r * B];
        // Shifting left drops the neighbour's nibble and shifting back extends the sign. With the
        // zero column 1 stored as -8, a byte 0x87 becomes 0x70 and then 7, and 0x88 becomes 0x80
        // and then -8.
        q[r]           = int4 ? static_cast<int8_t>(static_cast<int8_t>(b << 4) >> 4) : b;
    }
    return q;
}

TEST_F(Quantize, RoundingClampsAndSpecialColumns)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        bool                int4;
        std::vector<float>  column;
        float               scale;
        std::vector<int8_t> q;
    };
    // For int8 one step is 1/128, so 0.00390625 is half a step and gives 1, and 0.01171875 is 1.5
    // steps and gives 2. For int4 one step is 1/8, so 0.0625 gives 1 and 0.1875 gives 2.
    const Case cases[] = {
        // 1.0 is 128 steps (clamped), -1.0 is -128, halves round away from zero.
        {false, {1.0f, -1.0f, 0.5f, 0.00390625f, -0.00390625f, 0.01171875f}, 0.0078125f, {127, -128, 64, 1, -1, 2}},
        {true, {1.0f, -1.0f, 0.0625f, -0.0625f, 0.5f, 0.1875f}, 0.125f, {7, -8, 1, -1, 4, 2}},
        // All zero: scale 0, every quotient NaN: 127 for int8, -8 for int4.
        {false, {0.0f, -0.0f}, 0.0f, {127, 127}},
        {true, {0.0f, -0.0f}, 0.0f, {-8, -8}},
        // A NaN weight is ignored by the maximum and quantizes like a NaN quotient.
        {false, {nan, 0.5f, -1.0f}, 0.0078125f, {127, 64, -128}},
        {true, {nan, 0.5f, -1.0f}, 0.125f, {-8, 4, -8}},
        // An infinite maximum: finite weights give 0, the infinity NaN.
        {false, {INFINITY, 3.0f}, INFINITY, {127, 0}},
        {true, {INFINITY, -3.0f}, INFINITY, {-8, 0}},
    };
    for (const Case& c : cases) {
        // The listed weights and scales are exact in fp16, so both element types must give
        // identical results.
        for (bool fp16 : {true, false}) {
            float      scale = -1.0f;
            const auto q     = fp16 ? quantize_column<__half>(c.column, c.int4, &scale)
                                    : quantize_column<float>(c.column, c.int4, &scale);
            EXPECT_EQ(q, c.q) << (c.int4 ? "int4" : "int8") << (fp16 ? " fp16" : " fp32") << " first " << c.column[0];
            // Plain equality is enough: a scale is never NaN here, because NaN weights do not
            // reach the maximum, and infinity equals infinity.
            EXPECT_EQ(scale, c.scale);
        }
    }
}

TEST_F(Quantize, ZeroColumnProcessedBytes)
{
    for (bool int4 : {false, true}) {
        const size_t        R = 64, C = 64, B = int4 ? 32 : 64;
        // With every weight zero all quantized values are equal, so the expected bytes do not
        // depend on where the re-layout moves them. The test isolates the offset added to each
        // element.
        std::vector<__half> w(R * C, __float2half_rn(0.0f));
        std::vector<int8_t> processed(R * B);
        std::vector<__half> scales(C);
        morwen::symmetric_quantize<__half, __half>(processed.data(), scales.data(), w.data(), {R, C},
                                                   int4 ? QuantType::PACKED_INT4 : QuantType::INT8);
        // 127 + 128 = 0xFF; -8 + 8 = 0.
        const int8_t expected = int4 ? 0x00 : static_cast<int8_t>(0xFF);
        EXPECT_EQ(std::count(processed.begin(), processed.end(), expected), static_cast<long>(R * B));
    }
}

// A column maximum below 2^-7 gives an fp16 scale below 2^-14: stored as a
// rounded subnormal, while the quantization divides by the exact float scale.
TEST_F(Quantize, SubnormalHalfScale)
{
    const float max = 0x1.004p-10f;  // fp16 0x1401
    const float w63 = 0x1.fcp-12f;   // 63.5 steps of the rounded scale, 63.44 of the exact one
    float       scale;
    // The maximum gives 128 steps, clamped to 127, and its negative gives -128. Only w63 tells the
    // two scales apart.
    const auto  q = quantize_column<__half>({max, w63, -max}, false, &scale);
    // The excess 2^-27 is an eighth of the smallest fp16 step 2^-24, so it is rounded away and
    // leaves exactly 2^-17.
    EXPECT_EQ(scale, 0x1p-17f);  // 2^-17 (1 + 2^-10) rounded to the subnormal grid of 2^-24
    // Dividing by the stored scale would give 63.5, which rounds to 64. The 63 shows that the
    // exact scale was used.
    EXPECT_EQ(q, (std::vector<int8_t>{127, 63, -128}));
}

TEST_F(Quantize, OneRowInt4ByteAtTheCppLevel)
{
    // [1.0, -1.0] is 7 and -8: byte 0x87. One row cannot pass any layout, so
    // the re-layout refuses after the unprocessed byte and the scales are out.
    mwsi_set_device_sm(0, 70);
    const std::vector<float> w = {1.0f, -1.0f};
    // The outputs are single objects with no spare room: one packed byte each and two scales,
    // which is all that a 1 x 2 int4 matrix has.
    int8_t                   processed = 0x5A, unprocessed = 0;
    float                    scales[2] = {-1, -1};
    const std::string        msg       = message_of([&] {
        morwen::symmetric_quantize<float, float>(&processed, &unprocessed, scales, w.data(), {1, 2},
                                                 QuantType::PACKED_INT4);
    });
    EXPECT_TRUE(is_assertion(msg, "Dimensions of int4 tensor must be a multiple of 8 for register relayout",
                             kPreprocessorsFile));
    EXPECT_EQ(static_cast<uint8_t>(unprocessed), 0x87);
    EXPECT_EQ(scales[0], 0.125f);
    EXPECT_EQ(scales[1], 0.125f);
    // The refusal must come before the re-layout stores anything.
    EXPECT_EQ(processed, 0x5A);
}

// The second expert of a stack must equal a 2-D call on its slice alone. A column maximum or an
// offset carried over from the first expert would break this.
TEST_F(Quantize, ExpertsAreIndependent)
{
    std::mt19937 rng(3);
    const size_t E = 2, R = 64, C = 128;
    const auto   w = nasty_weights<__half>(E, R, C, rng);
    for (bool int4 : {false, true}) {
        const QuantType     type = int4 ? QuantType::PACKED_INT4 : QuantType::INT8;
        const size_t        B    = int4 ? C / 2 : C;
        std::vector<int8_t> processed(E * R * B), unprocessed(E * R * B);
        std::vector<__half> scales(E * C);
        morwen::symmetric_quantize<__half, __half>(processed.data(), unprocessed.data(), scales.data(), w.data(),
                                                   {E, R, C}, type);
        std::vector<int8_t> p1(R * B), u1(R * B);
        std::vector<__half> s1(C);
        // The second expert starts R * C weights into the input, and its results start R * B bytes
        // and C scales into the outputs.
        morwen::symmetric_quantize<__half, __half>(p1.data(), u1.data(), s1.data(), w.data() + R * C, {R, C}, type);
        EXPECT_EQ(std::vector<int8_t>(processed.begin() + R * B, processed.end()), p1);
        EXPECT_EQ(std::vector<int8_t>(unprocessed.begin() + R * B, unprocessed.end()), u1);
        EXPECT_EQ(std::memcmp(scales.data() + C, s1.data(), C * sizeof(__half)), 0);
    }
}

TEST_F(Quantize, SameBytesForAnyThreadCount)
{
    std::mt19937 rng(11);
    const size_t E = 2, R = 512, C = 768;
    const auto   w       = nasty_weights<__half>(E, R, C, rng);
    // The thread count is a process-wide setting, so it is remembered here and put back at the end
    // for the tests that follow.
    const int    threads = at::get_num_threads();
    for (bool int4 : {false, true}) {
        const size_t B = int4 ? C / 2 : C;
        std::vector<int8_t> p[2], u[2];
        std::vector<__half> s[2];
        for (int run = 0; run < 2; ++run) {
            // The second run uses at least three threads even on a machine whose default is one,
            // so the two runs differ in how work can be split.
            at::set_num_threads(run == 0 ? 1 : std::max(3, threads));
            p[run].resize(E * R * B);
            u[run].resize(E * R * B);
            s[run].resize(E * C);
            morwen::symmetric_quantize<__half, __half>(p[run].data(), u[run].data(), s[run].data(), w.data(),
                                                       {E, R, C}, int4 ? QuantType::PACKED_INT4 : QuantType::INT8);
        }
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(u[0], u[1]);
        // A byte comparison also catches a difference in the sign of a zero scale.
        EXPECT_EQ(std::memcmp(s[0].data(), s[1].data(), E * C * sizeof(__half)), 0);
    }
    at::set_num_threads(threads);
}

// --- failures -------------------------------------------------------------------------

struct Outputs {
    // The buffers fit both shapes used with them: 64 x 64 and 32 x 128 are 4096 elements each, and
    // 128 scales cover the wider one.
    std::vector<int8_t> processed = std::vector<int8_t>(64 * 64, 0x5A);
    std::vector<int8_t> unprocessed = std::vector<int8_t>(64 * 64, 0x5A);
    // A scale comes from a magnitude and cannot be negative, so -7 left in place means that
    // nothing was stored.
    std::vector<float>  scales      = std::vector<float>(128, -7.0f);
    std::vector<float>  weights     = std::vector<float>(64 * 64, 0.25f);

    bool processed_untouched() const { return std::count(processed.begin(), processed.end(), 0x5A) == 64 * 64; }
    bool unprocessed_untouched() const { return std::count(unprocessed.begin(), unprocessed.end(), 0x5A) == 64 * 64; }
    bool scales_untouched() const { return std::count(scales.begin(), scales.end(), -7.0f) == 128; }
};

TEST_F(Quantize, ArgumentChecksInOrderBeforeAnyWrite)
{
    struct Case {
        // Each flag says whether that pointer is valid; false passes null.
        bool                processed, scales, weights;
        std::vector<size_t> shape;
        // Held as an int so that values outside the enumeration, 2 and -1, can be cast in.
        int                 type;
        std::string         message;
    };
    // Several rows break more than one rule, and the message tells which check came first:
    // processed, then scales, then weights, then the shape, then the type. The row with null
    // weights, for instance, also has a 1-D shape and an unknown type.
    const Case cases[] = {
        {false, false, true, {64, 64}, 0, "Processed quantized tensor is NULL"},
        {false, true, false, {64}, 0, "Processed quantized tensor is NULL"},
        {true, false, false, {64, 64}, 0, "Scale output pointer is NULL"},
        {true, true, false, {64}, 2, "Input weight pointer is NULL"},
        {true, true, true, {64}, 2, "Shape must be 2-D or 3-D"},
        {true, true, true, {1, 1, 64, 64}, 0, "Shape must be 2-D or 3-D"},
        // An unknown type would make the bytes per row wrap around: refused before any byte.
        {true, true, true, {64, 64}, 2, "Unsupported quantization type"},
        {true, true, true, {64, 64}, -1, "Unsupported quantization type"},
    };
    for (const Case& c : cases) {
        Outputs           o;
        const std::string msg = message_of([&] {
            morwen::symmetric_quantize<float, float>(c.processed ? o.processed.data() : nullptr, o.unprocessed.data(),
                                                     c.scales ? o.scales.data() : nullptr,
                                                     c.weights ? o.weights.data() : nullptr, c.shape,
                                                     static_cast<QuantType>(c.type));
        });
        EXPECT_TRUE(is_assertion(msg, c.message, kPreprocessorsFile));
        EXPECT_TRUE(o.processed_untouched() && o.unprocessed_untouched() && o.scales_untouched()) << c.message;
    }
}

// These refusals come from the device query or the re-layout, which run after the quantization.
// Callers then find complete scales and unprocessed bytes but no processed ones.
TEST_F(Quantize, LateFailuresLeaveProcessedUntouched)
{
    struct Case {
        int                 sm;
        const char*         fail_function;  // a device query to fail, or null
        std::vector<size_t> shape;
        std::string         message;
        // Null means that the error comes from the CUDA status check, whose text has another form
        // and is compared by its prefix.
        const char*         file;
    };
    const Case cases[] = {
        {90, nullptr, {64, 64}, "Unsupported Arch", kPreprocessorsFile},
        {80, "cudaGetDevice", {64, 64}, "CUDA runtime error: <unknown>", nullptr},
        {80, nullptr, {32, 128}, "The number of rows must be a multiple of 64 for interleaving but the number of rows "
                                 "is 32.",
         kPreprocessorsFile},
    };
    for (const Case& c : cases) {
        // Clears the SM version and any injected failure of the case before.
        mwsi_reset();
        mwsi_set_device_sm(0, c.sm);
        if (c.fail_function != nullptr) {
            mwsi_fail_call(c.fail_function, 1, cudaErrorNoDevice);
        }
        Outputs           o;
        const std::string msg = message_of([&] {
            morwen::symmetric_quantize<float, float>(o.processed.data(), o.unprocessed.data(), o.scales.data(),
                                                     o.weights.data(), c.shape, QuantType::INT8);
        });
        if (c.file != nullptr) {
            EXPECT_TRUE(is_assertion(msg, c.message, c.file));
        }
        else {
            // rfind with position 0 tests that the message starts with this text. The source line
            // after the colon is left open, so edits to the header do not break the test.
            EXPECT_EQ(msg.rfind("[MW][ERROR] CUDA runtime error: <unknown> utils/cuda_utils.h:", 0), 0u) << msg;
        }
        // 0.25 is the column maximum: 127 everywhere, scale 0.25 / 128.
        const size_t n = c.shape[0] * c.shape[1];
        EXPECT_EQ(std::count(o.unprocessed.begin(), o.unprocessed.begin() + n, 127), static_cast<long>(n)) << c.message;
        // Only the first shape[1] scales belong to the matrix; for 64 columns the rest of the
        // buffer is not counted.
        EXPECT_EQ(std::count(o.scales.begin(), o.scales.begin() + c.shape[1], 0.25f / 128.0f),
                  static_cast<long>(c.shape[1]));
        EXPECT_TRUE(o.processed_untouched()) << c.message;
    }
}

}  // namespace

// Host side of the GEMV arithmetic: the decoders on every code in every
// position, the layout reads of every configuration against the processed
// layout, and the bit-exact emulation of the kernel's summation order
// against a double-precision reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "gemv_emulator.h"
#include "mw_standin.h"
#include "weight_only_gemv/details.h"

namespace {

using namespace gemvtest;
using varnel::kernels::decode_int4_word;
using varnel::kernels::decode_int8_word;
using varnel::kernels::detail::pair_hi;
using varnel::kernels::detail::pair_lo;

// Every code tested, -128 to 127, is exactly representable in fp16, so the expected pattern
// involves no rounding. Comparing bits rather than floats also tells +0 from -0, which compare
// equal as numbers.
uint16_t expected_bits(int value)
{
    return bits(f2h(static_cast<float>(value)));
}

// Each 32-bit entry of pairs holds two fp16 values, the even one in the low half and the odd one
// in the high half. For e = 5 this reads the upper 16 bits of pairs[2].
uint16_t value_bits(const uint32_t* pairs, int e)
{
    return static_cast<uint16_t>(e % 2 ? pairs[e / 2] >> 16 : pairs[e / 2] & 0xffff);
}

TEST(GemvDecoder, EveryInt8CodeInEveryByte)
{
    // Stored byte s of a word comes out as value [0, 2, 1, 3]^-1[s].
    const int out_of_byte[4] = {0, 2, 1, 3};
    // Each stored value visits each byte slot, and all four outputs are checked every time, so a
    // decoder that handles the tested byte but disturbs a neighbour still fails.
    for (int s = 0; s < 4; ++s) {
        for (int stored = 0; stored < 256; ++stored) {
            uint32_t word = 0;
            int      code[4];
            for (int b = 0; b < 4; ++b) {
                // The three filler bytes follow the stored value but have offsets 11, 112, 213 and
                // 58 (mod 256) for b = 0 to 3. They therefore always differ from one another, and
                // swapping two of them cannot go unnoticed. For stored = 0 at slot 0 they are 112,
                // 213 and 58.
                const int v = b == s ? stored : (stored * 37 + 101 * b + 11) & 0xff;
                word |= static_cast<uint32_t>(v) << (8 * b);
                code[b] = v - 128;
            }
            uint32_t pairs[2];
            decode_int8_word(word, pairs);
            for (int b = 0; b < 4; ++b) {
                ASSERT_EQ(value_bits(pairs, out_of_byte[b]), expected_bits(code[b]))
                    << "stored byte " << stored << " at slot " << s << ", byte " << b;
            }
        }
    }
    // 0x80 is +0, not -0.
    uint32_t pairs[2];
    // 0x80 is code 128 - 128 = 0. The raw words are compared with 0u because a float comparison
    // would also accept -0.
    decode_int8_word(0x80808080u, pairs);
    EXPECT_EQ(pairs[0], 0u);
    EXPECT_EQ(pairs[1], 0u);
    // The extremes of the code range: 0x00 gives 0 - 128 = -128 and 0xff gives 255 - 128 = 127.
    // Bytes 0 and 2 meet in pairs[0] because the output order interleaves the two halves of the
    // word.
    decode_int8_word(0xff800000u | 0x00u, pairs);
    EXPECT_EQ(pair_lo(pairs[0]), -128.f);  // byte 0 = 0x00
    EXPECT_EQ(pair_hi(pairs[0]), 0.f);     // byte 2 = 0x80
    EXPECT_EQ(pair_hi(pairs[1]), 127.f);   // byte 3 = 0xff
}

TEST(GemvDecoder, EveryInt4CodeInEveryNibble)
{
    // Stored nibble s comes out as value [0, 4, 1, 5, 2, 6, 3, 7]^-1[s].
    const int out_of_nibble[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    // Nibbles 0 to 3 supply the even values and nibbles 4 to 7 the odd ones. Nibble 5, for
    // instance, becomes value 3, the high half of pairs[1].
    for (int s = 0; s < 8; ++s) {
        for (int stored = 0; stored < 16; ++stored) {
            for (int background = 0; background < 16; ++background) {
                uint32_t word = 0;
                int      code[8];
                for (int b = 0; b < 8; ++b) {
                    // Multiples of 5 stay distinct modulo 16 for b = 0 to 7 (0, 5, 10, 15, 4, 9,
                    // 14, 3), so the seven filler nibbles all differ whatever the background, and
                    // any exchange between them shows up.
                    const int v = b == s ? stored : (background + 5 * b) & 0xf;
                    word |= static_cast<uint32_t>(v) << (4 * b);
                    code[b] = v - 8;
                }
                uint32_t pairs[4];
                decode_int4_word(word, pairs);
                for (int b = 0; b < 8; ++b) {
                    ASSERT_EQ(value_bits(pairs, out_of_nibble[b]), expected_bits(code[b]))
                        << "stored nibble " << stored << " at slot " << s << ", nibble " << b;
                }
            }
        }
    }
    uint32_t pairs[4];
    decode_int4_word(0x88888888u, pairs);
    for (uint32_t p : pairs) {
        EXPECT_EQ(p, 0u);  // +0
    }
    // out_of_nibble[3] is 6, so the 0xf lands in the low half of pairs[3] as 15 - 8 = 7, while
    // nibble 0 stays at 0 - 8 = -8 in the low half of pairs[0].
    decode_int4_word(0x0000f000u, pairs);  // nibble 3 = 0xf (value 3), others 0 (-8)
    EXPECT_EQ(pair_lo(pairs[0]), -8.f);
    EXPECT_EQ(pair_lo(pairs[3]), 7.f);
}

// ---- the layout reads ---------------------------------------------------------------
TEST(GemvLayout, ClosedFormWorkedExample)
{
    // int8, 64 x 64: bytes 0..3 hold rows 0, 8, 1, 9 of column 0, each + 128.
    std::vector<int> q(64 * 64);
    // The codes are stored row by row. Within a column the 64 values are distinct, so a misplaced
    // row is visible, and all lie in 0..127, so adding 128 still fits a byte.
    for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) {
            q[r * 64 + c] = (r + 100 * c) % 128;
        }
    }
    const auto b = encode_processed(Int8b, q, 64, 64);
    const int  expect_rows[] = {0, 8, 1, 9, 2, 10, 3, 11};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(b[i], q[expect_rows[i] * 64] + 128) << i;
    }
    // Byte 16 opens the next 16-row block of column 0, and a column of 64 rows fills 64 bytes
    // before the next one starts. With these codes the three bytes are 16 + 128 = 144, 100 + 128 =
    // 228 and (200 % 128) + 128 = 200.
    EXPECT_EQ(b[16], q[16 * 64] + 128);
    EXPECT_EQ(b[64], q[0 * 64 + 1] + 128);   // column 1
    EXPECT_EQ(b[128], q[0 * 64 + 2] + 128);  // column 2
}

TEST(GemvLayout, EveryConfigurationReadsEveryCodeOnce)
{
    for (const NamedConfig& c : kConfigs) {
        // All lengths are multiples of 64, the row tile, and 64 itself is the case of a single
        // tile.
        for (int k : {64, 128, 448, 2560}) {
            const int coverage = c.cfg.tiles * interleave_of(c.kind);
            Problem   p;
            p.kind   = c.kind;
            // Two coverages of columns make the walk step from one block's columns to the next,
            // which a single coverage would never exercise.
            p.n      = 2 * coverage;
            p.k      = k;
            p.codes  = arange_codes(c.kind, p.n, k);
            p.weight = encode_processed(c.kind, p.codes, p.n, k);
            EXPECT_EQ(read_codes(p, c.cfg), p.codes) << describe(c) << " k " << k;
        }
    }
}

// The weight preparation's output, read through the kernel's walk, gives
// back the quantized codes: dequantized weights match code x scale.
TEST(GemvLayout, ReadsWhatQuantizationProduces)
{
    for (int sm : {75, 80, 86}) {
        for (WeightOnlyQuantType kind : {Int8b, Int4b}) {
            mwsi_reset();
            // The device version has to be in place before the quantizer runs. The bytes it
            // produces must match the same encoding for all three versions.
            mwsi_set_device_sm(0, sm);
            const int                 n = 128, k = 192;
            // The seed depends only on the device version and the weight kind, so a failing
            // combination sees the same weights again on the next run.
            std::mt19937              rng(sm + kind);
            std::normal_distribution<float> dist(0.f, 1.f);
            std::vector<__half>       w(static_cast<size_t>(n) * k);
            for (auto& v : w) {
                v = f2h(dist(rng));
            }
            const size_t        bytes = processed_bytes(kind, n, k);
            std::vector<int8_t> processed(bytes), unprocessed(bytes);
            std::vector<__half> scales(n);
            const auto          qt = kind == Int8b ? morwen::QuantType::INT8 : morwen::QuantType::PACKED_INT4;
            // The weights go in as k rows by n columns. One call fills the kernel's layout, the
            // plain row-major codes and one scale per column, and the rest of the test checks
            // these three against each other.
            morwen::symmetric_quantize<__half, __half>(processed.data(), unprocessed.data(), scales.data(), w.data(),
                                                       {static_cast<size_t>(k), static_cast<size_t>(n)}, qt);
            Problem p;
            p.kind = kind;
            p.n    = n;
            p.k    = k;
            p.codes.resize(static_cast<size_t>(n) * k);
            for (size_t e = 0; e < p.codes.size(); ++e) {
                if (kind == Int8b) {
                    p.codes[e] = unprocessed[e];
                }
                else {
                    // The cast to uint8_t comes before the shift; a negative int8_t would
                    // otherwise carry its sign bits into the upper nibble.
                    const int byte = static_cast<uint8_t>(unprocessed[e / 2]);
                    // Two codes share a byte, the even element in the low nibble. Byte 0xe3 gives
                    // 3 for the even element and 14 for the odd one, which the next line
                    // sign-extends to 14 - 16 = -2.
                    const int nib  = e % 2 ? byte >> 4 : byte & 0xf;
                    p.codes[e]     = nib >= 8 ? nib - 16 : nib;
                }
            }
            p.weight.assign(reinterpret_cast<const uint8_t*>(processed.data()),
                            reinterpret_cast<const uint8_t*>(processed.data()) + bytes);
            // Compares the bytes directly with the encoder the other layout tests rely on, so a
            // failure here separates a packing difference from one in read_codes.
            EXPECT_EQ(p.weight, encode_processed(kind, p.codes, n, k)) << "sm " << sm;
            for (const NamedConfig& c : kConfigs) {
                if (c.kind != kind) {
                    continue;
                }
                const auto q = read_codes(p, c.cfg);
                ASSERT_EQ(q, p.codes) << describe(c) << " sm " << sm;
                for (int r = 0; r < k; ++r) {
                    for (int j = 0; j < n; ++j) {
                        // Half a step, a whole step where the column's maximum
                        // clamps to the largest code, and the fp16 rounding of the scale.
                        const int    code = q[static_cast<size_t>(r) * n + j];
                        const double s    = h2f(scales[j]);
                        // For an int8 scale of 0.03, code 100 may be off by 0.015 + 100 * 0.03 /
                        // 1024, about 0.018. Code 127 gets a whole step, about 0.034, because
                        // clamping can cost more than rounding to the nearest code.
                        const double tol  = (code == (kind == Int8b ? 127 : 7) ? 1.0 : 0.5) * s
                                           + std::ldexp(std::abs(code) * s, -10) + 1e-7;
                        ASSERT_LE(std::fabs(code * s - h2f(w[static_cast<size_t>(r) * n + j])), tol)
                            << describe(c) << " r " << r << " j " << j;
                    }
                }
            }
        }
    }
}

// ---- the emulation ------------------------------------------------------------------
::testing::AssertionResult near_reference(const Problem& p, const std::vector<__half>& out)
{
    const Reference ref = reference(p);
    for (size_t i = 0; i < out.size(); ++i) {
        const double got = h2f(out[i]);
        // The three terms allow for the final rounding to fp16 (half a unit in the last place),
        // the fixed spacing of fp16 subnormals, and the fp32 error gathered while summing, which
        // grows with the magnitude and not with the possibly cancelled result. A value of 10 with
        // magnitude 1000 gets about 0.0049 + 0.0076 = 0.0125.
        const double tol = std::ldexp(std::fabs(ref.value[i]), -11) + std::ldexp(1.0, -24)
                           + 128 * std::ldexp(ref.magnitude[i], -24);
        // Written as a negated <= so that a NaN output fails; the test "difference > tolerance"
        // would be false for NaN and let it through.
        if (!(std::fabs(got - ref.value[i]) <= tol)) {
            return ::testing::AssertionFailure() << "output " << i << ": " << got << " vs " << ref.value[i]
                                                 << " (tolerance " << tol << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(GemvEmulation, MatchesTheDoubleReference)
{
    // Each problem takes the next seed in loop order, so adding a configuration or variant changes
    // the random data of all that follow it.
    unsigned seed = 1;
    for (const NamedConfig& c : kConfigs) {
        const int coverage = c.cfg.tiles * interleave_of(c.kind);
        // group size, zero points, bias, activation scales
        struct Variant {
            int  group;
            bool zeros, bias, ascale;
        };
        std::vector<Variant> variants;
        // Zero points and bias are varied only for group-wise configurations; the per-channel
        // variants leave both off and toggle just the activation scales.
        if (c.group) {
            variants = {{64, false, false, false}, {64, true, true, false}, {128, true, false, true},
                        {128, false, true, true}};
        }
        else {
            variants = {{0, false, false, false}, {0, false, false, true}};
        }
        for (const Variant& v : variants) {
            // Both lengths are whole numbers of groups for either group size: 128 is two groups of
            // 64 or one of 128, and 1536 is 24 or 12.
            for (int k : {128, 1536}) {
                Options o;
                o.kind       = c.kind;
                o.rows       = c.rows;
                o.n          = 2 * coverage;
                o.k          = k;
                o.group_size = v.group;
                o.zeros      = v.zeros;
                o.bias       = v.bias;
                o.ascale     = v.ascale;
                o.seed       = seed++;
                const Problem p = random_problem(o);
                EXPECT_TRUE(near_reference(p, emulate(p, c.cfg)))
                    << describe(c) << " group " << v.group << " zeros " << v.zeros << " bias " << v.bias << " ascale "
                    << v.ascale << " k " << k;
            }
        }
    }
}

// int8, per-channel, one row, k = 64, n = 4, all codes 1, all scales 0.5:
// each output is half the sum of the inputs (small integers: exact).
TEST(GemvEmulation, AllOnesHalfScale)
{
    Problem p;
    p.kind  = Int8b;
    p.rows  = 1;
    p.n     = 4;
    p.k     = 64;
    p.codes.assign(64 * 4, 1);
    p.weight = encode_processed(Int8b, p.codes, 4, 64);
    p.scales.assign(4, f2h(0.5f));
    // The inputs cycle through -3..3 and cancel every seven rows. Rows 0 to 62 sum to 0 and row 63
    // adds -3, so each output must be exactly -1.5.
    float sum = 0;
    for (int r = 0; r < 64; ++r) {
        p.input.push_back(f2h(static_cast<float>(r % 7 - 3)));
        sum += static_cast<float>(r % 7 - 3);
    }
    const auto out = emulate(p, {2, 256});
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(h2f(out[j]), 0.5f * sum) << j;
    }
}

// A single nonzero input at row r gives q(r, j) * scale(j) in every row and
// column: each position of a row block is read in its place.
TEST(GemvEmulation, SingleRowPicksItsWeights)
{
    for (const NamedConfig& c : kConfigs) {
        // The rows cover different places inside a 64-row tile, then the second tile (64 + 9) and
        // the third (128 + 17), the last one at k = 192.
        for (int r : {0, 1, 8, 9, 17, 25, 31, 63, 64 + 9, 128 + 17}) {
            const Problem p = single_row_problem(c, r, 192);
            const auto out = emulate(p, c.cfg);
            for (int b = 0; b < p.rows; ++b) {
                for (int j = 0; j < p.n; ++j) {
                    ASSERT_EQ(h2f(out[static_cast<size_t>(b) * p.n + j]), single_row_expected(p, r, b, j))
                        << describe(c) << " r " << r << " b " << b << " j " << j;
                }
            }
        }
    }
}

// A single nonzero row of weights: the kernel's walk puts it in its place.
TEST(GemvEmulation, SingleWeightRowMeetsItsInput)
{
    for (const NamedConfig& c : kConfigs) {
        // Here the weights outside row r are zero, so a walk that pairs row r with another row's
        // input gives a wrong product. Rows 65 and 153 repeat the check in the second and third
        // tile.
        for (int r : {1, 8, 9, 17, 25, 64 + 1, 128 + 25}) {
            const Problem p   = single_weight_row_problem(c, r, 192);
            const auto    out = emulate(p, c.cfg);
            for (int b = 0; b < p.rows; ++b) {
                for (int j = 0; j < p.n; ++j) {
                    ASSERT_EQ(h2f(out[static_cast<size_t>(b) * p.n + j]), single_weight_row_expected(p, r, b, j))
                        << describe(c) << " r " << r << " b " << b << " j " << j;
                }
            }
        }
    }
}

}  // namespace

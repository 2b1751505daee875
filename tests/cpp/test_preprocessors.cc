// The processed weight layout: the pipeline against its closed form, the
// individual steps against their definitions, and the failure table.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "preprocessor_reference.h"

namespace {

using morwen::LayoutDetails;
using morwen::QuantType;
using mwtest::as_bytes;
using mwtest::closed_form;
using mwtest::is_assertion;
using mwtest::kPreprocessorsFile;
using mwtest::message_of;
using mwtest::pack_row_major;

// Packed int4 keeps two values in a byte, so this flag also decides how many bytes a matrix of R x
// C values takes in the tests below.
QuantType qt(bool int4)
{
    return int4 ? QuantType::PACKED_INT4 : QuantType::INT8;
}

// Out-of-place run of the whole pipeline. The result has the size of src, so src must hold the
// complete packed matrix: R * C bytes for int8, half of that for int4.
std::vector<int8_t> run_pipeline(const std::vector<int8_t>& src, size_t R, size_t C, bool int4, int sm)
{
    // Filled with a marker rather than zeros, so a byte the pipeline skips does not pass for a
    // processed zero.
    std::vector<int8_t> dst(src.size(), 0x5A);
    morwen::preprocess_weights_for_mixed_gemm(dst.data(), src.data(), {R, C}, qt(int4), sm);
    return dst;
}

// The rows sit on the edges of the three architecture bands, 70 to 74, 75 to 79 and 80 to 89,
// where a shifted comparison would show first.
TEST(LayoutDetails, PerArchAndType)
{
    struct Case {
        int                         sm;
        QuantType                   type;
        LayoutDetails::MatrixLayout layout;
        int                         tile_rows;
        // Number of neighbouring columns stored together per tile. A 64-row tile of one column is
        // 64 bytes in int8 and 32 in int4, so 2 and 4 columns both come to 128 bytes.
        int                         interleave;
        bool                        permute;
    };
    const auto  row = LayoutDetails::MatrixLayout::ROW_MAJOR;
    const auto  col = LayoutDetails::MatrixLayout::COLUMN_MAJOR;
    const Case cases[] = {
        {70, QuantType::INT8, row, 1, 1, false},        {74, QuantType::PACKED_INT4, row, 1, 1, false},
        {75, QuantType::INT8, col, 64, 2, true},        {79, QuantType::PACKED_INT4, col, 64, 4, true},
        {80, QuantType::INT8, col, 64, 2, true},        {89, QuantType::PACKED_INT4, col, 64, 4, true},
    };
    for (const Case& c : cases) {
        const LayoutDetails d = morwen::getLayoutDetailsForTransform(c.type, c.sm);
        EXPECT_EQ(d.layout, c.layout) << c.sm;
        EXPECT_EQ(d.tile_rows, c.tile_rows) << c.sm;
        EXPECT_EQ(d.interleave, c.interleave) << c.sm;
        EXPECT_EQ(d.permute_rows, c.permute) << c.sm;
    }
    EXPECT_EQ(morwen::get_bits_in_quant_type(QuantType::INT8), 8);
    EXPECT_EQ(morwen::get_bits_in_quant_type(QuantType::PACKED_INT4), 4);
    // A value outside the two types is answered with -1 here, not with an exception as in the
    // transforming functions.
    EXPECT_EQ(morwen::get_bits_in_quant_type(static_cast<QuantType>(2)), -1);
    // The numeric values of the enumerators are pinned as well, so reordering or renumbering them
    // fails here.
    EXPECT_EQ(static_cast<int>(LayoutDetails::MatrixLayout::ROW_MAJOR), 1);
    EXPECT_EQ(static_cast<int>(LayoutDetails::MatrixLayout::COLUMN_MAJOR), 2);
}

// Random shapes and values, both types, every served generation.
TEST(Pipeline, MatchesClosedFormOnRandomShapes)
{
    // A fixed seed makes a failing shape come back on the next run.
    std::mt19937 rng(1234);
    // Sides run from 64 to 384 in steps of 64. Smaller steps would be refused on 75 and up, where
    // both rows and columns must be multiples of 64 by the time of interleaving.
    std::uniform_int_distribution<int> blocks(1, 6);
    for (int iter = 0; iter < 24; ++iter) {
        const bool   int4 = iter % 2 == 1;
        const size_t R    = 64 * blocks(rng);
        const size_t C    = 64 * blocks(rng);
        // q keeps the values one per int. The closed form works from q, while the pipeline gets
        // the packed bytes, so the two sides share no intermediate result.
        const auto   q    = mwtest::random_values(R * C, int4, rng);
        const auto   src  = pack_row_major(q, int4);
        const auto   sm75 = run_pipeline(src, R, C, int4, 75);
        const auto   sm80 = run_pipeline(src, R, C, int4, 80);
        const std::string what = "R=" + std::to_string(R) + " C=" + std::to_string(C) + (int4 ? " int4" : " int8");
        // The sm 80 result is the anchor: it is held against the closed form, and 75 and 89 are
        // then held against it, which also proves that the layout is the same across both bands.
        ASSERT_EQ(as_bytes(sm80.data(), sm80.size()), closed_form(q, R, C, int4, 80)) << what;
        ASSERT_EQ(sm75, sm80) << what;
        ASSERT_EQ(run_pipeline(src, R, C, int4, 89), sm80) << what;
        // Below 75 the bytes keep their row-major order apart from the bias and the shuffle inside
        // a word, so this needs a closed form of its own.
        ASSERT_EQ(as_bytes(run_pipeline(src, R, C, int4, 70).data(), src.size()), closed_form(q, R, C, int4, 70))
            << what;
    }
}

// The four steps run one after the other, as the layout is defined, give the
// same bytes as the pipeline.
TEST(Pipeline, EqualsTheStepsComposed)
{
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> blocks(1, 5);
    for (int iter = 0; iter < 8; ++iter) {
        const bool   int4 = iter % 2 == 0;
        const size_t R = 64 * blocks(rng), C = 64 * blocks(rng);
        const auto   src = pack_row_major(mwtest::random_values(R * C, int4, rng), int4);
        const LayoutDetails d = morwen::getLayoutDetailsForTransform(qt(int4), 80);
        // Two buffers are enough because the steps alternate between them: src to a, a to b, b
        // back to a, and the last step works in place on a.
        std::vector<int8_t> a(src.size()), b(src.size());
        // Rows are permuted while the matrix is still row-major and a row is one contiguous run of
        // bytes. After the transpose the same reordering would have to happen inside the columns.
        morwen::permute_B_rows_for_mixed_gemm(a.data(), src.data(), {R, C}, qt(int4), 80);
        // The transpose and the interleave both take the shape of the original matrix, {R, C},
        // even though the data they produce or read is column-major.
        morwen::subbyte_transpose(b.data(), a.data(), {R, C}, qt(int4));
        morwen::interleave_column_major_tensor(a.data(), b.data(), {R, C}, qt(int4), d);
        // The count is in elements, not bytes. For int4, passing a.size() would cover just half of
        // the buffer.
        morwen::add_bias_and_interleave_quantized_tensor_inplace(a.data(), R * C, qt(int4));
        EXPECT_EQ(run_pipeline(src, R, C, int4, 80), a) << R << "x" << C << (int4 ? " int4" : " int8");
    }
}

// Values that name their own position: processed byte = (k + 64 n) mod 256.
TEST(Pipeline, WorkedExampleInt8Sm80)
{
    // With 64 rows a column has a single tile, so interleaving leaves the columns in plain order
    // and column n starts at byte 64 n. The expected bytes below therefore show the row
    // permutation and the word shuffle alone.
    const size_t     R = 64, C = 64;
    std::vector<int> q(R * C);
    for (size_t k = 0; k < R; ++k) {
        for (size_t n = 0; n < C; ++n) {
            // Subtracting 128 cancels the bias the pipeline adds. Row 8 of column 0 holds -120 and
            // is stored as 8; row 0 of column 2 holds 0 and is stored as 128. From column 4 on the
            // values repeat.
            q[k * C + n] = static_cast<int>((k + 64 * n) % 256) - 128;
        }
    }
    const auto out = as_bytes(run_pipeline(pack_row_major(q, false), R, C, false, 80).data(), R * C);
    auto       at  = [&](size_t first) { return std::vector<uint8_t>(out.begin() + first, out.begin() + first + 4); };
    // The permutation puts rows 0, 1, 8, 9 into the first word, and the word shuffle then swaps
    // its two middle bytes, giving 0, 8, 1, 9.
    EXPECT_EQ(at(0), (std::vector<uint8_t>{0, 8, 1, 9}));          // column 0, rows 0, 8, 1, 9
    EXPECT_EQ(at(4), (std::vector<uint8_t>{2, 10, 3, 11}));
    // Byte 16 opens the second block of 16 rows, where the same pattern starts again with 16
    // added.
    EXPECT_EQ(at(16), (std::vector<uint8_t>{16, 24, 17, 25}));
    EXPECT_EQ(at(64), (std::vector<uint8_t>{64, 72, 65, 73}));     // column 1
    EXPECT_EQ(at(128), (std::vector<uint8_t>{128, 136, 129, 137}));  // column 2
    EXPECT_EQ(at(192), (std::vector<uint8_t>{192, 200, 193, 201}));  // column 3
    EXPECT_EQ(out, closed_form(q, R, C, false, 80));
}

// Same idea for int4: value (n + 2k) mod 16 - 8 stores the nibble (n + 2k) mod 16.
TEST(Pipeline, ReadableInt4Sm80)
{
    // 64 int4 rows make a column of 32 bytes, which is why column 1 is looked up at byte 32. As
    // for int8, one tile per column makes the interleave change nothing.
    const size_t     R = 64, C = 64;
    std::vector<int> q(R * C);
    for (size_t k = 0; k < R; ++k) {
        for (size_t n = 0; n < C; ++n) {
            // Rows 8 apart get the same nibble, since 2 * 8 = 16 wraps to 0. The bytes picked out
            // below thus have two equal halves and do not depend on which nibble comes first.
            q[k * C + n] = static_cast<int>((n + 2 * k) % 16) - 8;
        }
    }
    const auto out = as_bytes(run_pipeline(pack_row_major(q, true), R, C, true, 80).data(), R * C / 2);
    // Word 0 of column 0: rows 0, 8, 16, 24, 1, 9, 17, 25 -> nibbles 0, 0, 0, 0, 2, 2, 2, 2.
    EXPECT_EQ(out[0], 0x00);
    // Byte 2 holds rows 1 and 9 of column 0: 2 * 1 = 2 and 2 * 9 = 18, which is 2 modulo 16.
    EXPECT_EQ(out[2], 0x22);
    // Bytes 32..: column 1 (nibbles one higher).
    EXPECT_EQ(out[32], 0x11);
    // Rows 1 and 9 of column 1: 1 + 2 = 3 and 1 + 18 = 19, again 3 modulo 16.
    EXPECT_EQ(out[34], 0x33);
    EXPECT_EQ(out, closed_form(q, R, C, true, 80));
}

// On sm 70 a single row is accepted, because the row and column multiples belong to the steps used
// from 75 on. What remains is that the element count fills whole 32-bit words.
TEST(Pipeline, Sm70Examples)
{
    const std::vector<int8_t> i8 = {-128, -1, 0, 127};
    // Adding 128 gives 00, 7F, 80, FF; swapping the two middle bytes gives the expected order.
    EXPECT_EQ(as_bytes(run_pipeline(i8, 1, 4, false, 70).data(), 4), (std::vector<uint8_t>{0x00, 0x80, 0x7F, 0xFF}));
    const auto i4 = pack_row_major({-8, -7, -6, -5, -4, -3, -2, -1}, true);
    // Adding 8 turns the values into nibbles 0 to 7. They are regrouped as 0, 2, 4, 6, 1, 3, 5, 7
    // and packed low nibble first, so 0 and 2 become 0x20.
    EXPECT_EQ(as_bytes(run_pipeline(i4, 1, 8, true, 70).data(), 4), (std::vector<uint8_t>{0x20, 0x64, 0x31, 0x75}));
}

// Covers source and destination being the same buffer, and the preprocess_weights entry point,
// which takes rows and columns as separate numbers and a bool for the type.
TEST(Pipeline, InPlaceAndPreprocessWeights)
{
    std::mt19937 rng(7);
    for (bool int4 : {false, true}) {
        // 128 rows give two tiles per column, so the interleave really moves data, and unequal
        // sides expose a swap of R and C.
        const size_t R = 128, C = 192;
        const auto   q   = mwtest::random_values(R * C, int4, rng);
        auto         buf = pack_row_major(q, int4);
        // The input is overwritten here, so the expected bytes have to come from q, and the source
        // is packed afresh for the second half of the loop.
        morwen::preprocess_weights_for_mixed_gemm(buf.data(), buf.data(), {R, C}, qt(int4), 80);
        EXPECT_EQ(as_bytes(buf.data(), buf.size()), closed_form(q, R, C, int4, 80)) << int4;

        // preprocess_weights counts cols in elements and writes exactly R * C * bits / 8 bytes.
        const auto          src = pack_row_major(q, int4);
        // The 64 extra bytes are a guard zone; writing too much, for example by taking int4
        // columns as bytes, shows up there.
        std::vector<int8_t> dst(src.size() + 64, 0x5A);
        // Run for 86 but compared with the closed form for 80, which lies in the same band and has
        // the same layout.
        morwen::preprocess_weights(dst.data(), src.data(), R, C, int4, 86);
        EXPECT_EQ(as_bytes(dst.data(), src.size()), closed_form(q, R, C, int4, 80)) << int4;
        for (size_t i = src.size(); i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], 0x5A) << "byte " << i << " past the matrix was written";
        }
    }
    // 64 x 64 int4: 2048 bytes.
    std::vector<int8_t> src(2048, 0x11), dst(2048 + 16, 0x5A);
    // Both nibbles of 0x11 are 1 and become 9 with the bias of 8. In a uniform matrix no
    // reordering is visible, so the test is purely about how many bytes are processed.
    morwen::preprocess_weights(dst.data(), src.data(), 64, 64, true, 80);
    EXPECT_EQ(std::count(dst.begin(), dst.begin() + 2048, static_cast<int8_t>(0x99)), 2048);
    EXPECT_EQ(std::count(dst.begin() + 2048, dst.end(), static_cast<int8_t>(0x5A)), 16);
}

// Zero is a multiple of any block size, so an empty matrix is not refused by the shape rules and
// has to come back without touching memory.
TEST(Pipeline, ZeroRowsWritesNothing)
{
    int8_t dst = 0x5A, src = 0;
    morwen::preprocess_weights_for_mixed_gemm(&dst, &src, {0, 64}, QuantType::INT8, 80);
    EXPECT_EQ(dst, 0x5A);
}

// The thread count is a process-wide ATen setting, so the value found at the start is put back at
// the end for the tests that follow.
TEST(Pipeline, SameBytesForAnyThreadCount)
{
    std::mt19937 rng(99);
    const int    threads = at::get_num_threads();
    for (bool int4 : {false, true}) {
        const size_t R = 1024, C = 1024;
        const auto   src = pack_row_major(mwtest::random_values(R * C, int4, rng), int4);
        at::set_num_threads(1);
        const auto one = run_pipeline(src, R, C, int4, 80);
        // At least two threads, so that on a machine whose default is one the second run still
        // differs from the first.
        at::set_num_threads(std::max(2, threads));
        // EXPECT rather than ASSERT: a mismatch must not leave the function before the thread
        // count is restored.
        EXPECT_EQ(run_pipeline(src, R, C, int4, 80), one);
    }
    at::set_num_threads(threads);
}

// --- the steps on their own -------------------------------------------------------

TEST(Steps, RowPermutationOrder)
{
    // Entry i is the source row that ends up at row i of a block. Pairs of rows are taken in turn
    // from each group of 8: two groups in a 16-row int8 block, four in a 32-row int4 block.
    const std::vector<size_t> int8_rows = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
    const std::vector<size_t> int4_rows = {0,  1,  8,  9,  16, 17, 24, 25, 2,  3,  10, 11, 18, 19, 26, 27,
                                           4,  5,  12, 13, 20, 21, 28, 29, 6,  7,  14, 15, 22, 23, 30, 31};
    for (bool int4 : {false, true}) {
        const auto&  order     = int4 ? int4_rows : int8_rows;
        const size_t B         = order.size();
        // Two blocks, so that the second one shows the pattern restarting from its own base and no
        // row crossing a block border.
        const size_t R         = 2 * B;
        // 16 columns meet the rule that the column count is a multiple of 8 and keep int4 rows at
        // a whole 8 bytes.
        const size_t C         = 16;
        const size_t row_bytes = int4 ? C / 2 : C;
        std::vector<int8_t> src(R * row_bytes), dst(R * row_bytes, 0);
        for (size_t r = 0; r < R; ++r) {
            // Each row is filled with its own number. The largest is 63, which fits in an int8_t,
            // so a moved row can be recognised from any of its bytes.
            std::memset(src.data() + r * row_bytes, static_cast<int>(r), row_bytes);
        }
        morwen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), {R, C}, qt(int4), 80);
        for (size_t r = 0; r < R; ++r) {
            // For int8, row 18 is entry 2 of block 1, so it must hold source row 16 + 8 = 24.
            const size_t expected = (r / B) * B + order[r % B];
            for (size_t j = 0; j < row_bytes; ++j) {
                ASSERT_EQ(dst[r * row_bytes + j], static_cast<int8_t>(expected)) << "row " << r << (int4 ? " int4" : "");
            }
        }
    }
}

TEST(Steps, TransposeMovesEveryElementOnce)
{
    struct Case {
        bool   int4;
        size_t R, C;
    };
    // int8 takes multiples of 32 (partial 64-tiles), int4 multiples of 64.
    const Case cases[] = {{false, 32, 32}, {false, 96, 160}, {false, 64, 32}, {true, 64, 64}, {true, 128, 192}};
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        const auto          q   = mwtest::random_values(c.R * c.C, c.int4, rng);
        const auto          src = pack_row_major(q, c.int4);
        // 32 bytes beyond the matrix stay marked, to catch a block written past the end when the
        // matrix does not fill whole 64-tiles.
        std::vector<int8_t> dst(src.size() + 32, 0x5A);
        morwen::subbyte_transpose(dst.data(), src.data(), {c.R, c.C}, qt(c.int4));
        std::vector<int> t(c.R * c.C);
        for (size_t r = 0; r < c.R; ++r) {
            for (size_t n = 0; n < c.C; ++n) {
                // The transpose is built on unpacked values and packed afterwards, so for int4 the
                // two nibbles of an expected byte come from neighbouring rows of one source
                // column.
                t[n * c.R + r] = q[r * c.C + n];
            }
        }
        EXPECT_EQ(std::vector<int8_t>(dst.begin(), dst.begin() + src.size()), pack_row_major(t, c.int4))
            << c.R << "x" << c.C;
        EXPECT_EQ(std::count(dst.begin() + src.size(), dst.end(), static_cast<int8_t>(0x5A)), 32);
    }
}

TEST(Steps, InterleaveWordMapping)
{
    for (bool int4 : {false, true}) {
        const size_t        R = 128, C = 128, E = int4 ? 8 : 4, VR = R / E, VT = 64 / E, I = int4 ? 4 : 2;
        const LayoutDetails d = morwen::getLayoutDetailsForTransform(qt(int4), 80);
        std::vector<uint32_t> src(C * VR), dst(C * VR, 0);
        // Every source word holds its own index, so a destination word tells directly where it
        // came from.
        std::iota(src.begin(), src.end(), 0u);
        morwen::interleave_column_major_tensor(reinterpret_cast<int8_t*>(dst.data()),
                                               reinterpret_cast<const int8_t*>(src.data()), {R, C}, qt(int4), d);
        for (size_t c = 0; c < C; ++c) {
            for (size_t v = 0; v < VR; ++v) {
                // The terms are, in order, the start of the column group, the tile within it, the
                // column within the tile and the word within the column. For int8, column 1 word 0
                // goes to 16, and column 0 word 16 goes to 32, behind the first tile of column 1.
                const size_t to = (c / I) * VR * I + (v / VT) * VT * I + (c % I) * VT + (v % VT);
                ASSERT_EQ(dst[to], c * VR + v) << "column " << c << " word " << v;
            }
        }
    }
}

// Pins a side effect callers can observe: when the in-place functions refuse a length, the buffer
// has already been biased. Moving the check to the front would change these bytes.
TEST(Steps, BiasComesBeforeTheSizeCheck)
{
    // int8, 6 elements: every byte biased, none reordered, then the refusal.
    std::vector<int8_t> b = {0, 1, 2, 3, 4, 5};
    EXPECT_TRUE(is_assertion(message_of([&] { morwen::add_bias_and_interleave_int8s_inplace(b.data(), 6); }),
                             "Dimensions of int8 tensor must be a multiple of 4 for register relayout",
                             kPreprocessorsFile));
    // The values are still in their original order, which shows that the refusal came before any
    // word was shuffled.
    EXPECT_EQ(as_bytes(b.data(), 6), (std::vector<uint8_t>{0x80, 0x81, 0x82, 0x83, 0x84, 0x85}));
    // int4, 6 elements = 3 bytes: both nibbles biased.
    std::vector<int8_t> n = {0x10, 0x32, 0x54, 0x76};
    // The buffer has four bytes but six elements cover three, so the last byte shows that the bias
    // stops at the given count.
    EXPECT_TRUE(is_assertion(message_of([&] { morwen::add_bias_and_interleave_int4s_inplace(n.data(), 6); }),
                             "Dimensions of int4 tensor must be a multiple of 8 for register relayout",
                             kPreprocessorsFile));
    // Adding 8 to each nibble turns 0x10 into 0x98; 0x76 lies beyond the six elements and stays.
    EXPECT_EQ(as_bytes(n.data(), 4), (std::vector<uint8_t>{0x98, 0xBA, 0xDC, 0x76}));
    // A whole word: [b0, b1, b2, b3] -> [b0, b2, b1, b3], nibbles [0, 2, 4, 6, 1, 3, 5, 7].
    std::vector<int8_t> w = {0x00, 0x01, 0x02, 0x03};
    morwen::add_bias_and_interleave_quantized_tensor_inplace(w.data(), 4, QuantType::INT8);
    EXPECT_EQ(as_bytes(w.data(), 4), (std::vector<uint8_t>{0x80, 0x82, 0x81, 0x83}));
    std::vector<int8_t> p = {0x10, 0x32, 0x54, 0x76};  // nibbles 0..7 in order
    morwen::add_bias_and_interleave_quantized_tensor_inplace(p.data(), 8, QuantType::PACKED_INT4);
    // The biased nibbles are 8 to F; regrouped as 8, A, C, E, 9, B, D, F and packed low nibble
    // first they give A8, EC, B9, FD.
    EXPECT_EQ(as_bytes(p.data(), 4), (std::vector<uint8_t>{0xA8, 0xEC, 0xB9, 0xFD}));
}

// --- failures -----------------------------------------------------------------------

TEST(Failures, PipelineTableInOrderAndDestinationUntouched)
{
    struct Case {
        int                 sm;
        // A plain int, so the table can hold values that are not a QuantType; the cast happens at
        // the call.
        int                 type;
        std::vector<size_t> shape;
        std::string         message;
    };
    const std::string rows16 =
        "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 16";
    // Many rows break more than one rule on purpose, and the message shows which check wins. {8,
    // 4} in int8, for instance, is wrong in rows and in columns and must report the rows.
    const Case cases[] = {
        // The architecture comes first, before the type and the shape.
        {90, 0, {64, 64, 1}, "Unsupported Arch"},
        {60, 7, {64, 64}, "Unsupported Arch"},
        {100, 0, {64, 64}, "Unsupported Arch"},
        {80, 2, {64, 64, 1}, "Unsupported quantization type"},
        {70, -1, {4, 4}, "Unsupported quantization type"},
        {80, 0, {64, 64, 1}, "Shape must be 2-D"},
        {80, 0, {64}, "Shape must be 2-D"},
        // Packed int4 rows must be whole bytes, on every generation.
        {80, 1, {64, 65}, "Invalid shape for quantized tensor. The number of cols of a packed int4 matrix must be "
                          "even but the number of cols is 65."},
        {70, 1, {3, 5}, "Invalid shape for quantized tensor. The number of cols of a packed int4 matrix must be "
                        "even but the number of cols is 5."},
        // Rows before cols in the permutation.
        {80, 0, {8, 4}, rows16},
        {80, 1, {16, 64}, "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple "
                          "of 32"},
        {80, 0, {16, 4}, "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a multiple "
                         "of 8."},
        {80, 0, {16, 64}, "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 16 "
                          "and num_col_bytes = 64."},
        {80, 0, {32, 40}, "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 32 "
                          "and num_col_bytes = 40."},
        {80, 1, {32, 64}, "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = 16 "
                          "and num_col_bytes = 32."},
        {80, 0, {64, 32}, "The number of columns must be a multiple of 64 but the number of columns is 32"},
        {75, 0, {64, 96}, "The number of columns must be a multiple of 64 but the number of columns is 96"},
        // An odd multiple of 32 rows of int8 passes the permutation and the transpose.
        {80, 0, {96, 64}, "The number of rows must be a multiple of 64 for interleaving but the number of rows is 96."},
        {75, 0, {32, 128}, "The number of rows must be a multiple of 64 for interleaving but the number of rows is 32."},
        {70, 0, {1, 3}, "Dimensions of int8 tensor must be a multiple of 4 for register relayout"},
        {70, 1, {1, 6}, "Dimensions of int4 tensor must be a multiple of 8 for register relayout"},
        {72, 1, {3, 2}, "Dimensions of int4 tensor must be a multiple of 8 for register relayout"},
    };
    for (const Case& c : cases) {
        // The one-dimensional case has no columns to multiply by, so it falls back to a 64-byte
        // buffer.
        const size_t elements = c.shape.size() >= 2 ? c.shape[0] * c.shape[1] : 64;
        // Exactly the matrix's bytes (rounded down as the operator's tensors are).
        const size_t row_bytes = c.shape.size() >= 2 ? (c.type == 1 ? c.shape[1] / 2 : c.shape[1]) : 64;
        // Half bytes are dropped per row, not over the whole matrix: 3 x 5 int4 gives 3 * 2 = 6
        // bytes, not 7.
        const size_t bytes     = c.shape.size() >= 2 ? c.shape[0] * row_bytes : elements;
        std::vector<int8_t> src(bytes, 0x11), dst(bytes, 0x5A);
        const std::string   msg = message_of([&] {
            morwen::preprocess_weights_for_mixed_gemm(dst.data(), src.data(), c.shape, static_cast<QuantType>(c.type),
                                                      c.sm);
        });
        EXPECT_TRUE(is_assertion(msg, c.message, kPreprocessorsFile)) << "sm " << c.sm;
        // This holds even for refusals that come late, such as the row check of the interleave,
        // and for the word size check, although the in-place function alone biases its buffer
        // before refusing.
        EXPECT_EQ(std::count(dst.begin(), dst.end(), static_cast<int8_t>(0x5A)), static_cast<long>(bytes))
            << "destination written: " << c.message;
        EXPECT_EQ(std::count(src.begin(), src.end(), static_cast<int8_t>(0x11)), static_cast<long>(bytes));
    }
}

TEST(Failures, StepsCalledDirectly)
{
    // One pair of buffers serves the whole table; 64 * 64 bytes cover the largest shape used
    // below.
    std::vector<int8_t> src(64 * 64, 0), dst(64 * 64, 0x5A);
    const auto          bad    = static_cast<QuantType>(2);
    // A valid layout, so the interleave cases that use it fail on the type or the shape and not on
    // the layout.
    const LayoutDetails int8_d = morwen::getLayoutDetailsForTransform(QuantType::INT8, 80);
    struct Case {
        // The lambdas hold references to the locals above and run later, in the loop, so those
        // locals must outlive the table.
        std::function<void()> call;
        std::string           message;
    };
    const Case cases[] = {
        {[&] { morwen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), {64, 64}, QuantType::INT8, 70); },
         "Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta."},
        {[&] { morwen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), {64, 64}, bad, 80); },
         "Unsupported quantization type"},
        {[&] { morwen::permute_B_rows_for_mixed_gemm(dst.data(), src.data(), {64}, QuantType::INT8, 80); },
         "Shape must be 2-D"},
        {[&] { morwen::subbyte_transpose(dst.data(), src.data(), {64, 64}, bad); }, "Invalid quant_tye"},
        {[&] { morwen::subbyte_transpose(dst.data(), src.data(), {64, 64, 1}, QuantType::INT8); }, "Shape must be 2-D"},
        {[&] { morwen::interleave_column_major_tensor(dst.data(), src.data(), {64, 64}, bad, int8_d); }, ""},
        {[&] { morwen::interleave_column_major_tensor(dst.data(), src.data(), {64}, QuantType::INT8, int8_d); },
         "Shape must be 2-D"},
        {[&] { morwen::interleave_column_major_tensor(dst.data(), src.data(), {6, 64}, QuantType::INT8, int8_d); },
         "The number of rows must be a multiple of 4 but the number of rows is 6."},
        {[&] {
             // The layout for sm 70 is row-major with 1 and 1, which describes no tiles to
             // interleave.
             morwen::interleave_column_major_tensor(dst.data(), src.data(), {64, 64}, QuantType::INT8,
                                                    morwen::getLayoutDetailsForTransform(QuantType::INT8, 70));
         },
         "Invalid layout for interleaving: tile_rows = 1 and interleave = 1."},
        {[&] {
             // Built by hand, since the lookup gives an interleave of 1, 2 or 4 in the cases
             // checked above and never 3.
             morwen::interleave_column_major_tensor(dst.data(), src.data(), {64, 64}, QuantType::INT8,
                                                    LayoutDetails{LayoutDetails::MatrixLayout::COLUMN_MAJOR, 64, 3,
                                                                  true});
         },
         "Invalid layout for interleaving: tile_rows = 64 and interleave = 3."},
        {[&] { morwen::add_bias_and_interleave_quantized_tensor_inplace(dst.data(), 64, bad); },
         "Invalid quantization type for interleaving."},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(is_assertion(message_of(c.call), c.message, kPreprocessorsFile)) << c.message;
    }
    // One count after the loop covers all cases together. It includes the bias step, which has dst
    // as its in-place buffer and must reject the type before changing a byte.
    EXPECT_EQ(std::count(dst.begin(), dst.end(), static_cast<int8_t>(0x5A)), static_cast<long>(dst.size()));
}

}  // namespace

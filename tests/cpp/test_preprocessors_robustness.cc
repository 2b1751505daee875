// Robustness of weight preparation: shapes that used to read or write past
// their buffers are refused, and random shapes, types and generations through
// both operators either succeed with the expected sizes or throw. Buffers are
// sized exactly, so that a run under AddressSanitizer (scripts/asan.sh) turns
// any stray access into a failure.
#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"
#include "mw_standin.h"
#include "utils/torch_utils.h"

namespace {

using morwen::QuantType;

// A heap block of exactly n bytes (at least one, so the pointer is real).
std::unique_ptr<int8_t[]> exact(size_t n, int8_t fill)
{
    std::unique_ptr<int8_t[]> p(new int8_t[std::max<size_t>(n, 1)]);
    std::fill(p.get(), p.get() + n, fill);
    return p;
}

class Robustness: public ::testing::Test {
protected:
    void SetUp() override { mwsi_reset(); }
};

TEST_F(Robustness, FormerlyUnsafeShapesAreRefused)
{
    struct Case {
        int    sm;
        bool   int4;
        size_t rows, cols;  // cols in elements
    };
    const Case cases[] = {
        {80, false, 96, 64},   {75, false, 32, 128}, {86, false, 160, 192},  // odd multiples of 32 rows
        {80, true, 64, 129},   {80, true, 64, 63},   {70, true, 3, 5},        // odd int4 column counts
        {72, true, 1, 17},
    };
    for (const Case& c : cases) {
        // The caller's buffers: rows x floor(cols * bits / 8) bytes, as the operators allocate them.
        const size_t bytes = c.rows * (c.int4 ? c.cols / 2 : c.cols);
        auto         src   = exact(bytes, 0x11);
        auto         dst   = exact(bytes, 0x5A);
        EXPECT_THROW(morwen::preprocess_weights_for_mixed_gemm(dst.get(), src.get(), {c.rows, c.cols},
                                                               c.int4 ? QuantType::PACKED_INT4 : QuantType::INT8, c.sm),
                     std::runtime_error)
            << c.rows << "x" << c.cols;
        EXPECT_EQ(std::count(dst.get(), dst.get() + bytes, 0x5A), static_cast<long>(bytes));
    }
    // The interleave step alone with its partial last tile.
    const size_t R = 96, C = 64;
    auto         src = exact(R * C, 0), dst = exact(R * C, 0x5A);
    EXPECT_THROW(morwen::interleave_column_major_tensor(dst.get(), src.get(), {R, C}, QuantType::INT8,
                                                        morwen::getLayoutDetailsForTransform(QuantType::INT8, 80)),
                 std::runtime_error);
    // An unknown quantization type straight into quantization: nothing written.
    std::vector<float> w(64 * 64, 1.0f), scales(64, -1.0f);
    auto               processed = exact(64 * 64, 0x5A);
    const auto quantize = [&] {
        morwen::symmetric_quantize<float, float>(processed.get(), nullptr, scales.data(), w.data(), {64, 64},
                                                 static_cast<QuantType>(5));
    };
    EXPECT_THROW(quantize(), std::runtime_error);
    EXPECT_EQ(std::count(scales.begin(), scales.end(), -1.0f), 64);
}

TEST_F(Robustness, OperatorsRefuseWhatTheyCannotReadSafely)
{
    mwsi_set_device_sm(0, 80);
    const at::Tensor wide = at::zeros({64, 128}, at::kChar);
    const at::Tensor bad[] = {wide.t(), wide.narrow(1, 0, 64), at::zeros({64, 64}, at::kInt), at::zeros({64}, at::kChar),
                              at::zeros({1, 1, 64, 64}, at::kChar)};
    for (const at::Tensor& t : bad) {
        for (bool is_int4 : {false, true}) {
            EXPECT_THROW(preprocess_weights_cuda(t, is_int4), c10::Error);
        }
    }
    // A stack of experts is rearranged expert by expert, each exactly as a 2-D call.
    const at::Tensor experts = at::randint(-128, 128, {3, 64, 64}, at::kChar);
    const at::Tensor out     = preprocess_weights_cuda(experts, false);
    for (int64_t e = 0; e < 3; ++e) {
        EXPECT_TRUE(out[e].equal(preprocess_weights_cuda(experts[e].contiguous(), false))) << e;
    }
}

TEST_F(Robustness, QuantTypeMapping)
{
    EXPECT_EQ(morwen::get_mw_quant_type(at::kChar), QuantType::INT8);
    EXPECT_EQ(morwen::get_mw_quant_type(at::kQUInt4x2), QuantType::PACKED_INT4);
    for (at::ScalarType t : {at::kByte, at::kHalf, at::kQUInt8, at::kQInt8}) {
        try {
            morwen::get_mw_quant_type(t);
            ADD_FAILURE() << "no refusal for " << t;
        }
        catch (const c10::Error& e) {
            EXPECT_EQ(e.msg(), "Invalid quantization type");
        }
    }
}

// Random ranks, sizes, element types, kinds and generations. Each call either
// throws one of the two error types or returns tensors of the expected shape.
TEST_F(Robustness, RandomShapesThroughBothOperators)
{
    std::mt19937                       rng(424242);
    std::uniform_int_distribution<int> pick(0, 1 << 20);
    const int                          sms[]   = {70, 72, 75, 80, 86, 89, 90, 60};
    const size_t                       steps[] = {1, 2, 8, 16, 32, 64};
    auto                               dim     = [&] {
        const size_t step = steps[pick(rng) % 6];
        return static_cast<int64_t>(step * (pick(rng) % (step >= 32 ? 5 : 9)) + (pick(rng) % 7 == 0 ? 1 : 0));
    };
    int succeeded = 0;
    for (int iter = 0; iter < 300; ++iter) {
        mwsi_set_device_sm(0, sms[pick(rng) % 8]);
        const int64_t        rank = 1 + pick(rng) % 4;
        std::vector<int64_t> sizes;
        for (int64_t d = 0; d < rank; ++d) {
            sizes.push_back(d == 0 && rank == 3 ? 1 + pick(rng) % 3 : dim());
        }
        const bool int4 = pick(rng) % 2 == 0;
        try {
            if (pick(rng) % 2 == 0) {
                const at::ScalarType types[] = {at::kHalf, at::kFloat, at::kDouble, at::kChar};
                const at::ScalarType qtypes[] = {at::kChar, at::kQUInt4x2, at::kByte};
                const at::Tensor     w     = at::randn(sizes, at::kFloat).to(types[pick(rng) % 4]);
                const at::ScalarType qtype = qtypes[pick(rng) % 3];
                const auto           r     = symmetric_quantize_last_axis_of_tensor(w, qtype, true);
                ASSERT_EQ(r.size(), 3u);
                std::vector<int64_t> q = sizes;
                q.back()               = qtype == at::kQUInt4x2 ? sizes.back() / 2 : sizes.back();
                EXPECT_EQ(r[0].sizes(), at::IntArrayRef(q));
                EXPECT_EQ(r[1].sizes(), r[0].sizes());
                EXPECT_EQ(r[2].numel(), w.numel() / w.size(-2));
            }
            else {
                const at::Tensor q = at::randint(-128, 128, sizes, at::kChar);
                const at::Tensor p = preprocess_weights_cuda(q, int4);
                EXPECT_EQ(p.sizes(), q.sizes());
            }
            ++succeeded;
        }
        catch (const c10::Error&) {
        }
        catch (const std::runtime_error&) {
        }
    }
    EXPECT_GT(succeeded, 10) << "the loop should also reach the layout, not only the refusals";
}

}  // namespace

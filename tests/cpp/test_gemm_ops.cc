// The GEMM operators' argument checks and shape derivation, on CPU and meta
// tensors (no device needed): each refusal names its argument; sizes that
// cannot be served are refused before anything is enqueued.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

namespace {

// The tensor carries sizes, strides, a dtype and a device but no memory, so even a 65536 x 32768 x
// 64 input costs nothing. Only metadata can be checked on it, as there are no values to read.
at::Tensor meta(std::vector<int64_t> sizes, at::ScalarType dtype)
{
    return at::empty(sizes, at::TensorOptions().dtype(dtype).device(at::kMeta));
}

at::Tensor half(std::vector<int64_t> sizes)
{
    return meta(std::move(sizes), at::kHalf);
}

// at::kChar is PyTorch's signed 8-bit type. Its unsigned counterpart, at::kByte, has to go through
// meta() and is one of the refused weight types.
at::Tensor int8(std::vector<int64_t> sizes)
{
    return meta(std::move(sizes), at::kChar);
}

// The refusal's text without PyTorch's trailing source note; "" if none.
std::string refusal(const std::function<void()>& f)
{
    // Only c10::Error is turned into text. An exception of another type leaves this function and
    // fails the test, so it cannot pass for a refusal.
    try {
        f();
    }
    catch (const c10::Error& e) {
        return e.what_without_backtrace();
    }
    // Acceptance comes back as an empty string, which lets one table hold accepted and refused
    // calls and compare both in the same way.
    return "";
}

// The weight stays at [64, 8], so k = 64 and n = 8 throughout and only the input's leading
// dimensions vary. The output takes the input's sizes with the last one replaced by n: {2, 3, 64}
// gives m = 2 x 3 = 6 and {2, 3, 8}.
TEST(GemmOps, ShapeDerivation)
{
    struct Case {
        std::vector<int64_t> input;
        int                  m;
        std::vector<int64_t> output;
    };
    // An input of zero rows is valid and yields an empty output, {0, 8}. The inputs of one to four
    // rows pass because n = 8 is a multiple of 4.
    const Case cases[] = {
        {{1, 64}, 1, {1, 8}},        {{4, 64}, 4, {4, 8}},          {{5, 64}, 5, {5, 8}},
        {{2, 2, 64}, 4, {2, 2, 8}},  {{2, 3, 64}, 6, {2, 3, 8}},    {{0, 64}, 0, {0, 8}},
        // four and more dimensions: m is the product of all but the last
        {{2, 3, 4, 64}, 24, {2, 3, 4, 8}}, {{1, 2, 1, 3, 64}, 6, {1, 2, 1, 3, 8}},
    };
    for (const Case& c : cases) {
        // The call is not wrapped in refusal(), so an unexpected refusal throws out of the loop
        // and ends the test at that case.
        const auto shape = morwen::check_w8_a16_gemm(half(c.input), int8({64, 8}), half({8}));
        EXPECT_EQ(shape.m, c.m);
        EXPECT_EQ(shape.n, 8);
        EXPECT_EQ(shape.k, 64);
        EXPECT_EQ(shape.output_sizes, c.output);
    }
    // A [1, n] scale row is n values as well.
    EXPECT_EQ(morwen::check_w8_a16_gemm(half({8, 64}), int8({64, 16}), half({1, 16})).n, 16);
}

TEST(GemmOps, ForwardRefusals)
{
    // A valid trio with m = 8, k = 64 and n = 16, from which many cases replace a single argument.
    // Eight rows also keep it clear of the extra rule on n for one to four rows.
    const at::Tensor x = half({8, 64}), w = int8({64, 16}), s = half({16});
    // Same shape and dtype as w, so the device is the only thing left to refuse.
    const at::Tensor cpu_w = at::zeros({64, 16}, at::kChar);
    struct Case {
        const char*           name;
        // The call is stored rather than made here, so that it throws inside refusal() and not
        // while the table is being built.
        std::function<void()> call;
        std::string           message;
    };
    using morwen::check_w8_a16_gemm;
    // Cases are shaped so that the named fault is the one reached. half({64, 8}).t() has the right
    // shape, [8, 64], and only its strides are wrong; the oversized n comes with a scale of equal
    // length. 65536 x 32768 rows make 2^31, one more than the limit.
    const Case cases[] = {
        {"input fp32", [&] { check_w8_a16_gemm(meta({8, 64}, at::kFloat), w, s); },
         "input must be an fp16 tensor, got Float"},
        {"input not contiguous", [&] { check_w8_a16_gemm(half({64, 8}).t(), w, s); }, "input must be contiguous"},
        {"weight uint8", [&] { check_w8_a16_gemm(x, meta({64, 16}, at::kByte), s); },
         "weight must be an int8 tensor, got Byte"},
        {"weight not contiguous", [&] { check_w8_a16_gemm(x, int8({16, 64}).t(), s); }, "weight must be contiguous"},
        {"weight elsewhere", [&] { check_w8_a16_gemm(x, cpu_w, s); },
         "weight must be on the input's device meta, got cpu"},
        {"scale fp32", [&] { check_w8_a16_gemm(x, w, meta({16}, at::kFloat)); },
         "scale must be an fp16 tensor, got Float"},
        {"scale elsewhere", [&] { check_w8_a16_gemm(x, w, at::zeros({16}, at::kHalf)); },
         "scale must be on the input's device meta, got cpu"},
        {"input of one dimension", [&] { check_w8_a16_gemm(half({64}), w, s); },
         "input must have at least 2 dimensions, got 1"},
        {"weight of three dimensions", [&] { check_w8_a16_gemm(x, int8({1, 64, 16}), s); },
         "weight must be a 2-dimensional [k, n] tensor, got 3 dimensions"},
        {"weight rows differ from k", [&] { check_w8_a16_gemm(x, int8({128, 16}), s); },
         "weight must have k = 64 rows (the input's last dimension), got 128"},
        {"scale count differs from n", [&] { check_w8_a16_gemm(x, w, half({8})); },
         "scale must hold n = 16 values (the weight's last dimension), got 8"},
        {"m past 2^31 - 1", [&] { check_w8_a16_gemm(half({65536, 32768, 64}), w, s); },
         "input must have at most 2^31 - 1 rows, got m = 2147483648"},
        {"n past 2^31 - 1", [&] { check_w8_a16_gemm(x, int8({64, int64_t(1) << 31}), half({int64_t(1) << 31})); },
         "weight's last dimension n must be at most 2^31 - 1, got 2147483648"},
        // What the README quotes for weights and types that the operator does not take
        {"input bf16", [&] { check_w8_a16_gemm(meta({16, 4096}, at::kBFloat16), int8({4096, 11008}), half({11008})); },
         "input must be an fp16 tensor, got BFloat16"},
        {"scale bf16", [&] { check_w8_a16_gemm(half({16, 4096}), int8({4096, 11008}), meta({11008}, at::kBFloat16)); },
         "scale must be an fp16 tensor, got BFloat16"},
        {"packed int4 weight with its scales",
         [&] { check_w8_a16_gemm(half({16, 4096}), int8({4096, 5504}), half({11008})); },
         "scale must hold n = 5504 values (the weight's last dimension), got 11008"},
        {"nn.Linear weight, [out, in], as it is",
         [&] { check_w8_a16_gemm(half({16, 4096}), int8({11008, 4096}), half({4096})); },
         "weight must have k = 4096 rows (the input's last dimension), got 11008"},
        // one to four rows: whole GEMV column groups only
        {"GEMV n 6", [&] { check_w8_a16_gemm(half({3, 64}), int8({64, 6}), half({6})); },
         "weight's last dimension n must be a multiple of 4 for inputs of 1 to 4 rows, got n = 6"},
    };
    for (const Case& c : cases) {
        // The whole text is compared, so rewording a message, or reordering the checks where a
        // case breaks two rules, shows up here.
        EXPECT_EQ(refusal(c.call), c.message) << c.name;
    }
    // Five rows go to the GEMM, which takes n = 6 to its own checks.
    EXPECT_EQ(refusal([&] { check_w8_a16_gemm(half({5, 64}), int8({64, 6}), half({6})); }), "");
}

// Ties the "multiple of 4" in the refusal above to the value gemv_column_coverage reports for each
// row count from 1 to 4. If one of them changes, this fails and the refusal's expectations need
// another look.
TEST(GemmOps, GemvCoverageIsTheLaunchersOwn)
{
    for (int rows = 1; rows <= 4; ++rows) {
        EXPECT_EQ(morwen::gemv_column_coverage(rows), 4) << rows;
    }
}

// Here m, n and k come from the caller and are held against element counts, not shapes. With m = 9
// the input would need 9 x 64 = 576 values but has 8 x 64 = 512.
TEST(GemmOps, InPlaceRefusals)
{
    // These hold 512 input values, 1024 weight bytes, 16 scale values and 128 output values, the
    // figures that the "got" parts of the messages repeat.
    const at::Tensor x = half({8, 64}), w = int8({64, 16}), s = half({16}), out = half({8, 16});
    using morwen::check_w8_a16_gemm_;
    struct Case {
        const char*           name;
        std::function<void()> call;
        std::string           message;
    };
    // Kept in 64 bits because 2^31 does not fit an int. The messages must show the full value, so
    // the sizes have to reach the range check without being narrowed.
    const int64_t big = int64_t(1) << 31;
    // Some cases also fix the order of checks: with n = 32 both the weight and the 16-value scale
    // are too small, and the weight must be named. With m = 4 and k = 128 the input is exactly
    // filled, 4 x 128 = 512, while the weight would need 128 x 16 = 2048 bytes. The expanded scale
    // reports 16 elements over one stored value, so a count alone would let it through.
    const Case cases[] = {
        {"matching", [&] { check_w8_a16_gemm_(x, w, s, out, 8, 16, 64); }, ""},
        // disagreement that stays inside the tensors passes
        {"smaller m, n, k", [&] { check_w8_a16_gemm_(x, w, s, out, 4, 8, 32); }, ""},
        {"zero sizes", [&] { check_w8_a16_gemm_(x, w, s, out, 0, 0, 0); }, ""},
        {"m negative", [&] { check_w8_a16_gemm_(x, w, s, out, -1, 16, 64); }, "m must lie in [0, 2^31 - 1], got -1"},
        {"n past 2^31 - 1", [&] { check_w8_a16_gemm_(x, w, s, out, 8, big, 64); },
         "n must lie in [0, 2^31 - 1], got 2147483648"},
        {"k past 2^31 - 1", [&] { check_w8_a16_gemm_(x, w, s, out, 8, 16, big + 64); },
         "k must lie in [0, 2^31 - 1], got 2147483712"},
        {"input too small", [&] { check_w8_a16_gemm_(x, w, s, out, 9, 16, 64); },
         "input must hold at least m x k = 576 values, got 512"},
        {"weight too small", [&] { check_w8_a16_gemm_(x, w, s, half({8, 32}), 8, 32, 64); },
         "weight must hold at least k x n = 2048 bytes, got 1024"},
        {"scale too small", [&] { check_w8_a16_gemm_(x, w, half({8}), out, 8, 16, 64); },
         "scale must hold at least n = 16 values, got 8"},
        {"output too small", [&] { check_w8_a16_gemm_(x, w, s, half({8, 8}), 8, 16, 64); },
         "output must hold at least m x n = 128 values, got 64"},
        {"k in bounds of the input but not of the weight", [&] { check_w8_a16_gemm_(x, w, s, out, 4, 16, 128); },
         "weight must hold at least k x n = 2048 bytes, got 1024"},
        {"output fp32", [&] { check_w8_a16_gemm_(x, w, s, meta({8, 16}, at::kFloat), 8, 16, 64); },
         "output must be an fp16 tensor, got Float"},
        {"output not contiguous", [&] { check_w8_a16_gemm_(x, w, s, half({16, 8}).t(), 8, 16, 64); },
         "output must be contiguous"},
        {"output elsewhere", [&] { check_w8_a16_gemm_(x, w, s, at::empty({8, 16}, at::kHalf), 8, 16, 64); },
         "output must be on the input's device meta, got cpu"},
        {"weight not contiguous", [&] { check_w8_a16_gemm_(x, int8({16, 64}).t(), s, out, 8, 16, 64); },
         "weight must be contiguous"},
        {"weight fp16", [&] { check_w8_a16_gemm_(x, half({64, 16}), s, out, 8, 16, 64); },
         "weight must be an int8 tensor, got Half"},
        {"input fp32", [&] { check_w8_a16_gemm_(meta({8, 64}, at::kFloat), w, s, out, 8, 16, 64); },
         "input must be an fp16 tensor, got Float"},
        // expanded views hold few bytes behind many elements
        {"expanded scale", [&] { check_w8_a16_gemm_(x, w, half({1}).expand({16}), out, 8, 16, 64); },
         "scale must be contiguous"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.call), c.message) << c.name;
    }
}

// The expected sizes come to 28 bytes for each started tile of 32 rows by 128 columns, whatever k
// is. 33 x 129 starts 2 x 2 tiles, hence 112, and 4096 x 4096 gives 128 x 32 = 4096 tiles, hence
// 114688. A zero or negative m needs no bytes.
TEST(GemmOps, WorkspaceSize)
{
    struct Case {
        int m, n, k, bytes;
    };
    const Case cases[] = {
        {1, 1, 0, 28},         {32, 128, 7, 28},      {33, 129, 7, 112}, {0, 0, 0, 0},
        {4096, 4096, 1, 114688}, {-40, 128, 0, 0},
        // 67108864 x 65536 tiles: past the int range, capped rather than wrapped
        {2147483647, 2147483647, 0, 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getWorkspaceSize(c.m, c.n, c.k), c.bytes) << c.m << " x " << c.n;
    }
}

}  // namespace

// The GEMV launcher against the device stand-in: every reachable record
// starts its exact kernel instance with the exact grid, block and dynamic
// shared memory; every refused record gets its exact message and launches
// nothing.
#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mw_standin.h"
#include "weight_only_gemv/kernelLauncher.h"

namespace {

using namespace varnel::kernels;

std::vector<mwsi_event> launches()
{
    return mwsi::events_of_kind(MWSI_LAUNCH);
}

// Makes a typed device pointer out of a plain number. It must only be passed along or compared,
// since no memory stands behind it.
template <typename T>
const T* fake(uintptr_t address)
{
    return reinterpret_cast<const T*>(address);
}

// An arbitrary non-null handle, so a launch that falls back to the default stream is told apart
// from one that passes the caller's stream on.
const auto kStream = reinterpret_cast<cudaStream_t>(0x5150);

// A valid record: per-channel int8, one row, n = k = 4096; device
// addresses are never dereferenced by the stand-in.
WeightOnlyParams record()
{
    // Value initialization zeroes whatever is not set below. The addresses are distinct and
    // 16-byte aligned, so the record passes the alignment checks and the tests then change only
    // the fields they are about.
    WeightOnlyParams p{};
    p.weight            = fake<uint8_t>(0x100000);
    p.scales            = fake<__half>(0x200000);
    p.zero_points       = nullptr;
    p.input             = fake<__half>(0x300000);
    p.activation_scales = nullptr;
    p.bias              = nullptr;
    p.output            = const_cast<__half*>(fake<__half>(0x400000));
    p.m                 = 1;
    p.n                 = 4096;
    p.k                 = 4096;
    p.group_size        = 0;
    p.weight_quant_type = Int8b;
    p.scale_mode        = PerChannel;
    p.activation        = Identity;
    p.activation_dtype  = Fp16;
    return p;
}

// Rebuilds the kernel's full signature as text, which pins every template argument of the launched
// instance at once. The comparison is character by character, so a change to the wrapper's
// template or function parameters has to be repeated here. The value type and the activation are
// fixed in the string.
std::string kernel_name(int kind, const std::string& tag, bool zeros, bool bias, bool ascale, int tiles, int rows,
                        int threads)
{
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return "void varnel::kernels::weight_only_batched_gemv_wrapper<__half, (varnel::kernels::WeightOnlyQuantType)"
           + std::to_string(kind) + ", varnel::kernels::" + tag + ", varnel::kernels::IdentityActivation, " + b(zeros)
           + ", " + b(bias) + ", " + b(ascale) + ", " + std::to_string(tiles) + ", " + std::to_string(rows) + ", "
           + std::to_string(threads)
           + ">(unsigned char const*, __half const*, __half const*, __half const*, __half const*, __half const*, "
             "__half*, int, int)";
}

class GemvLaunch: public ::testing::Test {
protected:
    void SetUp() override
    {
        mwsi_reset();
        mwsi_set_first_arg_bytes(sizeof(void*));
    }
};

// The launch shapes, as the configuration table gives them.
struct Shape {
    int  kind;  // 0 Int4b, 1 Int8b
    bool group;
    int  rows;
    int  tiles;
    int  threads;
    // Columns handled by one block, which sets the grid: n / coverage blocks. In the table it is
    // four columns per tile for int4 and two for int8, so int4 with four tiles covers 16.
    int  coverage;
    // Dynamic shared memory in bytes. Every entry equals threads / 32 * rows * coverage * 4: for
    // int4 per-channel with four rows, 8 * 4 * 16 * 4 = 2048.
    int  shared;
};
// One entry for each combination of weight kind, scale mode and row count from 1 to 4, 16 in all.
// A change to a tile or thread count normally moves the coverage or the shared bytes as well, so
// the last columns must be updated together with them.
const Shape kShapes[] = {
    {0, false, 1, 1, 192, 4, 96},  {0, false, 2, 2, 128, 8, 256},  {0, false, 3, 2, 256, 8, 768},
    {0, false, 4, 4, 256, 16, 2048}, {1, false, 1, 2, 256, 4, 128}, {1, false, 2, 2, 256, 4, 256},
    {1, false, 3, 2, 256, 4, 384}, {1, false, 4, 2, 256, 4, 512},  {0, true, 1, 2, 256, 8, 256},
    {0, true, 2, 2, 256, 8, 512},  {0, true, 3, 2, 128, 8, 384},   {0, true, 4, 2, 128, 8, 512},
    {1, true, 1, 2, 256, 4, 128},  {1, true, 2, 2, 256, 4, 256},   {1, true, 3, 2, 128, 4, 192},
    {1, true, 4, 2, 128, 4, 256},
};

TEST_F(GemvLaunch, EveryReachableRecordStartsItsKernel)
{
    // Counts the records actually run. The eight per-channel shapes give 2 each and the eight
    // group-wise ones 2 * 4 * 2 = 16 each, so 16 + 128 = 144; a loop bound that silently skips
    // cases breaks the check at the end.
    int checked = 0;
    for (const Shape& s : kShapes) {
        const int group_sizes[] = {64, 128};
        // Per-channel shapes take a single pass through this loop and the next, as group size,
        // zero points and bias do not select a kernel there.
        for (int gi = 0; gi < (s.group ? 2 : 1); ++gi) {
            for (int zb = 0; zb < (s.group ? 4 : 1); ++zb) {
                for (int as = 0; as < 2; ++as) {
                    // Bit 0 of zb switches the zero points on and bit 1 the bias, so zb = 0..3
                    // runs through all four combinations.
                    const bool       zeros = zb & 1, bias = zb & 2;
                    WeightOnlyParams p     = record();
                    p.m                    = s.rows;
                    p.weight_quant_type    = static_cast<WeightOnlyQuantType>(s.kind);
                    p.scale_mode           = s.group ? GroupWise : PerChannel;
                    p.group_size           = s.group ? group_sizes[gi] : 0;
                    p.zero_points          = zeros ? fake<__half>(0x500000) : nullptr;
                    p.bias                 = bias ? fake<__half>(0x600000) : nullptr;
                    p.activation_scales    = as ? fake<__half>(0x700000) : nullptr;
                    const std::string tag  = s.group ? "WeightOnlyGroupWise<" + std::to_string(p.group_size) + ">"
                                                     : "WeightOnlyPerChannel";
                    const std::string what = tag + " kind " + std::to_string(s.kind) + " rows "
                                             + std::to_string(s.rows) + " zeros " + std::to_string(zeros) + " bias "
                                             + std::to_string(bias) + " ascale " + std::to_string(as);
                    // Clears the previous record's launch so that exactly one event is expected,
                    // then requests the argument capture again for the new run.
                    mwsi_reset();
                    mwsi_set_first_arg_bytes(sizeof(void*));
                    ASSERT_NO_THROW(weight_only_batched_gemv_launcher(p, kStream)) << what;
                    const auto ev = launches();
                    // An assertion rather than an expectation: the lines below index ev[0], which
                    // must exist.
                    ASSERT_EQ(ev.size(), 1u) << what;
                    EXPECT_EQ(std::string(ev[0].kernel_name),
                              kernel_name(s.kind, tag, zeros, bias, as, s.tiles, s.rows, s.threads))
                        << what;
                    // 4096 is a multiple of every coverage in the table, so the division is exact:
                    // 1024 blocks for a coverage of 4 and 256 for a coverage of 16.
                    EXPECT_EQ(ev[0].grid[0], static_cast<unsigned>(4096 / s.coverage)) << what;
                    EXPECT_EQ(ev[0].grid[1], 1u) << what;
                    EXPECT_EQ(ev[0].grid[2], 1u) << what;
                    EXPECT_EQ(ev[0].block[0], static_cast<unsigned>(s.threads)) << what;
                    EXPECT_EQ(ev[0].block[1], 1u) << what;
                    EXPECT_EQ(ev[0].shared_bytes, static_cast<size_t>(s.shared)) << what;
                    EXPECT_EQ(ev[0].stream, kStream) << what;
                    EXPECT_EQ(ev[0].result, cudaSuccess) << what;
                    // The captured size is checked first because the next line reads a whole
                    // pointer out of arg_bytes.
                    ASSERT_EQ(ev[0].arg_size, sizeof(void*));
                    EXPECT_EQ(*reinterpret_cast<const void* const*>(ev[0].arg_bytes), p.weight) << what;
                    int       images[8];
                    // The call returns how many entries of the array are filled, and only that
                    // many are compared. The comparison covers order as well as content, so an
                    // added or dropped target architecture fails here.
                    const int ni = mwsi_kernel_images(ev[0].func, images, 8);
                    EXPECT_EQ(std::vector<int>(images, images + ni), (std::vector<int>{75, 80, 86, 89, 90})) << what;
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, 144);
}

// What w8_a16_gemm stores for one to four rows: the operator's four kernels.
TEST_F(GemvLaunch, OperatorRecordForOneToFourRows)
{
    for (int m = 1; m <= 4; ++m) {
        mwsi_reset();
        WeightOnlyParams p = record();
        p.m                = m;
        // A width other than the default 4096, so a grid that does not follow n is noticed: 11008
        // / 4 = 2752 blocks.
        p.n                = 11008;
        weight_only_batched_gemv_launcher(p, kStream);
        const auto ev = launches();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(std::string(ev[0].kernel_name),
                  kernel_name(1, "WeightOnlyPerChannel", false, false, false, 2, m, 256));
        EXPECT_EQ(ev[0].grid[0], 11008u / 4);
        EXPECT_EQ(ev[0].block[0], 256u);
        EXPECT_EQ(ev[0].shared_bytes, static_cast<size_t>(128 * m));
    }
}

// Per-channel scales ignore the activation, zero points and bias fields.
TEST_F(GemvLaunch, PerChannelIgnoresGroupWiseFields)
{
    // Each field set below would select another kernel or be refused in group-wise mode:
    // activation 0 is unsupported there and 17 is no valid group size. Here the launch must still
    // be the plain three-row one, with 4096 / 4 = 1024 blocks and 128 * 3 = 384 shared bytes.
    WeightOnlyParams p = record();
    p.m                = 3;
    p.activation       = static_cast<WeightOnlyActivationKind>(0);
    p.bias             = fake<__half>(0x600000);
    p.zero_points      = fake<__half>(0x500000);
    p.group_size       = 17;
    weight_only_batched_gemv_launcher(p, kStream);
    const auto ev = launches();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::string(ev[0].kernel_name), kernel_name(1, "WeightOnlyPerChannel", false, false, false, 2, 3, 256));
    EXPECT_EQ(ev[0].grid[0], 1024u);
    EXPECT_EQ(ev[0].shared_bytes, 384u);
}

// One way to spoil a valid record, with the exact text expected in return. The edit is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct Refusal {
    const char*                      what;
    void                             (*edit)(WeightOnlyParams&);
    const char*                      message;
};

// Entries with a single bad field pin a message; entries with two bad fields pin which check comes
// first. Reordering the launcher's checks therefore changes results here even if each check stays
// the same. In the misaligned entries the offset counts elements: += 4 on the fp16 input moves it
// by 8 bytes.
const Refusal kRefusals[] = {
    // The dispatch order: scale mode, then rows (and, per-channel, the weight kind first).
    {"per-channel m = 0", [](WeightOnlyParams& p) { p.m = 0; }, "Weight only cuda kernel only supported bs <= 4"},
    {"per-channel m = 5", [](WeightOnlyParams& p) { p.m = 5; }, "Weight only cuda kernel only supported bs <= 4"},
    {"per-channel int4 m = -1",
     [](WeightOnlyParams& p) {
         p.m                 = -1;
         p.weight_quant_type = Int4b;
     },
     "Weight only cuda kernel only supported bs <= 4"},
    {"group-wise m = 5 before group size 32",
     [](WeightOnlyParams& p) {
         // Both the row count and the group size are invalid; the row message must win.
         p.scale_mode = GroupWise;
         p.m          = 5;
         p.group_size = 32;
     },
     "Weight only cuda kernel only supported bs <= 4"},
    {"group-wise group size 32",
     [](WeightOnlyParams& p) {
         p.scale_mode = GroupWise;
         p.m          = 2;
         p.group_size = 32;
     },
     "Only support groupwise weight only for gs=64/128"},
    {"group-wise group size 0",
     [](WeightOnlyParams& p) {
         // Zero has to be caught by the list of supported sizes, before the later k % group_size
         // check could divide by it.
         p.scale_mode = GroupWise;
         p.group_size = 0;
     },
     "Only support groupwise weight only for gs=64/128"},
    {"group-wise weight kind 5 before activation 0",
     [](WeightOnlyParams& p) {
         // The weight kind is reported ahead of the activation. The group-wise text carries no
         // number, unlike the per-channel "Unknown QuantType: 5" further down, so the two paths
         // cannot share one expected string.
         p.scale_mode        = GroupWise;
         p.group_size        = 64;
         p.weight_quant_type = static_cast<WeightOnlyQuantType>(5);
         p.activation        = static_cast<WeightOnlyActivationKind>(0);
     },
     "Unknown QuantType"},
    {"group-wise activation 0",
     [](WeightOnlyParams& p) {
         p.scale_mode = GroupWise;
         p.group_size = 128;
         p.activation = static_cast<WeightOnlyActivationKind>(0);
     },
     "Use unsupported activation"},
    // Values that used to return without computing anything.
    {"scale mode 2, m = 9",
     [](WeightOnlyParams& p) {
         // The row count is out of range too, but an unknown scale mode must be reported before
         // any row check.
         p.scale_mode = static_cast<WeightOnlyScaleMode>(2);
         p.m          = 9;
     },
     "Unknown weight only scale mode: 2"},
    {"scale mode -1", [](WeightOnlyParams& p) { p.scale_mode = static_cast<WeightOnlyScaleMode>(-1); },
     "Unknown weight only scale mode: -1"},
    {"per-channel weight kind 5 before m = 9",
     [](WeightOnlyParams& p) {
         // Per-channel mode looks at the weight kind before the rows, so m = 9 must not be the
         // reported problem.
         p.weight_quant_type = static_cast<WeightOnlyQuantType>(5);
         p.m                 = 9;
     },
     "Unknown QuantType: 5"},
    {"activation dtype 1", [](WeightOnlyParams& p) { p.activation_dtype = static_cast<WeightOnlyActivationDtype>(1); },
     "Weight only cuda kernel only supported fp16 activations, got activation_dtype = 1"},
    {"group-wise activation dtype 3",
     [](WeightOnlyParams& p) {
         p.scale_mode       = GroupWise;
         p.group_size       = 64;
         p.activation_dtype = static_cast<WeightOnlyActivationDtype>(3);
     },
     "Weight only cuda kernel only supported fp16 activations, got activation_dtype = 3"},
    // Required operands.
    {"null weight", [](WeightOnlyParams& p) { p.weight = nullptr; }, "Weight only cuda kernel got a null weight pointer"},
    {"null scales", [](WeightOnlyParams& p) { p.scales = nullptr; }, "Weight only cuda kernel got a null scales pointer"},
    {"null input", [](WeightOnlyParams& p) { p.input = nullptr; }, "Weight only cuda kernel got a null input pointer"},
    {"null output", [](WeightOnlyParams& p) { p.output = nullptr; }, "Weight only cuda kernel got a null output pointer"},
    {"group-wise null scales",
     [](WeightOnlyParams& p) {
         p.scale_mode = GroupWise;
         p.group_size = 64;
         p.scales     = nullptr;
     },
     "Weight only cuda kernel got a null scales pointer"},
    {"misaligned weight", [](WeightOnlyParams& p) { p.weight += 8; },
     "Weight only cuda kernel only supported 16-byte aligned weight pointers"},
    {"misaligned input", [](WeightOnlyParams& p) { p.input += 4; },
     "Weight only cuda kernel only supported 16-byte aligned input pointers"},
    {"misaligned activation scales", [](WeightOnlyParams& p) { p.activation_scales = fake<__half>(0x700002); },
     "Weight only cuda kernel only supported 16-byte aligned activation_scales pointers"},
    // n: whole column coverages only.
    {"n = 0", [](WeightOnlyParams& p) { p.n = 0; },
     "Weight only cuda kernel only supported n > 0 and n % 4 == 0, got n = 0"},
    {"n = 3 (int8, coverage 4)", [](WeightOnlyParams& p) { p.n = 3; },
     "Weight only cuda kernel only supported n > 0 and n % 4 == 0, got n = 3"},
    {"n = -4", [](WeightOnlyParams& p) { p.n = -4; },
     "Weight only cuda kernel only supported n > 0 and n % 4 == 0, got n = -4"},
    {"n = 4100 (int4, four rows, coverage 16)",
     [](WeightOnlyParams& p) {
         // 4100 is a multiple of 4 and would pass for int8, but 4100 % 16 = 4. The divisor follows
         // the selected kernel's coverage and is not a fixed 4.
         p.weight_quant_type = Int4b;
         p.m                 = 4;
         p.n                 = 4100;
     },
     "Weight only cuda kernel only supported n > 0 and n % 16 == 0, got n = 4100"},
    {"n = 12 (int4 group-wise, coverage 8)",
     [](WeightOnlyParams& p) {
         // 12 is a multiple of 4 but not of 8, so this shows the group-wise int4 kernel's own
         // coverage being applied.
         p.weight_quant_type = Int4b;
         p.scale_mode        = GroupWise;
         p.group_size        = 64;
         p.n                 = 12;
     },
     "Weight only cuda kernel only supported n > 0 and n % 8 == 0, got n = 12"},
    // k: whole 64-row tiles, whole groups.
    {"k = 0", [](WeightOnlyParams& p) { p.k = 0; },
     "Weight only cuda kernel only supported k > 0 and k % 64 == 0, got k = 0"},
    {"k = -64", [](WeightOnlyParams& p) { p.k = -64; },
     "Weight only cuda kernel only supported k > 0 and k % 64 == 0, got k = -64"},
    {"k = 32", [](WeightOnlyParams& p) { p.k = 32; },
     "Weight only cuda kernel only supported k > 0 and k % 64 == 0, got k = 32"},
    {"k = 4100", [](WeightOnlyParams& p) { p.k = 4100; },
     "Weight only cuda kernel only supported k > 0 and k % 64 == 0, got k = 4100"},
    {"k = 192 with group size 128",
     [](WeightOnlyParams& p) {
         // 192 is three whole 64-row tiles and passes the tile check, but 192 % 128 = 64 leaves
         // half a group over, so only the group check can refuse it.
         p.scale_mode = GroupWise;
         p.group_size = 128;
         p.k          = 192;
     },
     "Weight only cuda kernel only supported k % group_size == 0, got k = 192, group_size = 128"},
};

TEST_F(GemvLaunch, RefusalsLaunchNothing)
{
    for (const Refusal& r : kRefusals) {
        // Without a reset for each entry, events left from an earlier one would be counted against
        // this one.
        mwsi_reset();
        WeightOnlyParams p = record();
        r.edit(p);
        // Caught by hand rather than with EXPECT_THROW because the message has to be compared in
        // full. An exception of another type is not caught here and still fails the test.
        try {
            weight_only_batched_gemv_launcher(p, kStream);
            ADD_FAILURE() << r.what << ": no exception";
        }
        catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message) << r.what;
        }
        // The total is checked without filtering by kind, so a refused record must leave no
        // recorded event of any sort, not merely no launch.
        EXPECT_EQ(mwsi_event_count(), 0) << r.what;
    }
}

TEST_F(GemvLaunch, AcceptedEdgesOfTheChecks)
{
    struct Case {
        const char* what;
        void        (*edit)(WeightOnlyParams&);
        unsigned    grid;
    };
    // Values right at the limits that must still be accepted. 192 is refused for group size 128
    // but is three whole groups of 64. The largest n is the greatest multiple of 4 an int can
    // hold, 2147483647 - 3, and gives 2147483644 / 4 = 536870911 blocks; this shows that the grid
    // computation does not overflow there.
    const Case cases[] = {
        {"smallest problem, int8", [](WeightOnlyParams& p) { p.n = 4; p.k = 64; }, 1},
        {"group size 64 with k = 192",
         [](WeightOnlyParams& p) {
             p.scale_mode = GroupWise;
             p.group_size = 64;
             p.k          = 192;
         },
         1024},
        {"int4 four rows, n = 16", [](WeightOnlyParams& p) { p.weight_quant_type = Int4b; p.m = 4; p.n = 16; }, 1},
        {"the largest n", [](WeightOnlyParams& p) { p.n = 2147483644; }, 536870911},
    };
    for (const Case& c : cases) {
        mwsi_reset();
        WeightOnlyParams p = record();
        c.edit(p);
        ASSERT_NO_THROW(weight_only_batched_gemv_launcher(p, kStream)) << c.what;
        const auto ev = launches();
        ASSERT_EQ(ev.size(), 1u) << c.what;
        EXPECT_EQ(ev[0].grid[0], c.grid) << c.what;
    }
}

// A launch the runtime refuses is reported with the runtime's text, and the
// error is not left behind for the next unrelated check.
TEST_F(GemvLaunch, RefusedLaunchThrowsTheRuntimeText)
{
    struct Case {
        const char* what;
        int         sm;
        int         fail_error;  // injected into cudaLaunchKernel, 0: none
        const char* message;
    };
    const Case cases[] = {
        {"no image for 7.0", 70, 0, "no kernel image is available for execution on the device"},
        {"no image for 7.2", 72, 0, "no kernel image is available for execution on the device"},
        {"out of resources", 80, cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
    };
    for (const Case& c : cases) {
        mwsi_reset();
        // The version and the injected failure must follow the reset and precede the launch, since
        // the reset would discard them.
        mwsi_set_device_sm(0, c.sm);
        if (c.fail_error != 0) {
            mwsi_fail_call("cudaLaunchKernel", 1, c.fail_error);
        }
        try {
            weight_only_batched_gemv_launcher(record(), kStream);
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        // cudaGetLastError returns the pending error and clears it, so this first call after the
        // throw shows whether the launcher had already consumed the error. Another runtime query
        // placed before it could hide a leftover.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
    // Every image the kernels carry runs.
    for (int sm : {75, 80, 86, 87, 89, 90}) {
        // 87 is not among the images listed in EveryReachableRecordStartsItsKernel. It must run
        // all the same, because CUDA accepts an image built for a lower minor revision of the same
        // major version, here 8.6 or 8.0.
        mwsi_reset();
        mwsi_set_device_sm(0, sm);
        EXPECT_NO_THROW(weight_only_batched_gemv_launcher(record(), kStream)) << sm;
    }
}

}  // namespace

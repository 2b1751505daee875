// The GEMV kernel's own body, compiled for the host and run on the CPU by
// the fiber runtime (one fiber per GPU thread, every block of the grid alive
// at once, the block's dynamic shared memory its own marked arena), compared
// bit for bit with the emulation for all 144 kernel instances under varying
// thread orders. This checks the kernel's indexing, loop bounds, reduction
// and epilogue without a GPU. The decoders and the weight load are the
// device text too: their instructions run by their host forms
// (cutlass_extensions/arch/inline_ptx.h), so a wrong selector or mask there
// fails the runs with known results below.
#include "host_cuda.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The kernel's `extern __shared__ float warp_sums[]` becomes the running
// block's arena.
namespace varnel {
namespace kernels {
HOSTEXEC_EXTERN_SHARED(float, warp_sums)
}
}  // namespace varnel
#define warp_sums HOSTEXEC_SHARED_ARRAY(warp_sums)
#include "weight_only_gemv/kernel.h"
#undef warp_sums

#include <gtest/gtest.h>

#include "gemv_emulator.h"

namespace {

using namespace gemvtest;
using namespace varnel::kernels;

constexpr uint16_t kSentinel = 0xA5A5;

const hostexec::Order kOrders[] = {hostexec::Order::Forward, hostexec::Order::Reverse, hostexec::Order::Shuffled,
                                   hostexec::Order::WarpAhead, hostexec::Order::LastWarpAhead};

// The thread order of the next launch: the runs step through all of them.
hostexec::LaunchOptions next_order()
{
    static unsigned         runs = 0;
    hostexec::LaunchOptions o;
    o.order = kOrders[runs % 5];
    o.seed  = runs++;
    return o;
}

template <typename T>
void register_buffer(const std::vector<T>& v, const char* name)
{
    if (!v.empty()) {
        hostexec::register_global(v.data(), v.size() * sizeof(T), name);
    }
}

// Launches the grid of n / coverage blocks with the launcher's shared size;
// every buffer the kernel reads through __ldg is bounds-checked.
template <WeightOnlyQuantType Q, typename Tag, bool Zeros, bool Bias, bool AScale, int Tiles, int Rows, int Threads>
std::vector<__half> run_body(const Problem& p)
{
    using Launcher = WeightOnlyBatchedGemvKernelLauncher<Q, Tag, IdentityActivation, Zeros, Bias, Tiles, Rows, Threads>;
    std::vector<__half> out(static_cast<size_t>(Rows) * p.n, half_from_bits(kSentinel));
    register_buffer(p.weight, "weight");
    register_buffer(p.scales, "scales");
    register_buffer(p.zero_points, "zero_points");
    register_buffer(p.input, "input");
    register_buffer(p.activation_scales, "activation_scales");
    register_buffer(p.bias, "bias");
    register_buffer(out, "output");
    const hostexec::LaunchOptions options = next_order();
    const hostexec::LaunchResult  r       = hostexec::launch(
        {static_cast<unsigned>(p.n / Launcher::kCoverage), 1, 1}, {Threads, 1, 1}, Launcher::kSharedBytes,
        [&] {
            weight_only_batched_gemv_block<__half, Q, Tag, IdentityActivation, Zeros, Bias, AScale, Tiles, Rows,
                                           Threads>(
                p.weight.data(), p.scales.data(), Zeros ? p.zero_points.data() : nullptr, p.input.data(),
                AScale ? p.activation_scales.data() : nullptr, Bias ? p.bias.data() : nullptr, out.data(), p.n, p.k);
        },
        options);
    hostexec::clear_globals();
    EXPECT_TRUE(r.ok) << r.message;
    return out;
}

template <WeightOnlyQuantType Q, typename Tag, int Tiles, int Rows, int Threads>
std::vector<__half> by_flags(const Problem& p)
{
    const int f = (p.zero_points.empty() ? 0 : 1) | (p.bias.empty() ? 0 : 2) | (p.activation_scales.empty() ? 0 : 4);
    switch (f) {
        case 0: return run_body<Q, Tag, false, false, false, Tiles, Rows, Threads>(p);
        case 1: return run_body<Q, Tag, true, false, false, Tiles, Rows, Threads>(p);
        case 2: return run_body<Q, Tag, false, true, false, Tiles, Rows, Threads>(p);
        case 3: return run_body<Q, Tag, true, true, false, Tiles, Rows, Threads>(p);
        case 4: return run_body<Q, Tag, false, false, true, Tiles, Rows, Threads>(p);
        case 5: return run_body<Q, Tag, true, false, true, Tiles, Rows, Threads>(p);
        case 6: return run_body<Q, Tag, false, true, true, Tiles, Rows, Threads>(p);
        default: return run_body<Q, Tag, true, true, true, Tiles, Rows, Threads>(p);
    }
}

// The kernel instance that the launcher's table picks for the problem.
template <WeightOnlyQuantType Q, bool Group, int Rows>
std::vector<__half> by_config(const Problem& p)
{
    using C = GemvConfig<Q, Group, Rows>;
    if constexpr (!Group) {
        return p.activation_scales.empty()
                   ? run_body<Q, WeightOnlyPerChannel, false, false, false, C::kColumnTilesPerBlock, Rows,
                              C::kThreadsPerBlock>(p)
                   : run_body<Q, WeightOnlyPerChannel, false, false, true, C::kColumnTilesPerBlock, Rows,
                              C::kThreadsPerBlock>(p);
    }
    else {
        return p.group_size == 64
                   ? by_flags<Q, WeightOnlyGroupWise<64>, C::kColumnTilesPerBlock, Rows, C::kThreadsPerBlock>(p)
                   : by_flags<Q, WeightOnlyGroupWise<128>, C::kColumnTilesPerBlock, Rows, C::kThreadsPerBlock>(p);
    }
}

template <WeightOnlyQuantType Q, bool Group>
std::vector<__half> by_rows(const Problem& p)
{
    switch (p.rows) {
        case 1: return by_config<Q, Group, 1>(p);
        case 2: return by_config<Q, Group, 2>(p);
        case 3: return by_config<Q, Group, 3>(p);
        default: return by_config<Q, Group, 4>(p);
    }
}

std::vector<__half> run_kernel_body(const Problem& p)
{
    const bool group = p.group_size > 0;
    if (p.kind == Int8b) {
        return group ? by_rows<Int8b, true>(p) : by_rows<Int8b, false>(p);
    }
    return group ? by_rows<Int4b, true>(p) : by_rows<Int4b, false>(p);
}

::testing::AssertionResult same_bits(const std::vector<__half>& got, const std::vector<__half>& expect)
{
    if (got.size() != expect.size()) {
        return ::testing::AssertionFailure() << got.size() << " outputs, expected " << expect.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(expect[i])) {
            return ::testing::AssertionFailure() << "output " << i << ": 0x" << std::hex << bits(got[i])
                                                 << ", expected 0x" << bits(expect[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// All 144 instances: per-channel with and without activation scales, group-wise
// for both group sizes and every combination of zero points, bias and
// activation scales; k with a partial last pass over the threads.
TEST(GemvKernelBody, EveryInstanceMatchesTheEmulation)
{
    unsigned seed = 1000;
    int      instances = 0;
    for (const NamedConfig& c : kConfigs) {
        const int coverage = c.cfg.tiles * interleave_of(c.kind);
        std::vector<Options> variants;
        for (int f = 0; f < (c.group ? 16 : 2); ++f) {
            Options o;
            o.kind       = c.kind;
            o.rows       = c.rows;
            o.n          = 2 * coverage;
            o.group_size = c.group ? (f & 8 ? 128 : 64) : 0;
            o.zeros      = c.group && (f & 1);
            o.bias       = c.group && (f & 2);
            o.ascale     = c.group ? (f & 4) != 0 : f == 1;
            // 41 row tiles: every configuration ends on a partial pass.
            o.k    = 64 * 41 + (o.group_size == 128 ? 64 : 0);
            o.seed = seed++;
            variants.push_back(o);
        }
        for (const Options& o : variants) {
            const Problem p = random_problem(o);
            EXPECT_TRUE(same_bits(run_kernel_body(p), emulate(p, c.cfg)))
                << describe(c) << " group " << o.group_size << " zeros " << o.zeros << " bias " << o.bias
                << " ascale " << o.ascale;
            ++instances;
        }
    }
    EXPECT_EQ(instances, 144);
}

// Short and long k: one row tile (most threads idle) and several full passes.
TEST(GemvKernelBody, FewAndManyRowTiles)
{
    for (const NamedConfig& c : kConfigs) {
        for (int k : {64, 128 * 64}) {
            Options o;
            o.kind       = c.kind;
            o.rows       = c.rows;
            o.n          = c.cfg.tiles * interleave_of(c.kind);
            o.k          = k;
            o.group_size = c.group ? 64 : 0;
            o.zeros      = c.group;
            o.seed       = static_cast<unsigned>(k + c.rows);
            const Problem p = random_problem(o);
            EXPECT_TRUE(same_bits(run_kernel_body(p), emulate(p, c.cfg))) << describe(c) << " k " << k;
        }
    }
}

// Single nonzero rows of weights and of inputs, exact results.
TEST(GemvKernelBody, SingleRowsLandInPlace)
{
    for (const NamedConfig& c : kConfigs) {
        for (int r : {1, 8, 9, 17, 25, 128 + 25}) {
            const Problem w   = single_weight_row_problem(c, r, 192);
            const auto    ow  = run_kernel_body(w);
            const Problem x   = single_row_problem(c, r, 192);
            const auto    ox  = run_kernel_body(x);
            for (int b = 0; b < c.rows; ++b) {
                for (int j = 0; j < w.n; ++j) {
                    ASSERT_EQ(h2f(ow[static_cast<size_t>(b) * w.n + j]), single_weight_row_expected(w, r, b, j))
                        << describe(c) << " weight row " << r << " b " << b << " j " << j;
                    ASSERT_EQ(h2f(ox[static_cast<size_t>(b) * x.n + j]), single_row_expected(x, r, b, j))
                        << describe(c) << " input row " << r << " b " << b << " j " << j;
                }
            }
        }
    }
}

}  // namespace

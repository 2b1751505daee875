// The fiber runtime's own tests: the semantics kernels rely on (thread
// indices, barriers, warp collectives, all CTAs alive at once, cp.async
// groups), the thread orders, and one planted fault per diagnostic.
#include "host_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using hostexec::Dim3;
using hostexec::LaunchOptions;
using hostexec::LaunchResult;
using hostexec::Order;

const Order kOrders[] = {Order::Forward, Order::Reverse, Order::Shuffled, Order::WarpAhead, Order::LastWarpAhead};

LaunchOptions with(Order o, uint64_t seed = 1)
{
    LaunchOptions opt;
    opt.order = o;
    opt.seed  = seed;
    return opt;
}

// Registers host vectors as global buffers for the duration of a test.
struct Globals {
    ~Globals() { hostexec::clear_globals(); }
    template <typename T>
    void add(const std::vector<T>& v, const char* name)
    {
        hostexec::register_global(v.data(), v.size() * sizeof(T), name);
    }
};

TEST(HostRuntime, ThreadAccessorsCoverA3dGridAnd3dBlock)
{
    const Dim3 grid{3, 2, 2}, block{4, 3, 5};
    const int  threads = 4 * 3 * 5;
    std::vector<int> seen(12 * threads, 0);
    for (Order o : kOrders) {
        std::fill(seen.begin(), seen.end(), 0);
        bool dims_ok = true;
        const LaunchResult r = hostexec::launch(grid, block, 0, [&] {
            const uint3 t = threadIdx;
            const uint3 b = blockIdx;
            const dim3  bd = blockDim, gd = gridDim;
            dims_ok &= bd.x == 4 && bd.y == 3 && bd.z == 5 && gd.x == 3 && gd.y == 2 && gd.z == 2;
            const int lin = static_cast<int>(t.x + 4 * (t.y + 3 * t.z));
            dims_ok &= lin == hostexec::linear_thread() && hostexec::lane() == lin % 32 && hostexec::warp() == lin / 32;
            const int cta = static_cast<int>(b.x + 3 * (b.y + 2 * b.z));
            ++seen[cta * threads + lin];
        }, with(o));
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(dims_ok);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
    }
}

// Each CTA's arena is its own and starts with the marker bytes.
TEST(HostRuntime, SharedArenasArePerCtaAndMarked)
{
    std::vector<int> marker_ok(4, 0), own_ok(4, 0);
    const LaunchResult r = hostexec::launch({4, 1, 1}, {64, 1, 1}, 256, [&] {
        unsigned char* s = reinterpret_cast<unsigned char*>(hostexec::shared_base());
        const int      t = static_cast<int>(threadIdx.x), b = static_cast<int>(blockIdx.x);
        if (t == 0) {
            marker_ok[b] = hostexec::shared_size() == 256 &&
                           std::all_of(s, s + 256, [](unsigned char c) { return c == 0xFF; }) &&
                           reinterpret_cast<uintptr_t>(s) % 128 == 0;
        }
        __syncthreads();
        s[t] = static_cast<unsigned char>(b);
        __syncthreads();
        if (t == 0) {
            own_ok[b] = std::all_of(s, s + 64, [&](unsigned char c) { return c == b; });
        }
    });
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(marker_ok, std::vector<int>(4, 1));
    EXPECT_EQ(own_ok, std::vector<int>(4, 1));
}

// A barrier orders every write before it against every read after it, in
// every order; the and / or / count reductions see every thread.
TEST(HostRuntime, BarrierAndReductions)
{
    for (Order o : kOrders) {
        std::vector<int> sums(2, 0);
        std::vector<int> red(2 * 96 * 4, -1);
        const LaunchResult r = hostexec::launch({2, 1, 1}, {96, 1, 1}, 96 * 4, [&] {
            int*      s = reinterpret_cast<int*>(hostexec::shared_base());
            const int t = static_cast<int>(threadIdx.x), b = static_cast<int>(blockIdx.x);
            s[t] = t + 1;
            __syncthreads();
            if (t == 0) {
                int sum = 0;
                for (int i = 0; i < 96; ++i) {
                    sum += s[i];
                }
                sums[b] = sum;
            }
            int* mine = &red[(b * 96 + t) * 4];
            mine[0]   = __syncthreads_and(1);
            mine[1]   = __syncthreads_and(t != 50);
            mine[2]   = __syncthreads_or(t == 95);
            mine[3]   = __syncthreads_count(t % 3 == 0);
        }, with(o));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(sums, std::vector<int>(2, 96 * 97 / 2));
        for (int i = 0; i < 2 * 96; ++i) {
            EXPECT_EQ(red[i * 4 + 0], 1);
            EXPECT_EQ(red[i * 4 + 1], 0);
            EXPECT_EQ(red[i * 4 + 2], 1);
            EXPECT_EQ(red[i * 4 + 3], 32);
        }
    }
}

}  // namespace

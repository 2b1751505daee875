// The fiber runtime's own tests: the semantics kernels rely on (thread
// indices, barriers, warp collectives, all CTAs alive at once, cp.async
// groups), the thread orders, and one planted fault per diagnostic.
#include "host_cuda.h"

#include <fenv.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <ucontext.h>

#include <chrono>
#include <cstdio>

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
    EXPECT_THROW(hostexec::thread_idx(), std::logic_error);  // outside a launch
    EXPECT_THROW(hostexec::shared_base(), std::logic_error);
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
                           reinterpret_cast<uintptr_t>(s) % 4096 == 0;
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


// Lane exchanges: warp_gather, and the shuffles' lane selection with segments
// (width < 32) and a partial last warp.
TEST(HostRuntime, WarpExchangeAndShuffles)
{
    struct Case {
        const char* name;
        int (*expect)(int lane, int lanes);
        int (*run)(int v);
    };
    // Lane l holds 100 + l; a source outside the segment (or past the last
    // lane) yields the lane's own value.
    const Case cases[] = {
        {"idx 5", [](int l, int n) { return n > 5 ? 105 : 100 + l; }, [](int v) { return __shfl_sync(0xffffffffu, v, 5); }},
        {"idx 37 (mod 32)", [](int l, int n) { return n > 5 ? 105 : 100 + l; }, [](int v) { return __shfl_sync(0xffffffffu, v, 37); }},
        {"idx 3 width 8", [](int l, int) { return 100 + (l & ~7) + 3; },
         [](int v) { return __shfl_sync(0xffffffffu, v, 3, 8); }},
        {"xor 1", [](int l, int n) { return (l ^ 1) < n ? 100 + (l ^ 1) : 100 + l; },
         [](int v) { return __shfl_xor_sync(0xffffffffu, v, 1); }},
        {"xor 16", [](int l, int n) { return (l ^ 16) < n ? 100 + (l ^ 16) : 100 + l; },
         [](int v) { return __shfl_xor_sync(0xffffffffu, v, 16); }},
        {"xor 8 width 8", [](int l, int) { return (l ^ 8) <= (l | 7) ? 100 + (l ^ 8) : 100 + l; },
         [](int v) { return __shfl_xor_sync(0xffffffffu, v, 8, 8); }},
        {"up 3 width 16", [](int l, int) { return l - 3 >= (l & 16) ? 97 + l : 100 + l; },
         [](int v) { return __shfl_up_sync(0xffffffffu, v, 3, 16); }},
        {"down 2", [](int l, int n) { return l + 2 < n ? 102 + l : 100 + l; },
         [](int v) { return __shfl_down_sync(0xffffffffu, v, 2); }},
    };
    for (int threads : {64, 40}) {  // 40: the second warp has 8 lanes
        for (const Case& c : cases) {
            std::vector<int> got(threads, -1);
            const LaunchResult r = hostexec::launch({1, 1, 1}, {static_cast<unsigned>(threads), 1, 1}, 0, [&] {
                got[threadIdx.x] = c.run(100 + hostexec::lane());
            });
            ASSERT_TRUE(r.ok) << r.message;
            for (int t = 0; t < threads; ++t) {
                const int n = std::min(32, threads - 32 * (t / 32));
                const int l = t % 32;
                EXPECT_EQ(got[t], c.expect(l, n)) << c.name << ", thread " << t << " of " << threads;
            }
        }
    }
    // warp_gather: every lane sees every lane's value, lane 0 first; any
    // trivially copyable size.
    struct Big {
        double d;
        int    i[3];
    };
    bool ok = true;
    const LaunchResult r = hostexec::launch({2, 1, 1}, {64, 1, 1}, 0, [&] {
        Big mine{hostexec::lane() * 0.5, {hostexec::warp(), hostexec::lane(), static_cast<int>(blockIdx.x)}};
        Big all[32];
        hostexec::warp_gather(mine, all);
        for (int l = 0; l < 32; ++l) {
            ok &= all[l].d == l * 0.5 && all[l].i[0] == hostexec::warp() && all[l].i[1] == l &&
                  all[l].i[2] == static_cast<int>(blockIdx.x);
        }
    });
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(ok);
}

// The rounding mode (MXCSR and the x87 control word) belongs to the fiber
// that set it: the others, and the caller after the launch, keep theirs.
TEST(HostRuntime, FloatingPointControlIsPerFiber)
{
    std::vector<int> bad(64, 0);
    const LaunchResult r = hostexec::launch({1, 1, 1}, {64, 1, 1}, 0, [&] {
        const int t    = static_cast<int>(threadIdx.x);
        const int mine = t % 2 ? FE_TOWARDZERO : FE_TONEAREST;
        if (t % 2) {
            fesetround(FE_TOWARDZERO);
        }
        for (int i = 0; i < 3; ++i) {
            __syncwarp();
            __syncthreads();
            volatile float a = 1.0f, b = 3.0f;
            const float    q = a / b;  // 1/3 rounds down toward zero, up to nearest
            bad[t] |= fegetround() != mine || (q == 0.333333343f) != (mine == FE_TONEAREST);
        }
    });
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(bad, std::vector<int>(64, 0));
    EXPECT_EQ(fegetround(), FE_TONEAREST);
}

// Spin waits on flags in global memory; the store is reported through
// check_global(write), which the deadlock detection counts as progress.
void set_flag(int* f, int v = 1)
{
    hostexec::check_global(f, sizeof(int), alignof(int), true);
    *f = v;
}

void wait_flag(const int* f, int v = 1)
{
    for (;;) {
        hostexec::check_global(f, sizeof(int), alignof(int), false);
        if (*reinterpret_cast<const volatile int*>(f) >= v) {
            return;
        }
        hostexec::spin_yield();
    }
}

// Each CTA publishes its flag, then waits for the next CTA's: a ring that
// completes only when every CTA of the grid is alive at once, in any order.
TEST(HostRuntime, AllCtasAliveAtOnce)
{
    const int n = 6;
    for (Order o : kOrders) {
        std::vector<int> flags(n, 0), seen(n * 64, 0);
        Globals          g;
        g.add(flags, "flags");
        const LaunchResult r = hostexec::launch({3, 2, 1}, {64, 1, 1}, 0, [&] {
            const int b = static_cast<int>(blockIdx.x + 3 * blockIdx.y);
            if (threadIdx.x == 0) {
                set_flag(&flags[b]);
                wait_flag(&flags[(b + 1) % n]);
            }
            __syncthreads();
            seen[b * 64 + threadIdx.x] = flags[(b + 1) % n];
        }, with(o));
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(seen, std::vector<int>(n * 64, 1));
    }
}

// A hand-off that comes late is no deadlock: CTA 1 passes many barriers of
// work, then releases; CTA 0 polls the way a semaphore does, meeting at a
// barrier every poll.
TEST(HostRuntime, LateHandOffIsNoDeadlock)
{
    for (Order o : kOrders) {
        std::vector<int> flags(1, 0), polls(1, 0);
        Globals          g;
        g.add(flags, "flags");
        const LaunchResult r = hostexec::launch({2, 1, 1}, {64, 1, 1}, 0, [&] {
            if (blockIdx.x == 0) {
                int state = 0;
                while (__syncthreads_and(state != 1)) {
                    hostexec::spin_yield();
                    if (threadIdx.x == 0) {
                        hostexec::check_global(flags.data(), 4, 4, false);
                        state = flags[0];
                        ++polls[0];
                    }
                }
            }
            else {
                for (int i = 0; i < 50; ++i) {
                    __syncthreads();
                }
                if (threadIdx.x == 0) {
                    set_flag(flags.data());
                }
            }
        }, with(o));
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_GT(polls[0], 0);
    }
}

// Fibers' stacks hold big register fragments: a 3 x 4 x 3 grid of 128
// threads, each with 16 KiB of locals alive across barriers.
TEST(HostRuntime, ThousandsOfFibersWithBigFrames)
{
    std::vector<int> bad(36, 0);
    const LaunchResult r = hostexec::launch({3, 4, 3}, {128, 1, 1}, 128 * 4, [&] {
        volatile int frame[4096];
        const int    t = static_cast<int>(threadIdx.x);
        const int    b = static_cast<int>(blockIdx.x + 3 * (blockIdx.y + 4 * blockIdx.z));
        for (int i = 0; i < 4096; ++i) {
            frame[i] = i ^ t ^ b;
        }
        __syncthreads();
        int* s = reinterpret_cast<int*>(hostexec::shared_base());
        s[t]   = b;
        __syncthreads();
        int wrong = s[127 - t] != b;
        for (int i = 0; i < 4096; ++i) {
            wrong += frame[i] != (i ^ t ^ b);
        }
        if (wrong) {
            bad[b] = 1;
        }
    });
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(bad, std::vector<int>(36, 0));
}

// cp.async: src-size bytes then zeros; src-size 0 reads nothing (not even
// checks the source); a false predicate does nothing; sizes 4, 8, 16.
TEST(HostRuntime, CpAsyncZeroFill)
{
    std::vector<uint8_t> src(64);
    for (int i = 0; i < 64; ++i) {
        src[i] = static_cast<uint8_t>(i + 1);
    }
    Globals g;
    g.add(src, "src");
    std::vector<uint8_t> got(64);
    const LaunchResult r = hostexec::launch({1, 1, 1}, {1, 1, 1}, 64, [&] {
        char* s = hostexec::shared_base();
        hostexec::cp_async(s + 0, src.data() + 16, 16, 5, true);   // 5 bytes, 11 zeros
        hostexec::cp_async(s + 16, nullptr, 16, 0, true);          // all zeros, source never read
        hostexec::cp_async(s + 32, src.data() + 8, 8, 8, true);    // whole
        hostexec::cp_async(s + 40, src.data() + 4, 4, 2, true);    // 2 bytes, 2 zeros
        hostexec::cp_async(s + 48, reinterpret_cast<const void*>(8), 16, 16, false);  // nothing at all
        hostexec::cp_async_wait_all();
        hostexec::shared_read(s, 48);
        std::memcpy(got.data(), s, 64);
    });
    ASSERT_TRUE(r.ok) << r.message;
    std::vector<uint8_t> want(64, 0);
    for (int i = 0; i < 5; ++i) {
        want[i] = src[16 + i];
    }
    for (int i = 0; i < 8; ++i) {
        want[32 + i] = src[8 + i];
    }
    want[40] = src[4];
    want[41] = src[5];
    std::fill(want.begin() + 44, want.end(), 0xFF);  // untouched: the marker
    EXPECT_EQ(got, want);
}

// wait_group N completes all but the N newest groups of the thread; the
// bytes land in shared memory at the wait, not at the issue.
TEST(HostRuntime, CpAsyncGroupAccounting)
{
    std::vector<uint8_t> src(64);
    for (int i = 0; i < 64; ++i) {
        src[i] = static_cast<uint8_t>(i);
    }
    Globals g;
    g.add(src, "src");
    // landed[step][copy]: whether copy c's 16 bytes hold the source after step.
    std::vector<std::vector<int>> landed;
    const LaunchResult r = hostexec::launch({1, 1, 1}, {32, 1, 1}, 32 * 64, [&] {
        char*     s    = hostexec::shared_base() + 64 * threadIdx.x;
        const int lane = hostexec::lane();
        auto      look = [&] {
            if (lane == 0) {
                std::vector<int> v;
                for (int c = 0; c < 4; ++c) {
                    v.push_back(std::memcmp(s + 16 * c, src.data() + 16 * c, 16) == 0);
                }
                landed.push_back(v);
            }
        };
        for (int c = 0; c < 3; ++c) {
            hostexec::cp_async(s + 16 * c, src.data() + 16 * c, 16, 16, true);
            hostexec::cp_async_commit();
        }
        hostexec::cp_async(s + 48, src.data() + 48, 16, 16, true);  // uncommitted
        look();
        hostexec::cp_async_wait(3);
        look();
        hostexec::cp_async_wait(2);
        look();
        hostexec::cp_async_commit();  // an empty group
        hostexec::cp_async_wait(1);   // completes the second and third
        look();
        hostexec::shared_read(s, 48);
        hostexec::cp_async_wait_all();
        look();
        hostexec::shared_read(s, 64);
    });
    ASSERT_TRUE(r.ok) << r.message;
    const std::vector<std::vector<int>> want = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 1}};
    EXPECT_EQ(landed, want);
}

// A barrier publishes every copy completed before it to the whole CTA.
TEST(HostRuntime, CpAsyncPublishedByBarrier)
{
    std::vector<uint32_t> src(32);
    for (int i = 0; i < 32; ++i) {
        src[i] = 0x1000u + i;
    }
    Globals g;
    g.add(src, "src");
    for (Order o : kOrders) {
        std::vector<uint32_t> got(64);
        const LaunchResult r = hostexec::launch({1, 1, 1}, {64, 1, 1}, 128, [&] {
            const int t = static_cast<int>(threadIdx.x);
            uint32_t* s = reinterpret_cast<uint32_t*>(hostexec::shared_base());
            if (t < 32) {
                hostexec::cp_async(s + t, src.data() + t, 4, 4, true);
                hostexec::cp_async_wait_all();
            }
            __syncthreads();
            const uint32_t* p = s + (63 - t) % 32;  // another warp's copy
            hostexec::shared_read(p, 4);
            got[t] = *p;
        }, with(o));
        ASSERT_TRUE(r.ok) << r.message;
        for (int t = 0; t < 64; ++t) {
            EXPECT_EQ(got[t], src[(63 - t) % 32]);
        }
    }
}

// The orders really interleave differently: a record of which thread runs
// past two points (before and after a warp collective), per order.
TEST(HostRuntime, OrdersInterleaveDifferently)
{
    auto trace = [](Order o, uint64_t seed) {
        std::vector<int> events;
        const LaunchResult r = hostexec::launch({2, 1, 1}, {64, 1, 1}, 0, [&] {
            const int g = static_cast<int>(blockIdx.x * 64 + threadIdx.x);
            events.push_back(g);
            int x = 0, all[32];
            hostexec::warp_gather(x, all);
            events.push_back(1000 + g);
            __syncthreads();
        }, with(o, seed));
        EXPECT_TRUE(r.ok) << r.message;
        return events;
    };
    std::vector<std::vector<int>> traces;
    for (Order o : kOrders) {
        traces.push_back(trace(o, 1));
    }
    traces.push_back(trace(Order::Shuffled, 2));
    for (std::size_t i = 0; i < traces.size(); ++i) {
        std::vector<int> sorted = traces[i];
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted.size(), 256u);
        EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "order " << i;
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(traces[i], traces[j]) << "orders " << i << " and " << j;
        }
    }
    EXPECT_EQ(traces[0].front(), 0);    // Forward: thread 0 of CTA 0 first
    EXPECT_EQ(traces[1].front(), 127);  // Reverse: the last thread first
    // WarpAhead: warp 0 passes the collective before any other warp starts;
    // LastWarpAhead likewise for the grid's last warp.
    auto first_64_within = [](const std::vector<int>& t, int lo, int hi) {
        return std::all_of(t.begin(), t.begin() + 64, [&](int e) { return e % 1000 >= lo && e % 1000 < hi; });
    };
    EXPECT_TRUE(first_64_within(traces[3], 0, 32));
    EXPECT_TRUE(first_64_within(traces[4], 96, 128));
    // Forward and Reverse run one CTA until all its threads block (here: to
    // the end), the first or the last CTA first; Shuffled mixes the CTAs.
    auto first_128_of_cta = [](const std::vector<int>& t, int cta) {
        return std::all_of(t.begin(), t.begin() + 128, [&](int e) { return e % 1000 / 64 == cta; });
    };
    EXPECT_TRUE(first_128_of_cta(traces[0], 0));
    EXPECT_TRUE(first_128_of_cta(traces[1], 1));
    EXPECT_FALSE(first_128_of_cta(traces[2], 0) || first_128_of_cta(traces[2], 1));
}

// A plain shared-memory race: warp 1 reads what warp 0 writes, with no
// barrier between. Some order runs the reader first and shows the marker;
// with the barrier every order agrees.
TEST(HostRuntime, PlantedSharedRaceShowsUnderSomeOrder)
{
    auto run = [](Order o, bool barrier) {
        std::vector<float> out(32);
        const LaunchResult r = hostexec::launch({1, 1, 1}, {64, 1, 1}, 32 * 4, [&] {
            float*    s = reinterpret_cast<float*>(hostexec::shared_base());
            const int t = static_cast<int>(threadIdx.x);
            if (t < 32) {
                s[t] = 2.0f * t;
            }
            if (barrier) {
                __syncthreads();
            }
            if (t >= 32) {
                out[t - 32] = s[63 - t] + 1.0f;
            }
        }, with(o));
        EXPECT_TRUE(r.ok) << r.message;
        return out;
    };
    std::set<std::vector<uint32_t>> racy, synced;
    auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> b(v.size());
        std::memcpy(b.data(), v.data(), 4 * v.size());
        return b;
    };
    for (Order o : kOrders) {
        racy.insert(bits(run(o, false)));
        synced.insert(bits(run(o, true)));
    }
    EXPECT_GT(racy.size(), 1u);
    EXPECT_EQ(synced.size(), 1u);
}


// ---- one planted fault per diagnostic ----
// Every case runs under every order: the diagnostic must not depend on it.
// After each, a clean launch must still work.
struct Fixture {
    std::vector<uint32_t> buf   = std::vector<uint32_t>(64, 7);
    std::vector<int>      flags = std::vector<int>(4, 0);
};

struct Planted {
    const char* name;
    const char* kind;  // the message starts with it
    const char* names; // a further part of the message: the site or the detail
    unsigned    threads;
    void (*body)(Fixture&);
};

const Planted kPlanted[] = {
    // (a) barrier divergence
    {"a thread returns while the others wait", "barrier divergence", "test_host_runtime.cc:", 64,
     [](Fixture&) {
         if (threadIdx.x == 5) {
             return;
         }
         __syncthreads();
     }},
    {"warps at barriers of different sites", "barrier divergence", "threads of the CTA wait at __syncthreads at", 64,
     [](Fixture&) {
         if (threadIdx.x < 32) {
             __syncthreads();
         }
         else {
             __syncthreads();
         }
     }},
    {"__syncthreads meets __syncthreads_and", "barrier divergence", "__syncthreads_and", 64,
     [](Fixture&) {
         if (threadIdx.x < 32) {
             __syncthreads();
         }
         else {
             __syncthreads_and(1);
         }
     }},
    // (b) warp collective divergence
    {"lanes at collectives of different sites", "warp divergence", "lanes of its warp wait at", 64,
     [](Fixture&) {
         int v = 0, all[32];
         if (hostexec::lane() < 16) {
             hostexec::warp_gather(v, all);
         }
         else {
             hostexec::warp_gather(v, all);
         }
     }},
    {"a lane returns while its warp shuffles", "warp divergence", "of its warp", 64,
     [](Fixture&) {
         if (hostexec::lane() == 31) {
             return;
         }
         __shfl_xor_sync(0xffffffffu, 1, 1);
     }},
    {"half a warp shuffles, half at the barrier", "warp divergence", "waits at the barrier at", 64,
     [](Fixture&) {
         if (hostexec::lane() < 16) {
             __shfl_xor_sync(0xffffffffu, 1, 1);
         }
         __syncthreads();
     }},
    // (c) deadlock: a semaphore wait that nothing satisfies
    {"a spin wait nobody releases, the CTA at a barrier", "deadlock", "spin with no progress", 64,
     [](Fixture& x) {
         if (threadIdx.x == 3) {
             wait_flag(&x.flags[0]);
         }
         __syncthreads();
     }},
    {"a semaphore poll through bar.red.and that nobody releases", "deadlock", "first spinner: CTA (0,0,0)", 64,
     [](Fixture& x) {
         // CTA 1 finishes; CTA 0 polls the flag CTA 1 never set, meeting at a
         // barrier every poll.
         if (blockIdx.x == 0) {
             while (__syncthreads_and(*reinterpret_cast<volatile int*>(&x.flags[1]) != 1)) {
                 hostexec::spin_yield();
             }
         }
     }},
    {"CTAs waiting for each other's second flag", "deadlock", "first spinner: CTA", 32,
     [](Fixture& x) {
         const int b = static_cast<int>(blockIdx.x);
         set_flag(&x.flags[b]);
         wait_flag(&x.flags[1 - b], 2);
     }},
    // (d) global memory
    {"a load past the end of a buffer", "global out of bounds", "of 'buf' (256 bytes) run past its end", 32,
     [](Fixture& x) { __ldg(reinterpret_cast<const uint4*>(x.buf.data() + 60 + (threadIdx.x == 7))); }},
    {"a load from no registered buffer", "global out of bounds", "bytes at", 32,
     [](Fixture& x) {
         static uint32_t elsewhere[4];
         __ldg(threadIdx.x == 9 ? elsewhere : x.buf.data());
     }},
    {"a misaligned vector load", "global misaligned", "not aligned to 16", 32,
     [](Fixture& x) { __ldg(reinterpret_cast<const uint4*>(x.buf.data() + (threadIdx.x == 4 ? 2 : 4))); }},
    // (e) shared memory
    {"a read past the arena", "shared out of bounds", "256-byte arena", 32,
     [](Fixture&) { hostexec::check_shared(hostexec::shared_base() + 240 + 4 * (threadIdx.x == 3), 16, 16, false); }},
    {"a write below the arena", "shared out of bounds", "bytes before", 32,
     [](Fixture&) { hostexec::shared_write(hostexec::shared_base() - 4 * (threadIdx.x == 3), 4); }},
    {"a misaligned shared access", "shared misaligned", "not aligned to 16", 32,
     [](Fixture&) { hostexec::check_shared(hostexec::shared_base() + 8 * (threadIdx.x == 3), 16, 16, false); }},
    // (f) reads before the wait
    {"a thread reads its copy before its wait", "cp.async read before wait", "this thread", 32,
     [](Fixture& x) {
         char* s = hostexec::shared_base() + 16 * (threadIdx.x % 16);
         hostexec::cp_async(s, x.buf.data(), 16, 16, true);
         hostexec::cp_async_commit();
         hostexec::shared_read(s + 4, 4);
         hostexec::cp_async_wait(0);
     }},
    {"a thread reads another's copy that is not waited for", "cp.async read before wait", "by thread #0", 64,
     [](Fixture& x) {
         char* s = hostexec::shared_base();
         if (threadIdx.x == 0) {
             hostexec::cp_async(s, x.buf.data(), 16, 16, true);
             set_flag(&x.flags[0]);
             wait_flag(&x.flags[1]);  // never set: the reader stops the launch first
             hostexec::cp_async_wait_all();
         }
         if (threadIdx.x == 40) {
             wait_flag(&x.flags[0]);
             hostexec::shared_read(s, 16);
         }
     }},
    // (g) a copy completed by another thread's wait, no barrier since
    {"a read of another warp's copy before the barrier", "cp.async read before barrier", "thread #0", 64,
     [](Fixture& x) {
         char* s = hostexec::shared_base();
         if (threadIdx.x == 0) {
             hostexec::cp_async(s, x.buf.data(), 16, 16, true);
             hostexec::cp_async_wait_all();
             set_flag(&x.flags[0]);
         }
         if (threadIdx.x == 40) {
             wait_flag(&x.flags[0]);
             hostexec::shared_read(s + 8, 8);
         }
         __syncthreads();
     }},
    // (h) cp.async misuse
    {"cp-size 12", "cp.async misuse", "cp-size 12", 32,
     [](Fixture& x) { hostexec::cp_async(hostexec::shared_base(), x.buf.data(), threadIdx.x == 2 ? 12 : 16, 16, true); }},
    {"src-size above cp-size", "cp.async misuse", "src-size 17", 32,
     [](Fixture& x) { hostexec::cp_async(hostexec::shared_base(), x.buf.data(), 16, threadIdx.x == 2 ? 17 : 16, true); }},
    {"negative src-size", "cp.async misuse", "src-size -1", 32,
     [](Fixture& x) { hostexec::cp_async(hostexec::shared_base(), x.buf.data(), 8, threadIdx.x == 2 ? -1 : 8, true); }},
    {"shared address not aligned to cp-size", "cp.async misuse", "not aligned to its cp-size 16", 32,
     [](Fixture& x) {
         hostexec::cp_async(hostexec::shared_base() + 8 * (threadIdx.x == 2), x.buf.data(), 16, 16, true);
     }},
    {"global address not aligned to cp-size", "cp.async misuse", "global address", 32,
     [](Fixture& x) { hostexec::cp_async(hostexec::shared_base(), x.buf.data() + (threadIdx.x == 2), 8, 0, true); }},
    // (i) copies left in flight
    {"a committed group never waited for", "cp.async in flight", "1 pending groups and 0 uncommitted", 32,
     [](Fixture& x) {
         hostexec::cp_async(hostexec::shared_base() + 16 * (threadIdx.x % 16), x.buf.data(), 16, 16, threadIdx.x == 6);
         hostexec::cp_async_commit();
     }},
    {"an uncommitted copy", "cp.async in flight", "0 pending groups and 1 uncommitted", 32,
     [](Fixture& x) {
         hostexec::cp_async(hostexec::shared_base() + 16 * (threadIdx.x % 16), x.buf.data(), 16, 16, threadIdx.x == 6);
         hostexec::cp_async_commit();
         hostexec::cp_async_wait(0);
         hostexec::cp_async(hostexec::shared_base() + 16 * (threadIdx.x % 16), x.buf.data(), 16, 16, threadIdx.x == 6);
     }},
    // the kernel body's own failures
    {"an exception out of the body", "exception", "boom", 32,
     [](Fixture&) {
         if (threadIdx.x == 1) {
             throw std::runtime_error("boom");
         }
     }},
    {"an instruction model's fail()", "ldmatrix: bad", "CTA (1,0,0)", 32,
     [](Fixture&) {
         if (blockIdx.x == 1 && threadIdx.x == 2) {
             hostexec::fail("ldmatrix: bad row address");
         }
     }},
};

TEST(HostRuntimeDiagnostics, EveryPlantedFaultIsReported)
{
    for (const Planted& c : kPlanted) {
        for (Order o : kOrders) {
            Fixture x;
            Globals g;
            g.add(x.buf, "buf");
            g.add(x.flags, "flags");
            const LaunchResult r = hostexec::launch({2, 1, 1}, {c.threads, 1, 1}, 256, [&] { c.body(x); }, with(o));
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.message.rfind(c.kind, 0), 0u) << c.name << ": " << r.message;
            EXPECT_NE(r.message.find(c.names), std::string::npos) << c.name << ": " << r.message;
            EXPECT_NE(r.message.find("CTA ("), std::string::npos) << c.name << ": " << r.message;
            ASSERT_FALSE(r.diagnostics.empty());
            EXPECT_EQ(r.diagnostics.front(), r.message);

            // The runtime is whole again: a clean launch works.
            int ran = 0;
            const LaunchResult clean = hostexec::launch({2, 1, 1}, {64, 1, 1}, 64, [&] {
                __syncthreads();
                __shfl_xor_sync(0xffffffffu, 0, 1);
                ++ran;
            });
            EXPECT_TRUE(clean.ok) << "after " << c.name << ": " << clean.message;
            EXPECT_EQ(ran, 128);
        }
    }
}

// Access diagnostics say where the access came from; barrier ones the line.
TEST(HostRuntimeDiagnostics, MessagesNameTheSite)
{
    std::vector<uint32_t> buf(4);
    Globals               g;
    g.add(buf, "buf");
    const int          line = __LINE__ + 3;
    const LaunchResult a = hostexec::launch({1, 1, 1}, {64, 1, 1}, 0, [&] {
        if (threadIdx.x < 32) {
            __syncthreads();
        }
        else {
            __syncthreads();
        }
    });
    EXPECT_NE(a.message.find("test_host_runtime.cc:" + std::to_string(line)), std::string::npos) << a.message;
    EXPECT_NE(a.message.find("test_host_runtime.cc:" + std::to_string(line + 3)), std::string::npos) << a.message;
    EXPECT_NE(a.message.find("thread (32,0,0)"), std::string::npos) << a.message;

    const LaunchResult d = hostexec::launch({1, 1, 1}, {32, 1, 1}, 0, [&] {
        __syncthreads();
        __ldg(buf.data() + 4 + threadIdx.x);
    });
    EXPECT_NE(d.message.find(", called from test_host_runtime+0x"), std::string::npos) << d.message;
    EXPECT_NE(d.message.find("last sync"), std::string::npos) << d.message;
    EXPECT_NE(d.message.find("CTA (0,0,0) thread ("), std::string::npos) << d.message;
}

// The registry: overlapping buffers are refused, a pointer registered again
// replaces its buffer, a failing check outside a launch throws.
TEST(HostRuntimeGlobals, Registry)
{
    std::vector<char> a(64);
    Globals           g;
    hostexec::register_global(a.data(), 32, "low");
    EXPECT_THROW(hostexec::register_global(a.data() + 16, 32, "overlap"), std::invalid_argument);
    EXPECT_THROW(hostexec::register_global(a.data() - 8, 16, "overlap"), std::invalid_argument);
    hostexec::register_global(a.data() + 32, 32, "high");
    hostexec::register_global(a.data(), 16, "low again");
    EXPECT_NO_THROW(hostexec::check_global(a.data(), 4, 4, false));
    EXPECT_THROW(hostexec::check_global(a.data() + 20, 4, 4, false), std::logic_error);

    std::vector<std::string> msgs;
    for (int off : {0, 12, 16, 32, 60}) {
        const LaunchResult r = hostexec::launch({1, 1, 1}, {1, 1, 1}, 0, [&] {
            hostexec::check_global(a.data() + off, 4, 1, false);
        });
        msgs.push_back(r.ok ? "ok" : r.message.substr(0, r.message.find(" called")));
    }
    EXPECT_EQ(msgs[0], "ok");
    EXPECT_EQ(msgs[1], "ok");
    EXPECT_NE(msgs[2].find("0 bytes past the end of 'low again' (16 bytes), 16 bytes before 'high'"), std::string::npos)
        << msgs[2];
    EXPECT_EQ(msgs[3], "ok");
    EXPECT_EQ(msgs[4], "ok");
    hostexec::unregister_global(a.data() + 32);
    const LaunchResult r = hostexec::launch({1, 1, 1}, {1, 1, 1}, 0, [&] {
        hostexec::check_global(a.data() + 40, 4, 1, false);
    });
    EXPECT_FALSE(r.ok);
}


// Plain stores of the kernel are not checked one by one: one past the
// arena's end shows in the marker of the rest of its page; one below it, or
// beyond that page, hits an inaccessible page (the death test below).
TEST(HostRuntimeDiagnostics, PlainStoresPastTheArena)
{
    for (int offset : {100, 127, 4095}) {
        const LaunchResult r = hostexec::launch({2, 1, 1}, {32, 1, 1}, 100, [&] {
            if (blockIdx.x == 1 && threadIdx.x == 3) {
                hostexec::shared_base()[offset] = 0;
            }
        });
        EXPECT_FALSE(r.ok) << offset;
        EXPECT_NE(r.message.find("shared out of bounds: a plain store past the end of the arena of CTA (1,0,0) "
                                 "changed the byte at offset " + std::to_string(offset)),
                  std::string::npos)
            << r.message;
    }
}

int deep(int n)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(n);
    return n == 0 ? frame[0] : deep(n - 1) + frame[0];
}

// The child dies of the fault; no core file of it.
void no_core()
{
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

TEST(HostRuntimeDeathTest, FaultsInGuardsNameTheThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LaunchOptions small;
    small.stack_size = 32 * 1024;
    EXPECT_DEATH(
        {
            no_core();
            hostexec::launch({1, 1, 1}, {32, 1, 1}, 0, [] { deep(threadIdx.x == 5 ? 1000 : 1); }, small);
        },
        "fiber stack overflow .* thread \\(5,0,0\\)");
    EXPECT_DEATH(
        {
            no_core();
            hostexec::launch({2, 1, 1}, {32, 1, 1}, 64, [] {
                if (blockIdx.x == 1 && threadIdx.x == 7) {
                    hostexec::shared_base()[-1] = 0;
                }
            });
        },
        "plain shared access outside the CTA's arena in CTA \\(1,0,0\\) thread \\(7,0,0\\)");
}

// ---- cost ----
// A fiber's block-and-resume through the runtime against one round trip of
// swapcontext (which makes a signal-mask system call each way). Printed, not
// asserted: timing on a shared machine is no test.
ucontext_t g_main_ctx, g_ping_ctx;
long       g_pings = 0;

void ping()
{
    for (;;) {
        ++g_pings;
        swapcontext(&g_ping_ctx, &g_main_ctx);
    }
}

TEST(HostRuntimeCost, SwitchAgainstSwapcontext)
{
    using clock = std::chrono::steady_clock;
    const int rounds = 20000;
    // 64 threads, `rounds` exchanges each: 31 of 32 lanes block per exchange.
    const auto t0 = clock::now();
    const LaunchResult r = hostexec::launch({1, 1, 1}, {64, 1, 1}, 0, [&] {
        int v = 0, all[32];
        for (int i = 0; i < rounds; ++i) {
            hostexec::warp_gather(v, all);
        }
    });
    const double fiber_ns =
        std::chrono::duration<double, std::nano>(clock::now() - t0).count() / (2.0 * 31 * rounds);
    ASSERT_TRUE(r.ok) << r.message;

    std::vector<char> stack(64 * 1024);
    getcontext(&g_ping_ctx);
    g_ping_ctx.uc_stack.ss_sp   = stack.data();
    g_ping_ctx.uc_stack.ss_size = stack.size();
    g_ping_ctx.uc_link          = nullptr;
    makecontext(&g_ping_ctx, ping, 0);
    const int  n  = 200000;
    const auto t1 = clock::now();
    for (int i = 0; i < n; ++i) {
        swapcontext(&g_main_ctx, &g_ping_ctx);
    }
    const double swap_ns = std::chrono::duration<double, std::nano>(clock::now() - t1).count() / n;
    EXPECT_EQ(g_pings, n);
    std::printf("[cost] block + resume of a fiber, scheduler included: %.1f ns; swapcontext round trip: %.1f ns\n",
                fiber_ns, swap_ns);
}

}  // namespace

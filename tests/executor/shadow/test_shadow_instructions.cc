// The shadow CUTLASS instructions inside launches of the runtime: cp.async's
// predicate and src-size (zero fill, nothing read) and its group accounting
// (wait_group N leaves the N newest groups pending; wait_all includes the
// uncommitted copies), the warp instructions' gather (each lane takes its own
// registers of the model), the warp index, and the predicated global
// accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cutlass/arch/memory.h"
#include "cutlass/arch/memory_sm75.h"
#include "cutlass/arch/memory_sm80.h"
#include "cutlass/arch/mma.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"

namespace {

using cutlass::arch::CacheOperation;

// Owns a block of host memory and keeps it registered as a global buffer for its own lifetime, so
// shadow accesses inside it pass the bounds check. It must outlive the launches that use it.
struct Registered {
    std::vector<uint8_t> bytes;
    explicit Registered(std::size_t n, char const* name) : bytes(n)
    {
        // 7 is odd, so the 64 bytes used here all differ, and none of them is 0 or 0xFF: a copied
        // byte cannot be mistaken for a zero fill or for the arena's fill.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + 1);
        hostexec::register_global(bytes.data(), n, name);
    }
    // The destructor body runs before the vector is destroyed, so the address is still valid when
    // it is unregistered.
    ~Registered() { hostexec::unregister_global(bytes.data()); }
};

alignas(16) uint8_t const kUnregistered[64] = {};

TEST(ShadowInstructions, CpAsyncPredicateAndSrcSize)
{
    Registered           src(64, "src");
    std::vector<uint8_t> seen(64);
    auto const           r = hostexec::launch({1, 1, 1}, {1, 1, 1}, 64, [&] {
        char* smem = hostexec::shared_base();
        cutlass::arch::cp_async<16, CacheOperation::Global>(smem, src.bytes.data(), true);
        // A false predicate: nothing copied, nothing read (not even a
        // pointer outside every buffer).
        cutlass::arch::cp_async<16, CacheOperation::Global>(smem + 16, kUnregistered, false);
        // zfill with a false predicate: src-size 0, zeros written.
        cutlass::arch::cp_async_zfill<16, CacheOperation::Global>(smem + 32, kUnregistered, false);
        // Source bytes 8 to 15 go to shared bytes 48 to 55; the upper half of the cell lies
        // outside the copy's size and keeps the fill.
        cutlass::arch::cp_async_zfill<8, CacheOperation::Always>(smem + 48, src.bytes.data() + 8, true);
        // The fence commits the copies as a group and the wait lets them land; without both, the
        // loads below would read shared memory with copies still pending.
        cutlass::arch::cp_async_fence();
        cutlass::arch::cp_async_wait<0>();
        for (int i = 0; i < 64; i += 16) cutlass::arch::shared_load(*reinterpret_cast<uint4*>(&seen[i]), smem + i);
    });
    ASSERT_TRUE(r.ok) << r.message;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(seen[i], src.bytes[i]) << i;
    for (int i = 16; i < 32; ++i) EXPECT_EQ(seen[i], 0xFF) << i;  // the arena's fill
    for (int i = 32; i < 48; ++i) EXPECT_EQ(seen[i], 0) << i;
    for (int i = 48; i < 56; ++i) EXPECT_EQ(seen[i], src.bytes[i - 40]) << i;
    for (int i = 56; i < 64; ++i) EXPECT_EQ(seen[i], 0xFF) << i;
}

/// Three committed groups of 16 bytes each, one uncommitted copy; then
/// `waits` and a read of the bytes of group `read`.
hostexec::LaunchResult groups_then_read(int pending_after_wait, int read, Registered& src)
{
    return hostexec::launch({1, 1, 1}, {1, 1, 1}, 64, [&] {
        char* smem = hostexec::shared_base();
        // Each copy gets its own fence, so group g is exactly bytes 16 g to 16 g + 15.
        for (int g = 0; g < 3; ++g) {
            cutlass::arch::cp_async<16, CacheOperation::Global>(smem + 16 * g, src.bytes.data() + 16 * g, true);
            cutlass::arch::cp_async_fence();
        }
        // No fence follows, so this copy belongs to no committed group; it is what `read` 3 looks
        // at.
        cutlass::arch::cp_async<16, CacheOperation::Global>(smem + 48, src.bytes.data() + 48, true);
        // The count is a template argument, hence the switch. A value outside 0 to 2 would reach
        // the read with no wait at all.
        switch (pending_after_wait) {
            case 2: cutlass::arch::cp_async_wait<2>(); break;
            case 1: cutlass::arch::cp_async_wait<1>(); break;
            case 0: cutlass::arch::cp_async_wait<0>(); break;
        }
        uint4 v;
        cutlass::arch::shared_load(v, smem + 16 * read);
        if (pending_after_wait != 0) cutlass::arch::cp_async_wait<0>();
    });
}

TEST(ShadowInstructions, CpAsyncWaitGroupLeavesTheNewestGroupsPending)
{
    Registered src(64, "src");
    struct Case {
        int  pending, read;
        bool ok;
    };
    // wait_group 2: group 0 has landed, 1 and 2 have not; wait_group 1: 0
    // and 1; wait_all: everything, the uncommitted copy (bytes 48..63) too.
    Case const cases[] = {{2, 0, true}, {2, 1, false}, {1, 1, true}, {1, 2, false}, {0, 2, true}, {0, 3, true}};
    for (Case const& c : cases) {
        auto const r = groups_then_read(c.pending, c.read, src);
        EXPECT_EQ(r.ok, c.ok) << "wait_group " << c.pending << ", read of group " << c.read << ": " << r.message;
        // A launch that failed for another reason must not count as the expected failure.
        if (!c.ok) EXPECT_NE(r.message.find("cp.async read before wait"), std::string::npos) << r.message;
    }
}

TEST(ShadowInstructions, LdMatrixGivesEachLaneItsRegistersOfTheModel)
{
    std::vector<uint32_t> got(32 * 4), want(32 * 4);
    auto const            r = hostexec::launch({1, 1, 1}, {32, 1, 1}, 32 * 16, [&] {
        char*     smem = hostexec::shared_base();
        int const l    = hostexec::lane();
        for (int b = 0; b < 16; ++b) smem[16 * l + b] = char(l * 16 + b);
        hostexec::shared_write(smem + 16 * l, 16);
        // Lane l loads the row that lane 31 - l wrote, so all rows must be in place first.
        hostexec::syncthreads();
        // Rows in reverse lane order.
        cutlass::Array<unsigned, 4> d;
        cutlass::arch::ldsm<cutlass::layout::RowMajor, 4>(d, smem + 16 * (31 - l));
        for (int j = 0; j < 4; ++j) got[4 * l + j] = d[j];
    });
    ASSERT_TRUE(r.ok) << r.message;
    std::vector<uint8_t> rows_bytes(32 * 16);
    for (int i = 0; i < 32 * 16; ++i) rows_bytes[i] = uint8_t(i);
    void const* rows[32];
    // The same reversal as in the launch: lane 0 points at byte 496, lane 31 at byte 0.
    for (int l = 0; l < 32; ++l) rows[l] = rows_bytes.data() + 16 * (31 - l);
    uint32_t d[32][4];
    hostexec::ptx::LdMatrix<4, false>::run(rows, d);
    for (int l = 0; l < 32; ++l)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(got[4 * l + j], d[l][j]) << "lane " << l << " register " << j;
}

// Feeds the same operands to the model directly and to ArchMma from 32 separate lanes. The
// expected values come from the model itself, so this checks how the lanes are gathered and the
// results handed back, not the arithmetic.
template <typename ArchMma, typename Model>
void expect_mma_gathers_the_warp()
{
    using FragA = typename ArchMma::FragmentA;
    using FragB = typename ArchMma::FragmentB;
    using FragC = typename ArchMma::FragmentC;
    typename Model::Operands lanes[32];
    for (int l = 0; l < 32; ++l) {
        FragA a;
        FragB b;
        // Small integers, exact in fp16, that vary with lane and element: lane 0 starts -3, 0, 3,
        // -1 and lane 1 starts -2, 1, -3, 0.
        for (int v = 0; v < FragA::kElements; ++v) a[v] = cutlass::half_t(float((l + 3 * v) % 7 - 3));
        for (int v = 0; v < FragB::kElements; ++v) b[v] = cutlass::half_t(float((2 * l + v) % 5 - 2));
        std::memcpy(lanes[l].a, &a, sizeof a);
        std::memcpy(lanes[l].b, &b, sizeof b);
        // A different start for each lane and element, such as 302 for lane 3, element 2, which
        // helps expose results handed to the wrong lane.
        for (int v = 0; v < 4; ++v) lanes[l].c[v] = float(100 * l + v);
    }
    float want[32][4];
    Model::run(lanes, want);
    float      got[32][4];
    auto const r = hostexec::launch({1, 1, 1}, {32, 1, 1}, 0, [&] {
        int const l = hostexec::lane();
        FragA     a;
        FragB     b;
        FragC     c, d;
        std::memcpy(&a, lanes[l].a, sizeof a);
        std::memcpy(&b, lanes[l].b, sizeof b);
        std::memcpy(&c, lanes[l].c, sizeof c);
        ArchMma{}(d, a, b, c);
        std::memcpy(got[l], &d, sizeof d);
    });
    ASSERT_TRUE(r.ok) << r.message;
    for (int l = 0; l < 32; ++l)
        for (int v = 0; v < 4; ++v) EXPECT_EQ(got[l][v], want[l][v]) << "lane " << l << " element " << v;
}

TEST(ShadowInstructions, MmaGivesEachLaneItsAccumulatorsOfTheModel)
{
    using cutlass::half_t;
    using cutlass::layout::ColumnMajor;
    using cutlass::layout::RowMajor;
    // The two shapes differ only in K, 16 and 8, which changes the fragment sizes; the helper
    // follows through kElements and sizeof.
    expect_mma_gathers_the_warp<cutlass::arch::Mma<cutlass::gemm::GemmShape<16, 8, 16>, 32, half_t, RowMajor, half_t,
                                                   ColumnMajor, float, RowMajor, cutlass::arch::OpMultiplyAdd>,
                                hostexec::ptx::MmaM16N8K16>();
    expect_mma_gathers_the_warp<cutlass::arch::Mma<cutlass::gemm::GemmShape<16, 8, 8>, 32, half_t, RowMajor, half_t,
                                                   ColumnMajor, float, RowMajor, cutlass::arch::OpMultiplyAdd>,
                                hostexec::ptx::MmaM16N8K8>();
}

TEST(ShadowInstructions, WarpIndexIsTheCallingWarps)
{
    std::vector<int> warp(128, -1);
    auto const       r = hostexec::launch({2, 1, 1}, {128, 1, 1}, 0, [&] {
        int const w = cutlass::canonical_warp_idx_sync();
        // Only the second block records, so an index counted across the grid would give 4 to 7
        // here in place of 0 to 3. It also keeps two blocks from writing the same element.
        if (hostexec::block_idx().x == 1) warp[hostexec::linear_thread()] = w;
    });
    ASSERT_TRUE(r.ok) << r.message;
    for (int t = 0; t < 128; ++t) EXPECT_EQ(warp[t], t / 32) << t;
}

TEST(ShadowInstructions, PredicatedGlobalAccessesAreChecked)
{
    Registered buffer(64, "buffer");
    uint4      kept{1, 2, 3, 4};
    auto       r = hostexec::launch({1, 1, 1}, {1, 1, 1}, 0, [&] {
        uint4 v = kept;
        // False predicates: nothing read or written, the register kept.
        cutlass::arch::global_load<uint4, 16>(v, kUnregistered, false);
        cutlass::arch::global_store<uint4, 16>(v, const_cast<uint8_t*>(kUnregistered), false);
        // Saved before the next load overwrites v; it shows that the load with the false predicate
        // left the register alone.
        kept = v;
        // Copies bytes 16 to 31 over bytes 0 to 15, which differed before (113 against 1 in the
        // first byte), so equality afterwards shows that both accesses took place.
        cutlass::arch::global_load<uint4, 16>(v, buffer.bytes.data() + 16, true);
        cutlass::arch::global_store<uint4, 16>(v, buffer.bytes.data(), true);
    });
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(kept.x, 1u);
    EXPECT_EQ(std::memcmp(buffer.bytes.data(), buffer.bytes.data() + 16, 16), 0);

    r = hostexec::launch({1, 1, 1}, {1, 1, 1}, 0, [&] {
        uint4 v{};
        cutlass::arch::global_store<uint4, 16>(v, buffer.bytes.data() + 64, true);  // just past the end
    });
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.message.find("global out of bounds"), std::string::npos) << r.message;
}

}  // namespace
